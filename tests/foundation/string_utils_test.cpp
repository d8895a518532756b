/*
 * Pins the results of the text helpers for checksums, digests, Base64 and number parsing against
 * fixed expected values. Most tests walk a table of cases and print the input on failure, so a
 * broken row can be found from the message alone. Encoding and decoding are tied together by a
 * round trip, and the number parser is compared through Value, both by type and by content. The
 * tests share no state and can run in any order.
 */
#include "foundation/StringUtils.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>

namespace tw {
namespace {

TEST(Crc32Test, ZlibCrcOfUtf8Bytes) {
  struct Case {
    std::string text;
    std::uint32_t crc;
    const char* decimal;
  };
  // The null decimal marks a row whose checksum comes from crc32 itself. That row only proves that
  // crc32String prints the same number in decimal; the fixed numbers above it anchor the
  // algorithm.
  const Case cases[] = {
      {"", 0, "0"},
      {"abc", 891568578u, "891568578"},
      {"The quick brown fox jumps over the lazy dog", 1095738169u, "1095738169"},
      {"\xC3\xA9", 235179326u, "235179326"},
      {"ABCDEF01-2345-6789-ABCD-EF0123456789", crc32("ABCDEF01-2345-6789-ABCD-EF0123456789"), nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(crc32(c.text), c.crc) << c.text;
    EXPECT_EQ(crc32String(c.text), c.decimal ? c.decimal : std::to_string(c.crc)) << c.text;
  }
}

TEST(HexDigestTest, LowercaseHexOfEachAlgorithm) {
  EXPECT_EQ(md5("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(sha1("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(sha224("abc"), "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7");
  EXPECT_EQ(sha256("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha384("abc"),
            "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7");
  EXPECT_EQ(sha512("abc"),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
            "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
  EXPECT_EQ(sha256(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Base64Test, EncodesWithPaddingOnOneLine) {
  struct Case {
    std::string plain;
    const char* encoded;
  };
  // The row of 100 letters has no expected text. It encodes to 136 characters, long enough for an
  // encoder that wraps its lines to show a newline, and the round trip covers its content.
  const Case cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string(100, 'x'), nullptr},
  };
  for (const Case& c : cases) {
    const std::string got = base64String(c.plain);
    if (c.encoded) {
      EXPECT_EQ(got, c.encoded);
    }
    EXPECT_EQ(got.find('\n'), std::string::npos);
    EXPECT_EQ(decodedbase64String(got), c.plain);
  }
  // These bytes reach both special letters of the standard alphabet: 00 FF FE gives "AP/+" and 80
  // 3E 3F gives "gD4/". The zero byte also shows that the data is not cut like a C string.
  const Bytes binary = {0x00, 0xFF, 0xFE, 0x80, 0x3E, 0x3F};
  EXPECT_EQ(base64StringWithData(binary), "AP/+gD4/");
  EXPECT_EQ(decodedbase64Data("AP/+gD4/"), binary);
}

TEST(Base64Test, DecodingIsStrict) {
  // Line breaks, spaces, the URL-safe letters, absent or short padding, padding before the end and
  // bytes above 0x7F each make the whole decode fail; nothing is skipped.
  for (const char* bad : {"Zm9v\nYmFy", "Zm9v YmFy", "Zm9vYmFy\n", "Zm9v-_Fy", "Zm9", "Zg", "Zg=", "Z===",
                          "Zg==Zm9v", "=Zm9", "Zm=v", "Zm9v\r\n", "Zm9v\x80YmFy"}) {
    EXPECT_FALSE(decodedbase64Data(bad)) << bad;
  }
  EXPECT_EQ(decodedbase64Data(""), Bytes{});
  // Bytes that are no UTF-8 decode as data but not as text.
  EXPECT_TRUE(decodedbase64Data("/w=="));
  EXPECT_FALSE(decodedbase64String("/w=="));
}

TEST(NumberTest, IsNumberCountsAsciiDigitsOnly) {
  struct Case {
    const char* text;
    bool expected;
  };
  // Empty text counts as a number because it holds no character that is not a digit.
  const Case cases[] = {
      {"", true},          {"0", true},         {"0123456789", true}, {"1.2", false},
      {"-3", false},       {"+3", false},       {" 1", false},        {"1 ", false},
      {"\xD9\xA3", false},  // ARABIC-INDIC DIGIT THREE: a decimal digit, but not ours
      {"\xEF\xBC\x91", false},  // FULLWIDTH DIGIT ONE
      {"12a", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isNumber(c.text), c.expected) << c.text;
}

TEST(NumberTest, NumberValueReadsWholeTextInTheCLocale) {
  struct Case {
    const char* text;
    std::optional<Value> expected;
  };
  // The result type follows the size: whole numbers are Int up to INT64_MAX, UInt up to UINT64_MAX
  // and Double beyond, so 18446744073709551616 becomes 2^64 as a double. A point or an exponent
  // gives Double even for a whole value, as "5." and "1e3" show. A value too large for a double,
  // such as 1e999, gives no result.
  const Case cases[] = {
      {"0", Value(0)},
      {"42", Value(42)},
      {"-42", Value(-42)},
      {"+7", Value(7)},
      {"-0", Value(0)},
      {"9223372036854775807", Value(INT64_MAX)},
      {"-9223372036854775808", Value(INT64_MIN)},
      {"9223372036854775808", Value(std::uint64_t{9223372036854775808ULL})},
      {"18446744073709551615", Value(UINT64_MAX)},
      {"18446744073709551616", Value(18446744073709551616.0)},
      {"-9223372036854775809", Value(-9223372036854775809.0)},
      {"1.5", Value(1.5)},
      {"-0.25", Value(-0.25)},
      {".5", Value(0.5)},
      {"5.", Value(5.0)},
      {"1e3", Value(1000.0)},
      {"2.5E-1", Value(0.25)},
      {"", std::nullopt},
      {"-", std::nullopt},
      {".", std::nullopt},
      {"1,5", std::nullopt},
      {"1,000", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"0x10", std::nullopt},
      {"inf", std::nullopt},
      {"nan", std::nullopt},
      {"1e", std::nullopt},
      {"1e+", std::nullopt},
      {"--1", std::nullopt},
      {"1e999", std::nullopt},
      {"12abc", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = numberValue(c.text);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.text;
    if (got) {
      // Value equality treats Int and UInt of the same number as equal, so the type needs its own
      // comparison.
      EXPECT_EQ(got->type(), c.expected->type()) << c.text;
      EXPECT_EQ(*got, *c.expected) << c.text;
    }
  }
}

}  // namespace
}  // namespace tw
