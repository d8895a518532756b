/*
 * Turns end-to-end material into the bytes and text that are stored or sent, and reads them back.
 * An outgoing bundle passes from library object through serialised keys and Ascii85 to JSON;
 * incoming text takes the reverse path, with size, kind, range and length checked before a library
 * object is built. A ciphertext travels behind a leading type byte, which the writer raises by one
 * and the reader lowers again. The functions share no state and need no order of calls.
 */
#include "security/WireForms.h"

#include <signal/curve.h>
#include <signal/protocol.h>
#include <signal/session_pre_key.h>

#include <charconv>
#include <limits>

#include "foundation/Ascii85.h"
#include "foundation/Format.h"
#include "foundation/Json.h"

namespace tw {

namespace {

constexpr std::size_t kPublicKeyLength = 33;  // type byte and 32 key bytes
constexpr std::size_t kSignatureLength = CURVE_SIGNATURE_LEN;
// Bounds the input in bytes, both before parsing and as the JSON decoder's own limit.
constexpr std::size_t kMaxBundleText = 4096;

std::optional<Bytes> publicKeyBytes(const ec_public_key* key) {
  if (!key) return std::nullopt;
  signal_buffer* raw = nullptr;
  if (ec_public_key_serialize(&raw, key) < 0) return std::nullopt;
  // The serialised buffer is a new one that belongs to the caller, so it goes into an owning
  // pointer at once and is released after the copy.
  SignalBufferPtr buffer(raw);
  return signalBufferBytes(buffer.get());
}

// A signed 32-bit number: a JSON integer (an integral double included) or a decimal string.
std::optional<std::int32_t> readInt32(const Value* v) {
  if (!v) return std::nullopt;
  std::optional<std::int64_t> n;
  if (v->isNumber()) {
    n = v->toInt64();
  } else if (const std::string* s = v->ifString()) {
    std::int64_t parsed = 0;
    const char* first = s->data();
    const char* last = s->data() + s->size();
    // from_chars accepts a leading minus but not a plus, so the plus is skipped by hand: "+7"
    // reads as 7.
    if (first != last && *first == '+') ++first;
    auto [ptr, ec] = std::from_chars(first, last, parsed);
    // The whole string must be consumed: "12x" stops at the x and yields nothing, as do "" and a
    // lone "+".
    if (ec == std::errc() && ptr == last && first != last) n = parsed;
  }
  // The value is parsed in 64 bits first so that 2147483648 is seen as out of range here instead
  // of wrapping in the cast below.
  if (!n || *n < std::numeric_limits<std::int32_t>::min() || *n > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(*n);
}

// Requires the exact decoded length, so the key and signature bytes handed to the library have the
// size it expects.
std::optional<Bytes> readAscii85(const Value* v, std::size_t expectedLength) {
  if (!v || !v->isString()) return std::nullopt;
  auto bytes = dataWithAscii85String(*v->ifString());
  if (!bytes || bytes->size() != expectedLength) return std::nullopt;
  return bytes;
}

SignalPtr<ec_public_key> decodePublicKey(const Bytes& bytes, signal_context* context) {
  ec_public_key* key = nullptr;
  if (curve_decode_point(&key, bytes.data(), bytes.size(), context) < 0) return nullptr;
  return adoptSignal(key);
}

// Hex in angle brackets with a space after each full group of four bytes: 01 02 03 04 05 gives
// "<01020304 05>", and empty input gives "<>".
std::string describeBytes(const Bytes& b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "<";
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i > 0 && i % 4 == 0) out += ' ';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0xF];
  }
  return out + ">";
}

}  // namespace

UserAddress UserAddress::addressWithUUID(std::string_view uuid) { return UserAddress(std::string(uuid), 0); }

std::string UserAddress::keyIdentifier(const signal_protocol_address& address) {
  // The address carries a length, so the name is built from it and does not depend on a
  // terminating zero.
  std::string name = address.name ? std::string(address.name, address.name_len) : std::string();
  return name + "_" + std::to_string(address.device_id);
}

Bytes CiphertextForm::serialize(const SignalCiphertext& ciphertext) {
  Bytes form;
  form.reserve(ciphertext.data.size() + 1);
  // The addition is done unsigned, where wrapping is defined, and then cut to one byte: type 2
  // becomes 0x03 and type 3 becomes 0x04.
  form.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(ciphertext.type) + 1u));
  form.insert(form.end(), ciphertext.data.begin(), ciphertext.data.end());
  return form;
}

std::optional<SignalCiphertext> CiphertextForm::serialize(const ciphertext_message* message) {
  if (!message) return std::nullopt;
  const signal_buffer* body = ciphertext_message_get_serialized(message);
  if (!body) return std::nullopt;
  return SignalCiphertext{ciphertext_message_get_type(message), signalBufferBytes(body)};
}

std::optional<SignalCiphertext> CiphertextForm::initFromSerializedData(const Bytes& form) {
  if (form.empty()) return std::nullopt;
  SignalCiphertext c;
  // The byte is read as signed before the subtraction: 0x04 gives 3, 0x00 gives -1 and 0xFF gives
  // -2. Unknown types are passed on, so the caller has to check the type. A form of one byte gives
  // a type with empty data.
  c.type = static_cast<std::int32_t>(static_cast<std::int8_t>(form[0])) - 1;
  c.data.assign(form.begin() + 1, form.end());
  return c;
}

