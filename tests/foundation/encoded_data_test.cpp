/*
 * Checks a container of byte items, each stored as the marker 0x16, a four-byte big-endian length
 * and the bytes themselves. Lists are built and split again, which must return the same items in
 * the same order. The remaining tests cover the length field at its limits and input that has to
 * be refused as a whole.
 */
#include "foundation/EncodedData.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <string>
#include <vector>

#include "tests/support/Hex.h"

namespace tw {
namespace {

using test::fromHex;

TEST(EncodedDataTest, BuildsItemsInOrder) {
  struct Case {
    const char* name;
    std::vector<Bytes> items;
    Bytes encoded;
  };
  // An empty item still takes five bytes and must come back as an item; dropping it would shift
  // the ones after it.
  const Case cases[] = {
      {"two items, second empty", {fromHex("61 62"), {}},
       fromHex("16 00 00 00 02 61 62 16 00 00 00 00")},
      {"one empty item", {{}}, fromHex("16 00 00 00 00")},
      {"three items", {fromHex("01"), fromHex("02 03"), fromHex("04 05 06")},
       fromHex("16 00 00 00 01 01 16 00 00 00 02 02 03 16 00 00 00 03 04 05 06")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto built = createTWEncodedData(c.items);
    ASSERT_TRUE(built);
    EXPECT_EQ(*built, c.encoded);
    auto split = decodeTWData(*built);
    ASSERT_TRUE(split);
    EXPECT_EQ(*split, c.items);
  }
}

TEST(EncodedDataTest, LengthFieldIsBigEndianAcrossAllFourBytes) {
  // 0x010203 is 66051 bytes. Its length bytes all differ, so a wrong byte order or a field cut to
  // 16 bits would show.
  const Bytes big(0x010203, 0xAB);
  auto built = createTWEncodedData(std::vector<Bytes>{big});
  ASSERT_TRUE(built);
  ASSERT_EQ(built->size(), 5u + big.size());
  EXPECT_EQ(Bytes(built->begin(), built->begin() + 5), fromHex("16 00 01 02 03"));
  auto split = decodeTWData(*built);
  ASSERT_TRUE(split);
  ASSERT_EQ(split->size(), 1u);
  EXPECT_EQ((*split)[0], big);
}

TEST(EncodedDataTest, EmptyListBuildsNothing) {
  EXPECT_FALSE(createTWEncodedData(std::vector<Bytes>{}));
  EXPECT_FALSE(createTWEncodedData(std::span<const ByteView>{}));
}

TEST(EncodedDataTest, RefusesAnItemTooLongForTheLengthField) {
  // 2^32 bytes of untouched zero pages: the item is refused before any of it is read or copied.
  const std::size_t size = std::size_t{1} << 32;
  void* p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) GTEST_SKIP() << "cannot reserve 4 GiB of address space";
  const Bytes small = fromHex("01 02");
  // The low 32 bits of this size are zero, so a length merely cut to fit would describe an empty
  // item. The valid item in front shows that one bad item refuses the whole list.
  const ByteView items[] = {ByteView(small), ByteView(static_cast<const std::uint8_t*>(p), size)};
  // A failed EXPECT does not leave the test, so the mapping is released either way.
  EXPECT_FALSE(createTWEncodedData(items));
  munmap(p, size);
}

TEST(EncodedDataTest, MalformedContainersGiveNothing) {
  struct Case {
    const char* name;
    Bytes data;
  };
  // One bad item voids the whole result, even after good ones. The two lengths near 2^32 guard the
  // bounds check: with the five header bytes added in 32 bits, ff ff ff fb would wrap to 0 and ff
  // ff ff ff to 4, and both would seem to fit. Comparing the length with the bytes that remain
  // avoids the sum.
  const Case cases[] = {
      {"empty input", {}},
      {"marker and partial length", fromHex("16 00 00")},
      {"marker only", fromHex("16")},
      {"wrong marker", fromHex("17 00 00 00 00")},
      {"last item one byte short", fromHex("16 00 00 00 02 61 16 00 00 00 02 61")},
      {"length one past the end", fromHex("16 00 00 00 03 61 62")},
      {"length near 2^32 must not wrap", fromHex("16 ff ff ff ff 61")},
      {"length 2^32 - 5 must not wrap", fromHex("16 ff ff ff fb 61 62")},
      {"well-formed prefix then garbage", fromHex("16 00 00 00 01 61 00")},
      {"well-formed prefix then partial header", fromHex("16 00 00 00 00 16 00 00 00")},
      {"second marker wrong", fromHex("16 00 00 00 00 15 00 00 00 00")},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(decodeTWData(c.data)) << c.name;
  }
}

}  // namespace
}  // namespace tw
