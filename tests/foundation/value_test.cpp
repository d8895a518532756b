/*
 * Fixes the rules of Value, the variant type that holds null, booleans, numbers, text, bytes,
 * arrays and maps. The tests go from construction through numeric conversion and equality to map
 * access and printing. One distinction runs through them all: signed and unsigned integers count
 * as the same kind of number when compared, while doubles and booleans stay apart from them. Other
 * code and tests that compare whole maps depend on this.
 */
#include "foundation/Value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "foundation/Error.h"

namespace tw {
namespace {

constexpr auto kInt64Min = std::numeric_limits<std::int64_t>::min();
constexpr auto kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr auto kUInt64Max = std::numeric_limits<std::uint64_t>::max();

TEST(ValueTest, ConstructorsPickTheTypeBySourceType) {
  struct Case {
    Value value;
    Value::Type type;
  };
  // The C++ type of the argument decides, not its value: 5 is stored as UInt when it comes from
  // uint8_t or unsigned, and as Int when it comes from int8_t. A float is stored as Double.
  const Case cases[] = {
      {Value(), Value::Type::Null},
      {Value(nullptr), Value::Type::Null},
      {Value(true), Value::Type::Bool},
      {Value(-1), Value::Type::Int},
      {Value(std::int8_t{5}), Value::Type::Int},
      {Value(std::uint8_t{5}), Value::Type::UInt},
      {Value(5u), Value::Type::UInt},
      {Value(1.5), Value::Type::Double},
      {Value(1.5f), Value::Type::Double},
      // A string literal must not decay to bool.
      {Value("text"), Value::Type::String},
      {Value(std::string_view("text")), Value::Type::String},
      {Value(Bytes{1}), Value::Type::Bytes},
      {Value(Array{}), Value::Type::Array},
      {Value(Map{}), Value::Type::Map},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.value.type(), c.type) << c.value;
  }
}

TEST(ValueTest, NumericViewsConvertOnlyWhatFits) {
  struct Case {
    Value value;
    std::optional<std::int64_t> asInt;
    std::optional<std::uint64_t> asUInt;
    std::optional<double> asDouble;
  };
  // A view gives a result only if the number can be represented exactly as that integer: 3.0 reads
  // as 3, 3.5 as nothing, and -5 has no unsigned form. The double 2^63 is one past the signed
  // range and so only fits unsigned, while 2^64 fits neither. Reading as double may round:
  // INT64_MAX comes out as 2^63, the value its literal here also rounds to. Booleans and numeric
  // text are not numbers.
  const Case cases[] = {
      {Value(-5), -5, std::nullopt, -5.0},
      {Value(0), 0, 0u, 0.0},
      {Value(kInt64Min), kInt64Min, std::nullopt, -9223372036854775808.0},
      {Value(static_cast<std::uint64_t>(kInt64Max)), kInt64Max, static_cast<std::uint64_t>(kInt64Max),
       9223372036854775807.0},
      {Value(static_cast<std::uint64_t>(kInt64Max) + 1), std::nullopt, 9223372036854775808u,
       9223372036854775808.0},
      {Value(kUInt64Max), std::nullopt, kUInt64Max, 18446744073709551615.0},
      {Value(3.0), 3, 3u, 3.0},
      {Value(-3.0), -3, std::nullopt, -3.0},
      {Value(3.5), std::nullopt, std::nullopt, 3.5},
      {Value(-0.0), 0, 0u, -0.0},
      // The largest doubles in range convert; 2^63 and 2^64 themselves do not fit.
      {Value(-9223372036854775808.0), kInt64Min, std::nullopt, -9223372036854775808.0},
      {Value(9223372036854775808.0), std::nullopt, 9223372036854775808u, 9223372036854775808.0},
      {Value(18446744073709551616.0), std::nullopt, std::nullopt, 18446744073709551616.0},
      {Value(std::numeric_limits<double>::infinity()), std::nullopt, std::nullopt,
       std::numeric_limits<double>::infinity()},
      {Value(true), std::nullopt, std::nullopt, std::nullopt},
      {Value("1"), std::nullopt, std::nullopt, std::nullopt},
      {Value(), std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.value.toInt64(), c.asInt) << c.value;
    EXPECT_EQ(c.value.toUInt64(), c.asUInt) << c.value;
    EXPECT_EQ(c.value.toDouble(), c.asDouble) << c.value;
  }
  // NaN is unequal to itself, so it cannot sit in the table above, where results are compared with
  // EXPECT_EQ.
  const Value nan(std::nan(""));
  EXPECT_FALSE(nan.toInt64());
  EXPECT_FALSE(nan.toUInt64());
  ASSERT_TRUE(nan.toDouble());
  EXPECT_TRUE(std::isnan(*nan.toDouble()));
}

TEST(ValueTest, EqualityIsNumericAcrossIntegerKindsOnly) {
  struct Case {
    Value a, b;
    bool equal;
  };
  // -1 and the largest uint64 have the same bits, so a comparison that merely casts one side would
  // call them equal. Arrays and maps apply the same rules to their elements: {1, 2} equals {1u,
  // 2u}, but a member of 1 differs from one of 1.0. The order in which map members were added does
  // not matter.
  const Case cases[] = {
      {Value(1), Value(1u), true},
      {Value(0), Value(0u), true},
      {Value(-1), Value(kUInt64Max), false},
      {Value(kInt64Max), Value(static_cast<std::uint64_t>(kInt64Max)), true},
      {Value(kUInt64Max), Value(kUInt64Max), true},
      {Value(kUInt64Max), Value(kUInt64Max - 1), false},
      {Value(1.0), Value(1), false},
      {Value(1.0), Value(1u), false},
      {Value(1.0), Value(1.0), true},
      {Value(0.0), Value(-0.0), true},
      {Value(std::nan("")), Value(std::nan("")), false},
      {Value(true), Value(1), false},
      {Value(), Value(nullptr), true},
      {Value(), Value(0), false},
      {Value("ab"), Value(Bytes{'a', 'b'}), false},
      {Value(""), Value(), false},
      {Value(Array{1, 2}), Value(Array{1u, 2u}), true},
      {Value(Array{1, 2}), Value(Array{1, 2, 3}), false},
      {Value(Array{}), Value(Map{}), false},
      {Value(makeMap({{"a", 1}, {"b", Array{-1}}})), Value(makeMap({{"b", Array{-1}}, {"a", 1u}})), true},
      {Value(makeMap({{"a", 1}})), Value(makeMap({{"a", 1.0}})), false},
      {Value(makeMap({{"a", 1}})), Value(makeMap({{"b", 1}})), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << c.a << " vs " << c.b;
    // The operands often have different types, so the comparison is run both ways to show that it
    // is symmetric.
    EXPECT_EQ(c.b == c.a, c.equal) << c.b << " vs " << c.a;
  }
}

TEST(ValueTest, MapAccessBuildsFindsAndKeepsKeysSorted) {
  Value v;
  // Indexing a null Value turns it into a map and adds the key. The next line relies on this
  // twice: "alpha" is created as null and then becomes a map itself.
  v["zeta"] = 1;
  v["alpha"]["inner"] = "x";
  v["mid"] = Array{true};
  ASSERT_TRUE(v.isMap());

  std::string order;
  for (const auto& [k, e] : *v.ifMap()) order += k + ",";
  EXPECT_EQ(order, "alpha,mid,zeta,");

  ASSERT_NE(v.find("alpha"), nullptr);
  EXPECT_EQ(*v.find("alpha")->find("inner"), Value("x"));
  EXPECT_EQ(v.find("missing"), nullptr);
  // Lookup with find() is harmless on a value that is no map and gives a null pointer, unlike
  // operator[], which throws for an array or a string.
  EXPECT_EQ(Value(Array{1}).find("alpha"), nullptr);
  EXPECT_EQ(Value().find("alpha"), nullptr);

  // Replacing a member keeps one entry.
  v["zeta"] = 2;
  EXPECT_EQ(v.ifMap()->size(), 3u);
  EXPECT_EQ(*v.find("zeta"), Value(2));
}

TEST(ValueTest, IndexingAValueThatIsNoMapIsAProgrammingError) {
  Value s("text");
  EXPECT_THROW(s["k"], InternalInconsistencyException);
  // The failed access must leave the value as it was, not turn it into a map.
  EXPECT_EQ(s, Value("text"));
  Value a(Array{1});
  EXPECT_THROW(a["k"], InternalInconsistencyException);
}

TEST(ValueTest, DescribeShowsTypesApart) {
  struct Case {
    Value value;
    std::string text;
  };
  // The text keeps types apart that could look the same: the double 1.0 prints with its ".0",
  // strings are quoted and escaped, and bytes stand in angle brackets with a space after each
  // four, as in <deadbeef 01>. Map members come out in key order, so "a" precedes "b" although it
  // was added second.
  const Case cases[] = {
      {Value(), "null"},
      {Value(false), "false"},
      {Value(-7), "-7"},
      {Value(kUInt64Max), "18446744073709551615"},
      {Value(1.0), "1.0"},
      {Value(0.1), "0.1"},
      {Value(1e300), "1e+300"},
      {Value(std::numeric_limits<double>::infinity()), "inf"},
      {Value("say \"hi\"\n\x01"), R"("say \"hi\"\n\x01")"},
      {Value(Bytes{0xde, 0xad, 0xbe, 0xef, 0x01}), "<deadbeef 01>"},
      {Value(Bytes{}), "<>"},
      {Value(Array{1, "a", Array{}}), R"([1, "a", []])"},
      {Value(makeMap({{"b", 2}, {"a", Map{}}})), R"({"a": {}, "b": 2})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.value.describe(), c.text);
  }
  // Long binary blocks show their start and their size only.
  const std::string longBytes = Value(Bytes(1000, 0xab)).describe();
  // In full, 1000 bytes would need 2000 hex digits. The limit of 120 characters shows that the
  // block was cut.
  EXPECT_LT(longBytes.size(), 120u);
  EXPECT_NE(longBytes.find("(1000 bytes)"), std::string::npos);
}

}  // namespace
}  // namespace tw
