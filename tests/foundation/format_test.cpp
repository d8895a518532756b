/*
 * Pins down the text that format produces by comparing finished strings with literals for numeric,
 * text, object and pointer conversions. The larger tests build tables of results first, so the
 * format calls run while the table is filled and a loop compares afterwards. Peer, Streamed and
 * Mode give %@ an object with a describe method, one with a stream operator and a plain
 * enumeration. Formats are checked against their arguments at compile time, so mismatched calls
 * cannot be run here and are listed in a comment.
 */
#include "foundation/Format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Error.h"
#include "foundation/Uuid.h"
#include "foundation/Value.h"

namespace tw {
namespace {

// Reaches %@ through describe(). The same text is expected when it is passed by value, by
// shared_ptr or by raw pointer, while an empty pointer gives (null).
struct Peer {
  std::string name;
  std::string describe() const { return "<Peer " + name + ">"; }
};

// Has no describe(), so %@ has to use the stream operator: Streamed{4} becomes S4.
struct Streamed {
  int v;
  friend std::ostream& operator<<(std::ostream& os, const Streamed& s) { return os << "S" << s.v; }
};

// A scoped enumeration does not convert to int by itself, so format must take the underlying
// number: OnDemand prints as 1 under both %d and %@.
enum class Mode : int { Automatic = 0, OnDemand = 1 };

TEST(FormatTest, NumericConversionsFollowPrintf) {
  struct Case {
    std::string got;
    const char* expected;
  };
  // A width is a minimum: %02x leaves 0x100 at three digits, giving 0aff100. The tie in %.0f of
  // 2.5 goes to the even neighbour, 2. Under an unsigned conversion a negative argument wraps at
  // its own width, so int -1 gives 4294967295 but an int8 -1 gives ff.
  const Case cases[] = {
      {format("%d|%i|%u", -5, 7, 9u), "-5|7|9"},
      {format("%lu %ld %lld %llu", 42UL, -42L, -1LL, 18446744073709551615ULL),
       "42 -42 -1 18446744073709551615"},
      {format("%zd %zu", std::ptrdiff_t{-3}, std::size_t{3}), "-3 3"},
      {format("%02x%02x%02x", 0x0a, 0xff, 0x100), "0aff100"},
      {format("%x %X %#x %o", 255u, 255u, 255u, 8u), "ff FF 0xff 10"},
      {format("%5d|%-5d|%05d|%+d", 42, 42, 42, 42), "   42|42   |00042|+42"},
      {format("%f %.2f %.0f %e", 1.5, 3.14159, 2.5, 1000.0), "1.500000 3.14 2 1.000000e+03"},
      {format("%c%c", 'o', 'k'), "ok"},
      // The argument's own type decides, whatever the length modifier says.
      {format("%d", std::int64_t{5000000000}), "5000000000"},
      {format("%d", std::uint64_t{18446744073709551615ULL}), "18446744073709551615"},
      {format("%u %x", -1, std::int8_t{-1}), "4294967295 ff"},
      {format("%lu", std::int64_t{-1}), "18446744073709551615"},
      {format("%d %d", true, Mode::OnDemand), "1 1"},
      {format("100%% of %d", 3), "100% of 3"},
      {format("no conversions"), "no conversions"},
      {format(""), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST(FormatTest, TextConversions) {
  const char* nullText = nullptr;
  std::string s = "str";
  std::string_view sv = "view";
  EXPECT_EQ(format("%s %s %s %s", "lit", s, sv, nullText), "lit str view (null)");
  // Width pads and precision cuts: %5s fills on the left, %-5s on the right, and %.2s keeps the
  // first two characters of abcdef.
  EXPECT_EQ(format("[%5s][%-5s][%.2s]", "ab", "ab", "abcdef"), "[   ab][ab   ][ab]");
  // Embedded zero bytes in a std::string are kept, as the string holds them.
  EXPECT_EQ(format("%s", std::string("a\0b", 3)), std::string("a\0b", 3));
}

TEST(FormatTest, ObjectConversionTakesAnyValue) {
  Peer peer{"p1"};
  auto shared = std::make_shared<Peer>(Peer{"p2"});
  std::shared_ptr<Peer> empty;
  const Peer* raw = &peer;
  std::optional<int> none;
  std::optional<std::string> some = "x";
  // Five bytes, so that the space after a group of four shows up: <01020304 ab>.
  const std::vector<std::uint8_t> bytes = {0x01, 0x02, 0x03, 0x04, 0xab};
  const std::vector<int> list = {1, 2, 3};
  Error error{"BLEManager", 200, "Peer not found"};

  struct Case {
    std::string got;
    const char* expected;
  };
  const Case cases[] = {
      {format("%@", "text"), "text"},
      {format("%@ %@", std::string("s"), std::string_view("v")), "s v"},
      {format("%@ %@ %@", 42, -7L, 42UL), "42 -7 42"},
      {format("%@ %@", true, false), "1 0"},
      {format("%@ %@ %@", 0.5, 1e21, 3.0), "0.5 1e+21 3"},
      {format("%@ %@", std::numeric_limits<double>::quiet_NaN(), -INFINITY), "nan -inf"},
      {format("%@", Mode::OnDemand), "1"},
      {format("%@ %@ %@ %@", peer, shared, raw, empty), "<Peer p1> <Peer p2> <Peer p1> (null)"},
      {format("%@ %@", none, some), "(null) x"},
      {format("%@", bytes), "<01020304 ab>"},
      {format("%@", std::vector<std::uint8_t>{}), "<>"},
      {format("%@", list), "(1, 2, 3)"},
      {format("%@", Streamed{4}), "S4"},
      {format("%@", error), "Error Domain=BLEManager Code=200 \"Peer not found\""},
      {format("[%6@][%-6@]", "ab", 12), "[    ab][12    ]"},
      {format("%@", std::filesystem::path("/tmp/a b")), "/tmp/a b"},
      {format("%@", Uuid()), "00000000-0000-0000-0000-000000000000"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected);
  // Compared with the value's own describe(), so this check does not depend on how a map is laid
  // out as text.
  const Value v = makeMap({{"k", Array{1, "two"}}});
  EXPECT_EQ(format("v=%@", v), "v=" + v.describe());
}

TEST(FormatTest, PointerConversion) {
  int x = 0;
  // The address differs between runs, so just the prefix is tested; rfind with position 0 can
  // match nowhere but at the start.
  EXPECT_EQ(format("%p", &x).rfind("0x", 0), 0u);
}

// Mismatched formats do not compile; these are kept here as a record of what is refused:
//   format("%d");                 more conversions than arguments
//   format("%d", 1, 2);           fewer conversions than arguments
//   format("%d", 1.5);            a floating value for an integer conversion
//   format("%s", 3);              a number for a text conversion
//   format("%k", 3);              an unknown conversion
//   std::string f = "%d"; format(f, 1);   a format that is no compile-time constant

}  // namespace
}  // namespace tw
