#pragma once
// The handshake at the start of every Bluetooth link: each side learns the other's user UUID,
// protocol versions and device type; incompatible versions refuse the link; a side that wants a
// secure connection asks for the other's pre-key bundle and builds its session from it.
//
// This is the logic alone, over the per-link state the operator keeps in its user record. The
// operator runs it on its serial queue with its device current (the key calls reach that device's
// keychain), sends the reply and makes the reports the step asks for. Peer input is checked field
// by field: a content with any field of the wrong kind is dropped whole, with no reply.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/Value.h"

namespace tw {
class TWEncryptionManager;
}

namespace tw::ble {

// Requests ("rq") and response types ("rp" "type"). Plain integers, as they go into packets.
inline constexpr std::int64_t HandshakeRequestInfo = 0;
inline constexpr std::int64_t HandshakeRequestKey = 1;
inline constexpr std::int64_t HandshakeRequestRefused = 2;
inline constexpr std::int64_t HandshakeResponseInfo = 0;
inline constexpr std::int64_t HandshakeResponseKey = 1;

inline constexpr const char* kHandshakeVersion = "0.0.2";
inline constexpr const char* kHandshakeLastCompatibleVersion = "0.0.2";
inline constexpr std::int64_t kHandshakeDeviceType = 2;

// Bounds on peer texts: a version is three short numbers; a bundle text is a few hundred bytes.
inline constexpr std::size_t kMaxVersionLength = 32;
inline constexpr std::size_t kMaxBundleTextLength = 8192;

// Compares the way the platform's numeric string comparison does: runs of digits by their value
// (any length, no overflow), every other character one by one. Negative, zero or positive.
int compareVersionStrings(std::string_view a, std::string_view b);

// Whether a remote with version `version` and last compatible version `lastCompatible` works with
// this side: this version not below the remote's last compatible one, and the remote's version not
// below this side's last compatible one. An absent value passes its half.
bool isLocalSDKVersionCompatibleWithVersion(const std::optional<std::string>& version,
                                            const std::optional<std::string>& lastCompatible);
// The same test for a side that speaks `localVersion` and accepts down to `localLastCompatible`.
bool isVersionCompatible(const std::optional<std::string>& version, const std::optional<std::string>& lastCompatible,
                         std::string_view localVersion, std::string_view localLastCompatible);

// What the handshake keeps per link (in the link's user record).
struct HandshakeState {
  std::optional<std::string> uuid;  // the remote user, once a compatible information response named it
  bool needsKey = false;            // a secure connection was asked for
  bool confirmedKey = false;        // an end-to-end session with the user exists
  bool connectionReported = false;
  bool secureConnectionReported = false;
  bool keyRequestInFlight = false;          // this side asked for a bundle and has no answer yet
  std::optional<std::string> offeredBundle;  // the bundle this side gave the remote on this link
};

// What the handshake knows of the link and of this device.
struct HandshakeContext {
  std::string ownUUID;                       // this device's working user UUID
  std::optional<std::string> advertisedUUID;  // the user the remote advertised, when the link came from its advertisement
  TWEncryptionManager* keys = nullptr;
  // The versions this side speaks and accepts (tests play older and newer peers with them).
  std::string version = kHandshakeVersion;
  std::string lastCompatibleVersion = kHandshakeLastCompatibleVersion;
};

// The information response of this side.
Map informationResponse(const std::string& ownUUID, std::string_view version = kHandshakeVersion,
                        std::string_view lastCompatible = kHandshakeLastCompatibleVersion);

// The first content for a link: the information request and response while the remote is unknown,
// a key request when a secure connection is wanted and none is confirmed or already asked for,
// else none. Marks a key request as in flight.
std::optional<Map> initialHandshakeContent(HandshakeState& state, const HandshakeContext& context);

struct HandshakeStep {
  std::optional<Map> reply;               // content to send back
  std::optional<std::int32_t> deviceType;  // the remote's device type, for the link record
  bool removeUser = false;                 // the link is refused, or its remote is not who it advertised
  bool reportConnection = false;           // report the new connection (secure: state.confirmedKey)
  bool reportSecureConnection = false;
};

// Processes one received handshake content: first the response it holds (the request that follows
// it goes into the reply), then its request (the response goes into the reply). Sets the reported
// flags for the reports it asks for, so each is asked for at most once per link; a removed user is
// never reported.
HandshakeStep processHandshakeContent(const Map& content, HandshakeState& state, const HandshakeContext& context);

}  // namespace tw::ble
