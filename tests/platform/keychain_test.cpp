// The keychain substitute: identity and matching rules on both stores, the simulated lock, and the
// file store's durability.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <fstream>
#include <functional>
#include <memory>

#include "platform/Files.h"
#include "platform/real/RealBackend.h"
#include "platform/sim/SimWorld.h"
#include "tests/support/TempDir.h"

namespace tw::platform {
namespace {

std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Builds an item of the default class. Leaving out group or generic keeps the field absent, which
// differs from passing an empty string.
KeychainItem item(std::string service, std::string account, std::string value,
                  std::optional<std::string> group = std::nullopt, std::optional<std::string> generic = std::nullopt) {
  KeychainItem i;
  i.service = std::move(service);
  i.account = std::move(account);
  i.value = bytes(value);
  i.accessGroup = std::move(group);
  if (generic) i.generic = bytes(*generic);
  return i;
}

// A field left out places no condition on the match, so query(std::nullopt) finds all items of the
// default class.
KeychainQuery query(std::optional<std::string> service, std::optional<std::string> account = std::nullopt) {
  KeychainQuery q;
  q.service = std::move(service);
  q.account = std::move(account);
  return q;
}

using test::TempDir;

// The largest single allocation through operator new (replaced below), to bound what a decoder
// reserves from a claimed size.
std::atomic<std::size_t> largestAllocation{0};

enum class Store { Memory, File };

// Runs the same rules on the memory and the file store, so the two cannot drift apart unnoticed.
// The file store starts in a subdirectory that does not exist yet.
class KeychainRules : public ::testing::TestWithParam<Store> {
 protected:
  void SetUp() override {
    if (GetParam() == Store::Memory)
      kc_ = std::make_unique<sim::SimKeychain>();
    else
      kc_ = std::make_unique<real::FileKeychain>(dir_.path() / "private" / "keychain.db");
  }
  // Returns the matching values in the order the store gives them. Any status other than success,
  // including not found, becomes an empty list.
  std::vector<std::string> values(const KeychainQuery& q) {
    std::vector<KeychainItem> out;
    if (kc_->copyMatching(q, MatchLimit::All, &out) != kStatusSuccess) return {};
    std::vector<std::string> v;
    for (const auto& i : out) v.emplace_back(i.value.begin(), i.value.end());
    return v;
  }
  TempDir dir_;
  std::unique_ptr<Keychain> kc_;
};

TEST_P(KeychainRules, IdentityIsClassServiceAccountAndGroupButNotTheGenericAttribute) {
  ASSERT_EQ(kc_->add(item("s", "a", "1")), kStatusSuccess);
  struct Case {
    const char* name;
    KeychainItem item;
    OSStatus expected;
  };
  KeychainItem otherClass = item("s", "a", "x");
  otherClass.itemClass = ItemClass::InternetPassword;
  const Case cases[] = {
      {"same identity", item("s", "a", "2"), kStatusDuplicateItem},
      {"only the generic attribute differs", item("s", "a", "3", std::nullopt, "g"), kStatusDuplicateItem},
      {"the default group spelt out", item("s", "a", "4", ""), kStatusDuplicateItem},
      {"other account", item("s", "b", "5"), kStatusSuccess},
      {"other service", item("t", "a", "6"), kStatusSuccess},
      {"other group", item("s", "a", "7", "team.shared"), kStatusSuccess},
      {"other class", otherClass, kStatusSuccess},
  };
  // The adds build on one another: the first three collide with the item already there, and the
  // last four each change one part of the identity and are stored.
  for (const auto& c : cases) EXPECT_EQ(kc_->add(c.item), c.expected) << c.name;
  // The query names no group, so it finds the default group's "1" as well as "7" from team.shared.
  // The item of the other class stays out, because the query keeps its default class.
  EXPECT_EQ(values(query("s", "a")), (std::vector<std::string>{"1", "7"}));
  std::vector<KeychainItem> one;
  // Two items match, and the one added first is returned.
  ASSERT_EQ(kc_->copyMatching(query("s", "a"), MatchLimit::One, &one), kStatusSuccess);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].value, bytes("1"));
}

