#pragma once
// End-to-end sessions and the link cipher of one device.
//
// One manager per device context: `shared()` answers the current device's manager, creating it on
// first use (which decides on the first-launch wipe, loads or makes the local identity and loads the
// link key). The manager stays bound to the device it was created for, whichever thread calls it.
//
// Thread safety: every operation may be called from any thread. The end-to-end operations are
// serialised on one recursive lock (which is also the Signal library's lock), so concurrent
// encryptions for one user never lose a ratchet step. The link cipher only takes a lock of its own
// long enough to read the key; the end-to-end lock may be held while taking it, never the other way
// round, and the keychain's lock is taken last.
//
// Failures are answered as nullopt or false; nothing is thrown for outside input and nothing is
// logged (key material in particular never is).

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/Value.h"
#include "security/SignalPtr.h"

namespace tw {
namespace platform {
class DeviceContext;
}

// The per-installation first-launch flag ("tw_has_been_launched_before" in the user defaults).
class TWEncryptionPreferences {
 public:
  // True exactly on the first call within an installation of the current device; records the
  // launch.
  static bool isFirstLaunch();
};

class TWEncryptionManager {
 public:
  // The current device's manager (DeviceContext::current()), created on first use.
  static TWEncryptionManager& shared();

  // Binds to DeviceContext::current(), then configures the library, loads the session values (or
  // wipes and renews them) and loads the link key. Prefer shared().
  TWEncryptionManager();
  ~TWEncryptionManager();
  TWEncryptionManager(const TWEncryptionManager&) = delete;
  TWEncryptionManager& operator=(const TWEncryptionManager&) = delete;

  // --- Local identity -------------------------------------------------------------------------

  // Whether a usable identity is stored: the local identity key pair, registration id and current
  // signed pre-key load and decode (and the pre-key's signature verifies under the identity).
  // Records the first launch: within an installation the first call answers false.
  bool hasSessionValues();
  // What hasSessionValues found: a usable identity, one confirmed missing or damaged (or the first
  // launch), or a keychain that did not answer (locked), which says nothing about what is stored.
  enum class SessionValuesState { Usable, Missing, Unavailable };
  SessionValuesState sessionValuesState();
  // Loads the stored identity, or, when it is confirmed missing or damaged (or on the first
  // launch), wipes and makes a new one. A keychain that cannot be read (locked) wipes nothing; the
  // identity is then loaded lazily once the keychain answers again. On the first launch the wipe
  // (and the recording of the launch) then waits for the first end-to-end operation that finds the
  // keychain answering; until then sessionValuesState() answers Unavailable.
  void loadSessionValues();
  // Makes and stores a new identity key pair, registration id and signed pre-key, all or nothing; on
  // success the sessions and identity keys of other users kept for the old identity are removed.
  // False, with the previous identity still stored and in use, when a store fails.
  bool createSessionValues();
  // Removes every keychain item of the end-to-end layer and the link key item, and forgets the
  // in-memory identity. The working user UUID and the gateway token survive.
  void deleteAllKeychainEntries();

  // This device's pre-key bundle text with a new one-time pre-key; nullopt when no identity is
  // available or a key could not be made or stored. Only the newest kMaxOneTimePreKeys one-time
  // pre-keys are kept; a message built on an older bundle does not decrypt.
  static constexpr std::uint32_t kMaxOneTimePreKeys = 100;
  std::optional<std::string> generatePreKeyBundle();

  // --- Sessions --------------------------------------------------------------------------------

  // Builds the session with `user` from its bundle text. Answers whether this bundle built a session;
  // an unreadable, badly signed or untrusted bundle builds nothing and answers false, also when an
  // older session with the user exists (which stays).
  bool processReceivedSerializedPreKeyBundle(std::string_view bundleText, std::string_view user);
  bool existsSessionForUUID(std::string_view user);

