#pragma once
// The Signal library's stores on the keychain of the current device: sessions, one-time and signed
// pre-keys, the identity keys of other users, sender keys, and this device's own identity (key
// pair, registration id, current signed pre-key id). Every value is one generic-password item
// (KeychainUtil); nothing is cached, so every call goes to the keychain.
//
// Stateless; callable from any thread (the library calls them under its own lock). Failures are
// answered as false or nullopt; loads that must tell absence from a keychain that cannot answer
// come in a status-aware form (StoreLoad).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Value.h"
#include "security/SignalPtr.h"

namespace tw {

// Service names of the end-to-end layer's items.
inline constexpr std::string_view kServiceSessionRecord = "tw_signal_service_session_record";
inline constexpr std::string_view kServicePreKey = "tw_signal_service_pre_key";
inline constexpr std::string_view kServiceSignedPreKey = "tw_signal_service_signed_pre_key";
inline constexpr std::string_view kServiceIdentityKey = "tw_signal_service_identity_key";
inline constexpr std::string_view kServiceSenderKey = "tw_signal_service_sender_key";
inline constexpr std::string_view kServiceLocalIdentity = "tw_signal_service_local_identity";

// The outcome of a status-aware load. `Missing` covers a confirmed absence and stored bytes that do
// not decode; `Unavailable` is a keychain that did not answer (e.g. locked).
enum class StoreLoad { Loaded, Missing, Unavailable };

template <class T>
struct Loaded {
  StoreLoad state = StoreLoad::Missing;
  T value{};
  bool ok() const { return state == StoreLoad::Loaded; }
};

// This device's identity.
class TWSignalLocalIdentityStore {
 public:
  TWSignalLocalIdentityStore() = delete;

  // The item holds a version byte followed by the library's serialisation of the pair.
  static bool storeLocalIdentityKeyPair(const ratchet_identity_key_pair* keyPair);
  static SignalPtr<ratchet_identity_key_pair> loadLocalSignalIdentityKeyPair(signal_context* context);
  static Loaded<SignalPtr<ratchet_identity_key_pair>> loadLocalSignalIdentityKeyPairWithStatus(
      signal_context* context);
  static bool isLocalIdentityKeyPairAvailable();
  static bool deleteLocalIdentityKeyPair();

  static bool storeLocalRegistrationID(std::uint32_t id);
  static std::uint32_t loadLocalRegistrationID();  // 0 when missing
  static Loaded<std::uint32_t> loadLocalRegistrationIDWithStatus();
  static bool isLocalRegistrationIDAvailable();
  static bool deleteLocalRegistrationID();

  static bool storeSignedPreKeyID(std::uint32_t id);
  static std::uint32_t loadSignedPreKeyID();  // 0 when missing
  static Loaded<std::uint32_t> loadSignedPreKeyIDWithStatus();
  static bool isSignedPreKeyIDAvailable();
  static bool deleteSignedPreKeyID();

  // A whole new identity, all or nothing: the signed pre-key's record, the key pair, the registration
  // id and the current signed pre-key id. When one store fails, what was already written is put back
  // as it was, so the previous identity stays usable.
  static bool storeLocalIdentity(const ratchet_identity_key_pair* keyPair, std::uint32_t registrationID,
                                 const session_signed_pre_key* signedPreKey, std::uint32_t signedPreKeyID);

  static std::string accountForLocalIdentityKeyPair();
  static std::string accountForLocalRegistrationID();
  static std::string accountForSignedPreKeyID();
};

class TWSignalPreKeyStore {
 public:
  TWSignalPreKeyStore() = delete;

  static std::optional<Bytes> loadPreKeyWithId(std::uint32_t id);
  static bool storePreKey(const Bytes& record, std::uint32_t id);
  static bool containsPreKeyWithId(std::uint32_t id);
  static bool deletePreKeyWithId(std::uint32_t id);  // false when there was none
  static std::string accountFromPreKeyId(std::uint32_t id);