TEST_P(KeychainRules, QueriesNarrowByEveryPresentField) {
  ASSERT_EQ(kc_->add(item("svc", "a", "1", std::nullopt, "gen-a")), kStatusSuccess);
  ASSERT_EQ(kc_->add(item("svc", "b", "2", "grp")), kStatusSuccess);
  ASSERT_EQ(kc_->add(item("other", "a", "3")), kStatusSuccess);
  struct Case {
    const char* name;
    KeychainQuery q;
    std::vector<std::string> expected;
  };
  KeychainQuery byGeneric = query("svc");
  byGeneric.generic = bytes("gen-a");
  // Has no service, so nothing but the generic attribute can rule items out. Two of the three
  // items have no such attribute, and they must not match either.
  KeychainQuery byOtherGeneric = query(std::nullopt);
  byOtherGeneric.generic = bytes("gen-b");
  KeychainQuery byGroup = query(std::nullopt);
  byGroup.accessGroup = "grp";
  KeychainQuery otherClass = query(std::nullopt);
  otherClass.itemClass = ItemClass::Key;
  const Case cases[] = {
      {"service", query("svc"), {"1", "2"}},
      {"account", query(std::nullopt, "a"), {"1", "3"}},
      {"both", query("svc", "b"), {"2"}},
      {"everything of the class", query(std::nullopt), {"1", "2", "3"}},
      {"generic attribute", byGeneric, {"1"}},
      {"generic attribute nobody has", byOtherGeneric, {}},
      {"access group", byGroup, {"2"}},
      {"other class", otherClass, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(values(c.q), c.expected) << c.name;
  // The output pointer may be null when the status alone is wanted.
  EXPECT_EQ(kc_->copyMatching(query("none"), MatchLimit::All, nullptr), kStatusItemNotFound);
}

TEST_P(KeychainRules, UpdateAndRemoveActOnEveryMatch) {
  ASSERT_EQ(kc_->add(item("svc", "a", "1")), kStatusSuccess);
  ASSERT_EQ(kc_->add(item("svc", "b", "2")), kStatusSuccess);
  ASSERT_EQ(kc_->add(item("keep", "a", "3")), kStatusSuccess);
  // Both items under "svc" take the new value, while "keep" is left as it was, as the last check
  // shows.
  EXPECT_EQ(kc_->update(query("svc"), bytes("n")), kStatusSuccess);
  EXPECT_EQ(values(query("svc")), (std::vector<std::string>{"n", "n"}));
  EXPECT_EQ(kc_->update(query("none"), bytes("n")), kStatusItemNotFound);
  EXPECT_EQ(kc_->remove(query("svc")), kStatusSuccess);
  EXPECT_EQ(kc_->remove(query("svc")), kStatusItemNotFound);
  EXPECT_EQ(values(query(std::nullopt)), (std::vector<std::string>{"3"}));
}

INSTANTIATE_TEST_SUITE_P(Stores, KeychainRules, ::testing::Values(Store::Memory, Store::File),
                         [](const auto& p) { return p.param == Store::Memory ? "Memory" : "File"; });

TEST(SimKeychain, LockedAnswersInteractionNotAllowedWithoutTouchingTheStore) {
  sim::SimKeychain kc;
  ASSERT_EQ(kc.add(item("s", "a", "1")), kStatusSuccess);
  // The next two calls, the remove and the add, are refused and use up the count. The third call
  // succeeds without an unlock.
  kc.lockForCalls(2);
  EXPECT_EQ(kc.remove(query("s")), kStatusInteractionNotAllowed);
  EXPECT_EQ(kc.add(item("s", "b", "2")), kStatusInteractionNotAllowed);
  EXPECT_EQ(kc.copyMatching(query(std::nullopt), MatchLimit::All, nullptr), kStatusSuccess);
  std::vector<KeychainItem> all;
  kc.copyMatching(query(std::nullopt), MatchLimit::All, &all);
  // Still one item: the refused remove deleted nothing and the refused add stored nothing.
  EXPECT_EQ(all.size(), 1u);

  // Without a count the lock holds for any number of calls until unlock().
  kc.lock();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(kc.update(query("s"), bytes("x")), kStatusInteractionNotAllowed);
  kc.unlock();
  EXPECT_EQ(kc.update(query("s"), bytes("x")), kStatusSuccess);
}

TEST(FileKeychain, SurvivesANewStoreAndLeavesOnlyItsOneFile) {
  TempDir dir;
  const auto file = dir.path() / "kc" / "keychain.db";
  {
    real::FileKeychain kc(file);
    // Names that would be dangerous as paths stay inside the one file.
    ASSERT_EQ(kc.add(item("../../escape", "/etc/passwd", "secret", "grp", "gen")), kStatusSuccess);
    // A zero byte and 0xff check that values are stored as raw bytes, not as text that ends at the
    // first zero.
    ASSERT_EQ(kc.add(item("svc", "acct", std::string("\0\xff", 2))), kStatusSuccess);
    ASSERT_EQ(kc.remove(query("svc")), kStatusSuccess);
    ASSERT_EQ(kc.add(item("svc", "acct2", "v")), kStatusSuccess);
  }
  real::FileKeychain again(file);
  std::vector<KeychainItem> all;
  ASSERT_EQ(again.copyMatching(query(std::nullopt), MatchLimit::All, &all), kStatusSuccess);
  // Of three adds one was removed again, and the new store must see the removal as well as the
  // adds.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].service, "../../escape");
  EXPECT_EQ(all[0].accessGroup, std::optional<std::string>("grp"));
  EXPECT_EQ(all[0].generic, std::optional<std::vector<std::uint8_t>>(bytes("gen")));
  EXPECT_EQ(all[1].account, "acct2");

  std::vector<std::string> names;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path()))
    names.push_back(std::filesystem::relative(e.path(), dir.path()).string());
  std::sort(names.begin(), names.end());
  // The listing is recursive, so a leftover temporary or lock file anywhere below the directory
  // would fail here.
  EXPECT_EQ(names, (std::vector<std::string>{"kc", "kc/keychain.db"}));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(FileKeychain, WhatOneProcessStoresTheNextProcessReads) {
  TempDir dir;
  const auto file = dir.path() / "kc" / "keychain.db";
  const auto prefs = dir.path() / "prefs" / "defaults.txt";
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  // A failed test assertion in the child would not reach the parent's test run, so the child
  // reports through its exit status instead.
  if (child == 0) {
    // The first process: stores, then ends without running any destructor.
    real::FileKeychain kc(file);
    real::FileUserDefaults defaults(prefs);
    defaults.setBool("logging_enabled", true);
    // Defaults are written out by an explicit call, whereas the keychain add has to be on disk by
    // the time it returns.
    defaults.synchronize();
    ::_exit(kc.add(item("tw_uuid_jul", "acct", "5a1e")) == kStatusSuccess ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  real::FileKeychain kc(file);
  std::vector<KeychainItem> found;
  ASSERT_EQ(kc.copyMatching(query("tw_uuid_jul", "acct"), MatchLimit::One, &found), kStatusSuccess);
  EXPECT_EQ(found.at(0).value, bytes("5a1e"));
  EXPECT_TRUE(real::FileUserDefaults(prefs).boolForKey("logging_enabled"));
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path()))
    names.push_back(std::filesystem::relative(e.path(), dir.path()).string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"kc", "kc/keychain.db", "prefs", "prefs/defaults.txt"}));
}

