#pragma once
// The forms in which end-to-end material is stored and sent:
//   - UserAddress: a user's UUID string as the library's address (device 0) and the key identifier
//     that names it in keychain items ("<uuid>_0").
//   - CiphertextForm: one byte holding the library's ciphertext type plus one, then the ciphertext.
//   - PreKeyBundleText: the compact JSON text of a pre-key bundle, keys in Ascii85.
// Readers take outside input: anything malformed yields nothing, never an assertion. Pure; any
// thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/Value.h"
#include "security/SignalPtr.h"

namespace tw {

class UserAddress {
 public:
  // Any text serves as a name; it is kept as given.
  static UserAddress addressWithUUID(std::string_view uuid);

  const std::string& name() const { return name_; }
  std::int32_t deviceId() const { return deviceId_; }
  // The library's view of this address; valid while this object lives.
  signal_protocol_address address() const { return {name_.data(), name_.size(), deviceId_}; }
  // "<name>_<device id>".
  std::string keyIdentifier() const { return keyIdentifier(address()); }
  static std::string keyIdentifier(const signal_protocol_address& address);

 private:
  UserAddress(std::string name, std::int32_t deviceId) : name_(std::move(name)), deviceId_(deviceId) {}
  std::string name_;
  std::int32_t deviceId_;
};

// A library ciphertext as type and bytes.
struct SignalCiphertext {
  std::int32_t type = 0;  // CIPHERTEXT_SIGNAL_TYPE or CIPHERTEXT_PREKEY_TYPE for what we make
  Bytes data;
  friend bool operator==(const SignalCiphertext&, const SignalCiphertext&) = default;
};

class CiphertextForm {
 public:
  CiphertextForm() = delete;
  static Bytes serialize(const SignalCiphertext& ciphertext);
  static std::optional<SignalCiphertext> serialize(const ciphertext_message* message);
  // Type = first byte read as a signed 8-bit number minus one; nothing for empty input.
  static std::optional<SignalCiphertext> initFromSerializedData(const Bytes& form);
};

class PreKeyBundleText {
 public:
  PreKeyBundleText() = delete;
  // Members "registrationId", "deviceId", "preKeyId", "signedPreKeyId" (signed 32-bit numbers) and
  // "preKeyPublic", "signedPreKeyPublic", "signedPreKeySignature", "identityKey" (Ascii85).
  static std::optional<std::string> serialize(const session_pre_key_bundle* bundle);
  // Nothing for a text that is not such an object, a member missing or of the wrong kind, numbers
  // outside the signed 32-bit range, bad Ascii85 or keys of the wrong length. The signature and the
  // identity are not checked here (the session builder does that).
  static SignalPtr<session_pre_key_bundle> initFromSerializedString(std::string_view text, signal_context* context);
  // A multi-line text for debugging.
  static std::string description(const session_pre_key_bundle* bundle);
};

}  // namespace tw