  // The counter from which one-time pre-key ids are taken.
  static bool storeCurrentPreKeyIndex(std::uint64_t index);
  static std::uint64_t loadCurrentPreKeyIndex();  // 0 when missing
  static Loaded<std::uint64_t> loadCurrentPreKeyIndexWithStatus();
  static bool containsCurrentPreKeyIndex();
  static bool deleteCurrentPreKeyIndex();
  // The ids of every stored one-time pre-key; nullopt when the keychain cannot answer.
  static std::optional<std::vector<std::uint32_t>> allPreKeyIds();
};

class TWSignalSignedPreKeyStore {
 public:
  TWSignalSignedPreKeyStore() = delete;

  static std::optional<Bytes> loadSignedPreKeyWithId(std::uint32_t id);
  static bool storeSignedPreKey(const Bytes& record, std::uint32_t id);
  static bool containsSignedPreKeyWithId(std::uint32_t id);
  static bool removeSignedPreKeyWithId(std::uint32_t id);
  // The key's serialised record under `id`.
  static bool storeSignedPreKey(const session_signed_pre_key* key, std::uint32_t id);
  // nullptr when missing or unreadable by the library.
  static SignalPtr<session_signed_pre_key> loadSignedPreKeyObjectWithID(std::uint32_t id, signal_context* context);
  static Loaded<SignalPtr<session_signed_pre_key>> loadSignedPreKeyObjectWithIDWithStatus(std::uint32_t id,
                                                                                          signal_context* context);
  static std::string accountFromSignedPreKeyId(std::uint32_t id);
};

class TWSignalIdentityKeyStore {
 public:
  TWSignalIdentityKeyStore() = delete;

  static SignalPtr<ratchet_identity_key_pair> getIdentityKeyPair(signal_context* context);
  static std::uint32_t getLocalRegistrationId();
  // The other user's public identity key as the library hands it over.
  static bool saveIdentity(const signal_protocol_address& address, const Bytes& identityKey);
  // Trust on first use: trusted when nothing is stored for the address, or the stored key equals
  // this one. A keychain that cannot answer trusts nothing.
  static bool isTrustedIdentity(const signal_protocol_address& address, const Bytes& identityKey);
  // The stored key of the address (Missing when none is stored).
  static Loaded<Bytes> loadIdentityWithStatus(const signal_protocol_address& address);
  static bool deleteIdentity(const signal_protocol_address& address);  // false when none
  static std::string accountFromAddress(const signal_protocol_address& address);
};

class TWSignalSenderKeyStore {
 public:
  TWSignalSenderKeyStore() = delete;

  static bool storeSenderKey(const Bytes& record, const signal_protocol_address& address, std::string_view groupId);
  static std::optional<Bytes> loadSenderKeyForAddress(const signal_protocol_address& address,
                                                      std::string_view groupId);
  static std::string getKeyIdentifierFromAddress(const signal_protocol_address& address, std::string_view groupId);
  static std::string accountFromAddress(const signal_protocol_address& address, std::string_view groupId);
};

class TWSignalSessionStore {
 public:
  TWSignalSessionStore() = delete;

  static std::optional<Bytes> sessionRecordForAddress(const signal_protocol_address& address);
  static Loaded<Bytes> sessionRecordForAddressWithStatus(const signal_protocol_address& address);
  static bool storeSessionRecord(const Bytes& record, const signal_protocol_address& address);
  static bool sessionRecordExistsForAddress(const signal_protocol_address& address);
  static bool deleteSessionRecordForAddress(const signal_protocol_address& address);  // false when none
  // Always {0}: every user has the one device 0.
  static std::vector<std::int32_t> allDeviceIdsForAddressName(std::string_view name);
  // 1 when the session of (name, 0) was deleted, -1 when a deletion failed (no session included).
  static std::int32_t deleteAllSessionsForAddressName(std::string_view name);
  static std::string accountFromAddress(const signal_protocol_address& address);
};

// Installs the five stores (session, pre-key, signed pre-key, identity key, sender key) as the
// library's callbacks on `storeContext`. Answers false when the library refuses one.
bool installKeychainStores(signal_protocol_store_context* storeContext, signal_context* context);

}  // namespace tw
