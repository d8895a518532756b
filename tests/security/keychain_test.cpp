// The keychain item layer: addressing, overwrite, absence versus a keychain that cannot answer,
// per-service deletion, non-UTF-8 values, the property-list form and the status texts.

#include "security/KeychainUtil.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/sim/SimWorld.h"

namespace tw {
namespace {

using platform::ItemClass;
using platform::KeychainItem;
using platform::KeychainQuery;

// Drives the static keychain helpers against a simulated device and then inspects the simulated
// store directly, so a test can check both what a call answers and what it left behind. GoogleTest
// builds a new fixture for each test, so every test starts with an empty keychain. Member order
// matters: the device and keychain references come out of the world and the scope needs the
// device, so the world must be constructed first and destroyed last.
class KeychainTest : public ::testing::Test {
 protected:
  // The identifier set here is the one the string storage tests expect as the service of their
  // items.
  static platform::BundleInfo bundle() {
    platform::BundleInfo b;
    b.bundleIdentifier = "com.test.app";
    return b;
  }
  platform::sim::SimWorld world;
  platform::DeviceContext& device = world.addDevice("a", bundle());
  platform::DeviceScope scope{device};
  platform::sim::SimKeychain& keychain = world.keychain(device);

  // Copies exactly the length of the view. A plain literal would stop at its first NUL, so texts
  // holding one are passed in as a std::string with an explicit length.
  static Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
};

TEST_F(KeychainTest, SecondSaveReplacesOnlyWithOverwrite) {
  struct Case {
    bool overwrite;
    bool secondResult;
    const char* stored;
  };
  for (const Case& c : {Case{true, true, "second"}, Case{false, false, "first"}}) {
    SCOPED_TRACE(c.overwrite);
    // Clears the item left by the previous round. The result is ignored because in the first round
    // there is nothing to delete and the call answers false.
    KeychainUtil::deleteGenericPasswordForService("svc");
    ASSERT_TRUE(KeychainUtil::saveGenericPassword(bytes("first"), "acct", "svc", "pk", c.overwrite));
    // The first save succeeds with either flag because the slot is empty; only this one meets an
    // existing item. Without overwrite it answers false and "first" stays in place.
    EXPECT_EQ(KeychainUtil::saveGenericPassword(bytes("second"), "acct", "svc", "pk", c.overwrite), c.secondResult);
    EXPECT_EQ(KeychainUtil::loadPasswordString("acct", "svc", "pk"), c.stored);
    // A count of one shows that overwriting replaced the item instead of adding another beside it.
    EXPECT_EQ(keychain.allItems().size(), 1u);
  }
}

TEST_F(KeychainTest, ItemsAreAddressedByServiceAccountAndPasswordKeyTogether) {
  ASSERT_TRUE(KeychainUtil::saveGenericPassword(bytes("v"), "acct", "svc", "pk", true));
  EXPECT_EQ(KeychainUtil::loadPasswordData("acct", "svc", "pk"), bytes("v"));
  // Each probe changes one part of the address and keeps the other two, so a lookup that ignored
  // that part would find the item and fail here.
  EXPECT_FALSE(KeychainUtil::loadPasswordData("acct", "svc", "other"));
  EXPECT_FALSE(KeychainUtil::loadPasswordData("other", "svc", "pk"));
  EXPECT_FALSE(KeychainUtil::loadPasswordData("acct", "other", "pk"));
  // A delete with the wrong password key must answer false and also leave the item alone, which
  // the count below confirms.
  EXPECT_FALSE(KeychainUtil::deleteGenericPassword("acct", "svc", "other"));

  auto items = keychain.allItems();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].service, "svc");
  EXPECT_EQ(items[0].account, "acct");
  // The password key is stored as bytes in the generic attribute, and leaving out the access group
  // leaves that attribute unset rather than empty.
  EXPECT_EQ(items[0].generic, bytes("pk"));
  EXPECT_FALSE(items[0].accessGroup);