std::optional<std::string> PreKeyBundleText::serialize(const session_pre_key_bundle* bundle) {
  if (!bundle) return std::nullopt;
  auto preKey = publicKeyBytes(session_pre_key_bundle_get_pre_key(bundle));
  auto signedPreKey = publicKeyBytes(session_pre_key_bundle_get_signed_pre_key(bundle));
  auto identity = publicKeyBytes(session_pre_key_bundle_get_identity_key(bundle));
  const signal_buffer* signature = session_pre_key_bundle_get_signed_pre_key_signature(bundle);
  // The library allows a bundle without a one-time pre-key, but this text form needs all four
  // parts, so such a bundle yields nothing.
  if (!preKey || !signedPreKey || !identity || !signature) return std::nullopt;
  auto preKeyText = ascii85EncodedString(*preKey);
  auto signedPreKeyText = ascii85EncodedString(*signedPreKey);
  auto signatureText = ascii85EncodedString(signalBufferBytes(signature));
  auto identityText = ascii85EncodedString(*identity);
  if (!preKeyText || !signedPreKeyText || !signatureText || !identityText) return std::nullopt;

  Map m;
  // Unsigned ids are written as signed 32-bit numbers, the range the reader accepts. An id of
  // 4294967295 is written as -1, and the reader's cast back to unsigned restores it.
  m["registrationId"] = static_cast<std::int32_t>(session_pre_key_bundle_get_registration_id(bundle));
  m["deviceId"] = static_cast<std::int32_t>(session_pre_key_bundle_get_device_id(bundle));
  m["preKeyId"] = static_cast<std::int32_t>(session_pre_key_bundle_get_pre_key_id(bundle));
  m["preKeyPublic"] = std::move(*preKeyText);
  m["signedPreKeyId"] = static_cast<std::int32_t>(session_pre_key_bundle_get_signed_pre_key_id(bundle));
  m["signedPreKeyPublic"] = std::move(*signedPreKeyText);
  m["signedPreKeySignature"] = std::move(*signatureText);
  m["identityKey"] = std::move(*identityText);
  return json::encode(Value(std::move(m)));
}

SignalPtr<session_pre_key_bundle> PreKeyBundleText::initFromSerializedString(std::string_view text,
                                                                            signal_context* context) {
  if (text.size() > kMaxBundleText) return nullptr;
  json::Limits limits;
  limits.maxInputSize = kMaxBundleText;
  // The bundle is a flat object of numbers and strings, so little nesting is needed.
  limits.maxDepth = 2;
  auto parsed = json::decode(text, limits);
  if (!parsed || !parsed->isMap()) return nullptr;
  const Value& v = *parsed;

  auto registrationId = readInt32(v.find("registrationId"));
  auto deviceId = readInt32(v.find("deviceId"));
  auto preKeyId = readInt32(v.find("preKeyId"));
  auto signedPreKeyId = readInt32(v.find("signedPreKeyId"));
  auto preKeyPublic = readAscii85(v.find("preKeyPublic"), kPublicKeyLength);
  auto signedPreKeyPublic = readAscii85(v.find("signedPreKeyPublic"), kPublicKeyLength);
  auto signature = readAscii85(v.find("signedPreKeySignature"), kSignatureLength);
  auto identityKey = readAscii85(v.find("identityKey"), kPublicKeyLength);
  if (!registrationId || !deviceId || !preKeyId || !signedPreKeyId || !preKeyPublic || !signedPreKeyPublic ||
      !signature || !identityKey) {
    return nullptr;
  }

  // The right length does not make a key: the library also checks the type byte when decoding.
  auto preKey = decodePublicKey(*preKeyPublic, context);
  auto signedPreKey = decodePublicKey(*signedPreKeyPublic, context);
  auto identity = decodePublicKey(*identityKey, context);
  if (!preKey || !signedPreKey || !identity) return nullptr;

  session_pre_key_bundle* bundle = nullptr;
  // The bundle takes its own references to the keys and copies the signature, so the local owners
  // may release theirs on return. The ids return to unsigned here, while the device id stays
  // signed as the library declares it.
  int rc = session_pre_key_bundle_create(&bundle, static_cast<std::uint32_t>(*registrationId), *deviceId,
                                         static_cast<std::uint32_t>(*preKeyId), preKey.get(),
                                         static_cast<std::uint32_t>(*signedPreKeyId), signedPreKey.get(),
                                         signature->data(), signature->size(), identity.get());
  if (rc < 0) return nullptr;
  return adoptSignal(bundle);
}

std::string PreKeyBundleText::description(const session_pre_key_bundle* bundle) {
  if (!bundle) return "(null)";
  // A key that is absent or cannot be serialised prints as "<>", so a partial bundle can still be
  // described.
  auto key = [](const ec_public_key* k) { return describeBytes(publicKeyBytes(k).value_or(Bytes())); };
  std::string out;
  out += format("Registration ID = %lu\n", session_pre_key_bundle_get_registration_id(bundle));
  out += format("Device ID = %lu\n", session_pre_key_bundle_get_device_id(bundle));
  out += format("PreKey ID = %lu\n", session_pre_key_bundle_get_pre_key_id(bundle));
  out += format("PreKey public = %@\n", key(session_pre_key_bundle_get_pre_key(bundle)));
  out += format("Signed PreKey ID = %lu\n", session_pre_key_bundle_get_signed_pre_key_id(bundle));
  out += format("Signed PreKey public = %@\n", key(session_pre_key_bundle_get_signed_pre_key(bundle)));
  out += format("Signed PreKey signature = %@\n",
                describeBytes(signalBufferBytes(session_pre_key_bundle_get_signed_pre_key_signature(bundle))));
  out += format("Identity key public = %@\n", key(session_pre_key_bundle_get_identity_key(bundle)));
  out += "* * * * * * * * * * * * *";
  return out;
}

}  // namespace tw
