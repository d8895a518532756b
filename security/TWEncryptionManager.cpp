#include "security/TWEncryptionManager.h"

#include <signal/curve.h>
#include <signal/key_helper.h>
#include <signal/protocol.h>
#include <signal/ratchet.h>
#include <signal/session_builder.h>
#include <signal/session_cipher.h>
#include <signal/session_pre_key.h>

#include <chrono>

#include "foundation/Utf8.h"
#include "platform/DeviceContext.h"
#include "security/KeychainUtil.h"
#include "security/LinkCipher.h"
#include "security/SignalCrypto.h"
#include "security/SignalStores.h"
#include "security/WireForms.h"

namespace tw {

namespace {

constexpr std::string_view kFirstLaunchKey = "tw_has_been_launched_before";

constexpr std::string_view kLinkKeyService = "tw_aes";
constexpr std::string_view kLinkKeyAccount = "AESKey";
constexpr std::string_view kLinkKeyPasswordKey = "tw_aes_local";

// One-time pre-key ids run from 1 to just below the library's medium maximum, then wrap.
constexpr std::uint32_t kMaxPreKeyId = PRE_KEY_MEDIUM_MAX_VALUE - 1;

const std::uint8_t* dataOrDummy(const Bytes& b) {
  static const std::uint8_t kDummy = 0;
  return b.empty() ? &kDummy : b.data();
}

std::optional<Bytes> serializedPublicKey(const ec_public_key* key) {
  signal_buffer* raw = nullptr;
  if (!key || ec_public_key_serialize(&raw, key) < 0) return std::nullopt;
  SignalBufferPtr owner(raw);
  return signalBufferBytes(owner.get());
}

// The signed pre-key belongs to the identity: its signature verifies under the identity key.
bool signedByIdentity(const session_signed_pre_key* signedPreKey, const ratchet_identity_key_pair* identity) {
  auto pub = serializedPublicKey(ec_key_pair_get_public(session_signed_pre_key_get_key_pair(signedPreKey)));
  if (!pub) return false;
  return curve_verify_signature(ratchet_identity_key_pair_get_public(identity), pub->data(), pub->size(),
                                session_signed_pre_key_get_signature(signedPreKey),
                                session_signed_pre_key_get_signature_len(signedPreKey)) == 1;
}

struct CipherFree {
  void operator()(session_cipher* c) const { session_cipher_free(c); }
};
using CipherPtr = std::unique_ptr<session_cipher, CipherFree>;

}  // namespace

struct TWEncryptionManager::StoredIdentity {
  SignalPtr<ratchet_identity_key_pair> pair;
  std::uint32_t registrationID = 0;
  SignalPtr<session_signed_pre_key> signedPreKey;
};

// --- TWEncryptionPreferences ------------------------------------------------------------------------

namespace {

// Whether the launch of this installation has been recorded, without recording it.
bool launchRecorded() { return platform::DeviceContext::current().userDefaults().boolForKey(kFirstLaunchKey); }

}  // namespace

bool TWEncryptionPreferences::isFirstLaunch() {
  platform::UserDefaults& defaults = platform::DeviceContext::current().userDefaults();
  if (defaults.boolForKey(kFirstLaunchKey)) return false;
  defaults.setBool(kFirstLaunchKey, true);
  defaults.synchronize();
  return true;
}

// --- creation ---------------------------------------------------------------------------------------

TWEncryptionManager& TWEncryptionManager::shared() {
  return platform::DeviceContext::current().state<TWEncryptionManager>();
}

TWEncryptionManager::TWEncryptionManager() : device_(&platform::DeviceContext::current()) {
  platform::DeviceScope scope(*device_);
  std::lock_guard lock(mutex_);
  context_ = createSignalContext(this);
  if (context_) {
    signal_context_set_locking_functions(context_, lockCallback, unlockCallback);
    if (signal_protocol_store_context_create(&storeContext_, context_) < 0) storeContext_ = nullptr;
    if (storeContext_ && !installKeychainStores(storeContext_, context_)) {
      signal_protocol_store_context_destroy(storeContext_);
      storeContext_ = nullptr;
    }
  }
  loadSessionValues();
  if (firstLaunchPending_) {
    aesKeyUnread_ = true;  // read after the wipe, which may remove an earlier installation's key
  } else {
    loadAESKey();
  }
}

TWEncryptionManager::~TWEncryptionManager() {
  clearIdentity();
  if (storeContext_) signal_protocol_store_context_destroy(storeContext_);
  if (context_) signal_context_destroy(context_);
}

void TWEncryptionManager::lockCallback(void* userData) {
  static_cast<TWEncryptionManager*>(userData)->mutex_.lock();
}

void TWEncryptionManager::unlockCallback(void* userData) {
  static_cast<TWEncryptionManager*>(userData)->mutex_.unlock();
}

// --- local identity ---------------------------------------------------------------------------------

TWEncryptionManager::Probe TWEncryptionManager::probeStoredIdentity(StoredIdentity* out) {
  if (!context_) return Probe::Unavailable;
  auto toProbe = [](StoreLoad s) { return s == StoreLoad::Unavailable ? Probe::Unavailable : Probe::Missing; };

  auto pair = TWSignalLocalIdentityStore::loadLocalSignalIdentityKeyPairWithStatus(context_);
  if (!pair.ok()) return toProbe(pair.state);
  auto registration = TWSignalLocalIdentityStore::loadLocalRegistrationIDWithStatus();
  if (!registration.ok()) return toProbe(registration.state);
  auto signedId = TWSignalLocalIdentityStore::loadSignedPreKeyIDWithStatus();
  if (!signedId.ok()) return toProbe(signedId.state);
  auto signedPreKey = TWSignalSignedPreKeyStore::loadSignedPreKeyObjectWithIDWithStatus(signedId.value, context_);
  if (!signedPreKey.ok()) return toProbe(signedPreKey.state);

  // Stored but not a consistent identity: damaged, renewed like a missing one.
  if (registration.value == 0 || session_signed_pre_key_get_id(signedPreKey.value.get()) != signedId.value ||
      !signedByIdentity(signedPreKey.value.get(), pair.value.get())) {
    return Probe::Missing;
  }
  if (out) {
    out->pair = std::move(pair.value);
    out->registrationID = registration.value;
    out->signedPreKey = std::move(signedPreKey.value);
  }
  return Probe::Usable;
}

bool TWEncryptionManager::hasSessionValues() { return sessionValuesState() == SessionValuesState::Usable; }

TWEncryptionManager::SessionValuesState TWEncryptionManager::sessionValuesState() {
  platform::DeviceScope scope(*device_);
  std::lock_guard lock(mutex_);
  if (!resumeFirstLaunchLocked()) return SessionValuesState::Unavailable;
  if (TWEncryptionPreferences::isFirstLaunch()) return SessionValuesState::Missing;
  switch (probeStoredIdentity(nullptr)) {
    case Probe::Usable:
      return SessionValuesState::Usable;
    case Probe::Missing:
      return SessionValuesState::Missing;
    case Probe::Unavailable:
      break;
  }
  return SessionValuesState::Unavailable;
}

void TWEncryptionManager::loadSessionValues() {
  platform::DeviceScope scope(*device_);
  std::lock_guard lock(mutex_);
  loadSessionValuesLocked();
}

void TWEncryptionManager::loadSessionValuesLocked() {
  const bool firstLaunch = !launchRecorded();
  StoredIdentity stored;
  const Probe probe = probeStoredIdentity(&stored);
  if (probe == Probe::Unavailable) {
    // The keychain did not answer (locked): nothing is known to be missing, so nothing is wiped. On
    // the first launch the wipe waits until the keychain answers; the launch is recorded only then,
    // so a process that ends before still wipes at its next start.
    firstLaunchPending_ = firstLaunch;
    clearIdentity();
    return;
  }
  firstLaunchPending_ = false;
  if (firstLaunch) TWEncryptionPreferences::isFirstLaunch();  // records the launch
  if (firstLaunch || probe == Probe::Missing) {
    wipeLocked();
    createSessionValuesLocked();
    return;
  }
  identityKeyPair_ = std::move(stored.pair);
  registrationID_ = stored.registrationID;
  signedPreKey_ = std::move(stored.signedPreKey);
}

bool TWEncryptionManager::resumeFirstLaunchLocked() {
  if (!firstLaunchPending_) return true;
  loadSessionValuesLocked();
  if (firstLaunchPending_) return false;
  // The wipe removed the link key item of the earlier installation.
  loadAESKey();
  return true;
}

bool TWEncryptionManager::ensureIdentity() {
  // Nothing of an earlier installation is used before the first launch's wipe.
  if (!resumeFirstLaunchLocked()) return false;
  if (identityKeyPair_ && signedPreKey_) return true;
  StoredIdentity stored;
  if (probeStoredIdentity(&stored) != Probe::Usable) return false;
  identityKeyPair_ = std::move(stored.pair);
  registrationID_ = stored.registrationID;
  signedPreKey_ = std::move(stored.signedPreKey);
  return true;
}

void TWEncryptionManager::clearIdentity() {
  identityKeyPair_.reset();
  registrationID_ = 0;
  signedPreKey_.reset();
}

bool TWEncryptionManager::createSessionValues() {
  platform::DeviceScope scope(*device_);
  std::lock_guard lock(mutex_);
  if (!resumeFirstLaunchLocked()) return false;
  return createSessionValuesLocked();
}

bool TWEncryptionManager::createSessionValuesLocked() {
  if (!context_) return false;
  ratchet_identity_key_pair* rawPair = nullptr;
  if (signal_protocol_key_helper_generate_identity_key_pair(&rawPair, context_) < 0) return false;
  SignalPtr<ratchet_identity_key_pair> pair = adoptSignal(rawPair);
  std::uint32_t registrationID = 0;
  if (signal_protocol_key_helper_generate_registration_id(&registrationID, 0, context_) < 0) return false;

  SignalPtr<session_signed_pre_key> signedPreKey = generateSignedPreKey(pair.get());
  if (!signedPreKey ||
      !TWSignalLocalIdentityStore::storeLocalIdentity(pair.get(), registrationID, signedPreKey.get(),
                                                      session_signed_pre_key_get_id(signedPreKey.get()))) {
    // The previous identity is still what the keychain holds (or nothing, after a wipe).
    clearIdentity();
    ensureIdentity();
    return false;
  }
  identityKeyPair_ = std::move(pair);
  registrationID_ = registrationID;
  signedPreKey_ = std::move(signedPreKey);
  // Sessions and trusted keys of other users were made with the old identity.
  KeychainUtil::deleteGenericPasswordForService(kServiceSessionRecord);
  KeychainUtil::deleteGenericPasswordForService(kServiceIdentityKey);
  return true;
}

SignalPtr<session_signed_pre_key> TWEncryptionManager::generateSignedPreKey(const ratchet_identity_key_pair* pair) {
  std::uint32_t id = 0;
  if (signal_protocol_key_helper_generate_registration_id(&id, 0, context_) < 0) return nullptr;
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                    device_->clock().wallNow().time_since_epoch())
                    .count();
  session_signed_pre_key* raw = nullptr;
  if (signal_protocol_key_helper_generate_signed_pre_key(&raw, pair, id, static_cast<std::uint64_t>(millis),
                                                         context_) < 0) {
    return nullptr;
  }
  return adoptSignal(raw);
}

