/*
 * Keeps Signal protocol state as keychain items and serves it to the Signal library through C
 * callbacks. Items are addressed by a service, an account built from a short prefix plus an id or
 * address, and a password key; saving, loading and deleting must build the same three. The store
 * classes hold the keychain logic, and the callbacks at the end translate their results into the
 * library's return codes. Loads with status separate a missing item from a keychain that cannot
 * answer, which decides whether the library may start afresh. installKeychainStores must run on a
 * store context before the library can use these stores.
 */
#include "security/SignalStores.h"

#include <signal/curve.h>
#include <signal/ratchet.h>
#include <signal/session_pre_key.h>

#include <charconv>
#include <cstring>

#include "security/KeychainUtil.h"
#include "security/WireForms.h"

namespace tw {

namespace {

// First byte of the stored key pair. A load that finds another value reports the pair as Missing,
// so changing this number makes pairs already stored unreadable.
constexpr std::uint8_t kIdentityPairVersion = 1;

// These strings are part of the stored format: the registration ID lies under account
// "lis_tw_signal_registration_id" with "tw_signal_registration_id" as its password key. Changing
// one hides the items saved under it.
constexpr std::string_view kLocalIdentityPrefix = "lis";
constexpr std::string_view kIdentityKeyPairKey = "tw_signal_identity_key_pair";
constexpr std::string_view kRegistrationIdKey = "tw_signal_registration_id";
constexpr std::string_view kSignedPreKeyIdKey = "tw_signal_signed_pre_key_id";
constexpr std::string_view kPreKeyIndexKey = "tw_signal_current_pre_key_index";

// The separator is added even before an empty text: joined("pks", "") gives "pks_", which
// allPreKeyIds uses as its search prefix.
std::string joined(std::string_view prefix, std::string_view text) {
  std::string s(prefix);
  s += '_';
  s += text;
  return s;
}

// Ids appear in accounts as signed 32-bit decimal numbers.
std::string idText(std::uint32_t id) { return std::to_string(static_cast<std::int32_t>(id)); }

// All saves in this file pass through here, so they share the same final argument to the keychain
// helper.
bool save(const Bytes& value, std::string_view account, std::string_view service, std::string_view passwordKey) {
  return KeychainUtil::saveGenericPassword(value, account, service, passwordKey, true);
}

// Fixes the stored byte order whatever the machine's own: the 32-bit value 258 becomes 02 01 00
// 00. The width is that of T, so the type used for saving must match the one used for loading.
template <class T>
Bytes littleEndian(T value) {
  Bytes b(sizeof(T));
  for (std::size_t i = 0; i < sizeof(T); ++i) b[i] = static_cast<std::uint8_t>(value >> (8 * i));
  return b;
}

// Reads what littleEndian wrote. Bytes beyond the width of T are ignored, while a shorter value is
// not decoded at all.
template <class T>
Loaded<T> loadLittleEndian(std::string_view account, std::string_view service, std::string_view passwordKey) {
  auto r = KeychainUtil::loadPasswordDataWithStatus(account, service, passwordKey);
  Loaded<T> out;
  if (!r.data) {
    out.state = r.missing() ? StoreLoad::Missing : StoreLoad::Unavailable;
    return out;
  }
  if (r.data->size() < sizeof(T)) return out;  // damaged: counts as missing
  T value = 0;
  // The byte is widened to T before the shift. Left as an int, it could not be shifted by the 56
  // bits that the last byte of a 64-bit value needs.
  for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(static_cast<T>((*r.data)[i]) << (8 * i));
  out.state = StoreLoad::Loaded;
  out.value = value;
  return out;
}

// Unavailable means that the item may exist but could not be read. Callers must not treat it as
// Missing, or they might replace keys or sessions that are still there.
StoreLoad stateOf(const KeychainUtil::LoadResult& r) {
  if (r.data) return StoreLoad::Loaded;
  return r.missing() ? StoreLoad::Missing : StoreLoad::Unavailable;
}

}  // namespace

// --- TWSignalLocalIdentityStore ---------------------------------------------------------------------

std::string TWSignalLocalIdentityStore::accountForLocalIdentityKeyPair() {
  return joined(kLocalIdentityPrefix, kIdentityKeyPairKey);
}
std::string TWSignalLocalIdentityStore::accountForLocalRegistrationID() {
  return joined(kLocalIdentityPrefix, kRegistrationIdKey);
}
std::string TWSignalLocalIdentityStore::accountForSignedPreKeyID() {
  return joined(kLocalIdentityPrefix, kSignedPreKeyIdKey);
}

namespace {

// The item value of a key pair: a version byte, then the library's serialisation.
std::optional<Bytes> keyPairValue(const ratchet_identity_key_pair* keyPair) {
  // A null pair and a failed serialisation both give nullopt, so neither reaches the keychain. The
  // result contains the private key.
  if (!keyPair) return std::nullopt;
  signal_buffer* raw = nullptr;
  if (ratchet_identity_key_pair_serialize(&raw, keyPair) < 0) return std::nullopt;
  // Taking ownership at once means the library's buffer is zeroed and freed on the way out, after
  // its bytes have been copied behind the version byte.
  SignalBufferPtr serialized(raw);
  Bytes value;
  value.reserve(signal_buffer_len(serialized.get()) + 1);
  value.push_back(kIdentityPairVersion);
  const std::uint8_t* data = signal_buffer_const_data(serialized.get());
  value.insert(value.end(), data, data + signal_buffer_len(serialized.get()));
  return value;
}

void wipeBytes(Bytes& b) { std::memset(b.data(), 0, b.size()); }

}  // namespace

// Replaces the pair alone. The registration ID and signed pre-key ID keep their values;
// storeLocalIdentity changes them together with the pair.
bool TWSignalLocalIdentityStore::storeLocalIdentityKeyPair(const ratchet_identity_key_pair* keyPair) {
  auto value = keyPairValue(keyPair);
  if (!value) return false;
  bool ok = save(*value, accountForLocalIdentityKeyPair(), kServiceLocalIdentity, kIdentityKeyPairKey);
  wipeBytes(*value);
  return ok;
}

// Stores four items as one unit: the signed pre-key record, the identity pair, the registration ID
// and the signed pre-key ID. The keychain calls used here work on single items, so the old values
// are read first and put back if a later save fails. Both key objects are serialised before the
// first save, so an unusable key leaves the keychain untouched.
bool TWSignalLocalIdentityStore::storeLocalIdentity(const ratchet_identity_key_pair* keyPair,
                                                    std::uint32_t registrationID,
                                                    const session_signed_pre_key* signedPreKey,
                                                    std::uint32_t signedPreKeyID) {
  auto pairValue = keyPairValue(keyPair);
  if (!pairValue || !signedPreKey) return false;
  signal_buffer* raw = nullptr;
  if (session_signed_pre_key_serialize(&raw, signedPreKey) < 0) return false;
  SignalBufferPtr signedRecord(raw);

  // One planned save with what is needed to reverse it. The account and password key are owned
  // strings because some are built on the fly; the service is a view and must refer to a constant
  // that outlives the list.
  struct Write {
    std::string account;
    std::string_view service;
    std::string passwordKey;
    Bytes value;
    std::optional<Bytes> before;  // nullopt: there was no item
  };
  // This account also serves as the password key, as in TWSignalSignedPreKeyStore, so the record
  // written here can be found by that class's loads.
  const std::string signedAccount = TWSignalSignedPreKeyStore::accountFromSignedPreKeyId(signedPreKeyID);
  // The signed pre-key goes first: under a new id it adds an item that nothing of the old identity uses.
  std::vector<Write> writes;
  writes.push_back({signedAccount, kServiceSignedPreKey, signedAccount, signalBufferBytes(signedRecord.get()), {}});
  writes.push_back({accountForLocalIdentityKeyPair(), kServiceLocalIdentity, std::string(kIdentityKeyPairKey),
                    std::move(*pairValue), {}});
  writes.push_back({accountForLocalRegistrationID(), kServiceLocalIdentity, std::string(kRegistrationIdKey),
                    littleEndian(registrationID), {}});
  // The ID that points to the signed pre-key is written last, when the record it names is already
  // in place.
  writes.push_back({accountForSignedPreKeyID(), kServiceLocalIdentity, std::string(kSignedPreKeyIdKey),
                    littleEndian(signedPreKeyID), {}});

  bool ok = true;
  // All old values are collected before the first save. One unreadable item clears ok, and the
  // save loop below then does not run.
  for (Write& w : writes) {
    auto r = KeychainUtil::loadPasswordDataWithStatus(w.account, w.service, w.passwordKey);
    if (!r.data && !r.missing()) ok = false;  // what could not be read could not be put back
    w.before = std::move(r.data);
  }
  std::size_t written = 0;
  // The counter advances past a failed save as well. If the third save fails, written ends at 3
  // and done is 2, so items 1 and 0 are reversed. If reading the old values failed, written stays
  // 0 and nothing is reversed.
  for (; ok && written < writes.size(); ++written) {
    const Write& w = writes[written];
    if (!save(w.value, w.account, w.service, w.passwordKey)) ok = false;
  }
  if (!ok) {
    // The failed store changed nothing; undo the ones before it, newest first.
    const std::size_t done = written == 0 ? 0 : written - 1;
    // The decrement sits in the condition because the index is unsigned: the body sees done - 1
    // down to 0, and a done of 0 skips the loop.
    for (std::size_t i = done; i-- > 0;) {
      const Write& w = writes[i];
      // An item that existed gets its old bytes back. One that did not is deleted, so that later
      // loads report it as missing again.
      if (w.before) {
        save(*w.before, w.account, w.service, w.passwordKey);
      } else {
        KeychainUtil::deleteGenericPassword(w.account, w.service, w.passwordKey);
      }
    }
  }
  for (Write& w : writes) {
    wipeBytes(w.value);
    if (w.before) wipeBytes(*w.before);
  }
  return ok;
}

// Missing covers both an absent item and one that does not decode, while Unavailable is kept for a
// keychain that gave no answer. A caller that creates a new identity on Missing therefore also
// replaces a damaged one, but not one that is merely unreadable for now.
Loaded<SignalPtr<ratchet_identity_key_pair>> TWSignalLocalIdentityStore::loadLocalSignalIdentityKeyPairWithStatus(
    signal_context* context) {
  auto r = KeychainUtil::loadPasswordDataWithStatus(accountForLocalIdentityKeyPair(), kServiceLocalIdentity,
                                                    kIdentityKeyPairKey);
  Loaded<SignalPtr<ratchet_identity_key_pair>> out;
  out.state = stateOf(r);
  if (!r.data) return out;
  Bytes& bytes = *r.data;
  ratchet_identity_key_pair* pair = nullptr;
  // Two bytes are the least that can hold the version and some serialised data. The library is
  // given the bytes after the version, since that byte is not part of its own format.
  if (bytes.size() < 2 || bytes[0] != kIdentityPairVersion ||
      ratchet_identity_key_pair_deserialize(&pair, bytes.data() + 1, bytes.size() - 1, context) < 0 || !pair) {
    out.state = StoreLoad::Missing;
  } else {
    // Deserialising hands out one reference, which the smart pointer takes over without adding
    // another.
    out.value = adoptSignal(pair);
  }
  if (!bytes.empty()) std::memset(bytes.data(), 0, bytes.size());
  return out;
}

// Gives null for a missing, damaged or unreadable pair alike. Code that would create a new
// identity on null needs the variant with status to tell these apart.
SignalPtr<ratchet_identity_key_pair> TWSignalLocalIdentityStore::loadLocalSignalIdentityKeyPair(
    signal_context* context) {
  return std::move(loadLocalSignalIdentityKeyPairWithStatus(context).value);
}

// Does not check the version byte or decode the pair, so true does not promise that a load will
// succeed.
bool TWSignalLocalIdentityStore::isLocalIdentityKeyPairAvailable() {
  return KeychainUtil::genericPasswordExists(accountForLocalIdentityKeyPair(), kServiceLocalIdentity,
                                             kIdentityKeyPairKey);
}

// Removes only the key pair; the registration ID and signed pre-key ID are separate items with
// their own delete methods.
bool TWSignalLocalIdentityStore::deleteLocalIdentityKeyPair() {
  return KeychainUtil::deleteGenericPassword(accountForLocalIdentityKeyPair(), kServiceLocalIdentity,
                                             kIdentityKeyPairKey);
}

// Stored as four bytes, the same form that storeLocalIdentity writes, so either way of saving can
// be read back by the loads below.
bool TWSignalLocalIdentityStore::storeLocalRegistrationID(std::uint32_t id) {
  return save(littleEndian(id), accountForLocalRegistrationID(), kServiceLocalIdentity, kRegistrationIdKey);
}

Loaded<std::uint32_t> TWSignalLocalIdentityStore::loadLocalRegistrationIDWithStatus() {
  return loadLittleEndian<std::uint32_t>(accountForLocalRegistrationID(), kServiceLocalIdentity, kRegistrationIdKey);
}

// The load state is dropped here. The library callback getLocalRegistrationId uses the variant
// with status, so that a failed load is not passed on as an ID.
std::uint32_t TWSignalLocalIdentityStore::loadLocalRegistrationID() { return loadLocalRegistrationIDWithStatus().value; }

bool TWSignalLocalIdentityStore::isLocalRegistrationIDAvailable() {
  return KeychainUtil::genericPasswordExists(accountForLocalRegistrationID(), kServiceLocalIdentity,
                                             kRegistrationIdKey);
}

bool TWSignalLocalIdentityStore::deleteLocalRegistrationID() {
  return KeychainUtil::deleteGenericPassword(accountForLocalRegistrationID(), kServiceLocalIdentity,
                                             kRegistrationIdKey);
}

// Saves only the number that names the signed pre-key. The record lies under its own service and
// must be stored separately under the same ID, as storeLocalIdentity does.
bool TWSignalLocalIdentityStore::storeSignedPreKeyID(std::uint32_t id) {
  return save(littleEndian(id), accountForSignedPreKeyID(), kServiceLocalIdentity, kSignedPreKeyIdKey);
}

// Loaded says only that the number was read; the record it names may still be absent from
// TWSignalSignedPreKeyStore.
Loaded<std::uint32_t> TWSignalLocalIdentityStore::loadSignedPreKeyIDWithStatus() {
  return loadLittleEndian<std::uint32_t>(accountForSignedPreKeyID(), kServiceLocalIdentity, kSignedPreKeyIdKey);
}

std::uint32_t TWSignalLocalIdentityStore::loadSignedPreKeyID() { return loadSignedPreKeyIDWithStatus().value; }

bool TWSignalLocalIdentityStore::isSignedPreKeyIDAvailable() {
  return KeychainUtil::genericPasswordExists(accountForSignedPreKeyID(), kServiceLocalIdentity, kSignedPreKeyIdKey);
}

// The signed pre-key record that the ID points to stays in the keychain.
bool TWSignalLocalIdentityStore::deleteSignedPreKeyID() {
  return KeychainUtil::deleteGenericPassword(accountForSignedPreKeyID(), kServiceLocalIdentity, kSignedPreKeyIdKey);
}

// --- TWSignalPreKeyStore ------------------------------------------------------------------------------

std::string TWSignalPreKeyStore::accountFromPreKeyId(std::uint32_t id) { return joined("pks", idText(id)); }

// The account doubles as the password key for pre-keys: id 7 uses "pks_7" for both. The bytes are
// returned as stored, without being parsed, and nullopt does not say why there are none.
std::optional<Bytes> TWSignalPreKeyStore::loadPreKeyWithId(std::uint32_t id) {
  std::string account = accountFromPreKeyId(id);
  return KeychainUtil::loadPasswordData(account, kServicePreKey, account);
}

// The record is opaque here. It must be the library's own serialisation, because loadPreKey hands
// it back to the library unchanged.
bool TWSignalPreKeyStore::storePreKey(const Bytes& record, std::uint32_t id) {
  std::string account = accountFromPreKeyId(id);
  return save(record, account, kServicePreKey, account);
}

bool TWSignalPreKeyStore::containsPreKeyWithId(std::uint32_t id) {
  std::string account = accountFromPreKeyId(id);
  return KeychainUtil::genericPasswordExists(account, kServicePreKey, account);
}

// False does not tell an absent key from a failed deletion by itself; removePreKey follows up with
// containsPreKeyWithId to find out.
bool TWSignalPreKeyStore::deletePreKeyWithId(std::uint32_t id) {
  std::string account = accountFromPreKeyId(id);
  return KeychainUtil::deleteGenericPassword(account, kServicePreKey, account);
}

// The index is an eight-byte item in the same service as the pre-keys. Its account lacks the
// "pks_" prefix, which keeps it out of allPreKeyIds.
bool TWSignalPreKeyStore::storeCurrentPreKeyIndex(std::uint64_t index) {
  return save(littleEndian(index), kPreKeyIndexKey, kServicePreKey, kPreKeyIndexKey);
}

Loaded<std::uint64_t> TWSignalPreKeyStore::loadCurrentPreKeyIndexWithStatus() {
  return loadLittleEndian<std::uint64_t>(kPreKeyIndexKey, kServicePreKey, kPreKeyIndexKey);
}

// Callers that must tell a first run from an unreadable keychain need the variant with status,
// since the state is lost here.
std::uint64_t TWSignalPreKeyStore::loadCurrentPreKeyIndex() { return loadCurrentPreKeyIndexWithStatus().value; }

bool TWSignalPreKeyStore::containsCurrentPreKeyIndex() {
  return KeychainUtil::genericPasswordExists(kPreKeyIndexKey, kServicePreKey, kPreKeyIndexKey);
}

// Recovers the ids from the account names without loading any record. nullopt means the accounts
// could not be listed; an empty vector means the listing held no pre-key.
std::optional<std::vector<std::uint32_t>> TWSignalPreKeyStore::allPreKeyIds() {
  auto accounts = KeychainUtil::accountsForService(kServicePreKey);
  if (!accounts) return std::nullopt;
  const std::string prefix = joined("pks", "");
  std::vector<std::uint32_t> ids;
  for (const std::string& account : *accounts) {
    // An account equal to the bare prefix has no digits to parse, so it is skipped along with
    // those of other kinds.
    if (account.size() <= prefix.size() || account.compare(0, prefix.size(), prefix) != 0) continue;
    std::int32_t id = 0;
    const char* first = account.data() + prefix.size();
    const char* last = account.data() + account.size();
    // Parsing is signed because the accounts are written that way: id 4294967295 is stored as
    // "pks_-1" and comes back through the cast as 4294967295. The whole rest of the name must be a
    // number in range, so "pks_12x" is skipped.
    auto [end, ec] = std::from_chars(first, last, id);
    if (ec == std::errc() && end == last) ids.push_back(static_cast<std::uint32_t>(id));
  }
  return ids;
}

// The pre-keys themselves stay; only the stored index goes.
bool TWSignalPreKeyStore::deleteCurrentPreKeyIndex() {
  return KeychainUtil::deleteGenericPassword(kPreKeyIndexKey, kServicePreKey, kPreKeyIndexKey);
}

// --- TWSignalSignedPreKeyStore ---------------------------------------------------------------------

std::string TWSignalSignedPreKeyStore::accountFromSignedPreKeyId(std::uint32_t id) {
  // Same signed form as for pre-keys: id 7 gives "spks_7" and id 4294967295 gives "spks_-1".
  return joined("spks", idText(id));
}

// Returns the raw record for the library callback, which hands it on without decoding. Code that
// needs the key object uses loadSignedPreKeyObjectWithIDWithStatus.
std::optional<Bytes> TWSignalSignedPreKeyStore::loadSignedPreKeyWithId(std::uint32_t id) {
  std::string account = accountFromSignedPreKeyId(id);
  return KeychainUtil::loadPasswordData(account, kServiceSignedPreKey, account);
}

// Both ways of storing a signed pre-key through this class end here; the overload for key objects
// serialises first.
bool TWSignalSignedPreKeyStore::storeSignedPreKey(const Bytes& record, std::uint32_t id) {
  std::string account = accountFromSignedPreKeyId(id);
  return save(record, account, kServiceSignedPreKey, account);
}

bool TWSignalSignedPreKeyStore::containsSignedPreKeyWithId(std::uint32_t id) {
  std::string account = accountFromSignedPreKeyId(id);
  return KeychainUtil::genericPasswordExists(account, kServiceSignedPreKey, account);
}

// Leaves the stored signed pre-key ID alone, so removing the current key also calls for a new ID
// or deleteSignedPreKeyID.
bool TWSignalSignedPreKeyStore::removeSignedPreKeyWithId(std::uint32_t id) {
  std::string account = accountFromSignedPreKeyId(id);
  return KeychainUtil::deleteGenericPassword(account, kServiceSignedPreKey, account);
}

// The id is used only for the account and is not compared with the one inside the key, so the
// caller must pass matching values.
bool TWSignalSignedPreKeyStore::storeSignedPreKey(const session_signed_pre_key* key, std::uint32_t id) {
  if (!key) return false;
  signal_buffer* raw = nullptr;
  if (session_signed_pre_key_serialize(&raw, key) < 0) return false;
  SignalBufferPtr serialized(raw);
  // The bytes are copied out for the keychain, while the library's buffer is zeroed and freed by
  // its owner.
  return storeSignedPreKey(signalBufferBytes(serialized.get()), id);
}

// The stored value is the library's serialisation from its first byte, with no version byte as the
// identity pair has. An empty or undecodable record is reported as Missing, an unreadable one as
// Unavailable.
Loaded<SignalPtr<session_signed_pre_key>> TWSignalSignedPreKeyStore::loadSignedPreKeyObjectWithIDWithStatus(
    std::uint32_t id, signal_context* context) {
  std::string account = accountFromSignedPreKeyId(id);
  auto r = KeychainUtil::loadPasswordDataWithStatus(account, kServiceSignedPreKey, account);
  Loaded<SignalPtr<session_signed_pre_key>> out;
  out.state = stateOf(r);
  if (!r.data) return out;
  session_signed_pre_key* key = nullptr;
  if (r.data->empty() || session_signed_pre_key_deserialize(&key, r.data->data(), r.data->size(), context) < 0 ||
      !key) {
    out.state = StoreLoad::Missing;
    return out;
  }
  // The object arrives with one reference, and the caller's smart pointer takes it over.
  out.value = adoptSignal(key);
  return out;
}

// Null stands for missing, damaged and unreadable alike.
SignalPtr<session_signed_pre_key> TWSignalSignedPreKeyStore::loadSignedPreKeyObjectWithID(std::uint32_t id,
                                                                                        signal_context* context) {
  return std::move(loadSignedPreKeyObjectWithIDWithStatus(id, context).value);
}

// --- TWSignalIdentityKeyStore ----------------------------------------------------------------------

SignalPtr<ratchet_identity_key_pair> TWSignalIdentityKeyStore::getIdentityKeyPair(signal_context* context) {
  return TWSignalLocalIdentityStore::loadLocalSignalIdentityKeyPair(context);
}

std::uint32_t TWSignalIdentityKeyStore::getLocalRegistrationId() {
  return TWSignalLocalIdentityStore::loadLocalRegistrationID();
}

std::string TWSignalIdentityKeyStore::accountFromAddress(const signal_protocol_address& address) {
  return joined("iks", UserAddress::keyIdentifier(address));
}

// Saves without comparing against an identity already held for the address. The trust check is a
// separate step and has to come first if a changed key is to be noticed.
bool TWSignalIdentityKeyStore::saveIdentity(const signal_protocol_address& address, const Bytes& identityKey) {
  return save(identityKey, accountFromAddress(address), kServiceIdentityKey, UserAddress::keyIdentifier(address));
}

namespace {

// Trust on first use as the library counts it: 1 trusted, 0 untrusted, negative when the keychain
// cannot answer (an error, not a changed identity).
int trustOf(const signal_protocol_address& address, const Bytes& identityKey) {
  auto r = KeychainUtil::loadPasswordDataWithStatus(TWSignalIdentityKeyStore::accountFromAddress(address),
                                                    kServiceIdentityKey, UserAddress::keyIdentifier(address));
  // Trust means byte-for-byte equality with the stored key, so both sides must use the same
  // serialised form. With no stored key the new one is accepted, but it is not saved here; until
  // saveIdentity runs, a different key would be accepted too.
  if (r.data) return *r.data == identityKey ? 1 : 0;
  return r.missing() ? 1 : SG_ERR_UNKNOWN;
}

}  // namespace

// An unreadable keychain gives false here, the same as a changed key. The library callback calls
// trustOf directly to keep the error apart.
bool TWSignalIdentityKeyStore::isTrustedIdentity(const signal_protocol_address& address, const Bytes& identityKey) {
  return trustOf(address, identityKey) == 1;
}

// Hands back the key bytes as saved, without decoding them. The value has meaning only when the
// state is Loaded.
Loaded<Bytes> TWSignalIdentityKeyStore::loadIdentityWithStatus(const signal_protocol_address& address) {
  auto r = KeychainUtil::loadPasswordDataWithStatus(accountFromAddress(address), kServiceIdentityKey,
                                                    UserAddress::keyIdentifier(address));
  Loaded<Bytes> out;
  out.state = stateOf(r);
  if (r.data) out.value = std::move(*r.data);
  return out;
}

// Once the item is gone, the next key presented for this address counts as a first contact and is
// trusted.
bool TWSignalIdentityKeyStore::deleteIdentity(const signal_protocol_address& address) {
  return KeychainUtil::deleteGenericPassword(accountFromAddress(address), kServiceIdentityKey,
                                             UserAddress::keyIdentifier(address));
}

// --- TWSignalSenderKeyStore -------------------------------------------------------------------------

std::string TWSignalSenderKeyStore::getKeyIdentifierFromAddress(const signal_protocol_address& address,
                                                                std::string_view groupId) {
  // The group follows the address, so one sender has a separate key for each group. An address
  // identifier "A" and group "g" give "A_g" here and "sk_A_g" as the account.
  return joined(UserAddress::keyIdentifier(address), groupId);
}

std::string TWSignalSenderKeyStore::accountFromAddress(const signal_protocol_address& address,
                                                       std::string_view groupId) {
  return joined("sk", getKeyIdentifierFromAddress(address, groupId));
}

// The password key is the identifier without the "sk" prefix, unlike pre-keys, where account and
// password key are the same string.
bool TWSignalSenderKeyStore::storeSenderKey(const Bytes& record, const signal_protocol_address& address,
                                            std::string_view groupId) {
  return save(record, accountFromAddress(address, groupId), kServiceSenderKey,
              getKeyIdentifierFromAddress(address, groupId));
}

// nullopt covers both a missing and an unreadable record. The callback loadSenderKey therefore
// asks the keychain for the status itself.
std::optional<Bytes> TWSignalSenderKeyStore::loadSenderKeyForAddress(const signal_protocol_address& address,
                                                                     std::string_view groupId) {
  return KeychainUtil::loadPasswordData(accountFromAddress(address, groupId), kServiceSenderKey,
                                        getKeyIdentifierFromAddress(address, groupId));
}

// --- TWSignalSessionStore ---------------------------------------------------------------------------

std::string TWSignalSessionStore::accountFromAddress(const signal_protocol_address& address) {
  return joined("ss", UserAddress::keyIdentifier(address));
}

// The status matters most for sessions: on Missing the library may build a new session, while on
// Unavailable the old one may still exist.
Loaded<Bytes> TWSignalSessionStore::sessionRecordForAddressWithStatus(const signal_protocol_address& address) {
  auto r = KeychainUtil::loadPasswordDataWithStatus(accountFromAddress(address), kServiceSessionRecord,
                                                    UserAddress::keyIdentifier(address));
  Loaded<Bytes> out;
  out.state = stateOf(r);
  if (r.data) out.value = std::move(*r.data);
  return out;
}

// For callers that need only the bytes; the reason for an absent result is lost.
std::optional<Bytes> TWSignalSessionStore::sessionRecordForAddress(const signal_protocol_address& address) {
  auto r = sessionRecordForAddressWithStatus(address);
  if (!r.ok()) return std::nullopt;
  return std::move(r.value);
}

// The record is saved as given, so an empty one still makes an item and is later loaded as an
// empty record, not as Missing.
bool TWSignalSessionStore::storeSessionRecord(const Bytes& record, const signal_protocol_address& address) {
  return save(record, accountFromAddress(address), kServiceSessionRecord, UserAddress::keyIdentifier(address));
}

bool TWSignalSessionStore::sessionRecordExistsForAddress(const signal_protocol_address& address) {
  return KeychainUtil::genericPasswordExists(accountFromAddress(address), kServiceSessionRecord,
                                             UserAddress::keyIdentifier(address));
}

bool TWSignalSessionStore::deleteSessionRecordForAddress(const signal_protocol_address& address) {
  return KeychainUtil::deleteGenericPassword(accountFromAddress(address), kServiceSessionRecord,
                                             UserAddress::keyIdentifier(address));
}

// Answers device id 0 for any name without asking the keychain. The operations by name therefore
// act on the address with device id 0, and the result does not show that a session exists.
std::vector<std::int32_t> TWSignalSessionStore::allDeviceIdsForAddressName(std::string_view) { return {0}; }

// Returns the number of ids handled, which is 1 with the fixed list above, or -1 if a deletion
// reported failure. The loop goes on after a failure, so the remaining ids are still tried.
std::int32_t TWSignalSessionStore::deleteAllSessionsForAddressName(std::string_view name) {
  auto ids = allDeviceIdsForAddressName(name);
  bool failed = false;
  for (std::int32_t id : ids) {
    // The address borrows the characters of name and must not outlive this call.
    signal_protocol_address address{name.data(), name.size(), id};
    if (!deleteSessionRecordForAddress(address)) failed = true;
  }
  return failed ? -1 : static_cast<std::int32_t>(ids.size());
}

// --- the library's callbacks ------------------------------------------------------------------------

namespace {

// The library reads negative results as errors, while 0 and 1 carry answers such as absent and
// found.
constexpr int kStoreError = SG_ERR_UNKNOWN;

// A null pointer or zero length gives an empty value, so no range is formed from a null pointer.
Bytes bytesOf(const std::uint8_t* data, std::size_t len) {
  return data && len ? Bytes(data, data + len) : Bytes();
}

// Gives the library its own copy of the value and passes ownership with it. On failure the
// out-parameter is left unset. The pre-key loads return this 0 as it is; the session and sender
// key loads turn it into 1.
int handOver(const Bytes& value, signal_buffer** out) {
  signal_buffer* buffer = signal_buffer_create(value.data(), value.size());
  if (!buffer) return SG_ERR_NOMEM;
  *out = buffer;
  return 0;
}

// Sessions: load answers 1 found, 0 absent; a keychain that cannot answer is an error, so that no
// fresh session replaces one that merely could not be read.
int loadSession(signal_buffer** record, signal_buffer** /*userRecord*/, const signal_protocol_address* address,
                void*) {
  auto r = TWSignalSessionStore::sessionRecordForAddressWithStatus(*address);
  if (r.state == StoreLoad::Missing) return 0;
  if (r.state == StoreLoad::Unavailable) return kStoreError;
  int rc = handOver(r.value, record);
  // handOver reports success as 0, which here would mean that there is no session, so success is
  // turned into 1.
  return rc < 0 ? rc : 1;
}

// Returns the number of ids and hands the list to the library. A list that could not be completed
// is freed here, because the library receives it only on success.
int subDeviceSessions(signal_int_list** sessions, const char* name, std::size_t nameLen, void*) {
  signal_int_list* list = signal_int_list_alloc();
  if (!list) return SG_ERR_NOMEM;
  for (std::int32_t id : TWSignalSessionStore::allDeviceIdsForAddressName(std::string_view(name, nameLen))) {
    if (signal_int_list_push_back(list, id) < 0) {
      signal_int_list_free(list);
      return SG_ERR_NOMEM;
    }
  }
  *sessions = list;
  return static_cast<int>(signal_int_list_size(list));
}

int storeSession(const signal_protocol_address* address, std::uint8_t* record, std::size_t recordLen,
                 std::uint8_t* /*userRecord*/, std::size_t /*userRecordLen*/, void*) {
  // The user record is not stored, and loadSession leaves its matching out-parameter untouched.
  return TWSignalSessionStore::storeSessionRecord(bytesOf(record, recordLen), *address) ? 0 : kStoreError;
}

int containsSession(const signal_protocol_address* address, void*) {
  return TWSignalSessionStore::sessionRecordExistsForAddress(*address) ? 1 : 0;
}

// The answer is 1 for a deletion and 0 otherwise, not the 0 for success that the store callbacks
// use.
int deleteSession(const signal_protocol_address* address, void*) {
  return TWSignalSessionStore::deleteSessionRecordForAddress(*address) ? 1 : 0;
}

// Counts the deletions that succeeded, whereas deleteAllSessionsForAddressName turns a single
// failure into -1.
int deleteAllSessions(const char* name, std::size_t nameLen, void*) {
  int deleted = 0;
  std::string_view n(name, nameLen);
  for (std::int32_t id : TWSignalSessionStore::allDeviceIdsForAddressName(n)) {
    signal_protocol_address address{name, nameLen, id};
    if (TWSignalSessionStore::deleteSessionRecordForAddress(address)) ++deleted;
  }
  return deleted;
}

// Success is 0 here, not the 1 of loadSession; a record that cannot be supplied is reported as an
// invalid key id.
int loadPreKey(signal_buffer** record, std::uint32_t id, void*) {
  auto value = TWSignalPreKeyStore::loadPreKeyWithId(id);
  if (!value) return SG_ERR_INVALID_KEY_ID;
  return handOver(*value, record);
}

int storePreKey(std::uint32_t id, std::uint8_t* record, std::size_t len, void*) {
  return TWSignalPreKeyStore::storePreKey(bytesOf(record, len), id) ? 0 : kStoreError;
}

int containsPreKey(std::uint32_t id, void*) { return TWSignalPreKeyStore::containsPreKeyWithId(id) ? 1 : 0; }

// Success also when the key is already gone: the library removes a used pre-key after it has stored
// the session, and a failure here would fail that decryption.
int removePreKey(std::uint32_t id, void*) {
  // A failed deletion alone does not show whether the key is still there, so a second query
  // decides: an error only if the item is still found.
  if (TWSignalPreKeyStore::deletePreKeyWithId(id)) return 0;
  return TWSignalPreKeyStore::containsPreKeyWithId(id) ? kStoreError : 0;
}

// Keeps the contract of loadPreKey: 0 with a buffer, or SG_ERR_INVALID_KEY_ID without one.
int loadSignedPreKey(signal_buffer** record, std::uint32_t id, void*) {
  auto value = TWSignalSignedPreKeyStore::loadSignedPreKeyWithId(id);
  if (!value) return SG_ERR_INVALID_KEY_ID;
  return handOver(*value, record);
}

int storeSignedPreKey(std::uint32_t id, std::uint8_t* record, std::size_t len, void*) {
  return TWSignalSignedPreKeyStore::storeSignedPreKey(bytesOf(record, len), id) ? 0 : kStoreError;
}

int containsSignedPreKey(std::uint32_t id, void*) {
  return TWSignalSignedPreKeyStore::containsSignedPreKeyWithId(id) ? 1 : 0;
}

int removeSignedPreKey(std::uint32_t id, void*) {
  // Same rule as removePreKey: removal counts as done when the item cannot be found afterwards.
  if (TWSignalSignedPreKeyStore::removeSignedPreKeyWithId(id)) return 0;
  return TWSignalSignedPreKeyStore::containsSignedPreKeyWithId(id) ? kStoreError : 0;
}

// The user data is the signal_context that installKeychainStores put there; decoding the stored
// pair needs it. The pair is read from the keychain anew on each call, so a replaced identity
// takes effect at once.
int getIdentityKeyPair(signal_buffer** publicData, signal_buffer** privateData, void* userData) {
  auto pair = TWSignalIdentityKeyStore::getIdentityKeyPair(static_cast<signal_context*>(userData));
  if (!pair) return SG_ERR_INVALID_KEY;
  signal_buffer* pub = nullptr;
  signal_buffer* priv = nullptr;
  if (ec_public_key_serialize(&pub, ratchet_identity_key_pair_get_public(pair.get())) < 0) return kStoreError;
  // Holds the public half in case serialising the private half fails. The out-parameters are set
  // only when both exist, so the library does not receive half a pair.
  SignalBufferPtr pubOwner(pub);
  if (ec_private_key_serialize(&priv, ratchet_identity_key_pair_get_private(pair.get())) < 0) return kStoreError;
  *publicData = pubOwner.release();
  *privateData = priv;
  return 0;
}

int getLocalRegistrationId(void*, std::uint32_t* registrationId) {
  auto r = TWSignalLocalIdentityStore::loadLocalRegistrationIDWithStatus();
  // An ID that is missing or unreadable becomes an error, so the library does not go on with a
  // made-up number.
  if (!r.ok()) return kStoreError;
  *registrationId = r.value;
  return 0;
}

int saveIdentity(const signal_protocol_address* address, std::uint8_t* keyData, std::size_t keyLen, void*) {
  // Null key data is a request to forget the identity, not to store an empty one. An item with
  // empty bytes would make trustOf reject later keys, while an absent one lets the next key be
  // accepted.
  if (!keyData) {
    KeychainUtil::deleteGenericPassword(TWSignalIdentityKeyStore::accountFromAddress(*address), kServiceIdentityKey,
                                        UserAddress::keyIdentifier(*address));
    return 0;
  }
  return TWSignalIdentityKeyStore::saveIdentity(*address, bytesOf(keyData, keyLen)) ? 0 : kStoreError;
}

int isTrustedIdentity(const signal_protocol_address* address, std::uint8_t* keyData, std::size_t keyLen, void*) {
  // The three-way result passes through unchanged, so a keychain failure reaches the library as an
  // error and not as an untrusted identity.
  return trustOf(*address, bytesOf(keyData, keyLen));
}

// A missing group id becomes an empty view, and its length field is then ignored. Storing and
// loading both use this, so they arrive at the same account. The view is valid only as long as the
// name.
std::string_view groupOf(const signal_protocol_sender_key_name* name) {
  return std::string_view(name->group_id ? name->group_id : "", name->group_id ? name->group_id_len : 0);
}

int storeSenderKey(const signal_protocol_sender_key_name* name, std::uint8_t* record, std::size_t recordLen,
                   std::uint8_t* /*userRecord*/, std::size_t /*userRecordLen*/, void*) {
  // The account combines sender and group, so a new record replaces only this sender's key in this
  // group.
  return TWSignalSenderKeyStore::storeSenderKey(bytesOf(record, recordLen), name->sender, groupOf(name))
             ? 0
             : kStoreError;
}

int loadSenderKey(signal_buffer** record, signal_buffer** /*userRecord*/, const signal_protocol_sender_key_name* name,
                  void*) {
  // As for sessions: a record that cannot be read is an error, so no fresh one replaces it.
  auto r = KeychainUtil::loadPasswordDataWithStatus(
      TWSignalSenderKeyStore::accountFromAddress(name->sender, groupOf(name)), kServiceSenderKey,
      TWSignalSenderKeyStore::getKeyIdentifierFromAddress(name->sender, groupOf(name)));
  if (stateOf(r) == StoreLoad::Missing) return 0;
  if (stateOf(r) == StoreLoad::Unavailable) return kStoreError;
  // Past the two checks the state is Loaded, which stateOf returns only when data is present, so
  // the dereference holds. As with sessions, 0 from handOver becomes 1 for found.
  int rc = handOver(*r.data, record);
  return rc < 0 ? rc : 1;
}

}  // namespace

// Fills the library's five callback tables and registers them. The context is stored as user data
// in all five, though only getIdentityKeyPair reads it, and it must stay alive as long as the
// library can call back.
bool installKeychainStores(signal_protocol_store_context* storeContext, signal_context* context) {
  // The braces zero the members not assigned below, so no cleanup callback is registered and the
  // library is not asked to free the context through this table. The other four tables are set up
  // the same way.
  signal_protocol_session_store sessions{};
  sessions.load_session_func = loadSession;
  sessions.get_sub_device_sessions_func = subDeviceSessions;
  sessions.store_session_func = storeSession;
  sessions.contains_session_func = containsSession;
  sessions.delete_session_func = deleteSession;
  sessions.delete_all_sessions_func = deleteAllSessions;
  sessions.user_data = context;

  signal_protocol_pre_key_store preKeys{};
  preKeys.load_pre_key = loadPreKey;
  preKeys.store_pre_key = storePreKey;
  preKeys.contains_pre_key = containsPreKey;
  preKeys.remove_pre_key = removePreKey;
  preKeys.user_data = context;

  signal_protocol_signed_pre_key_store signedPreKeys{};
  signedPreKeys.load_signed_pre_key = loadSignedPreKey;
  signedPreKeys.store_signed_pre_key = storeSignedPreKey;
  signedPreKeys.contains_signed_pre_key = containsSignedPreKey;
  signedPreKeys.remove_signed_pre_key = removeSignedPreKey;
  signedPreKeys.user_data = context;

  signal_protocol_identity_key_store identities{};
  identities.get_identity_key_pair = getIdentityKeyPair;
  identities.get_local_registration_id = getLocalRegistrationId;
  identities.save_identity = saveIdentity;
  identities.is_trusted_identity = isTrustedIdentity;
  identities.user_data = context;

  signal_protocol_sender_key_store senderKeys{};
  senderKeys.store_sender_key = storeSenderKey;
  senderKeys.load_sender_key = loadSenderKey;
  senderKeys.user_data = context;

  // Registration stops at the first refusal, and the tables accepted before it stay in place.
  // After false the store context is only partly equipped and should not be used.
  return signal_protocol_store_context_set_session_store(storeContext, &sessions) == 0 &&
         signal_protocol_store_context_set_pre_key_store(storeContext, &preKeys) == 0 &&
         signal_protocol_store_context_set_signed_pre_key_store(storeContext, &signedPreKeys) == 0 &&
         signal_protocol_store_context_set_identity_key_store(storeContext, &identities) == 0 &&
         signal_protocol_store_context_set_sender_key_store(storeContext, &senderKeys) == 0;
}

}  // namespace tw
