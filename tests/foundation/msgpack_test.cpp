/*
 * Checks the MessagePack encoder and decoder byte by byte, with the wire form written as hex.
 * Encoding must pick the shortest form for integers, text, bytes and containers, while decoding
 * must also accept the longer forms other writers use. Decode returns an optional and can take
 * limits and an error string, so bad input has to end in an empty result with a reason. Further
 * tests go through both directions, test the limits at their edges, and damage a valid message in
 * many places.
 */
#include "foundation/MessagePack.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "tests/support/Hex.h"

namespace tw {
namespace {

using test::fromHex;
using test::toHex;

std::string encodedHex(const Value& v) { return toHex(msgpack::encode(v)); }

TEST(MessagePackTest, WritesTheSmallestFormOfEachValue) {
  struct Case {
    Value value;
    const char* hex;
  };
  // The integer rows sit on both sides of each change of form: 127 still fits one byte and 128
  // needs cc, -32 still fits one byte and -33 needs d0. Numbers wider than a byte are written with
  // the high byte first, so 256 becomes cd 01 00.
  const Case cases[] = {
      {Value(), "c0"},
      {Value(false), "c2"},
      {Value(true), "c3"},
      // Non-negative integers use the unsigned forms whatever their C++ type.
      {Value(0), "00"},
      {Value(127), "7f"},
      {Value(128), "cc 80"},
      {Value(255u), "cc ff"},
      {Value(256), "cd 01 00"},
      {Value(65535), "cd ff ff"},
      {Value(65536), "ce 00 01 00 00"},
      {Value(4294967295u), "ce ff ff ff ff"},
      {Value(std::int64_t{4294967296}), "cf 00 00 00 01 00 00 00 00"},
      {Value(std::numeric_limits<std::uint64_t>::max()), "cf ff ff ff ff ff ff ff ff"},
      // Negative integers use the signed forms.
      {Value(-1), "ff"},
      {Value(-32), "e0"},
      {Value(-33), "d0 df"},
      {Value(-128), "d0 80"},
      {Value(-129), "d1 ff 7f"},
      {Value(-32768), "d1 80 00"},
      {Value(-32769), "d2 ff ff 7f ff"},
      {Value(std::int64_t{-2147483648}), "d2 80 00 00 00"},
      {Value(std::int64_t{-2147483649}), "d3 ff ff ff ff 7f ff ff ff"},
      {Value(std::numeric_limits<std::int64_t>::min()), "d3 80 00 00 00 00 00 00 00"},
      // Doubles are always float64, integral ones included.
      {Value(1.0), "cb 3f f0 00 00 00 00 00 00"},
      {Value(0.0), "cb 00 00 00 00 00 00 00 00"},
      {Value(-0.0), "cb 80 00 00 00 00 00 00 00"},
      {Value(1.5), "cb 3f f8 00 00 00 00 00 00"},
      {Value(1734567890123.0), "cb 42 79 3d c4 d8 cc b0 00"},
      {Value(1.5f), "cb 3f f8 00 00 00 00 00 00"},
      {Value(std::numeric_limits<double>::infinity()), "cb 7f f0 00 00 00 00 00 00"},
      // Text is str, bytes are bin, even with the same content.
      {Value(""), "a0"},
      {Value("ab"), "a2 61 62"},
      {Value(Bytes{'a', 'b'}), "c4 02 61 62"},
      {Value(Bytes{}), "c4 00"},
      {Value(Array{}), "90"},
      {Value(Array{1, "a", Value()}), "93 01 a1 61 c0"},
      {Value(Map{}), "80"},
      // Keys in sorted order whatever the order of building.
      {Value(makeMap({{"et", 1}, {"ct", makeMap({{"b", true}})}})), "82 a2 63 74 81 a1 62 c3 a2 65 74 01"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encodedHex(c.value), c.hex) << c.value;
  }
}

TEST(MessagePackTest, LongerValuesSwitchToWiderHeaders) {
  struct Case {
    Value value;
    const char* header;
    std::size_t size;
  };
  Map map16;
  // The keys run from k100 to k115, so each has four characters. An entry then takes one header
  // byte, four for the key and one for the value, which is where the 16 * 6 below comes from.
  for (int i = 0; i < 16; ++i) map16["k" + std::to_string(100 + i)] = 0;
  // The size is the header plus the content. Text of 31 bytes has a one-byte header and takes 32;
  // one more byte needs a two-byte header and takes 34. At 65536 the header grows to five bytes,
  // giving 65541.
  const Case cases[] = {
      {Value(std::string(31, 'x')), "bf", 32},
      {Value(std::string(32, 'x')), "d9 20", 34},
      {Value(std::string(256, 'x')), "da 01 00", 259},
      {Value(std::string(65536, 'x')), "db 00 01 00 00", 65541},
      {Value(Bytes(256, 1)), "c5 01 00", 259},
      {Value(Bytes(65536, 1)), "c6 00 01 00 00", 65541},
      {Value(Array(15, 0)), "9f", 16},
      {Value(Array(16, 0)), "dc 00 10", 19},
      {Value(Array(65536, 0)), "dd 00 01 00 00", 65541},
      {Value(map16), "de 00 10", 3 + 16 * 6},
  };
  for (const Case& c : cases) {
    const Bytes header = fromHex(c.header);
    const Bytes encoded = msgpack::encode(c.value);
    // Must come before the first() below, which may not be asked for more bytes than there are.
    ASSERT_GE(encoded.size(), header.size());
    EXPECT_EQ(toHex(std::span(encoded).first(header.size())), c.header);
    EXPECT_EQ(encoded.size(), c.size) << c.header;
    const auto back = msgpack::decode(encoded);
    ASSERT_TRUE(back) << c.header;
    EXPECT_EQ(*back, c.value);
  }
}

TEST(MessagePackTest, ReadsEveryFormOtherWritersUse) {
  struct Case {
    const char* hex;
    Value value;
  };
  // The number 5 arrives here in one, two and eight bytes, signed and unsigned, and must give the
  // same value each time. A reader that insisted on the shortest form would refuse these messages.
  const Case cases[] = {
      {"cc 05", Value(5)},
      {"cd 00 05", Value(5)},
      {"cf 00 00 00 00 00 00 00 05", Value(5)},
      {"d0 05", Value(5)},
      {"d3 00 00 00 00 00 00 00 05", Value(5)},
      {"d0 ff", Value(-1)},
      {"d3 ff ff ff ff ff ff ff ff", Value(-1)},
      {"ca 3f c0 00 00", Value(1.5)},
      {"ca 3f 80 00 00", Value(1.0)},
      {"d9 01 61", Value("a")},
      {"da 00 01 61", Value("a")},
      {"db 00 00 00 01 61", Value("a")},
      {"c5 00 01 07", Value(Bytes{7})},
      {"c6 00 00 00 01 07", Value(Bytes{7})},
      {"dc 00 01 c3", Value(Array{true})},
      {"dd 00 00 00 01 c3", Value(Array{true})},
      {"de 00 01 a1 6b c2", Value(makeMap({{"k", false}}))},
      {"df 00 00 00 01 a1 6b c2", Value(makeMap({{"k", false}}))},
      {"df 00 00 00 00", Value(Map{})},
  };
  for (const Case& c : cases) {
    std::string error;
    const auto v = msgpack::decode(fromHex(c.hex), {}, &error);
    ASSERT_TRUE(v) << c.hex << ": " << error;
    EXPECT_EQ(*v, c.value) << c.hex;
    // The kind is compared as well as the value, so the float32 form of 1.0 may not come back as
    // an integer.
    EXPECT_EQ(v->isInteger(), c.value.isInteger()) << c.hex;
    EXPECT_EQ(v->isString(), c.value.isString()) << c.hex;
  }
  // float32 widens to the same double.
  const auto f = msgpack::decode(fromHex("ca 3d cc cc cd"));
  ASSERT_TRUE(f);
  // The nearest float to 0.1 is not the nearest double, so the expected value has to go through
  // float as well; a plain 0.1 would not match.
  EXPECT_EQ(*f, Value(static_cast<double>(0.1f)));
}

TEST(MessagePackTest, RoundTripKeepsEveryTypeAndGivesTheSameBytes) {
  Value v;
  v["null"] = Value();
  v["bools"] = Array{true, false};
  v["ints"] = Array{0, -1, 127, 128, -129, std::numeric_limits<std::int64_t>::min(),
                    std::numeric_limits<std::uint64_t>::max()};
  v["doubles"] = Array{0.0, -0.0, 1.0, 0.1, -1e300, 1734567890123.0, std::numeric_limits<double>::min()};
  v["text"] = "h\xc3\xa9llo\0x";
  v["binary"] = Bytes{0, 1, 0xff, 0xc1};
  v["nested"]["deeper"]["list"] = Array{Map{}, Array{}, Bytes{}, ""};
  // An empty key is legal and must survive like the others.
  v[""] = "empty key";

  const Bytes encoded = msgpack::encode(v);
  std::string error;
  const auto back = msgpack::decode(encoded, {}, &error);
  ASSERT_TRUE(back) << error;
  EXPECT_EQ(*back, v);
  // Comparing bytes is stricter than comparing values: 0.0 and -0.0 are equal as numbers, so a
  // lost sign would show up here alone.
  EXPECT_EQ(msgpack::encode(*back), encoded);
  // Doubles stay doubles, bytes stay bytes.
  EXPECT_TRUE((*back->find("doubles")->ifArray())[2].type() == Value::Type::Double);
  EXPECT_TRUE(back->find("binary")->isBytes());

  // NaN is tested apart from the rest because it is unequal to itself and would make the
  // comparison above fail.
  const auto nan = msgpack::decode(msgpack::encode(Value(std::nan(""))));
  ASSERT_TRUE(nan && nan->toDouble());
  EXPECT_TRUE(std::isnan(*nan->toDouble()));
}

// The piece may end in a space, since fromHex takes hex with or without spaces between bytes.
std::string repeated(const char* hex, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += hex;
  return out;
}

TEST(MessagePackTest, RefusesHostileInputCleanly) {
  struct Case {
    const char* name;
    Bytes input;
    msgpack::Limits limits = {};
  };
  // Limits this small can be passed with a few bytes. In the nested case the outer array has 3
  // elements and the inner ones 2 and 1. Each array stays within 4, but together they make 6, so
  // the limit has to count across the whole message.
  msgpack::Limits tiny;
  tiny.maxStringLength = 2;
  tiny.maxBytesLength = 2;
  tiny.maxElements = 4;
  tiny.maxInputSize = 8;
  // A declared length is a claim by the sender. The array16 case announces 1000 elements with
  // three bytes behind it, and as an element takes at least one byte, the header alone shows that
  // it cannot be true. Reserving memory by such headers would let a few bytes ask for gigabytes.
  // Map keys must be text, extension types are refused even when empty, and nothing may follow the
  // first complete value.
  const Case cases[] = {
      {"empty input", {}},
      {"truncated str", fromHex("a3 61 62")},
      {"truncated float64", fromHex("cb 3f f0")},
      {"truncated uint16", fromHex("cd 01")},
      {"truncated array", fromHex("92 01")},
      {"truncated map value", fromHex("82 a1 61 01 a1 62")},
      {"truncated array16 header", fromHex("dc 00")},
      {"str32 declaring 4 GiB", fromHex("db ff ff ff ff 61 62")},
      {"bin32 declaring 4 GiB", fromHex("c6 ff ff ff ff 00")},
      {"array32 declaring 4G elements", fromHex("dd ff ff ff ff 01 02")},
      {"map32 declaring 4G entries", fromHex("df ff ff ff ff a1 61 01")},
      {"array16 declaring more elements than bytes", fromHex("dc 03 e8 01 01 01")},
      {"nested arrays each declaring 64k", fromHex(repeated("dc ff ff ", 20))},
      {"33 nested arrays", fromHex(repeated("91", 33) + "01")},
      {"100000 nested arrays", fromHex(repeated("91", 100000) + "01")},
      {"100000 nested maps", fromHex(repeated("81 a0 ", 100000) + "01")},
      {"integer key", fromHex("81 01 02")},
      {"nil key", fromHex("81 c0 02")},
      {"bool key", fromHex("81 c3 02")},
      {"double key", fromHex("81 cb 3f f0 00 00 00 00 00 00 02")},
      {"binary key", fromHex("81 c4 01 61 02")},
      {"array key", fromHex("81 91 01 02")},
      {"map key", fromHex("81 80 02")},
      {"non-text key after a text key", fromHex("82 a1 61 01 02 03")},
      {"repeated key", fromHex("82 a1 61 01 a1 61 02")},
      {"fixext1", fromHex("d4 01 00")},
      {"ext8", fromHex("c7 01 05 00")},
      {"empty ext8", fromHex("c7 00 05")},
      {"ext32 declaring 4 GiB", fromHex("c9 ff ff ff ff 05 00")},
      {"ext inside a map", fromHex("81 a1 74 d6 ff 00 00 00 00")},
      {"reserved byte c1", fromHex("c1")},
      {"reserved byte inside an array", fromHex("92 01 c1")},
      {"trailing byte", fromHex("01 02")},
      {"trailing map", fromHex("80 80")},
      {"trailing zero after a map", fromHex("81 a1 61 01 00")},
      {"text over the limit", fromHex("a3 61 62 63"), tiny},
      {"key over the limit", fromHex("81 a3 61 62 63 01"), tiny},
      {"bytes over the limit", fromHex("c4 03 01 02 03"), tiny},
      {"array over the limit", fromHex("95 01 02 03 04 05"), tiny},
      {"elements over the limit in nested arrays", fromHex("93 92 01 02 91 01 01"), tiny},
      {"input over the limit", fromHex("99 01 02 03 04 05 06 07 08 09"), tiny},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(msgpack::decode(c.input, c.limits, &error)) << c.name;
    // The reason must be filled in for each refusal, whichever check caught it.
    EXPECT_FALSE(error.empty()) << c.name;
  }
}

TEST(MessagePackTest, LimitsAreInclusive) {
  // Counterpart of the 33 nested arrays refused above: 32 levels around a number are still
  // accepted by default.
  EXPECT_TRUE(msgpack::decode(fromHex(repeated("91", 32) + "01")));
  msgpack::Limits limits;
  limits.maxDepth = 2;
  limits.maxElements = 3;
  limits.maxStringLength = 3;
  limits.maxBytesLength = 3;
  limits.maxInputSize = 13;
  // Meets four limits exactly: two levels of arrays, three elements (two outside, one inside), a
  // text of three characters and three bytes of binary.
  const auto v = msgpack::decode(fromHex("92 91 a3 61 62 63 c4 03 01 02 03"), limits);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, Value(Array{Array{"abc"}, Bytes{1, 2, 3}}));
  // Three nested arrays hold three elements in total, which is allowed, so the depth of 3 is what
  // gets this refused.
  EXPECT_FALSE(msgpack::decode(fromHex("91 91 91 01"), limits));
}

TEST(MessagePackTest, EveryTruncationAndSingleByteCorruptionIsHandled) {
  // Mixes text, a double, binary, an array of numbers and a nested map, so that the cuts and
  // changes below land in different kinds of header and content.
  Value v;
  v["id"] = "4f3c";
  v["t"] = 1734567890123.0;
  v["data"] = Bytes(40, 0x5a);
  v["track"] = Array{1u, 4000000000u, -7};
  v["inner"]["flag"] = true;
  const Bytes encoded = msgpack::encode(v);
  // The map header announces its number of entries up front, so a message cut at any point is
  // missing something and has to be refused.
  for (std::size_t n = 0; n < encoded.size(); ++n) {
    EXPECT_FALSE(msgpack::decode(std::span(encoded).first(n))) << "prefix of " << n << " bytes";
  }
  // A changed byte may still decode to some value; it must never crash or leak.
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    // Beside plain small numbers, these include the reserved byte c1 and the array32 and map32
    // headers dd and df, which make the bytes behind them read as a huge element count.
    for (std::uint8_t b : {0x00, 0x7f, 0xc1, 0xdd, 0xdf, 0xff}) {
      // A fresh copy for each try keeps to one changed byte at a time; damage would otherwise pile
      // up. The result is ignored because returning at all is what is being tested.
      Bytes bad = encoded;
      bad[i] = b;
      (void)msgpack::decode(bad);
    }
  }
}

}  // namespace
}  // namespace tw