std::optional<std::uint32_t> TWEncryptionManager::nextPreKeyId() {
  auto index = TWSignalPreKeyStore::loadCurrentPreKeyIndexWithStatus();
  if (index.state == StoreLoad::Unavailable) return std::nullopt;
  std::uint32_t id;
  if (index.ok() && index.value >= 1 && index.value <= kMaxPreKeyId) {
    id = static_cast<std::uint32_t>(index.value);
  } else {
    // No counter yet (a new identity): start anywhere in the range.
    int start = 0;
    if (signal_protocol_key_helper_get_random_sequence(&start, static_cast<int>(kMaxPreKeyId), context_) < 0) {
      return std::nullopt;
    }
    id = static_cast<std::uint32_t>(start) + 1;
  }
  // The counter moves on before the key is stored, so a failed store only skips an id.
  if (!TWSignalPreKeyStore::storeCurrentPreKeyIndex(id % kMaxPreKeyId + 1)) return std::nullopt;
  return id;
}

SignalPtr<session_pre_key> TWEncryptionManager::generatePreKey() {
  auto id = nextPreKeyId();
  if (!id) return nullptr;
  signal_protocol_key_helper_pre_key_list_node* head = nullptr;
  if (signal_protocol_key_helper_generate_pre_keys(&head, *id, 1, context_) < 0 || !head) return nullptr;
  SignalPtr<session_pre_key> key = retainSignal(signal_protocol_key_helper_key_list_element(head));
  signal_protocol_key_helper_key_list_free(head);
  if (!key) return nullptr;
  signal_buffer* raw = nullptr;
  if (session_pre_key_serialize(&raw, key.get()) < 0) return nullptr;
  SignalBufferPtr record(raw);
  const std::uint32_t keyId = session_pre_key_get_id(key.get());
  if (!TWSignalPreKeyStore::storePreKey(signalBufferBytes(record.get()), keyId)) return nullptr;
  evictOldPreKeys(keyId);
  return key;
}