TEST(FileKeychain, ADamagedFileIsAnEmptyStoreThatTheNextChangeReplaces) {
  TempDir dir;
  const auto file = dir.path() / "keychain.db";
  {
    real::FileKeychain kc(file);
    ASSERT_EQ(kc.add(item("s", "a", "1")), kStatusSuccess);
  }
  // The bytes of a valid file are the base for the variants below, each of which changes one
  // thing.
  auto good = *readFile(file, 1 << 20);
  // Every truncation, a wrong version and an absurd count are refused, never a crash.
  for (std::size_t n = 0; n < good.size(); ++n)
    EXPECT_FALSE(real::decodeKeychainFile({good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n)})) << n;
  auto badVersion = good;
  // Byte 7 is the last of the four version bytes that follow the four letters.
  badVersion[7] = 9;
  EXPECT_FALSE(real::decodeKeychainFile(badVersion));
  auto hugeCount = good;
  // Byte 8 is the highest byte of the big-endian count, so 0x7f claims more than two billion
  // items.
  hugeCount[8] = 0x7f;
  EXPECT_FALSE(real::decodeKeychainFile(hugeCount));
  // Even a single extra byte after valid content makes the decoder refuse the file.
  auto trailing = good;
  trailing.push_back(0);
  EXPECT_FALSE(real::decodeKeychainFile(trailing));

  // Starts with the right four letters, so it is what follows them that has to be refused.
  ASSERT_TRUE(writeFileAtomically(file, std::string("TWKC garbage")));
  real::FileKeychain damaged(file);
  EXPECT_EQ(damaged.copyMatching(query(std::nullopt), MatchLimit::All, nullptr), kStatusItemNotFound);
  ASSERT_EQ(damaged.add(item("s", "b", "2")), kStatusSuccess);
  real::FileKeychain reread(file);
  EXPECT_EQ(reread.copyMatching(query("s", "b"), MatchLimit::One, nullptr), kStatusSuccess);
}

