#include "foundation/Gzip.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "tests/support/Hex.h"

namespace tw {
namespace {

using test::fromHex;

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The fixed seed gives the same bytes on each run, so a failure can be repeated.
Bytes randomBytes(std::size_t n) {
  std::mt19937 rng(42);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// From other writers: the gzip tool (file name, time, best compression), and a member with an
// extra field, a comment and a header CRC.
const char* const kGzipToolMember = "1f8b080800e10b5e020376632d612e74787400cb48cdc9c9d751c84d2dcee0020011fee2750c000000";
const char* const kAllHeaderFieldsMember =
    "1f8b08160000000000030400414243446e6f7465002a5b4bad28294a5448cb4ccd49290600e27be9b20c000000";

TEST(GzipTest, RoundTripsAndWritesGzipMembers) {
  const Bytes cases[] = {
      {},
      text("a"),
      text(std::string(100000, 'z')),
      randomBytes(300000),  // incompressible, larger than one output chunk
      text("{\"et\":1,\"ct\":{\"id\":\"4f3c\"}}"),
  };
  // The size labels a failure, since printing 300000 bytes would be useless. The ASSERT stops the
  // test before an empty result is dereferenced.
  for (const Bytes& data : cases) {
    const Bytes packed = gzipCompress(data);
    EXPECT_TRUE(isGzip(packed)) << data.size();
    const auto back = gzipDecompress(packed);
    ASSERT_TRUE(back) << data.size();
    EXPECT_EQ(*back, data);
  }
}

TEST(GzipTest, ReadsMembersOfOtherWritersAndConcatenatedMembers) {
  EXPECT_EQ(gzipDecompress(fromHex(kGzipToolMember)), text("hello, mesh\n"));
  EXPECT_EQ(gzipDecompress(fromHex(kAllHeaderFieldsMember)), text("extra fields"));

  // The empty member in the middle adds no output, yet decoding has to carry on past it to reach
  // the ones behind.
  const Bytes joined = concat({gzipCompress(text("abc")), gzipCompress({}), fromHex(kGzipToolMember),
                               gzipCompress(text("def"))});
  EXPECT_EQ(gzipDecompress(joined), text("abchello, mesh\ndef"));
}

TEST(GzipTest, OutputCapIsExactAndStopsBombs) {
  const Bytes data = text(std::string(1000, 'q'));
  const Bytes packed = gzipCompress(data);
  // The cap is inclusive: 1000 bytes pass at 1000 and fail at 999. A cap of 0 still accepts a
  // member whose output is empty.
  EXPECT_EQ(gzipDecompress(packed, 1000), data);
  EXPECT_FALSE(gzipDecompress(packed, 999));
  EXPECT_FALSE(gzipDecompress(packed, 0));
  EXPECT_EQ(gzipDecompress(gzipCompress({}), 0), Bytes{});

  // The cap counts across members.
  const Bytes two = concat({packed, packed});
  EXPECT_FALSE(gzipDecompress(two, 1999));
  EXPECT_TRUE(gzipDecompress(two, 2000));

  // 64 MiB of zeros from about 64 KiB of input: refused under the default cap, quickly.
  const Bytes mib = gzipCompress(Bytes(1u << 20, 0));
  // Repeating one compressed MiB 64 times gives a 64 MiB output without compressing that much data
  // here.
  Bytes bomb;
  for (int i = 0; i < 64; ++i) bomb.insert(bomb.end(), mib.begin(), mib.end());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(gzipDecompress(bomb));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // One member that inflates past the cap.
  EXPECT_FALSE(gzipDecompress(gzipCompress(Bytes(kDefaultMaxGunzipSize + 1, 0))));

  // Output right at a cap that is no power of two: the buffer never grows past the cap.
  for (std::size_t cap : {std::size_t{1'000'000}, std::size_t{3 * 65536 + 1}}) {
    // The second cap, 196609, is one byte more than three blocks of 65536, so a buffer growing in
    // such blocks or by doubling would overshoot unless its last step is clipped.
    auto whole = gzipDecompress(gzipCompress(Bytes(cap, 0x5a)), cap);
    ASSERT_TRUE(whole) << cap;
    EXPECT_EQ(whole->size(), cap);
    // Size alone would not show an overshoot; capacity reveals how much was really reserved.
    EXPECT_LE(whole->capacity(), cap);
    EXPECT_FALSE(gzipDecompress(gzipCompress(Bytes(cap + 1, 0x5a)), cap)) << cap;
  }
}

TEST(GzipTest, RefusesCorruptTruncatedAndForeignInput) {
  const Bytes good = gzipCompress(text("the quick brown fox jumps over the lazy dog"));
  const Bytes allFields = fromHex(kAllHeaderFieldsMember);
  auto changed = [&](std::size_t index, std::uint8_t value) {
    Bytes b = good;
    b[index] = value;
    return b;
  };
  // Flipping the lowest bit guarantees a different byte whatever was there, which writing a fixed
  // value would not.
  auto flipped = [&](std::size_t index) { return changed(index, static_cast<std::uint8_t>(good[index] ^ 0x01)); };
  struct Case {
    const char* name;
    Bytes input;
  };
  // The indexes follow the gzip layout: byte 2 is the method, byte 3 the flags, data follows the
  // ten-byte header, and the last eight bytes are the CRC and then the length. What follows a
  // complete member must itself be a complete member, so even zero padding is refused.
  const Case cases[] = {
      {"empty", {}},
      {"magic only", fromHex("1f 8b")},
      {"header only", fromHex("1f 8b 08 00 00 00 00 00 00 03")},
      {"not deflate", changed(2, 7)},
      {"reserved flag", changed(3, 0x20)},
      {"zlib stream", fromHex("78 9c 4b 04 00 00 62 00 62")},
      {"plain text", text("hello, this is not compressed")},
      {"deflate data changed", flipped(12)},
      {"CRC changed", flipped(good.size() - 8)},
      {"length changed", flipped(good.size() - 1)},
      {"trailing garbage", concat({good, text("xyz")})},
      {"trailing zeros", concat({good, Bytes(16, 0)})},
      {"trailing partial member", concat({good, Bytes(good.begin(), good.begin() + 12)})},
      {"cut inside the header's extra field", Bytes(allFields.begin(), allFields.begin() + 14)},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(gzipDecompress(c.input)) << c.name;
  }
  // Starts at the empty prefix and stops one byte short of the whole, so a stream missing just its
  // last byte is covered too.
  for (std::size_t n = 0; n < good.size(); ++n) {
    EXPECT_FALSE(gzipDecompress(std::span(good).first(n))) << "prefix of " << n << " bytes";
  }
}

// Each thread keeps its streams between calls: whatever a call left behind (a stream stopped in the
// middle of a member, a larger buffer), the next one starts afresh and writes the same bytes.
TEST(GzipTest, CallsAreIndependentOfWhatCameBefore) {
  const Bytes data = text("relay the same bytes, relay the same bytes");
  const Bytes expected = fromHex("1f8b08000000000000032b4acd49ac5428c94855284ecc4d5548aa2c492dd65128c2220a00f9e337a52a000000");
  const Bytes big = randomBytes(700000);
  const Bytes bigPacked = gzipCompress(big);
  const std::function<void()> before[] = {
      [] {},
      [&] { EXPECT_FALSE(gzipDecompress(std::span(bigPacked).first(bigPacked.size() / 2))); },  // stopped mid-member
      [&] { EXPECT_FALSE(gzipDecompress(bigPacked, 1000)); },                                      // stopped at the cap
      [&] { EXPECT_FALSE(gzipDecompress(concat({expected, Bytes(12, 0x1f)}))); },                  // stopped in a second header
      [&] { EXPECT_EQ(gzipDecompress(bigPacked), big); },
      [&] { EXPECT_EQ(gzipCompress(big), bigPacked); },
  };
  for (std::size_t i = 0; i < std::size(before); ++i) {
    before[i]();
    EXPECT_EQ(gzipCompress(data), expected) << i;
    EXPECT_EQ(gzipDecompress(expected), data) << i;
  }
  // Another thread has streams of its own and writes the same.
  std::thread other([&] {
    EXPECT_EQ(gzipCompress(data), expected);
    EXPECT_EQ(gzipDecompress(bigPacked), big);
  });
  other.join();
}

TEST(GzipTest, RecognisesTheGzipHeader) {
  struct Case {
    const char* hex;
    bool gzip;
  };
  // Only the ten fixed header bytes count: the first row has no data behind it and is recognised
  // here, though gzipDecompress refuses the same bytes. Flags 1f use the five defined bits and
  // pass, while e0 sets the three reserved ones and fails.
  const Case cases[] = {
      {"1f 8b 08 00 00 00 00 00 00 03", true},
      {"1f 8b 08 1f 00 00 00 00 00 03", true},
      {"1f 8b 08 00 00 00 00 00 00", false},
      {"1f 8b", false},
      {"1f 8b 07 00 00 00 00 00 00 03", false},
      {"1f 8b 08 e0 00 00 00 00 00 03", false},
      {"8b 1f 08 00 00 00 00 00 00 03", false},
      {"50 4b 03 04 00 00 00 00 00 00", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isGzip(fromHex(c.hex)), c.gzip) << c.hex;
  }
}

}  // namespace
}  // namespace tw