void TWEncryptionManager::evictOldPreKeys(std::uint32_t newestId) {
  // Ids come from a wrapping counter, so a key's age is its distance behind the newest id.
  auto ids = TWSignalPreKeyStore::allPreKeyIds();
  if (!ids) return;  // tried again with the next key
  for (std::uint32_t id : *ids) {
    const bool inRange = id >= 1 && id <= kMaxPreKeyId;
    const std::uint32_t age = inRange ? (newestId + kMaxPreKeyId - id) % kMaxPreKeyId : kMaxPreKeyId;
    if (age >= kMaxOneTimePreKeys) TWSignalPreKeyStore::deletePreKeyWithId(id);
  }
}

void TWEncryptionManager::deleteAllKeychainEntries() {
  platform::DeviceScope scope(*device_);
  std::lock_guard lock(mutex_);
  wipeLocked();
}

void TWEncryptionManager::wipeLocked() {
  for (std::string_view service : {kServiceSessionRecord, kServicePreKey, kServiceSignedPreKey, kServiceIdentityKey,
                                   kServiceSenderKey, kServiceLocalIdentity, kLinkKeyService}) {
    KeychainUtil::deleteGenericPasswordForService(service);
  }
  clearIdentity();
}

std::optional<std::string> TWEncryptionManager::generatePreKeyBundle() {
  platform::DeviceScope scope(*device_);
  std::lock_guard lock(mutex_);
  if (!storeContext_ || !ensureIdentity()) return std::nullopt;
  SignalPtr<session_pre_key> preKey = generatePreKey();
  if (!preKey) return std::nullopt;

  ec_key_pair* signedPair = session_signed_pre_key_get_key_pair(signedPreKey_.get());
  session_pre_key_bundle* raw = nullptr;
  if (session_pre_key_bundle_create(&raw, registrationID_, 0, session_pre_key_get_id(preKey.get()),
                                    ec_key_pair_get_public(session_pre_key_get_key_pair(preKey.get())),
                                    session_signed_pre_key_get_id(signedPreKey_.get()),
                                    ec_key_pair_get_public(signedPair),
                                    session_signed_pre_key_get_signature(signedPreKey_.get()),
                                    session_signed_pre_key_get_signature_len(signedPreKey_.get()),
                                    ratchet_identity_key_pair_get_public(identityKeyPair_.get())) < 0) {
    return std::nullopt;
  }
  SignalPtr<session_pre_key_bundle> bundle = adoptSignal(raw);
  return PreKeyBundleText::serialize(bundle.get());
}