  // The attribute dictionary and its property-list form carry the same fields.
  auto dict = KeychainUtil::loadDictionaryOfGenericPassword("acct", "svc", "pk", "");
  ASSERT_TRUE(dict);
  // The whole map is compared, so an extra entry fails as well as a missing one. An empty group
  // argument therefore has to add no access group field.
  Map expected{{std::string(kSecClass), Value(std::string(kSecClassGenericPassword))},
               {std::string(kSecAttrService), Value("svc")},
               {std::string(kSecAttrAccount), Value("acct")},
               {std::string(kSecAttrGeneric), Value(bytes("pk"))},
               {std::string(kSecValueData), Value(bytes("v"))}};
  EXPECT_EQ(Value(*dict), Value(expected));
  auto plist = KeychainUtil::loadGenericPassword("acct", "svc", "pk", "");
  ASSERT_TRUE(plist);
  // A binary property list starts with this eight-byte signature, which tells it apart from the
  // XML form.
  EXPECT_EQ(Bytes(plist->begin(), plist->begin() + 8), bytes("bplist00"));
  EXPECT_EQ(Value(KeychainUtil::dictionaryFromData(*plist).value()), Value(expected));
}

TEST_F(KeychainTest, AccessGroupIsPartOfTheItem) {
  ASSERT_TRUE(KeychainUtil::saveGenericPassword(bytes("g1"), "acct", "svc", "pk", "group1", false));
  // Overwrite is off and service, account and key repeat, so this save can succeed only if the
  // group counts as part of the address.
  ASSERT_TRUE(KeychainUtil::saveGenericPassword(bytes("g2"), "acct", "svc", "pk", "group2", false));
  EXPECT_EQ(KeychainUtil::loadPasswordString("acct", "svc", "pk", "group1"), "g1");
  EXPECT_EQ(KeychainUtil::loadPasswordString("acct", "svc", "pk", "group2"), "g2");
  // The update names group2, and the read after it shows that the twin in group1 kept its value.
  EXPECT_TRUE(KeychainUtil::updateGenericPassword(bytes("new"), "acct", "svc", "pk", "group2"));
  EXPECT_EQ(KeychainUtil::loadPasswordString("acct", "svc", "pk", "group1"), "g1");
  EXPECT_TRUE(KeychainUtil::deleteGenericPassword("acct", "svc", "pk", "group1"));
  EXPECT_FALSE(KeychainUtil::genericPasswordExists("acct", "svc", "pk", "group1"));
  EXPECT_TRUE(KeychainUtil::genericPasswordExists("acct", "svc", "pk", "group2"));
}

TEST_F(KeychainTest, MissingItemsYieldNothing) {
  EXPECT_FALSE(KeychainUtil::loadPasswordData("acct", "svc", "pk"));
  EXPECT_FALSE(KeychainUtil::loadPasswordString("acct", "svc", "pk"));
  EXPECT_FALSE(KeychainUtil::loadDictionaryOfGenericPassword("acct", "svc", "pk", ""));
  EXPECT_FALSE(KeychainUtil::loadGenericPassword("acct", "svc", "pk", ""));
  EXPECT_FALSE(KeychainUtil::genericPasswordExists("acct", "svc", "pk"));
  EXPECT_FALSE(KeychainUtil::deleteGenericPassword("acct", "svc", "pk"));
  // An update does not create the item it fails to find.
  EXPECT_FALSE(KeychainUtil::updateGenericPassword(bytes("v"), "acct", "svc", "pk"));
  EXPECT_FALSE(KeychainUtil::deleteGenericPasswordForService("svc"));
  // The form with a status says why there is no data, where the calls above answer only empty or
  // false.
  auto r = KeychainUtil::loadPasswordDataWithStatus("acct", "svc", "pk");
  EXPECT_EQ(r.status, platform::kStatusItemNotFound);
  EXPECT_TRUE(r.missing());
  EXPECT_FALSE(r.data);
}

TEST_F(KeychainTest, LockedKeychainIsNotAbsence) {
  ASSERT_TRUE(KeychainUtil::saveGenericPassword(bytes("v"), "acct", "svc", "pk", true));
  // The item stays stored while locked, so a caller that took the failed read for absence could
  // wrongly replace or recreate a value that still exists.
  keychain.lock();
  auto r = KeychainUtil::loadPasswordDataWithStatus("acct", "svc", "pk");
  EXPECT_EQ(r.status, platform::kStatusInteractionNotAllowed);
  EXPECT_FALSE(r.missing());
  EXPECT_FALSE(r.data);
  // The nil-answering forms cannot tell the difference.
  EXPECT_FALSE(KeychainUtil::loadPasswordData("acct", "svc", "pk"));
  EXPECT_FALSE(KeychainUtil::genericPasswordExists("acct", "svc", "pk"));
  // Writes fail as well while the keychain is locked, and the failure is reported as false.
  EXPECT_FALSE(TWKeychainStorage::saveString("x", "k"));
  keychain.unlock();
  EXPECT_EQ(KeychainUtil::loadPasswordDataWithStatus("acct", "svc", "pk").data, bytes("v"));
}

