/*
 * Checks how values are rewritten so that the JSON encoder accepts them: bytes, nulls, non-finite
 * numbers, invalid UTF-8 keys and excessive nesting. Each test sanitizes a map, an array or a
 * single value, compares it with the expected shape, and mostly encodes the result to show that it
 * is now valid. Some also decode the text again, which proves that no keys collided or broke on
 * the way.
 */
#include "foundation/JsonSanitizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "foundation/Json.h"

namespace tw {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

TEST(JsonSanitizerTest, NestedNullsBinaryAndContainers) {
  const Map input = makeMap({
      {"null", Value()},
      {"data", Bytes{1, 2, 3}},
      {"list", Array{Bytes{4}, Value(), makeMap({{"inner", Value()}, {"n", 5}}), Array{Value(), Bytes{}}}},
      {"text", "%@ stays"},
      {"number", 1.5},
      {"flag", true},
      {"nan", kNaN},
      {"inf", Array{kInf, -kInf, 2.0}},
  });
  // Null depends on its place: as a map member it becomes an empty string, in an array it stays
  // null. NaN and infinity become null in both places, so the member "nan" is null and not "".
  const Map expected = makeMap({
      {"null", ""},
      {"data", "(binary)"},
      {"list", Array{"(binary)", Value(), makeMap({{"inner", ""}, {"n", 5}}), Array{Value(), "(binary)"}}},
      {"text", "%@ stays"},
      {"number", 1.5},
      {"flag", true},
      {"nan", Value()},
      {"inf", Array{Value(), Value(), 2.0}},
  });
  // Kept to show afterwards that sanitizing left its input untouched.
  const Map before = input;
  const Map sanitized = sanitizedDictionaryForJSON(input);
  EXPECT_EQ(sanitized, expected);
  EXPECT_EQ(Value(input).describe(), Value(before).describe());  // NaN never equals itself
  EXPECT_FALSE(json::encode(Value(input)));
  EXPECT_TRUE(json::encode(Value(sanitized)));
}

TEST(JsonSanitizerTest, KeysThatDifferOnlyInInvalidUtf8StayDistinctAndReadBack) {
  const Map input = makeMap({
      {"a\xff", 1},
      {"a\xfe", 2},
      {"a\\xFF", 3},  // already the escaped form of the first key
      {"a\xc3", 4},   // a cut sequence
      {"\xc3\xa9", makeMap({{"x\x80", 5}, {"x\x81", 6}})},
  });
  const Map out = sanitizedDictionaryForJSON(input);
  // Equal sizes prove that no escaped key overwrote another. The valid key a\xFF keeps its name,
  // so the invalid one that escapes to the same text gets a trailing ~.
  ASSERT_EQ(out.size(), input.size());
  EXPECT_EQ(out.at("a\\xFF"), Value(3)) << "a valid key keeps its name";
  EXPECT_EQ(out.at("a\\xFF~"), Value(1));
  EXPECT_EQ(out.at("a\\xFE"), Value(2));
  EXPECT_EQ(out.at("a\\xC3"), Value(4));
  EXPECT_EQ(out.at("\xc3\xa9").ifMap()->size(), 2u);

  auto text = json::encode(Value(out));
  ASSERT_TRUE(text);
  auto back = json::decode(*text);
  ASSERT_TRUE(back) << *text;
  EXPECT_EQ(*back, Value(out));
}

TEST(JsonSanitizerTest, ArraysKeepNullsAndOrder) {
  const Array input = {Value(), 3, Bytes{9}, makeMap({{"k", Value()}}), "x"};
  const Array expected = {Value(), 3, "(binary)", makeMap({{"k", ""}}), "x"};
  EXPECT_EQ(sanitizeArrayForJSON(input), expected);
  EXPECT_TRUE(json::encode(Value(sanitizeArrayForJSON(input))));
  EXPECT_EQ(sanitizedValueForJSON(Value(input)), Value(expected));
  EXPECT_EQ(sanitizedValueForJSON(Value(Bytes{1})), Value("(binary)"));
}

TEST(JsonSanitizerTest, DeepNestingIsCutToNull) {
  // kMaxSanitizedDepth + 1 levels of arrays with bytes at the bottom.
  Value deep = Array{Bytes{1}};
  for (std::size_t i = 1; i <= kMaxSanitizedDepth; ++i) deep = Array{deep};
  const Array out = sanitizeArrayForJSON(*deep.ifArray());

  // The outermost array counts as level one, and the walk ends at the first array that does not
  // start with another array.
  std::size_t levels = 1;
  const Array* a = &out;
  while (!a->empty() && (*a)[0].isArray()) {
    a = (*a)[0].ifArray();
    ++levels;
  }
  EXPECT_EQ(levels, kMaxSanitizedDepth);
  ASSERT_EQ(a->size(), 1u);
  // The array one level too deep was replaced as a whole, so its parent still has one element, now
  // null.
  EXPECT_TRUE((*a)[0].isNull());
  auto text = json::encode(Value(out));
  ASSERT_TRUE(text);
  EXPECT_TRUE(json::decode(*text));

  // Exactly the cap is kept whole.
  Value atCap = makeMap({{"b", Bytes{1}}});
  // The innermost map is already one level, so counting from 1 gives exactly kMaxSanitizedDepth
  // maps.
  for (std::size_t i = 1; i < kMaxSanitizedDepth; ++i) atCap = makeMap({{"m", atCap}});
  Value cur = Value(sanitizedDictionaryForJSON(*atCap.ifMap()));
  for (std::size_t i = 1; i < kMaxSanitizedDepth; ++i) {
    Value child = *cur.find("m");  // a copy first: the child lives inside cur
    cur = std::move(child);
  }
  ASSERT_TRUE(cur.find("b"));
  EXPECT_EQ(*cur.find("b"), Value("(binary)"));
}

}  // namespace
}  // namespace tw
