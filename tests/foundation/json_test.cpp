/*
 * Fixes the JSON text that encode writes, the values and types that decode reads, and what both
 * refuse. Tables pair a value with its text or a bad text with a name for the failure message.
 * Encode and decode return optionals, and decode can also fill in an error string and take limits
 * on size, depth and elements. The last test joins the two directions and requires the second
 * encoding to match the first.
 */
#include "foundation/Json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace tw {
namespace {

TEST(JsonTest, WritesCompactTextWithSortedMembers) {
  struct Case {
    Value value;
    const char* text;
  };
  // A whole double keeps its .0, so that it reads back as a double and not as an integer. Control
  // characters are escaped, while slashes and valid UTF-8 go out as they are. Members come out
  // sorted, a before b, although the map was built the other way round.
  const Case cases[] = {
      {Value(), "null"},
      {Value(true), "true"},
      {Value(-7), "-7"},
      {Value(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Value(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Value(1.0), "1.0"},
      {Value(0.1), "0.1"},
      {Value(-1.5e300), "-1.5e+300"},
      {Value("a\"b\\c\n\x01/"), R"("a\"b\\c\n\u0001/")"},
      {Value("h\xc3\xa9 \xf0\x9f\x98\x80"), "\"h\xc3\xa9 \xf0\x9f\x98\x80\""},
      {Value(Array{}), "[]"},
      {Value(Map{}), "{}"},
      {Value(makeMap({{"b", Array{1, Value(), "x"}}, {"a", makeMap({{"z", false}})}})),
       R"({"a":{"z":false},"b":[1,null,"x"]})"},
  };
  for (const Case& c : cases) {
    // Comparing with an optional turns a refused encoding into an ordinary mismatch instead of a
    // dereference of nothing.
    EXPECT_EQ(json::encode(c.value), std::optional<std::string>(c.text)) << c.value;
  }
}

TEST(JsonTest, WritingReplacesInvalidUtf8InTextAndKeys) {
  Value v;
  v["bad\xff"] = "x\xc3(y\xed\xa0\x80z";
  const auto text = json::encode(v);
  ASSERT_TRUE(text);
  const std::string fffd = "\xef\xbf\xbd";
  // Each invalid byte gets its own replacement character: the c3 before "(" gives one and keeps
  // the bracket, and the three bytes of the encoded surrogate give three.
  EXPECT_EQ(*text, "{\"bad" + fffd + "\":\"x" + fffd + "(y" + fffd + fffd + fffd + "z\"}");
  // What was written reads back.
  EXPECT_TRUE(json::decode(*text));
}

TEST(JsonTest, ReadingReplacesInvalidUtf8InTextAndKeys) {
  const std::string fffd = "\xef\xbf\xbd";
  struct Case {
    const char* name;
    std::string text;
    Value expected;
  };
  // The same rule of one replacement per byte holds when reading: the overlong pair gives two, and
  // the key cut after two bytes of a longer sequence gives two as well.
  const Case cases[] = {
      {"stray byte", "\"a\xff\"", Value("a" + fffd)},
      {"overlong form", "\"\xc0\xaf\"", Value(fffd + fffd)},
      {"encoded surrogate", "\"\xed\xa0\x80\"", Value(fffd + fffd + fffd)},
      {"cut sequence at the end of a key", "{\"k\xe2\x82\":1}", Value(makeMap({{"k" + fffd + fffd, 1u}}))},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json::decode(c.text), std::optional<Value>(c.expected)) << c.name;
  }
}

TEST(JsonTest, WritingRefusesWhatJsonCannotHold) {
  struct Case {
    const char* name;
    Value value;
  };
  // Bytes are refused for their type and not their content, so empty ones fail too, and one bad
  // value deep inside makes the whole encoding fail.
  const Case cases[] = {
      {"bytes", Value(Bytes{1})},
      {"empty bytes", Value(Bytes{})},
      {"bytes inside a map", Value(makeMap({{"a", 1}, {"d", Array{Bytes{1}}}}))},
      {"NaN", Value(std::nan(""))},
      {"infinity inside an array", Value(Array{1, -std::numeric_limits<double>::infinity()})},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(json::encode(c.value)) << c.name;
  }
}

TEST(JsonTest, ReadsNumbersTextAndNesting) {
  struct Case {
    const char* text;
    Value value;
    Value::Type type;
  };
  // Integers without a sign read as UInt and negative ones as Int. 18446744073709551616 is one
  // more than 64 bits can hold and becomes a double, as does a number with a fraction or an
  // exponent, even a whole one such as 1e2.
  const Case cases[] = {
      {"0", Value(0), Value::Type::UInt},
      {"-3", Value(-3), Value::Type::Int},
      {"18446744073709551615", Value(std::numeric_limits<std::uint64_t>::max()), Value::Type::UInt},
      {"-9223372036854775808", Value(std::numeric_limits<std::int64_t>::min()), Value::Type::Int},
      {"18446744073709551616", Value(18446744073709551616.0), Value::Type::Double},
      {"1.0", Value(1.0), Value::Type::Double},
      {"1e2", Value(100.0), Value::Type::Double},
      {"-0.5E-1", Value(-0.05), Value::Type::Double},
      {"true", Value(true), Value::Type::Bool},
      {"null", Value(), Value::Type::Null},
      {R"("\u00e9\ud83d\ude00\n")", Value("\xc3\xa9\xf0\x9f\x98\x80\n"), Value::Type::String},
      {" \t\r\n{ \"a\" : [ 1 , { } ] , \"b\":\"\" } \n", Value(makeMap({{"a", Array{1, Map{}}}, {"b", ""}})),
       Value::Type::Map},
      {"[[[]]]", Value(Array{Array{Array{}}}), Value::Type::Array},
  };
  for (const Case& c : cases) {
    std::string error;
    const auto v = json::decode(c.text, {}, &error);
    ASSERT_TRUE(v) << c.text << ": " << error;
    EXPECT_EQ(*v, c.value) << c.text;
    // Checked apart from the value, so that a number with the right value but the wrong type still
    // fails.
    EXPECT_EQ(v->type(), c.type) << c.text;
  }
}

std::string repeated(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(JsonTest, RefusesBadTextCleanly) {
  struct Case {
    const char* name;
    std::string text;
    json::Limits limits = {};
  };
  // Small limits bring the boundary within reach of short texts: [1,2,3,4] has 9 bytes and fits
  // the 12 allowed, so it is the fourth element that gets it refused.
  json::Limits tiny;
  tiny.maxElements = 3;
  tiny.maxStringLength = 3;
  tiny.maxInputSize = 12;
  // Nesting of 33 is one level over the default, as the last test shows by accepting 32. The
  // 100000-level texts must end in an error as well; a parser recursing without a bound could
  // exhaust the stack on them.
  const Case cases[] = {
      {"empty", ""},
      {"blank", "  "},
      {"open object", "{"},
      {"open string", "\"abc"},
      {"trailing comma in array", "[1,]"},
      {"trailing comma in object", R"({"a":1,})"},
      {"two values", "{} {}"},
      {"trailing text", "1 x"},
      {"bad literal", "nul"},
      {"NaN literal", "NaN"},
      {"comment", "// c\n1"},
      {"single quotes", "'a'"},
      {"unquoted key", "{a:1}"},
      {"non-text key", "{1:1}"},
      {"control character in text", std::string("\"a\x01\"")},
      {"lone escaped surrogate", R"("\ud800")"},
      {"bad escape", R"("\x41")"},
      {"number out of range", "1e400"},
      {"leading zero", "01"},
      {"repeated member", R"({"a":1,"a":2})"},
      {"33 nested arrays", repeated("[", 33) + repeated("]", 33)},
      {"100000 open arrays", repeated("[", 100000)},
      {"100000 nested objects", repeated("{\"a\":", 100000) + "1" + repeated("}", 100000)},
      {"elements over the limit", "[1,2,3,4]", tiny},
      {"members over the limit", R"({"a":[1,2,3]})", tiny},
      {"text over the limit", R"("abcd")", tiny},
      {"key over the limit", R"({"abcd":1})", tiny},
      {"input over the limit", "[1,2,3]            ", tiny},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(json::decode(c.text, c.limits, &error)) << c.name;
    // A refusal must also come with a reason for the caller.
    EXPECT_FALSE(error.empty()) << c.name;
  }
}

TEST(JsonTest, RoundTripOfEveryJsonType) {
  Value v;
  v["s"] = "t\xc3\xa9xt \"q\"";
  v["n"] = Array{0, -1, std::numeric_limits<std::uint64_t>::max(), 0.25, -1e-300, 1734567890123.0};
  v["b"] = Array{true, false, Value()};
  // Indexing creates the missing maps on the way, so this line builds two nested maps around an
  // empty one.
  v["m"]["deep"]["er"] = Map{};
  const auto text = json::encode(v);
  ASSERT_TRUE(text);
  const auto back = json::decode(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, v);
  // Encoding again must give identical text, which catches a number whose written form drifts on
  // each pass.
  EXPECT_EQ(json::encode(*back), text);
  EXPECT_TRUE(json::decode(repeated("[", 32) + repeated("]", 32)));
}

}  // namespace
}  // namespace tw
