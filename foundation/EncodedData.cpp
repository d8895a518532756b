/*
 * Packs byte strings into one buffer as marker, length and content, and unpacks them again. Both
 * createTWEncodedData overloads share one template, and decodeTWData walks the same layout from
 * front to back. Either direction gives a complete result or none.
 */
#include "foundation/EncodedData.h"

#include <cstddef>

namespace tw {

namespace {
constexpr std::uint8_t kMarker = 0x16;
constexpr std::size_t kHeader = 5;
constexpr std::uint64_t kMaxItem = 0xFFFFFFFFULL;

template <class Items>
std::optional<Bytes> build(const Items& items) {
  if (items.empty()) return std::nullopt;
  // The first pass checks every size before anything is written, which makes the narrowing to 32
  // bits below lossless, and adds up the exact space to reserve.
  std::size_t total = 0;
  for (const auto& item : items) {
    if (static_cast<std::uint64_t>(item.size()) > kMaxItem) return std::nullopt;
    total += kHeader + item.size();
  }
  Bytes out;
  out.reserve(total);
  for (const auto& item : items) {
    const auto n = static_cast<std::uint32_t>(item.size());
    // The item AA BB is written as 16 00 00 00 02 AA BB; an empty item is just the five header
    // bytes.
    out.push_back(kMarker);
    out.push_back(static_cast<std::uint8_t>(n >> 24));
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
    out.insert(out.end(), item.begin(), item.end());
  }
  return out;
}
}  // namespace

std::optional<Bytes> createTWEncodedData(const std::vector<Bytes>& items) { return build(items); }

std::optional<Bytes> createTWEncodedData(std::span<const ByteView> items) { return build(items); }

std::optional<std::vector<Bytes>> decodeTWData(ByteView data) {
  std::vector<Bytes> items;
  std::size_t pos = 0;
  while (pos < data.size()) {
    const std::size_t remaining = data.size() - pos;
    // The length test guards the header reads below and keeps remaining - kHeader from wrapping
    // under zero.
    if (remaining < kHeader || data[pos] != kMarker) return std::nullopt;
    const std::uint32_t n = static_cast<std::uint32_t>(data[pos + 1]) << 24 |
                            static_cast<std::uint32_t>(data[pos + 2]) << 16 |
                            static_cast<std::uint32_t>(data[pos + 3]) << 8 | static_cast<std::uint32_t>(data[pos + 4]);
    // Compared with what remains, so a huge length can never wrap the position.
    if (n > remaining - kHeader) return std::nullopt;
    const auto first = data.begin() + static_cast<std::ptrdiff_t>(pos + kHeader);
    items.emplace_back(first, first + static_cast<std::ptrdiff_t>(n));
    // n was checked against the remainder, so pos never passes the end, and the loop finishes
    // exactly there. Leftover bytes are taken as another header and must be valid.
    pos += kHeader + n;
  }
  if (items.empty()) return std::nullopt;
  return items;
}

}  // namespace tw
