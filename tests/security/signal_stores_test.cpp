// The keychain stores behind the Signal library: item layout, trust on first use, the local ids,
// and the return conventions the library relies on.

#include "security/SignalStores.h"

#include <gtest/gtest.h>

#include <signal/key_helper.h>
#include <signal/ratchet.h>
#include <signal/sender_key_record.h>

#include <cstring>

#include "platform/sim/SimWorld.h"
#include "security/KeychainUtil.h"
#include "security/SignalCrypto.h"
#include "security/WireForms.h"

namespace tw {
namespace {

using platform::KeychainItem;

// Runs the keychain stores in two ways: by calling their static functions, and through a
// signal_protocol_store_context filled by installKeychainStores, as the Signal library would. Both
// ways reach the same keychain items, so a test can write by one and look by the other. The stores
// distinguish a missing item from a keychain that cannot answer, and the tests lock and unlock the
// simulated keychain to separate the two. The two interfaces report the same event with different
// return values, so expectations from one cannot be carried over to the other.
constexpr const char* kUser = "0f3b2a10-aaaa-4bbb-8ccc-1234567890ab";

class SignalStoresTest : public ::testing::Test {
 protected:
  // The members are initialized before this body runs, so the device scope is already open. The
  // library context must exist before the store context created from it, and the callbacks are
  // installed last.
  SignalStoresTest() {
    context = createSignalContext(nullptr);
    signal_protocol_store_context_create(&stores, context);
    installKeychainStores(stores, context);
  }
  // Teardown runs in reverse: the store context refers to the library context and has to go first.
  ~SignalStoresTest() override {
    signal_protocol_store_context_destroy(stores);
    signal_context_destroy(context);
  }

  // Returns a pointer into the items member, which the next call overwrites. Use a result before
  // searching again; nullptr means no item has both the service and the account.
  const KeychainItem* findItem(std::string_view service, std::string_view account) {
    items = keychain.allItems();
    for (const auto& item : items) {
      if (item.service == service && item.account == account) return &item;
    }
    return nullptr;
  }
  static Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

