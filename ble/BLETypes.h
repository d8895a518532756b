#pragma once
// Values shared by the Bluetooth link managers, their records and their owners.

#include <any>
#include <cstdint>
#include <optional>
#include <string>

#include "transmitter/TWErrors.h"
#include "foundation/Error.h"
#include "foundation/Value.h"

namespace tw::ble {

// What a link record is to this device.
enum BLEConnectionType : std::int32_t {
  BLEConnectionTypeNone = 0,        // detected or suspended, no usable link
  BLEConnectionTypePeripheral = 1,  // this device is the central and writes to the remote
  BLEConnectionTypeCentral = 2,     // the remote is a central subscribed here and reads
  BLEConnectionTypeRemoved = 3,
};

// What the owner hears through BLEconnectionStateChanged.
enum BLEConnectionState : std::int32_t {
  BLEConnectionStateDetected = 0,
  BLEConnectionStateConnected = 1,
  BLEConnectionStateDisconnected = 2,
};

enum BLENearbyPlatform : std::uint64_t {
  BLENearbyPlatformAndroid = 0,  // decoded from service data
  BLENearbyPlatformIOS = 1,      // decoded from the local name
};

// The caller's identifier of a transfer, echoed unchanged in its success or failure callback.
using BLETransactionID = std::any;

// kBLEManagerErrorDomain and its codes (blecode::) are in transmitter/TWErrors.h.

// An error in the "BLEManager" domain with `reason` as its description.
inline Error makeBLEError(std::int64_t code, std::string reason) {
  return Error{kBLEManagerErrorDomain, code, std::move(reason)};
}

// ASCII letters in lower case (user UUIDs are compared and hashed this way).
inline std::string asciiLowercase(std::string text) {
  for (auto& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// The protocol versions this build advertises and accepts.
inline constexpr const char* kBLECurrentVersion = "0.0.2";
inline constexpr const char* kBLELastCompatibleVersion = "0.0.2";

}  // namespace tw::ble
