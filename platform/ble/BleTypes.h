#pragma once
// Plain values of the Bluetooth LE platform layer: manager states, authorization, attribute
// results, characteristic properties and permissions, link errors and advertisement contents.
// Attribute types and peer identifiers are 16-byte UUIDs; a 16-bit attribute type is always held
// in its expanded form inside the Bluetooth base UUID, so a 16-bit type and its 128-bit base form
// are the same value.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Uuid.h"

namespace tw::platform::ble {

using Bytes = std::vector<std::uint8_t>;
using BleUuid = tw::Uuid;

// 0000xxxx-0000-1000-8000-00805F9B34FB with the 16-bit value in bytes 2 and 3.
constexpr BleUuid shortBleUuid(std::uint16_t value) {
  return BleUuid(BleUuid::Storage{0x00, 0x00, static_cast<std::uint8_t>(value >> 8),
                                  static_cast<std::uint8_t>(value & 0xFF), 0x00, 0x00, 0x10, 0x00, 0x80,
                                  0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB});
}

// The state a manager reports through its delegate.
enum class ManagerState : int {
  Unknown = 0,       // right after creation, until the first report
  Resetting = 1,
  Unsupported = 2,   // no Bluetooth LE on this machine
  Unauthorized = 3,  // the application may not use Bluetooth
  PoweredOff = 4,
  PoweredOn = 5,
};

// The application's permission to use Bluetooth, compared by the link managers only for change.
enum class Authorization : int { NotDetermined = 0, Restricted = 1, Denied = 2, AllowedAlways = 3 };

// Results of an attribute request, as the peripheral side answers them.
enum class AttResult : std::uint8_t {
  Success = 0x00,
  InvalidHandle = 0x01,
  ReadNotPermitted = 0x02,
  WriteNotPermitted = 0x03,
  RequestNotSupported = 0x06,
  InvalidOffset = 0x07,
  AttributeNotFound = 0x0A,
  InvalidAttributeValueLength = 0x0D,
  UnlikelyError = 0x0E,
};

// Characteristic properties (bit values of the attribute protocol).
namespace property {
inline constexpr std::uint8_t kRead = 0x02;
inline constexpr std::uint8_t kWriteWithoutResponse = 0x04;
inline constexpr std::uint8_t kWrite = 0x08;
inline constexpr std::uint8_t kNotify = 0x10;
inline constexpr std::uint8_t kIndicate = 0x20;
}  // namespace property

// Attribute permissions of a local characteristic.
namespace permission {
inline constexpr std::uint8_t kReadable = 0x01;
inline constexpr std::uint8_t kWriteable = 0x02;
}  // namespace permission

enum class WriteType { WithResponse };

// An error the platform reports with a callback (link and attribute failures).
struct BleError {
  std::string domain;
  std::int64_t code = 0;
  std::string description;

  friend bool operator==(const BleError&, const BleError&) = default;
};

inline constexpr const char* kLinkErrorDomain = "tw.ble.link";
inline constexpr const char* kAttErrorDomain = "tw.ble.att";  // code: the AttResult value

enum class LinkError : std::int64_t {
  Unknown = 0,
  NotConnected = 1,          // the operation needs a connected link
  ConnectionTimeout = 2,     // the link was lost (out of range, supervision time-out)
  RemoteDisconnected = 3,    // the remote ended the link or switched its radio off
  ConnectionFailed = 4,      // a connection attempt failed
  PoweredOff = 5,            // this device's radio went off
  InvalidHandle = 6,         // the service or characteristic is no longer valid
};

BleError makeLinkError(LinkError code);
BleError makeAttError(AttResult result);

// What one advertisement carried. Service data keys are attribute types like the service list.
struct AdvertisementData {
  std::optional<std::string> localName;
  std::vector<BleUuid> serviceUuids;
  std::map<BleUuid, Bytes> serviceData;
  bool connectable = true;

  friend bool operator==(const AdvertisementData&, const AdvertisementData&) = default;
};

struct ScanOptions {
  // Report every advertisement received, not only the first one of each peripheral.
  bool allowDuplicates = false;
};

}  // namespace tw::platform::ble