  platform::sim::SimWorld world;
  platform::DeviceContext& device = world.addDevice("a");
  // Selects the device for the whole test, since the stores take no device argument. It is
  // declared after world and device because it needs both, and so it is destroyed before them.
  platform::DeviceScope scope{device};
  platform::sim::SimKeychain& keychain = world.keychain(device);
  signal_context* context = nullptr;
  signal_protocol_store_context* stores = nullptr;
  std::vector<KeychainItem> items;
  // Owns the name that address() points to, so the addresses taken from it in the tests are valid
  // only while this member lives.
  UserAddress user = UserAddress::addressWithUUID(kUser);
};

// Pins the exact service, account, generic attribute and value bytes of each item. A change in any
// of these strings would leave items stored earlier unreachable, even if storing and loading still
// agreed with each other.
TEST_F(SignalStoresTest, ItemLayout) {
  const signal_protocol_address address = user.address();
  const std::string keyId = std::string(kUser) + "_0";
  ASSERT_TRUE(TWSignalSessionStore::storeSessionRecord(bytes("session"), address));
  ASSERT_TRUE(TWSignalIdentityKeyStore::saveIdentity(address, bytes("identity")));
  ASSERT_TRUE(TWSignalSenderKeyStore::storeSenderKey(bytes("sender"), address, "grp"));
  ASSERT_TRUE(TWSignalPreKeyStore::storePreKey(bytes("pk7"), 7));
  // 2147483648 is 2^31, the first id that does not fit a signed 32-bit number. The account name
  // shows the id as signed, which gives "pks_-2147483648" below.
  ASSERT_TRUE(TWSignalPreKeyStore::storePreKey(bytes("pkBig"), 2147483648u));
  ASSERT_TRUE(TWSignalSignedPreKeyStore::storeSignedPreKey(bytes("spk9"), 9));
  ASSERT_TRUE(TWSignalPreKeyStore::storeCurrentPreKeyIndex(5));
  ASSERT_TRUE(TWSignalLocalIdentityStore::storeLocalRegistrationID(1234));
  ASSERT_TRUE(TWSignalLocalIdentityStore::storeSignedPreKeyID(9));

  struct Case {
    std::string_view service;
    std::string account;
    std::string generic;
    Bytes value;
  };
  // Session, identity and sender key items carry a prefix in the account only, while pre-key items
  // use one string for both account and generic. Numbers are stored little-endian: the index takes
  // 8 bytes and the ids take 4, so 1234 = 0x04d2 becomes d2 04 00 00.
  const Case cases[] = {
      {kServiceSessionRecord, "ss_" + keyId, keyId, bytes("session")},
      {kServiceIdentityKey, "iks_" + keyId, keyId, bytes("identity")},
      {kServiceSenderKey, "sk_" + keyId + "_grp", keyId + "_grp", bytes("sender")},
      {kServicePreKey, "pks_7", "pks_7", bytes("pk7")},
      {kServicePreKey, "pks_-2147483648", "pks_-2147483648", bytes("pkBig")},
      {kServiceSignedPreKey, "spks_9", "spks_9", bytes("spk9")},
      {kServicePreKey, "tw_signal_current_pre_key_index", "tw_signal_current_pre_key_index",
       Bytes{5, 0, 0, 0, 0, 0, 0, 0}},
      {kServiceLocalIdentity, "lis_tw_signal_registration_id", "tw_signal_registration_id", Bytes{0xd2, 0x04, 0, 0}},
      {kServiceLocalIdentity, "lis_tw_signal_signed_pre_key_id", "tw_signal_signed_pre_key_id", Bytes{9, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    const KeychainItem* item = findItem(c.service, c.account);
    ASSERT_TRUE(item) << c.account;
    EXPECT_EQ(item->generic, bytes(c.generic)) << c.account;
    EXPECT_EQ(item->value, c.value) << c.account;
  }
  // Equal counts prove that no store wrote an extra item beside the expected ones.
  EXPECT_EQ(keychain.allItems().size(), std::size(cases));
  // Loading must apply the same signed conversion as storing, or the large id would look for a
  // different account.
  EXPECT_EQ(TWSignalPreKeyStore::loadPreKeyWithId(2147483648u), bytes("pkBig"));
  EXPECT_EQ(TWSignalLocalIdentityStore::loadLocalRegistrationID(), 1234u);
  EXPECT_EQ(TWSignalPreKeyStore::loadCurrentPreKeyIndex(), 5u);
}

TEST_F(SignalStoresTest, SessionsAreFoundForDeviceZeroOnly) {
  ASSERT_TRUE(TWSignalSessionStore::storeSessionRecord(bytes("s"), user.address()));
  // Same name as the stored session, but the device number ends the key identifier, so this
  // address looks for "_1" where "_0" was stored.
  signal_protocol_address device1{kUser, std::strlen(kUser), 1};
  EXPECT_TRUE(TWSignalSessionStore::sessionRecordExistsForAddress(user.address()));
  EXPECT_FALSE(TWSignalSessionStore::sessionRecordExistsForAddress(device1));
  // The answer is the fixed device 0 even for a name without any session, so the list does not
  // show that a session exists.
  EXPECT_EQ(TWSignalSessionStore::allDeviceIdsForAddressName("never-seen"), std::vector<std::int32_t>{0});

  // The direct call returns 1 after deleting the session and -1 when there was none. Through the
  // library interface the second case is 0, as LibraryCallbackConventions shows.
  EXPECT_EQ(TWSignalSessionStore::deleteAllSessionsForAddressName(kUser), 1);
  EXPECT_FALSE(TWSignalSessionStore::sessionRecordExistsForAddress(user.address()));
  EXPECT_EQ(TWSignalSessionStore::deleteAllSessionsForAddressName(kUser), -1);
  EXPECT_FALSE(TWSignalSessionStore::deleteSessionRecordForAddress(user.address()));
}

TEST_F(SignalStoresTest, TrustOnFirstUse) {
  const signal_protocol_address address = user.address();
  const Bytes first = bytes("key-one"), second = bytes("key-two");
  struct Step {
    const char* what;
    const Bytes* save;  // saved before the test, if any
    // One row binds this reference to a temporary. Brace initialization of an aggregate keeps the
    // temporary alive as long as the array; giving Step a constructor would end that and leave the
    // reference dangling.
    const Bytes& tested;
    bool trusted;
  };
  // The rows build on each other, since a saved key stays for the following rows. The second row
  // shows that testing a key does not save it: a different key is still trusted afterwards. The
  // prefix row, 6 of 7 bytes, requires the comparison to include the length. The last row shows
  // that saving replaces the old key instead of adding to it.
  const Step steps[] = {
      {"unknown user", nullptr, first, true},
      {"nothing stored by the test", nullptr, second, true},
      {"the saved key", &first, first, true},
      {"another key", nullptr, second, false},
      {"a prefix of the saved key", nullptr, Bytes(first.begin(), first.end() - 1), false},
      {"the replacing key", &second, second, true},
      {"the replaced key", nullptr, first, false},
  };
  for (const Step& s : steps) {
    if (s.save) {
      ASSERT_TRUE(TWSignalIdentityKeyStore::saveIdentity(address, *s.save));
    }
    EXPECT_EQ(TWSignalIdentityKeyStore::isTrustedIdentity(address, s.tested), s.trusted) << s.what;
  }
  keychain.lock();
  EXPECT_FALSE(TWSignalIdentityKeyStore::isTrustedIdentity(address, second)) << "a locked keychain trusts nothing";
  // With the keychain open an unknown user would be trusted on first use. Locked, the store cannot
  // know whether a key is saved, so it must not treat the user as new.
  UserAddress stranger = UserAddress::addressWithUUID("stranger");
  EXPECT_FALSE(TWSignalIdentityKeyStore::isTrustedIdentity(stranger.address(), second));
}

// The plain load returns 0 for a missing id, so 0 alone does not tell the reason. Code that has to
// decide whether to create a new id needs the variant with status.
TEST_F(SignalStoresTest, LocalIdsLoadAsZeroWhenMissingAndTellALockedKeychainApart) {
  EXPECT_EQ(TWSignalLocalIdentityStore::loadLocalRegistrationID(), 0u);
  EXPECT_EQ(TWSignalLocalIdentityStore::loadLocalRegistrationIDWithStatus().state, StoreLoad::Missing);
  EXPECT_FALSE(TWSignalLocalIdentityStore::isLocalRegistrationIDAvailable());
  ASSERT_TRUE(TWSignalLocalIdentityStore::storeLocalRegistrationID(77));
  EXPECT_TRUE(TWSignalLocalIdentityStore::isLocalRegistrationIDAvailable());
  keychain.lock();
  EXPECT_EQ(TWSignalLocalIdentityStore::loadLocalRegistrationIDWithStatus().state, StoreLoad::Unavailable);
  // Id 1 was never stored, yet the answer is Unavailable: with the keychain locked, absence cannot
  // be established.
  EXPECT_EQ(TWSignalSignedPreKeyStore::loadSignedPreKeyObjectWithIDWithStatus(1, context).state,
            StoreLoad::Unavailable);
  keychain.unlock();
  // A value too short for its id counts as missing.
  ASSERT_TRUE(KeychainUtil::updateGenericPassword(Bytes{1, 2}, TWSignalLocalIdentityStore::accountForLocalRegistrationID(),
                                                  kServiceLocalIdentity, "tw_signal_registration_id"));
  // Two bytes are fewer than the four that a registration id takes. The item still exists, though,
  // so the first delete below succeeds and only the second finds nothing.
  EXPECT_EQ(TWSignalLocalIdentityStore::loadLocalRegistrationIDWithStatus().state, StoreLoad::Missing);
  EXPECT_TRUE(TWSignalLocalIdentityStore::deleteLocalRegistrationID());
  EXPECT_FALSE(TWSignalLocalIdentityStore::deleteLocalRegistrationID());
}

TEST_F(SignalStoresTest, IdentityKeyPairRoundTripsAndDamageLoadsAsNothing) {
  ratchet_identity_key_pair* raw = nullptr;
  ASSERT_EQ(signal_protocol_key_helper_generate_identity_key_pair(&raw, context), 0);
  // Takes ownership of the generated pair, which is released when the smart pointer goes out of
  // scope.
  auto pair = adoptSignal(raw);
  ASSERT_TRUE(TWSignalLocalIdentityStore::storeLocalIdentityKeyPair(pair.get()));
  auto loaded = TWSignalLocalIdentityStore::loadLocalSignalIdentityKeyPair(context);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(ec_public_key_compare(ratchet_identity_key_pair_get_public(loaded.get()),
                                  ratchet_identity_key_pair_get_public(pair.get())),
            0);
  EXPECT_EQ(ec_private_key_compare(ratchet_identity_key_pair_get_private(loaded.get()),
                                   ratchet_identity_key_pair_get_private(pair.get())),
            0);

  const std::string account = TWSignalLocalIdentityStore::accountForLocalIdentityKeyPair();
  auto stored = KeychainUtil::loadPasswordData(account, kServiceLocalIdentity, "tw_signal_identity_key_pair").value();
  EXPECT_EQ(stored[0], 0x01) << "version byte";
  Bytes otherVersion = stored;
  otherVersion[0] = 0x02;
  // Covers a value without a version byte, one with nothing after it, an intact body under another
  // version, and the right version with a body that does not parse. Each pass overwrites the same
  // item.
  for (const Bytes& damaged : {Bytes{}, Bytes{0x01}, otherVersion, Bytes{0x01, 0x0a, 0xff, 0x00}}) {
    ASSERT_TRUE(KeychainUtil::updateGenericPassword(damaged, account, kServiceLocalIdentity,
                                                    "tw_signal_identity_key_pair"));
    EXPECT_FALSE(TWSignalLocalIdentityStore::loadLocalSignalIdentityKeyPair(context));
    EXPECT_EQ(TWSignalLocalIdentityStore::loadLocalSignalIdentityKeyPairWithStatus(context).state, StoreLoad::Missing);
    // Availability tests only that the item is present. A true result does not promise that the
    // pair can be loaded, so callers still have to check the load.
    EXPECT_TRUE(TWSignalLocalIdentityStore::isLocalIdentityKeyPairAvailable()) << "present, but unusable";
  }
}

// Storing under a used id overwrites the record, so one delete is enough to remove it. The return
// value tells whether something was deleted, hence true and then false.
TEST_F(SignalStoresTest, PreKeysDeleteOnce) {
  ASSERT_TRUE(TWSignalPreKeyStore::storePreKey(bytes("r"), 7));
  ASSERT_TRUE(TWSignalPreKeyStore::storePreKey(bytes("r2"), 7)) << "replaces";
  EXPECT_EQ(TWSignalPreKeyStore::loadPreKeyWithId(7), bytes("r2"));
  EXPECT_TRUE(TWSignalPreKeyStore::deletePreKeyWithId(7));
  EXPECT_FALSE(TWSignalPreKeyStore::containsPreKeyWithId(7));
  EXPECT_FALSE(TWSignalPreKeyStore::deletePreKeyWithId(7));
}

// What the library sees through its store interface.
TEST_F(SignalStoresTest, LibraryCallbackConventions) {
  const signal_protocol_address address = user.address();
  EXPECT_EQ(signal_protocol_session_contains_session(stores, &address), 0);
  session_record* record = nullptr;
  EXPECT_EQ(signal_protocol_session_load_session(stores, &record, &address), 0) << "absent: a fresh record";
  ASSERT_TRUE(record);
  // The owner releases the record at the end of the test. The raw pointer stays usable for the
  // store call and can then be cleared for the next load without leaking.
  auto recordOwner = adoptSignal(record);
  EXPECT_EQ(signal_protocol_session_store_session(stores, &address, record), 0);
  EXPECT_EQ(signal_protocol_session_contains_session(stores, &address), 1);
  record = nullptr;

  keychain.lock();
  // The session was stored just above, so a fresh record here would make the library lose an
  // existing session.
  EXPECT_LT(signal_protocol_session_load_session(stores, &record, &address), 0)
      << "a session that cannot be read is not replaced by a fresh one";
  std::uint32_t regId = 0;
  EXPECT_LT(signal_protocol_identity_get_local_registration_id(stores, &regId), 0);
  keychain.unlock();

  // The callback reports 1 for a deleted session and 0 for none; neither is an error. Deleting all
  // sessions likewise gives 0 here, where the static function gives -1.
  EXPECT_EQ(signal_protocol_session_delete_session(stores, &address), 1);
  EXPECT_EQ(signal_protocol_session_delete_session(stores, &address), 0);
  EXPECT_EQ(signal_protocol_session_delete_all_sessions(stores, kUser, std::strlen(kUser)), 0);

  session_pre_key* preKey = nullptr;
  // A missing pre-key has its own error code, unlike a missing session, for which a fresh record
  // is made. A pre-key cannot be invented, because the other side has already used its public
  // half.
  EXPECT_EQ(signal_protocol_pre_key_load_key(stores, &preKey, 5), SG_ERR_INVALID_KEY_ID);
  EXPECT_EQ(signal_protocol_pre_key_contains_key(stores, 5), 0);
  EXPECT_EQ(signal_protocol_pre_key_remove_key(stores, 5), 0) << "already gone is success";
  session_signed_pre_key* signedPreKey = nullptr;
  EXPECT_EQ(signal_protocol_signed_pre_key_load_key(stores, &signedPreKey, 5), SG_ERR_INVALID_KEY_ID);
  EXPECT_EQ(signal_protocol_signed_pre_key_remove_key(stores, 5), 0);

  ratchet_identity_key_pair* pair = nullptr;
  // The keychain is open again here, so these failures come from absence alone. The callback turns
  // a missing registration id into an error instead of passing on the 0 of the static load.
  EXPECT_LT(signal_protocol_identity_get_key_pair(stores, &pair), 0) << "no local identity";
  EXPECT_LT(signal_protocol_identity_get_local_registration_id(stores, &regId), 0);
  ASSERT_TRUE(TWSignalLocalIdentityStore::storeLocalRegistrationID(4321));
  EXPECT_EQ(signal_protocol_identity_get_local_registration_id(stores, &regId), 0);
  EXPECT_EQ(regId, 4321u);

  ASSERT_EQ(signal_protocol_key_helper_generate_identity_key_pair(&pair, context), 0);
  auto owner = adoptSignal(pair);
  ASSERT_TRUE(TWSignalLocalIdentityStore::storeLocalIdentityKeyPair(pair));
  ratchet_identity_key_pair* viaStore = nullptr;
  ASSERT_EQ(signal_protocol_identity_get_key_pair(stores, &viaStore), 0);
  // The store returns a newly loaded pair, separate from the generated one, so it needs its own
  // owner.
  auto viaOwner = adoptSignal(viaStore);
  EXPECT_EQ(ec_public_key_compare(ratchet_identity_key_pair_get_public(viaStore),
                                  ratchet_identity_key_pair_get_public(pair)),
            0);

  // Saving "no key" forgets the user's identity.
  ec_public_key* key = ratchet_identity_key_pair_get_public(pair);
  EXPECT_EQ(signal_protocol_identity_save_identity(stores, &address, key), 0);
  EXPECT_EQ(signal_protocol_identity_is_trusted_identity(stores, &address, key), 1);
  EXPECT_EQ(signal_protocol_identity_save_identity(stores, &address, nullptr), 0);
  // A null key removes the item itself instead of storing an empty value, so the user counts as
  // unknown again.
  EXPECT_FALSE(findItem(kServiceIdentityKey, TWSignalIdentityKeyStore::accountFromAddress(address)));
}

// A keychain that cannot answer is a failure to the library (negative), never "absent" or
// "untrusted": the library would otherwise start over with a fresh record or report a changed
// identity.
TEST_F(SignalStoresTest, LockedKeychainIsAFailureForTheLibrary) {
  const signal_protocol_address address = user.address();
  ratchet_identity_key_pair* raw = nullptr;
  ASSERT_EQ(signal_protocol_key_helper_generate_identity_key_pair(&raw, context), 0);
  auto pair = adoptSignal(raw);
  // Borrowed from the pair, which therefore has to outlive each use of this pointer.
  ec_public_key* key = ratchet_identity_key_pair_get_public(pair.get());
  ASSERT_EQ(signal_protocol_identity_save_identity(stores, &address, key), 0);

  const signal_protocol_sender_key_name name{"grp", 3, address};
  sender_key_record* senderRecord = nullptr;
  // The fresh record is stored right away so that the locked load further down has an existing
  // item it fails to read.
  ASSERT_EQ(signal_protocol_sender_key_load_key(stores, &senderRecord, &name), 0) << "absent: a fresh record";
  auto senderOwner = adoptSignal(senderRecord);
  ASSERT_EQ(signal_protocol_sender_key_store_key(stores, &name, senderRecord), 0);

  keychain.lock();
  EXPECT_LT(signal_protocol_identity_is_trusted_identity(stores, &address, key), 0);
  UserAddress stranger = UserAddress::addressWithUUID("stranger");
  const signal_protocol_address strangerAddress = stranger.address();
  // No key was ever saved for this address, but while locked the store cannot tell that. Returning
  // 1 would skip a possible saved key, and 0 would claim a mismatch.
  EXPECT_LT(signal_protocol_identity_is_trusted_identity(stores, &strangerAddress, key), 0);
  sender_key_record* unread = nullptr;
  EXPECT_LT(signal_protocol_sender_key_load_key(stores, &unread, &name), 0);
  // The output pointer is left untouched on failure, so there is nothing to release and it can be
  // reused below.
  EXPECT_EQ(unread, nullptr);
  keychain.unlock();

  // The same calls succeed after unlocking: the known key matches, and the stranger is trusted on
  // first use. The failed attempts changed nothing.
  EXPECT_EQ(signal_protocol_identity_is_trusted_identity(stores, &address, key), 1);
  EXPECT_EQ(signal_protocol_identity_is_trusted_identity(stores, &strangerAddress, key), 1);
  ASSERT_GE(signal_protocol_sender_key_load_key(stores, &unread, &name), 0);
  EXPECT_TRUE(unread);
  // The returned owner is discarded, which releases the loaded record at the end of this
  // statement.
  adoptSignal(unread);
}

}  // namespace
}  // namespace tw