// --- sessions ---------------------------------------------------------------------------------------

bool TWEncryptionManager::processReceivedSerializedPreKeyBundle(std::string_view bundleText, std::string_view user) {
  platform::DeviceScope scope(*device_);
  std::lock_guard lock(mutex_);
  if (!resumeFirstLaunchLocked() || !storeContext_ || user.empty()) return false;
  UserAddress userAddress = UserAddress::addressWithUUID(user);
  signal_protocol_address address = userAddress.address();
  auto bundle = PreKeyBundleText::initFromSerializedString(bundleText, context_);
  if (!bundle) return false;
  session_builder* builder = nullptr;
  if (session_builder_create(&builder, storeContext_, &address, context_) != 0) return false;
  // A refused bundle builds nothing and keeps an older session; it is still refused.
  const int rc = session_builder_process_pre_key_bundle(builder, bundle.get());
  session_builder_free(builder);
  return rc == 0 && TWSignalSessionStore::sessionRecordExistsForAddress(address);
}

bool TWEncryptionManager::existsSessionForUUID(std::string_view user) {
  platform::DeviceScope scope(*device_);
  std::lock_guard lock(mutex_);
  if (!resumeFirstLaunchLocked() || user.empty()) return false;
  UserAddress userAddress = UserAddress::addressWithUUID(user);
  return TWSignalSessionStore::sessionRecordExistsForAddress(userAddress.address());
}

