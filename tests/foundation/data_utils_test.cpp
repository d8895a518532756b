/*
 * Checks that data is recognised as an already compressed format by its first bytes, and that
 * signatures are built from integer lists that end at -1. Each signature is tried whole, with data
 * after it, cut short and with a changed last byte.
 */
#include "foundation/DataUtils.h"

#include <gtest/gtest.h>

#include <vector>

namespace tw {
namespace {

TEST(CompressedFormatTest, RecognisesEachSignatureOnlyWhole) {
  const std::vector<Bytes> signatures = {
      {0x42, 0x4D},
      {0xFF, 0xD8, 0xFF},
      {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A},
      {0x00, 0x00, 0x00, 0x0C, 0x6A, 0x50, 0x20, 0x20},
      {0x49, 0x49, 0x2A, 0x00},
      {0x4D, 0x4D, 0x00, 0x2A},
      {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C},
      {0x50, 0x4B, 0x03, 0x04},
      {0x47, 0x49, 0x46, 0x38, 0x37, 0x61},
      {0x47, 0x49, 0x46, 0x38, 0x39, 0x61},
  };
  // The cut form also requires that no signature is the beginning of another: a new, shorter one
  // that starts an existing entry would make the cut form match.
  for (const Bytes& sig : signatures) {
    SCOPED_TRACE(testing::PrintToString(sig));
    EXPECT_TRUE(hasCompresedFormat(sig));
    Bytes longer = sig;
    longer.insert(longer.end(), {0x00, 0x11, 0x22});
    EXPECT_TRUE(hasCompresedFormat(longer));
    const Bytes cut(sig.begin(), sig.end() - 1);
    EXPECT_FALSE(hasCompresedFormat(cut));
    Bytes wrongLast(sig.begin(), sig.end() - 1);
    // Flipping one bit keeps the length, and the extra byte rules out a refusal for shortness, so
    // only the comparison of the last byte can reject it.
    wrongLast.push_back(static_cast<std::uint8_t>(sig.back() ^ 0x01));
    wrongLast.push_back(0x00);
    EXPECT_FALSE(hasCompresedFormat(wrongLast));
  }
  EXPECT_FALSE(hasCompresedFormat(Bytes{}));
  EXPECT_FALSE(hasCompresedFormat(Bytes{0x1F, 0x8B, 0x08, 0x00}));  // gzip
  EXPECT_FALSE(hasCompresedFormat(Bytes{0x47, 0x49, 0x46, 0x38, 0x38, 0x61}));  // no such GIF
}

TEST(CompressedFormatTest, HeaderForBytesStopsAtMinusOne) {
  EXPECT_EQ(headerForBytes({0x50, 0x4B, 0x03, 0x04, -1}), (Bytes{0x50, 0x4B, 0x03, 0x04}));
  EXPECT_EQ(headerForBytes({0x42, -1, 0x4D}), (Bytes{0x42}));
  EXPECT_EQ(headerForBytes({-1}), Bytes{});
  // The end of the list also stops the header, so -1 is optional. Values keep their low eight
  // bits: 0x1FF becomes 0xFF.
  EXPECT_EQ(headerForBytes({0x1FF, 0x12}), (Bytes{0xFF, 0x12}));
}

}  // namespace
}  // namespace tw
