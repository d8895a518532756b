/*
 * Tells whether data starts with a known file signature, by comparing its first bytes with a table
 * that headerForBytes builds from integer lists ended by -1.
 */
#include "foundation/DataUtils.h"

#include <algorithm>
#include <vector>

namespace tw {

namespace {
const std::vector<Bytes>& signatures() {
  // Built once, on the first call; C++ makes the initialisation of a local static safe across
  // threads. The -1 ends each list and is not stored, so the BMP entry is two bytes long.
  static const std::vector<Bytes> kSignatures = {
      headerForBytes({0x42, 0x4D, -1}),                                      // BMP
      headerForBytes({0xFF, 0xD8, 0xFF, -1}),                                // JPEG
      headerForBytes({0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, -1}),  // PNG
      headerForBytes({0x00, 0x00, 0x00, 0x0C, 0x6A, 0x50, 0x20, 0x20, -1}),  // JPEG 2000
      headerForBytes({0x49, 0x49, 0x2A, 0x00, -1}),                          // TIFF, little-endian
      headerForBytes({0x4D, 0x4D, 0x00, 0x2A, -1}),                          // TIFF, big-endian
      headerForBytes({0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C, -1}),              // 7z
      headerForBytes({0x50, 0x4B, 0x03, 0x04, -1}),                          // ZIP
      headerForBytes({0x47, 0x49, 0x46, 0x38, 0x37, 0x61, -1}),              // GIF87a
      headerForBytes({0x47, 0x49, 0x46, 0x38, 0x39, 0x61, -1}),              // GIF89a
  };
  return kSignatures;
}
}  // namespace

bool hasCompresedFormat(std::span<const std::uint8_t> data) {
  for (const Bytes& sig : signatures()) {
    // The length test must come first, because std::equal reads sig.size() bytes from data. Data
    // shorter than a signature simply does not match it.
    if (data.size() >= sig.size() && std::equal(sig.begin(), sig.end(), data.begin())) return true;
  }
  return false;
}

Bytes headerForBytes(std::span<const int> bytes) {
  Bytes out;
  for (int b : bytes) {
    if (b == -1) break;
    out.push_back(static_cast<std::uint8_t>(b & 0xFF));
  }
  return out;
}

Bytes headerForBytes(std::initializer_list<int> bytes) {
  // The explicit span selects the other overload; passing the list itself would call this function
  // again.
  return headerForBytes(std::span<const int>(bytes.begin(), bytes.size()));
}

}  // namespace tw