std::optional<Bytes> TWEncryptionManager::encryptData(const Bytes& data, std::string_view user) {
  platform::DeviceScope scope(*device_);
  std::lock_guard lock(mutex_);
  if (!resumeFirstLaunchLocked() || !storeContext_ || user.empty()) return std::nullopt;
  UserAddress userAddress = UserAddress::addressWithUUID(user);
  signal_protocol_address address = userAddress.address();
  if (!TWSignalSessionStore::sessionRecordExistsForAddress(address)) return std::nullopt;

  session_cipher* rawCipher = nullptr;
  if (session_cipher_create(&rawCipher, storeContext_, &address, context_) < 0) return std::nullopt;
  CipherPtr cipher(rawCipher);
  ciphertext_message* rawMessage = nullptr;
  if (session_cipher_encrypt(cipher.get(), dataOrDummy(data), data.size(), &rawMessage) < 0) return std::nullopt;
  SignalPtr<ciphertext_message> message = adoptSignal(rawMessage);
  auto ciphertext = CiphertextForm::serialize(message.get());
  if (!ciphertext) return std::nullopt;
  return CiphertextForm::serialize(*ciphertext);
}

std::optional<Bytes> TWEncryptionManager::encryptString(std::string_view text, std::string_view user) {
  return encryptData(Bytes(text.begin(), text.end()), user);
}

std::optional<Bytes> TWEncryptionManager::decryptDataFromCipherTextData(const Bytes& cipherTextData,
                                                                        std::string_view user) {
  platform::DeviceScope scope(*device_);
  std::lock_guard lock(mutex_);
  return decryptLocked(cipherTextData, user);
}

std::optional<Bytes> TWEncryptionManager::decryptLocked(const Bytes& cipherTextData, std::string_view user) {
  if (!resumeFirstLaunchLocked() || !storeContext_ || user.empty()) return std::nullopt;
  auto ciphertext = CiphertextForm::initFromSerializedData(cipherTextData);
  if (!ciphertext || ciphertext->data.empty()) return std::nullopt;
  if (ciphertext->type != CIPHERTEXT_SIGNAL_TYPE && ciphertext->type != CIPHERTEXT_PREKEY_TYPE) return std::nullopt;

  UserAddress userAddress = UserAddress::addressWithUUID(user);
  signal_protocol_address address = userAddress.address();
  session_cipher* rawCipher = nullptr;
  if (session_cipher_create(&rawCipher, storeContext_, &address, context_) < 0) return std::nullopt;
  CipherPtr cipher(rawCipher);

  signal_buffer* rawPlaintext = nullptr;
  int rc;
  if (ciphertext->type == CIPHERTEXT_PREKEY_TYPE) {
    pre_key_signal_message* raw = nullptr;
    if (pre_key_signal_message_deserialize(&raw, ciphertext->data.data(), ciphertext->data.size(), context_) < 0) {
      return std::nullopt;
    }
    SignalPtr<pre_key_signal_message> message = adoptSignal(raw);
    // The library stores the sender's identity key before the message authenticates. A forgery
    // must not decide whom trust on first use accepts, so a key first stored by a message that then
    // fails is removed again.
    const StoreLoad known = TWSignalIdentityKeyStore::loadIdentityWithStatus(address).state;
    if (known == StoreLoad::Unavailable) return std::nullopt;
    rc = session_cipher_decrypt_pre_key_signal_message(cipher.get(), message.get(), nullptr, &rawPlaintext);
    if (rc < 0 && known == StoreLoad::Missing) TWSignalIdentityKeyStore::deleteIdentity(address);
  } else {
    signal_message* raw = nullptr;
    if (signal_message_deserialize(&raw, ciphertext->data.data(), ciphertext->data.size(), context_) < 0) {
      return std::nullopt;
    }
    SignalPtr<signal_message> message = adoptSignal(raw);
    rc = session_cipher_decrypt_signal_message(cipher.get(), message.get(), nullptr, &rawPlaintext);
  }
  SignalBufferPtr plaintext(rawPlaintext);
  if (rc < 0 || !plaintext) return std::nullopt;
  return signalBufferBytes(plaintext.get());
}

