/*
 * Covers the UUID type and the service identifiers derived from text. The first half parses,
 * formats, orders and generates UUIDs. The second half follows a key through SHA-256 into a full
 * UUID and from there into its short form, with the mode and the replacing flag changing single
 * bytes on the way. Byte positions matter throughout: index 0 is the first pair of hex digits in
 * the text.
 */
#include "foundation/Uuid.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>

#include "foundation/UuidUtils.h"

namespace tw {
namespace {

// Malformed text is reported as a failure but yields the nil UUID, so the calling test runs on
// instead of dereferencing an empty optional.
Uuid U(const char* text) {
  auto u = Uuid::parse(text);
  EXPECT_TRUE(u) << text;
  return u.value_or(Uuid());
}

TEST(UuidTest, ParsesEitherCaseAndFormatsBoth) {
  const Uuid a = U("ba7816bf-8f01-cfea-4141-40de5dae22ff");
  const Uuid b = U("BA7816BF-8F01-CFEA-4141-40DE5DAE22FF");
  const Uuid c = U("Ba7816bF-8f01-CFea-4141-40dE5daE22Ff");
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, c);
  EXPECT_EQ(a.uuidString(), "BA7816BF-8F01-CFEA-4141-40DE5DAE22FF");
  EXPECT_EQ(a.lowercaseString(), "ba7816bf-8f01-cfea-4141-40de5dae22ff");
  EXPECT_EQ(a.describe(), a.uuidString());
  EXPECT_EQ(a[0], 0xBA);
  EXPECT_EQ(a[15], 0xFF);
  EXPECT_TRUE(Uuid().isNil());
  EXPECT_EQ(Uuid().uuidString(), "00000000-0000-0000-0000-000000000000");
}

TEST(UuidTest, RefusesMalformedText) {
  // Besides wrong lengths, braces and misplaced separators, the list has a leading space and a
  // leading plus sign. Number parsers such as strtol accept both, so a parser built on them would
  // let these rows through.
  for (const char* bad : {"", "ba7816bf8f01cfea414140de5dae22ff", "{ba7816bf-8f01-cfea-4141-40de5dae22ff}",
                          "ba7816bf-8f01-cfea-4141-40de5dae22f", "ba7816bf-8f01-cfea-4141-40de5dae22fff",
                          "ba7816bf-8f01-cfea-4141_40de5dae22ff", "ba7816bf-8f01-cfea-4141-40de5dae22fg",
                          "ba7816b-f8f01-cfea-4141-40de5dae22ff", " a7816bf-8f01-cfea-4141-40de5dae22ff",
                          "+a7816bf-8f01-cfea-4141-40de5dae22ff"}) {
    EXPECT_FALSE(Uuid::parse(bad)) << bad;
  }
}

TEST(UuidTest, OrdersByBytes) {
  const Uuid lo = U("00000000-0000-0000-0000-0000000000FF");
  const Uuid hi = U("00000000-0000-0000-0000-000000000100");
  // The two differ in their last two bytes, 00 FF against 01 00. Byte 14 decides before byte 15 is
  // looked at, so the larger final byte does not count.
  EXPECT_LT(lo, hi);
  EXPECT_LT(U("0F000000-0000-0000-0000-000000000000"), U("10000000-0000-0000-0000-000000000000"));
}

TEST(UuidTest, RandomIsVersion4AndSeedable) {
  std::mt19937_64 a(42), b(42);
  const Uuid x = Uuid::random(a);
  // Equal seeds must give equal UUIDs. This also moves both generators on by one value, so x does
  // not come up again in the loop.
  EXPECT_EQ(x, Uuid::random(b));
  std::set<Uuid> seen;
  for (int i = 0; i < 50; ++i) {
    for (const Uuid& u : {Uuid::random(a), Uuid::random()}) {
      // The high half of byte 6 holds the version, 4, and the top two bits of byte 8 hold the
      // variant, binary 10.
      EXPECT_EQ(u[6] >> 4, 4);
      EXPECT_EQ(u[8] & 0xC0, 0x80);
      EXPECT_EQ(Uuid::parse(u.lowercaseString()), u);
      seen.insert(u);
    }
  }
  // 50 rounds with one seeded and one unseeded UUID each make 100, all different.
  EXPECT_EQ(seen.size(), 100u);
}

TEST(ServiceIdentifierTest, Sha256OfTextUpToItsFirstZero) {
  const Bytes abc = sha256ForString("abc");
  ASSERT_EQ(abc.size(), 32u);
  EXPECT_EQ(abc[0], 0xBA);
  EXPECT_EQ(abc[31], 0xAD);
  // The explicit length keeps the zero byte and "def" inside the string; a plain literal would
  // already end at the zero.
  EXPECT_EQ(sha256ForString(std::string("abc\0def", 7)), abc);
  EXPECT_NE(sha256ForString("abcdef"), abc);
}

TEST(ServiceIdentifierTest, WorkedExampleForAbc) {
  struct Case {
    std::int64_t mode;
    bool replacing;
    const char* full;
    const char* short16;
  };
  // The digest of "abc" starts BA 78 16 BF and has 23 as its byte 15. The mode sets that byte: FF
  // for 0, EE for 1 and 00 otherwise. Replacing also changes bytes 2 and 3, from 16 BF to 22 FF in
  // mode 0. The short form takes byte 2 from the full UUID but byte 3 from the mode, hence 16FF
  // and not 16BF in the first row.
  const Case cases[] = {
      {0, false, "BA7816BF-8F01-CFEA-4141-40DE5DAE22FF", "000016FF-0000-1000-8000-00805F9B34FB"},
      {0, true, "BA7822FF-8F01-CFEA-4141-40DE5DAE22FF", "000022FF-0000-1000-8000-00805F9B34FB"},
      {1, true, "BA7822EE-8F01-CFEA-4141-40DE5DAE22EE", "000022EE-0000-1000-8000-00805F9B34FB"},
      {1, false, "BA7816BF-8F01-CFEA-4141-40DE5DAE22EE", "000016EE-0000-1000-8000-00805F9B34FB"},
      // Any other mode: mode byte 0x00, and byte 3 of the short form stays that of the base UUID.
      {2, true, "BA782200-8F01-CFEA-4141-40DE5DAE2200", "00002200-0000-1000-8000-00805F9B34FB"},
      {-1, false, "BA7816BF-8F01-CFEA-4141-40DE5DAE2200", "00001600-0000-1000-8000-00805F9B34FB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " replacing " << c.replacing);
    const Uuid full = uuidFromString("abc", c.mode, c.replacing);
    EXPECT_EQ(full.uuidString(), c.full);
    EXPECT_EQ(uuid16BitFromUUID(full, c.mode).uuidString(), c.short16);
  }
}

TEST(ServiceIdentifierTest, ShortFormRepeatsTheReplacedBytes) {
  for (const char* key : {"app-key-1", "another key", ""}) {
    for (std::int64_t mode : {0, 1}) {
      const Uuid service = uuidFromString(key, mode, true);
      const Uuid short16 = uuid16BitFromUUID(service, mode);
      EXPECT_EQ(short16[2], service[2]);
      // Byte 3 agrees only because the service UUID was made with replacing on, which puts the
      // mode byte there.
      EXPECT_EQ(short16[3], service[3]);
      // The characteristic keeps the digest's bytes 2 and 3.
      const Uuid characteristic = uuidFromString(std::string(key) + "CHARACTERISTIC", mode, false);
      const Bytes h = sha256ForString(std::string(key) + "CHARACTERISTIC");
      EXPECT_EQ(characteristic[2], h[2]);
      EXPECT_EQ(characteristic[3], h[3]);
    }
    // The key is the same, so only the bytes set by the mode can keep the two services apart.
    EXPECT_NE(uuidFromString(key, 0, true), uuidFromString(key, 1, true));
  }
}

}  // namespace
}  // namespace tw
