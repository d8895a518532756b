/*
 * Checks Ascii85 in both directions: four bytes become five base-85 digits starting at "!", a full
 * group of zeros becomes "z", and n leftover bytes become n + 1 characters. A shared table is run
 * through encoder and decoder, and a sweep over lengths and zero runs covers the places where
 * groups meet. Decoder cases then separate input that gives no value from input that gives empty
 * bytes. The last test takes the single-group functions alone.
 */
#include "foundation/Ascii85.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/Hex.h"

namespace tw {
namespace {

using test::fromHex;

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

struct Example {
  Bytes bytes;
  const char* encoded;
};

// Each row must hold both ways, so the text has to be exactly what the encoder writes. "Man is" is
// one full group and two bytes over: 5 + 3 = 8 characters.
const Example kExamples[] = {
    {fromHex("00 00 00 00"), "z"},
    {fromHex("00"), "!!"},
    {fromHex("00 00 00 00 00"), "z!!"},
    {fromHex("ff ff ff ff"), "s8W-!"},
    {text("abc"), "@:E^"},
    {fromHex("00 00 00 00 00 00 00 00"), "zz"},
    {fromHex("00 00 00"), "!!!!"},  // a partial group of zeros is never "z"
    {fromHex("00 00 00 01"), "!!!!\""},
    {text("Man "), "9jqo^"},
    {text("Man is"), "9jqo^Bla"},
};

TEST(Ascii85Test, Examples) {
  for (const Example& e : kExamples) {
    SCOPED_TRACE(e.encoded);
    EXPECT_EQ(ascii85EncodedString(e.bytes), e.encoded);
    EXPECT_EQ(dataWithAscii85String(e.encoded), e.bytes);
  }
}

TEST(Ascii85Test, RoundTripsEveryLengthAndZeroRunPosition) {
  for (std::size_t len = 1; len <= 9; ++len) {
    for (std::size_t zeroStart = 0; zeroStart <= len; ++zeroStart) {
      for (std::size_t zeroLen : {0u, 1u, 4u, 5u}) {
        Bytes data;
        // None of the nine fill values is zero (the seventh wraps to 15), so zeros stand only
        // where the next loop puts them. Nine bytes give two full groups and a partial one; a run
        // of four makes a "z" only when it starts at 0 or 4 and fits.
        for (std::size_t i = 0; i < len; ++i) data.push_back(static_cast<std::uint8_t>(0x31 + i * 37));
        for (std::size_t i = zeroStart; i < std::min(len, zeroStart + zeroLen); ++i) data[i] = 0;
        auto encoded = ascii85EncodedString(data);
        ASSERT_TRUE(encoded);
        EXPECT_EQ(dataWithAscii85String(*encoded), data) << *encoded;
      }
    }
  }
}

TEST(Ascii85Test, DecodingEdgeCases) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<Bytes> expected;
  };
  // An absent value and empty bytes are different results: blank input gives the first, a lone "!"
  // the second. Arithmetic is modulo 2^32. "s8W-!" is 2^32 - 1, so raising its last digit by one
  // gives 0. Each "v" counts as 85, and five of them sum to 4489875185, which leaves 0x0b9e0ef1.
  const Case cases[] = {
      {"empty", "", std::nullopt},
      {"only blanks and line breaks", " \t\r\n ", std::nullopt},
      {"only Unicode spaces", "\xC2\xA0\xE2\x80\xA8", std::nullopt},
      {"z inside a group", "!z", std::nullopt},
      {"z inside a later group", "s8W-!!!z", std::nullopt},
      {"z then a partial group", "z!!", fromHex("00 00 00 00 00")},
      {"blanks and line breaks between characters", " s8 W\n-!\r\n\t@:E^ ", fromHex("ff ff ff ff 61 62 63")},
      {"Unicode spaces are white space too", "s8W\xC2\xA0-!", fromHex("ff ff ff ff")},
      {"one trailing character adds nothing", "s8W-!!", fromHex("ff ff ff ff")},
      {"a single character gives nothing", "!", Bytes{}},
      {"exactly 2^32 wraps to zero", "s8W-\"", fromHex("00 00 00 00")},
      {"characters outside the digit range wrap", "vvvvv", fromHex("0b 9e 0e f1")},
      {"non-ASCII gives empty bytes", "s8W-!\xC3\xA9", Bytes{}},
      {"not UTF-8 at all", "s8W-!\xFF", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dataWithAscii85String(c.text), c.expected) << c.name;
  }
}

TEST(Ascii85Test, Chunks) {
  // The group function never shortens zeros to "z"; that happens in ascii85EncodedString().
  EXPECT_EQ(encodeChunkWithValue(0), "!!!!!");
  EXPECT_EQ(encodeChunkWithValue(0xFFFFFFFFu), "s8W-!");
  EXPECT_EQ(encodeChunkWithValue(84), "!!!!u");
  // 84 is the largest digit, "u", so 85 carries into the next place: digits 1 and 0.
  EXPECT_EQ(encodeChunkWithValue(85), "!!!\"!");
  const Bytes five = text("s8W-!");
  EXPECT_EQ(decodeChunkWithData(five), fromHex("ff ff ff ff"));
  // A single group must be exactly five characters; partial groups are handled outside this
  // function.
  EXPECT_FALSE(decodeChunkWithData(text("s8W-")));
  EXPECT_FALSE(decodeChunkWithData(text("s8W-!!")));
  EXPECT_FALSE(decodeChunkWithData(Bytes{}));
  EXPECT_FALSE(ascii85EncodedString(Bytes{}));
}

}  // namespace
}  // namespace tw