std::optional<std::string> TWEncryptionManager::decryptStringFromCipherTextData(const Bytes& cipherTextData,
                                                                                std::string_view user) {
  auto bytes = decryptDataFromCipherTextData(cipherTextData, user);
  if (!bytes) return std::nullopt;
  std::string text(bytes->begin(), bytes->end());
  if (!isValidUtf8(text)) return std::nullopt;
  return text;
}

// --- link cipher ------------------------------------------------------------------------------------

bool TWEncryptionManager::currentAESKey(std::optional<std::string>* key) {
  {
    std::lock_guard lock(aesMutex_);
    if (!aesKeyUnread_) {
      *key = aesKey_;
      return true;
    }
  }
  // Not read yet: a pending first-launch wipe comes first, so that no earlier installation's key is
  // read (the end-to-end lock is taken before the link key's, never after).
  platform::DeviceScope scope(*device_);
  std::lock_guard e2e(mutex_);
  if (!resumeFirstLaunchLocked()) return false;
  std::lock_guard lock(aesMutex_);
  if (aesKeyUnread_) loadAESKeyLocked();
  if (aesKeyUnread_) return false;
  *key = aesKey_;
  return true;
}

std::optional<Bytes> TWEncryptionManager::aes128EncryptedData(const Bytes& plaintext) {
  // A provisioned key that cannot be read is no reason to speak the zero key.
  std::optional<std::string> key;
  if (!currentAESKey(&key)) return std::nullopt;
  return aes128Operation(plaintext, kLinkCipherEncrypt, key);
}

std::optional<Bytes> TWEncryptionManager::aes128DecryptedData(const Bytes& ciphertext) {
  std::optional<std::string> key;
  if (!currentAESKey(&key)) return std::nullopt;
  return aes128Operation(ciphertext, kLinkCipherDecrypt, key);
}

void TWEncryptionManager::loadAESKey() {
  std::lock_guard lock(aesMutex_);
  loadAESKeyLocked();
}

void TWEncryptionManager::loadAESKeyLocked() {
  platform::DeviceScope scope(*device_);
  auto r = KeychainUtil::loadPasswordDataWithStatus(kLinkKeyAccount, kLinkKeyService, kLinkKeyPasswordKey);
  // A keychain that did not answer (locked) is asked again at the next use, so that a device started
  // while locked does not speak the zero key for the rest of its run.
  aesKeyUnread_ = !r.data && !r.missing();
  aesKey_.reset();
  if (!r.data) return;
  std::string text(r.data->begin(), r.data->end());
  // Bytes that are no UTF-8 text, or a key that does not fit the 16 key bytes, are no key.
  if (text.size() <= kLinkKeyMaxBytes && isValidUtf8(text)) aesKey_ = std::move(text);
}

bool TWEncryptionManager::provisionLinkKey(std::string_view key) {
  if (key.size() > kLinkKeyMaxBytes || !isValidUtf8(key)) return false;
  platform::DeviceScope scope(*device_);
  // A pending first-launch wipe would delete the new key: it runs first, or nothing is stored.
  std::lock_guard lock(mutex_);
  if (!resumeFirstLaunchLocked()) return false;
  if (!KeychainUtil::saveGenericPassword(Bytes(key.begin(), key.end()), kLinkKeyAccount, kLinkKeyService,
                                         kLinkKeyPasswordKey, true)) {
    return false;
  }
  loadAESKey();
  return true;
}

// --- accessors --------------------------------------------------------------------------------------

std::uint32_t TWEncryptionManager::registrationID() {
  std::lock_guard lock(mutex_);
  return registrationID_;
}

std::optional<Bytes> TWEncryptionManager::identityPublicKey() {
  std::lock_guard lock(mutex_);
  if (!identityKeyPair_) return std::nullopt;
  return serializedPublicKey(ratchet_identity_key_pair_get_public(identityKeyPair_.get()));
}

std::optional<std::uint32_t> TWEncryptionManager::signedPreKeyID() {
  std::lock_guard lock(mutex_);
  if (!signedPreKey_) return std::nullopt;
  return session_signed_pre_key_get_id(signedPreKey_.get());
}

bool TWEncryptionManager::hasAESKey() {
  std::optional<std::string> key;
  return currentAESKey(&key) && key.has_value();
}

}  // namespace tw