TEST(FileKeychain, ADamagedOrOversizedFileIsKeptAsideBeforeAnythingReplacesIt) {
  TempDir dir;
  const auto file = dir.path() / "keychain.db";
  const std::string damagedText = "TWKC garbage";
  // One byte over 16 MiB, 16777217 bytes in all.
  const std::string oversized((16u << 20) + 1, 'k');
  struct Case {
    const char* name;
    const std::string& content;
    const char* aside;
  };
  // The order matters: both rounds share one directory, so the second finds the first name taken
  // and gets the suffix "-2".
  const Case cases[] = {{"damaged", damagedText, "keychain.db.damaged"},
                        {"oversized", oversized, "keychain.db.damaged-2"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the healthy store left by the previous round, so each round opens a file that it
    // cannot use.
    ASSERT_TRUE(writeFileAtomically(file, c.content));
    testing::internal::CaptureStderr();
    {
      real::FileKeychain kc(file);
      EXPECT_EQ(kc.copyMatching(query(std::nullopt), MatchLimit::All, nullptr), kStatusItemNotFound);
      ASSERT_EQ(kc.add(item("s", "new", "v")), kStatusSuccess);
    }
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(c.aside), std::string::npos) << log;
    const auto aside = dir.path() / c.aside;
    // Read with a limit of 32 MiB, since the oversized content would not fit within 16. It must
    // match byte for byte.
    EXPECT_EQ(readTextFile(aside, 32u << 20), c.content);
    struct stat st {};
    ASSERT_EQ(::stat(aside.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    real::FileKeychain reread(file);
    EXPECT_EQ(reread.copyMatching(query("s", "new"), MatchLimit::One, nullptr), kStatusSuccess);
  }
}

TEST(FileKeychain, AClaimedCountReservesNothingBeyondTheInput) {
  // A count the bytes could hold at their smallest encoding, followed by items that do not decode.
  constexpr std::uint32_t count = 1u << 16;
  std::vector<std::uint8_t> file = {'T', 'W', 'K', 'C', 0, 0, 0, 1};
  // Appends the count with its highest byte first, as the file format has it.
  for (int shift = 24; shift >= 0; shift -= 8) file.push_back(static_cast<std::uint8_t>(count >> shift));
  // At 15 bytes for each of the 65536 claimed items, the file is 12 + 983040 = 983052 bytes long,
  // so the count looks plausible for the size.
  file.resize(file.size() + count * 15, 0xff);
  // Reset right before decoding, because building the input was itself a large allocation.
  largestAllocation = 0;
  EXPECT_FALSE(real::decodeKeychainFile(file));
  // Allows twice the input, 1966104 bytes. Reserving room for 65536 decoded items, each holding
  // several strings and vectors, would go well beyond that.
  EXPECT_LE(largestAllocation.load(), 2 * file.size());
}

// The same changes on the file store and on a memory store; the file, read again, holds the same
// items in the same order.
TEST(FileKeychain, ChangesAppendedAndFoldedReadBackAsTheStoreHeldThem) {
  TempDir dir;
  const auto file = dir.path() / "kc" / "keychain.db";
  sim::SimKeychain reference;
  std::size_t largestFile = 0;
  {
    real::FileKeychain kc(file);
    // Applies one change to both stores, requires the same status from each, and records the
    // largest size the file ever reaches. A change that matches nothing is fine as long as both
    // stores say so.
    auto both = [&](const std::function<OSStatus(Keychain&)>& change) {
      ASSERT_EQ(change(kc), change(reference));
      largestFile = std::max(largestFile, static_cast<std::size_t>(std::filesystem::file_size(file)));
    };
    for (int i = 0; i < 40; ++i) {
      both([&](Keychain& k) { return k.add(item("svc" + std::to_string(i % 3), "acct" + std::to_string(i), "v")); });
    }
    // Enough rewrites of growing values that the changes are folded into new snapshots many times.
    for (int round = 0; round < 400; ++round) {
      const std::string account = "acct" + std::to_string(round % 40);
      // The value is as long as the round number, so it grows from empty to 399 bytes.
      both([&](Keychain& k) { return k.update(query(std::nullopt, account), bytes(std::string(round, 'x'))); });
      if (round % 7 == 0) both([&](Keychain& k) { return k.remove(query(std::nullopt, "acct" + std::to_string(round % 40 + 1))); });
      // Adding under svc1 may give an account a second item: acct6 starts under svc0, and round 5
      // adds it under svc1 too. Later updates by account then have to change both. In round 0
      // acct1 is removed and added again, which moves it to the end.
      if (round % 5 == 0) both([&](Keychain& k) { return k.add(item("svc1", "acct" + std::to_string(round % 40 + 1), "back")); });
    }
    both([&](Keychain& k) { return k.remove(query("svc2")); });
  }
  real::FileKeychain reread(file);
  auto itemsOf = [](Keychain& k) {
    std::vector<KeychainItem> all;
    k.copyMatching(query(std::nullopt), MatchLimit::All, &all);
    std::vector<std::string> out;
    for (const auto& i : all) out.push_back(i.service + "/" + i.account + "=" + std::string(i.value.begin(), i.value.end()));
    return out;
  };
  EXPECT_EQ(itemsOf(reread), itemsOf(reference));
  const std::size_t snapshot = real::encodeKeychainFile(reference.allItems()).size();
  // Measured against the final snapshot: twice its size, plus 64 KiB for appended changes and 1
  // KiB of slack. Without folding, 400 rounds of rewrites would pile up beyond it.
  EXPECT_LE(largestFile, 2 * snapshot + (64u << 10) + 1024) << "the changes are folded in, the file stays bounded";
  EXPECT_TRUE(real::decodeKeychainFile(*readFile(file, 1 << 24)));
}

TEST(FileKeychain, ReadsAFirstVersionFileAndIgnoresAnUnfinishedLastChange) {
  TempDir dir;
  const auto file = dir.path() / "keychain.db";
  // A file written by the first version: a snapshot alone.
  auto v1 = real::encodeKeychainFile({item("s", "old", "1")});
  // Sets the version number back to 1 and leaves the rest of the snapshot as encoded.
  v1[7] = 1;
  ASSERT_TRUE(writeFileAtomically(file, v1));
  {
    real::FileKeychain kc(file);
    EXPECT_EQ(kc.copyMatching(query("s", "old"), MatchLimit::One, nullptr), kStatusSuccess);
    ASSERT_EQ(kc.add(item("s", "a", "2")), kStatusSuccess);
    ASSERT_EQ(kc.add(item("s", "b", "3")), kStatusSuccess);
  }
  // A crash while the last change was written: its record is cut short.
  auto whole = *readFile(file, 1 << 20);
  // Cutting three bytes damages the last record, the add of "b", while the record for "a" before
  // it stays whole.
  ASSERT_TRUE(writeFileAtomically(file, std::vector<std::uint8_t>(whole.begin(), whole.end() - 3)));
  // The decoder demands a complete file, whereas opening a store keeps all the changes before the
  // broken one.
  EXPECT_FALSE(real::decodeKeychainFile(*readFile(file, 1 << 20))) << "not a whole file";
  testing::internal::CaptureStderr();
  {
    real::FileKeychain kc(file);
    EXPECT_EQ(kc.copyMatching(query("s", "a"), MatchLimit::One, nullptr), kStatusSuccess);
    EXPECT_EQ(kc.copyMatching(query("s", "b"), MatchLimit::One, nullptr), kStatusItemNotFound);
    // This change must not land behind the broken record, or the file would stay unreadable from
    // there on. The full decode below shows that the remains are gone.
    ASSERT_EQ(kc.add(item("s", "c", "4")), kStatusSuccess);
  }
  EXPECT_NE(testing::internal::GetCapturedStderr().find("unfinished change"), std::string::npos);
  auto items = real::decodeKeychainFile(*readFile(file, 1 << 20));
  ASSERT_TRUE(items);
  std::vector<std::string> accounts;
  for (const auto& i : *items) accounts.push_back(i.account);
  EXPECT_EQ(accounts, (std::vector<std::string>{"old", "a", "c"}));
}

TEST(FileUserDefaults, PersistOnSynchronizeAndStartFalse) {
  TempDir dir;
  const auto file = dir.path() / "prefs" / "defaults.txt";
  {
    real::FileUserDefaults d(file);
    EXPECT_FALSE(d.boolForKey("logging_enabled"));
    d.setBool("logging_enabled", true);
    // Set twice before the write, so the file has to end up with the later value, false.
    d.setBool("tw_has_been_launched_before", true);
    d.setBool("tw_has_been_launched_before", false);
    d.synchronize();
  }
  real::FileUserDefaults again(file);
  EXPECT_TRUE(again.boolForKey("logging_enabled"));
  EXPECT_FALSE(again.boolForKey("tw_has_been_launched_before"));
  EXPECT_FALSE(again.boolForKey("never"));
}

}  // namespace
}  // namespace tw::platform

// The replacement pairs malloc with free; GCC's optimiser checks new against free once inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
// Replaces the global operator new for the whole test program, so allocations inside the decoder
// are counted too. The counter is constant-initialised, which makes it usable even for allocations
// that happen before main.
void* operator new(std::size_t n) {
  std::size_t seen = tw::platform::largestAllocation.load(std::memory_order_relaxed);
  // Raises the maximum without a lock. When another thread changes it first, the exchange fails
  // and reloads seen: with n = 500, a new maximum of 300 leads to another try, while 800 ends the
  // loop. Relaxed order is enough, as no other data depends on this number.
  while (n > seen && !tw::platform::largestAllocation.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
  }
  // malloc(0) may return null, which would look like a failure, so at least one byte is requested.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
// The sized form has to be replaced as well, so that memory from malloc goes back through free
// whichever form the compiler calls.
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