TEST_F(KeychainTest, DeleteByServiceRemovesEveryAccountOfThatServiceOnly) {
  for (const char* account : {"a1", "a2", "a3"}) {
    // The account name doubles as password key and value, giving three separate items under one
    // service.
    ASSERT_TRUE(KeychainUtil::saveGenericPassword(bytes(account), account, "svc", account, true));
  }
  // Shares account and password key with one of the items to be deleted, so a deletion that
  // matched on anything but the service would remove it too.
  ASSERT_TRUE(KeychainUtil::saveGenericPassword(bytes("keep"), "a1", "other", "a1", true));
  ASSERT_TRUE(TWKeychainStorage::saveString("kept", "key"));

  EXPECT_TRUE(KeychainUtil::deleteGenericPasswordForService("svc"));
  EXPECT_FALSE(KeychainUtil::genericPasswordExists("a1", "svc", "a1"));
  EXPECT_FALSE(KeychainUtil::genericPasswordExists("a3", "svc", "a3"));
  EXPECT_EQ(KeychainUtil::loadPasswordString("a1", "other", "a1"), "keep");
  EXPECT_EQ(TWKeychainStorage::stringForKey("key"), "kept");
  EXPECT_FALSE(KeychainUtil::deleteGenericPasswordForService("svc")) << "nothing left to delete";
}

TEST_F(KeychainTest, NonUtf8ValuesAreDataButNoText) {
  // The first byte is plain ASCII and the next, 0xff, can't occur in UTF-8. The text form must
  // refuse the whole value, not return the readable start.
  const Bytes bad{0x66, 0xff, 0xfe, 0x80};
  ASSERT_TRUE(KeychainUtil::saveGenericPassword(bad, "acct", "svc", "pk", true));
  EXPECT_EQ(KeychainUtil::loadPasswordData("acct", "svc", "pk"), bad);
  EXPECT_FALSE(KeychainUtil::loadPasswordString("acct", "svc", "pk"));

  // A string item written by someone else with such bytes: no text, and a save still replaces it.
  KeychainItem item;
  // Added straight to the store with the bundle identifier as service and the key as account,
  // which is how the string storage addresses its items.
  item.service = "com.test.app";
  item.account = "k";
  item.value = bad;
  ASSERT_EQ(keychain.add(item), platform::kStatusSuccess);
  EXPECT_FALSE(TWKeychainStorage::stringForKey("k"));
  // The save must not depend on reading the old value as text first, or an undecodable item would
  // block its key for good.
  EXPECT_TRUE(TWKeychainStorage::saveString("fixed", "k"));
  EXPECT_EQ(TWKeychainStorage::stringForKey("k"), "fixed");
}

TEST_F(KeychainTest, StringStorageLivesUnderTheBundleIdentifier) {
  EXPECT_EQ(TWKeychainStorage::identifier(), "com.test.app");
  EXPECT_FALSE(TWKeychainStorage::stringForKey("tw_uuid_jul"));
  // Saving no value means deleting, and the result then tells whether there was an item to delete.
  EXPECT_FALSE(TWKeychainStorage::saveString(std::nullopt, "tw_uuid_jul")) << "nothing to delete";

  ASSERT_TRUE(TWKeychainStorage::saveString("one", "tw_uuid_jul"));
  // String storage takes no overwrite flag: a second save under the same key replaces the first.
  ASSERT_TRUE(TWKeychainStorage::saveString("two", "tw_uuid_jul"));
  EXPECT_EQ(TWKeychainStorage::stringForKey("tw_uuid_jul"), "two");
  auto items = keychain.allItems();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].service, "com.test.app");
  EXPECT_EQ(items[0].account, "tw_uuid_jul");
  // Unlike the generic passwords above, these items carry no password key, so service and account
  // alone address them.
  EXPECT_FALSE(items[0].generic);

  EXPECT_TRUE(TWKeychainStorage::saveString(std::nullopt, "tw_uuid_jul"));
  EXPECT_FALSE(TWKeychainStorage::stringForKey("tw_uuid_jul"));
  EXPECT_TRUE(keychain.allItems().empty());
}

