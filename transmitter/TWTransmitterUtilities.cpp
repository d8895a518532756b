// The small public operations: description, log level, the host's encryption utilities and the
// operations kept for older hosts (fixed results).

#include "foundation/Format.h"
#include "foundation/Json.h"
#include "foundation/Log.h"
#include "foundation/StringUtils.h"
#include "security/TWEncryptionManager.h"
#include "transmitter/TWTransmitter.h"
#include "transmitter/TransmitterInternal.h"

namespace tw {

using namespace transmitter_detail;

// Reports a transmitter's state and gives the host one-way encryption helpers. A dictionary is
// encoded as JSON, its bytes go to the encryption manager for the given user, and the base64
// variant wraps that result, so a failure in an early step comes out of both as an empty optional.
// Both decrypt calls answer empty whatever they are given. The log level calls pass straight
// through to the library-wide setting, so the level is not kept per transmitter. The remaining
// operations ignore their arguments and touch no key or contact; some of them print a marker to
// stderr.
std::string TWTransmitter::description() {
  const auto uuid = currentUser();
  const NetworkOptions bits = networkStatus();
  return format(
      "<%@:%p> has-session: %@; current-uuid: %@; started: %@; background-mode: %@; broadcast-reception: %@; "
      "active-peers: %d; internet-access: %@; wifi-access: %@; bluetooth-access: %@;",
      "TWTransmitter", static_cast<const void*>(this), boolToString(hasSession()),
      uuid && !uuid->empty() ? *uuid : std::string("(none)"), boolToString(isStarted()),
      boolToString(isBackgroundModeEnabled()), boolToString(isBroadcastReceptionEnabled()), activePeers().size(),
      boolToString((bits & NetworkOptionInternet) != 0), boolToString((bits & NetworkOptionWifi) != 0),
      boolToString((bits & NetworkOptionBluetooth) != 0));
}

void TWTransmitter::setLogLevel(std::uint64_t level) { tw::setLogLevel(level); }

std::uint64_t TWTransmitter::logLevel() { return tw::logLevel(); }

// Returns empty when the dictionary cannot be written as JSON; the encryption manager is then
// never asked.
std::optional<Bytes> TWTransmitter::encryptRawDictionary(const Map& dictionary, const std::string& uuid) {
  const auto text = json::encode(Value(dictionary));
  if (!text) return std::nullopt;
  return encryption().encryptData(Bytes(text->begin(), text->end()), uuid);
}

// Adds only the base64 step to encryptRawDictionary, so the two always agree on which dictionaries
// can be encrypted.
std::optional<std::string> TWTransmitter::encryptDictionaryToB64(const Map& dictionary, const std::string& uuid) {
  const auto encrypted = encryptRawDictionary(dictionary, uuid);
  if (!encrypted) return std::nullopt;
  return base64StringWithData(*encrypted);
}

std::optional<Map> TWTransmitter::decryptRawDictionaryData(const Bytes&, const std::string&) { return std::nullopt; }

// Not the inverse of encryptDictionaryToB64: it is given no user to decrypt with.
std::optional<Map> TWTransmitter::decryptDictionaryB64Data(const std::string&) { return std::nullopt; }

// --- Retained stubs --------------------------------------------------------------------------------

std::string TWTransmitter::encryptText(const std::string&, const std::string&) {
  printMarker(__PRETTY_FUNCTION__);
  return "";
}

std::string TWTransmitter::decryptText(const std::string&) {
  printMarker(__PRETTY_FUNCTION__);
  return "";
}

void TWTransmitter::deletePublicKeyForUUID(const std::string&) { printMarker(__PRETTY_FUNCTION__); }

// Answers 1 for each user, so comparing two users' values says nothing about their keys.
std::uint64_t TWTransmitter::crc32ForUUID(const std::string&) {
  printMarker(__PRETTY_FUNCTION__);
  return 1;
}

std::string TWTransmitter::crc32StringForUUID(const std::string&) {
  printMarker(__PRETTY_FUNCTION__);
  return "";
}

std::uint64_t TWTransmitter::crc32ForMasterKey() {
  printMarker(__PRETTY_FUNCTION__);
  return 1;
}

std::string TWTransmitter::crc32StringForMasterKey() {
  printMarker(__PRETTY_FUNCTION__);
  return "";
}

std::string TWTransmitter::publicKey() {
  printMarker(__PRETTY_FUNCTION__);
  return "";
}

void TWTransmitter::destroyAppKeys() { printMarker(__PRETTY_FUNCTION__); }

void TWTransmitter::generateAppKeys() { printMarker(__PRETTY_FUNCTION__); }

void TWTransmitter::savePublicKey(const std::string&, const std::string&) {}

void TWTransmitter::savePrivateKey(const std::string&, const std::string&) {}

// True for an unknown or empty user too, as no key store is consulted; a caller cannot use it to
// find out whether a key must be made.
bool TWTransmitter::existsKeyForUser(const std::string&) { return true; }

bool TWTransmitter::existsSecretKeyForUser(const std::string&) { return true; }

void TWTransmitter::setSecureConnectionExpirationLimit(std::int64_t) {}

void TWTransmitter::availableContactsHaveChanged() {}

}  // namespace tw