  // The ciphertext form (first byte 0x04 for the message that opens a session, 0x03 otherwise),
  // or nullopt (no session with the user, or any failure).
  std::optional<Bytes> encryptData(const Bytes& data, std::string_view user);
  std::optional<Bytes> encryptString(std::string_view text, std::string_view user);
  // The plaintext, or nullopt (unknown form, replay, no session, any failure). Decrypting the
  // first message of a new session creates the receiving side's session.
  std::optional<Bytes> decryptDataFromCipherTextData(const Bytes& cipherTextData, std::string_view user);
  std::optional<std::string> decryptStringFromCipherTextData(const Bytes& cipherTextData,
                                                             std::string_view user);

  // --- Link cipher (AES-128-ECB, PKCS#7) ---------------------------------------------------------

  // nullopt (nothing is encrypted or decrypted) while the link key item cannot be read, so that a
  // provisioned key is never replaced by the zero key.
  std::optional<Bytes> aes128EncryptedData(const Bytes& plaintext);
  std::optional<Bytes> aes128DecryptedData(const Bytes& ciphertext);
  // Reads the link key item; without one (or with a value that is not a key) the zero key applies.
  // When the keychain does not answer (locked), the item is read again at the next use.
  void loadAESKey();
  // The host's setting for the link key shared by all devices of the application: stores it in the
  // link key item and loads it. Refused (false, nothing stored) unless the key is valid UTF-8 of at
  // most 16 bytes, or while a pending first-launch wipe cannot run yet. The key is never logged.
  bool provisionLinkKey(std::string_view key);

  // --- Accessors (for the transmitter's diagnostics and tests) ------------------------------------

  // This device's registration id, 0 while no identity is loaded.
  std::uint32_t registrationID();
  // The public identity key bytes (the library's serialisation), nullopt while none is loaded.
  std::optional<Bytes> identityPublicKey();
  // The current signed pre-key id, nullopt while none is loaded.
  std::optional<std::uint32_t> signedPreKeyID();
  // Whether a link key is loaded (the zero key applies otherwise).
  bool hasAESKey();
  // The library's context (for code that builds library objects, e.g. bundles).
  signal_context* context() const { return context_; }

 private:
  struct StoredIdentity;
  enum class Probe { Usable, Missing, Unavailable };

  Probe probeStoredIdentity(StoredIdentity* out);
  void loadSessionValuesLocked();
  bool resumeFirstLaunchLocked();  // false while the first launch still waits for the keychain
  bool ensureIdentity();
  void clearIdentity();
  bool createSessionValuesLocked();
  void wipeLocked();
  std::optional<std::uint32_t> nextPreKeyId();
  SignalPtr<session_signed_pre_key> generateSignedPreKey(const ratchet_identity_key_pair* pair);
  SignalPtr<session_pre_key> generatePreKey();
  void evictOldPreKeys(std::uint32_t newestId);
  std::optional<Bytes> decryptLocked(const Bytes& cipherTextData, std::string_view user);

  static void lockCallback(void* userData);
  static void unlockCallback(void* userData);

  platform::DeviceContext* device_;
  std::recursive_mutex mutex_;
  signal_context* context_ = nullptr;
  signal_protocol_store_context* storeContext_ = nullptr;
  SignalPtr<ratchet_identity_key_pair> identityKeyPair_;
  std::uint32_t registrationID_ = 0;
  SignalPtr<session_signed_pre_key> signedPreKey_;
  // The first launch met a keychain that did not answer: its wipe is still to be done.
  bool firstLaunchPending_ = false;

  // False while the link key item cannot be read (locked keychain, or a first-launch wipe that still
  // waits for it); `key` is the loaded key otherwise, nullopt for the zero key.
  bool currentAESKey(std::optional<std::string>* key);
  void loadAESKeyLocked();

  std::mutex aesMutex_;
  std::optional<std::string> aesKey_;
  bool aesKeyUnread_ = false;
};

}  // namespace tw