TEST_F(KeychainTest, ConcurrentSavesOfOneKeyAllSucceed) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 50;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The loop counter is captured by value because it changes while the threads run; everything
    // else is shared by reference and outlives them, since they are joined below.
    threads.emplace_back([&, t] {
      // The fixture opened its scope on the main thread, so each worker opens its own for the same
      // device.
      platform::DeviceScope s(device);
      for (int i = 0; i < kRounds; ++i) {
        // Thread 0 also deletes the item in rounds 9, 19, 29, 39 and 49, so the other threads'
        // saves can find it gone or back again midway. They must succeed all the same.
        if (i % 10 == 9 && t == 0) TWKeychainStorage::saveString(std::nullopt, "token");
        if (!TWKeychainStorage::saveString("v" + std::to_string(t), "token")) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // An item is sure to exist here: the last delete, in round 49, is followed by a save in the same
  // round. Which thread wrote last is open, so only the common prefix is checked.
  auto value = TWKeychainStorage::stringForKey("token");
  ASSERT_TRUE(value);
  EXPECT_EQ(value->substr(0, 1), "v");
  // Racing saves must not leave duplicates behind.
  EXPECT_EQ(keychain.allItems().size(), 1u);
}

TEST_F(KeychainTest, PropertyListsRoundTripDictionaries) {
  // An array of mixed types inside a map, so the conversion has to recurse in both directions.
  Map nested{{"inner", Value(Array{Value(1), Value("two"), Value(Bytes{3})})}};
  Map m{{"text", Value("héllo")},
        {"data", Value(Bytes{0, 1, 2, 255})},
        {"int", Value(42)},
        {"negative", Value(-7)},
        {"big", Value(std::uint64_t{1} << 40)},
        {"real", Value(2.5)},
        {"flag", Value(true)},
        {"map", Value(nested)},
        {"empty", Value(Map{})}};
  auto data = KeychainUtil::dataFromDictionary(m);
  ASSERT_TRUE(data);
  auto back = KeychainUtil::dictionaryFromData(*data);
  ASSERT_TRUE(back);
  EXPECT_EQ(Value(*back), Value(m));

  EXPECT_FALSE(KeychainUtil::dataFromDictionary(Map{{"null", Value()}})) << "a property list holds no null";
  // 2^63 is one more than the largest signed 64-bit integer, and it is refused rather than wrapped
  // to a negative number.
  EXPECT_FALSE(KeychainUtil::dataFromDictionary(Map{{"n", Value(std::uint64_t{1} << 63)}}));
  EXPECT_FALSE(KeychainUtil::dictionaryFromData({}));
  // The signature is right but the rest is no valid list, so checking the first eight bytes alone
  // would not be enough.
  EXPECT_FALSE(KeychainUtil::dictionaryFromData(bytes("bplist00 but not really")));
  EXPECT_FALSE(KeychainUtil::dictionaryFromData(bytes("plain text")));
}

// A binary property list of `m` with the bytes `from` (found once) replaced by `to`.
Bytes patchedPlist(const Map& m, const Bytes& from, const Bytes& to) {
  // Encoding must succeed for the given map, as value() throws on an empty result.
  Bytes data = KeychainUtil::dataFromDictionary(m).value();
  auto at = std::search(data.begin(), data.end(), from.begin(), from.end());
  EXPECT_NE(at, data.end());
  // Overwrites in place, so `to` must be as long as `from`: the offsets stored in the list then
  // stay valid and nothing is written past the end. The failed expectation above does not stop the
  // function, hence the guard.
  if (at != data.end()) std::copy(to.begin(), to.end(), at);
  return data;
}

TEST_F(KeychainTest, PropertyListTextsHoldingNulAreRefusedBothWays) {
  // The length is given explicitly because construction from the bare literal would stop at the
  // NUL and yield just "a".
  const std::string withNul("a\0b", 3);
  EXPECT_FALSE(KeychainUtil::dataFromDictionary(Map{{"k", Value(withNul)}}));
  EXPECT_FALSE(KeychainUtil::dataFromDictionary(Map{{withNul, Value(1)}}));
  // The text sits in an array inside a map inside a map, so the check has to reach every level.
  EXPECT_FALSE(KeychainUtil::dataFromDictionary(Map{{"m", Value(Map{{"a", Value(Array{Value(withNul)})}})}}));
  // libplist would write invalid UTF-8 as UTF-16 that does not read back.
  EXPECT_FALSE(KeychainUtil::dataFromDictionary(Map{{"k", Value("T\x92\x9e")}}));
  // Keys are held to the same rule as values; 0x8b is a continuation byte with no lead byte before
  // it.
  EXPECT_FALSE(KeychainUtil::dataFromDictionary(Map{{"\x8bist", Value(1)}}));

  // Hostile lists: a NUL inside an ASCII value, an ASCII key and a UTF-16 value.
  const std::pair<const char*, Bytes> cases[] = {
      {"ASCII value", patchedPlist(Map{{"k", Value("aXb")}}, bytes("aXb"), bytes(std::string("a\0b", 3)))},
      {"key", patchedPlist(Map{{"kXy", Value("v")}}, bytes("kXy"), bytes(std::string("k\0y", 3)))},
      {"UTF-16 value", patchedPlist(Map{{"k", Value("\xc3\xa9X")}}, Bytes{0x00, 0xe9, 0x00, 0x58},
                                    Bytes{0x00, 0xe9, 0x00, 0x00})},
  };
  // In the UTF-16 case "éX" is stored big-endian as 00 e9 00 58, and the patch turns the X into 00
  // 00. The zero bytes in ordinary UTF-16 units are legitimate, so the decoder has to look for a
  // NUL character, not a zero byte.
  for (const auto& [name, data] : cases) EXPECT_FALSE(KeychainUtil::dictionaryFromData(data)) << name;

  // A string object that claims more bytes than the list holds.
  Bytes claims = KeychainUtil::dataFromDictionary(Map{{"k", Value("abc")}}).value();
  // The high half of the marker byte gives the type and the low half the length. Changing 0x53 to
  // 0x5e keeps the ASCII type but raises the length from 3 to 14, which runs past the end of
  // "abc".
  auto at = std::find(claims.begin(), claims.end(), std::uint8_t{0x53});  // ASCII text of 3 bytes
  ASSERT_NE(at, claims.end());
  *at = 0x5e;
  EXPECT_FALSE(KeychainUtil::dictionaryFromData(claims));
  // The same lists unpatched read back.
  EXPECT_EQ(KeychainUtil::dictionaryFromData(KeychainUtil::dataFromDictionary(Map{{"k", Value("\xc3\xa9X")}}).value()),
            (Map{{"k", Value("\xc3\xa9X")}}));
}

TEST_F(KeychainTest, StatusTexts) {
  const std::pair<platform::OSStatus, const char*> cases[] = {
      {0, "success"},
      {-4, "not implemented"},
      {-50, "parameter error"},
      {-108, "memory allocation error"},
      {-25291, "no trust results available"},
      {-25299, "item already exists"},
      {-25300, "the item cannot be found"},
      {-25308, "user interaction not allowed"},
      {-26275, "unable to decode data"},
      {1, "1"},
      {-12345, "-12345"},
  };
  // A code without a known text comes back as its decimal number, sign included, as 1 and -12345
  // show.
  for (const auto& [status, text] : cases) EXPECT_EQ(KeychainUtil::fetchStatus(status), text) << status;
}

TEST_F(KeychainTest, ResetCredentialsRemovesEveryClass) {
  for (ItemClass c : {ItemClass::Identity, ItemClass::Certificate, ItemClass::Key, ItemClass::GenericPassword,
                      ItemClass::InternetPassword}) {
    KeychainItem item;
    // Service and account are the same for all five items, so the adds succeed only because the
    // class sets them apart.
    item.itemClass = c;
    item.service = "svc";
    item.account = "acct";
    ASSERT_EQ(keychain.add(item), platform::kStatusSuccess);
  }
  // Adds an item under a different service, the bundle identifier, so the reset is also shown not
  // to be limited to one service.
  ASSERT_TRUE(TWKeychainStorage::saveString("x", "key"));
  KeychainUtil::resetCredentials();
  EXPECT_TRUE(keychain.allItems().empty());
  KeychainUtil::resetCredentials();  // nothing left: still fine
}

}  // namespace
}  // namespace tw
