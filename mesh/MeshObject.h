#pragma once
// One mesh packet and what only this device knows about it.
//
// A mesh packet is a map (keys below) that devices pass on to each other: the originator writes every
// key, relaying devices change only "hops" and "track". Values keep the type they arrived with (a
// listed packet is sent again later, possibly after a restart), so nothing here normalises numbers.
//
// MeshObject wraps one packet with its local bookkeeping: when it entered this device's forward list,
// to how many users this device gave it, and which local message it was made from. It has no lock:
// the forwarder changes a listed object (track, propagation, cached size) only under its list lock.
//
// The packet-level functions (belongsLocalDevice, exportPacketToTWMessage, ...) are pure and run on
// any thread. The local user UUID they compare with is per-device state (setCurrentUUID), set when
// the device's forwarder is created.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Value.h"
#include "transmitter/ProfileValues.h"
#include "transmitter/TWMessage.h"

namespace tw {

// Who a packet is for ("receiver_type").
enum MeshReceiverType : std::int32_t {
  MeshReceiverTypeUser = 0,
  MeshReceiverTypeBroadcast = 1,
  MeshReceiverTypeGateway = 2,
};

// Keys of a mesh packet, of mesh content and of a reach confirmation.
namespace meshkey {
inline constexpr char kId[] = "id";
inline constexpr char kSender[] = "sender";
inline constexpr char kReceiver[] = "receiver";
inline constexpr char kReceiverType[] = "receiver_type";
inline constexpr char kHops[] = "hops";
inline constexpr char kCreation[] = "creation";
inline constexpr char kExpiration[] = "expiration";
inline constexpr char kProfile[] = "profile";
inline constexpr char kTrack[] = "track";
inline constexpr char kPayload[] = "payload";
inline constexpr char kEncPayload[] = "enc_payload";
inline constexpr char kNif[] = "nif";
// Mesh content: {"mesh": packet or list of packets, "sender": UUID of the sending device, "dump": bool}.
inline constexpr char kMesh[] = "mesh";
inline constexpr char kDump[] = "dump";
// Reach confirmation: {"mesh_reach": packet id}.
inline constexpr char kMeshReach[] = "mesh_reach";
}  // namespace meshkey

using WallTime = std::chrono::system_clock::time_point;

// Packet ids are identifier texts; a longer one comes from no device of this system, and a bound
// keeps the record of seen ids bounded in bytes too.
inline constexpr std::size_t kMaxPacketIdLength = 128;

class MeshObject;
using MeshObjectPtr = std::shared_ptr<MeshObject>;

class MeshObject {
 public:
  // A new packet made on this device from `message`, or nothing when the message has neither a
  // dictionary nor encrypted data. The stored packet has already lost one hop (the originator's own
  // take-up); the caller sets localID. `localUser` is the local user UUID (its track point starts the
  // track); the second form reads it and the time from the current device.
  static MeshObjectPtr fromMessage(const TWMessage& message, const std::string& localUser, WallTime now);
  static MeshObjectPtr fromMessage(const TWMessage& message);

  // The object this device stores and relays for a received packet: a copy with "hops" one lower.
  // Nothing when the packet's "hops" is not a positive integer.
  static MeshObjectPtr fromForwardPacket(const Map& packet, WallTime now);
  static MeshObjectPtr fromForwardPacket(const Map& packet);

  // A restored object (the relay file): every field as it was saved.
  MeshObject(Map packet, std::int64_t propagation, WallTime added, std::optional<std::string> localID,
             std::uint64_t cachedPayloadSize);
  // Copies read their fields again from their own packet (the cached id points into it).
  MeshObject(const MeshObject& other);
  MeshObject& operator=(const MeshObject& other);

  // --- The packet ---
  // The packet as it is sent and saved (built: the track is kept apart, see below).
  Map forwardPacket() const;
  // "id" ("" when it is no text); valid as long as the object (the id never changes).
  const std::string& meshID() const;
  std::optional<std::string> sender() const;
  std::optional<std::string> receiver() const;
  std::int32_t receiverType() const;  // 0 (user) when missing
  std::optional<Array> track() const;  // the "track" list, none when it is no list

  // --- Local bookkeeping ---
  std::int64_t propagation() const { return propagation_; }
  void setPropagation(std::int64_t p) { propagation_ = p; }
  void increasePropagation() { ++propagation_; }
  // One failed transfer: one less, never below 0.
  void decreasePropagation() {
    if (propagation_ > 0) --propagation_;
  }
  WallTime added() const { return added_; }
  const std::optional<std::string>& localID() const { return localID_; }
  void setLocalID(std::optional<std::string> id) { localID_ = std::move(id); }

  // Valid while "hops" ≥ 1, its age (now − "creation") is within "expiration", this device has
  // kept it no longer than its profile's sharing time and has given it to no more users than the
  // profile's maximum propagation. A value exactly at a limit is still valid.
  bool isValid(WallTime now) const;
  bool isValid() const;
  // Whether the packet's age (now − "creation", in seconds) exceeds its "expiration", or its
  // creation lies further in the future than the clocks of two devices plausibly differ (an hour).
  static bool isExpired(const Map& packet, WallTime now);

  // Track points are the CRC-32 user ids of the users the packet has passed, newest first.
  // Adding puts a new point first and trims the track to the profile's limit (oldest go); a point
  // already present keeps its place.
  void addTrackPoint(const std::string& user);
  void removeTrackPoint(const std::string& user);
  bool containsTrackPoint(const std::string& user) const;
  static std::uint32_t meshHash(const std::string& user);
  // Track points this object has room for without growing.
  std::size_t trackStorage() const;

  // MessagePack length of "payload", else the length of "enc_payload", else 0; a non-zero result
  // is cached (0 in the cache means not yet computed).
  std::uint64_t payloadSize() const;
  std::uint64_t cachedPayloadSize() const { return payloadSize_; }

  // --- Class operations on raw packets ---
  // The local user UUID of the current device (per-device state).
  static void setCurrentUUID(const std::string& uuid);
  static std::string currentUUID();

  static std::optional<std::string> identifierForPacket(const Map& packet);
  // Delivered on this device: never a gateway packet; a user packet only on its receiver's device;
  // every other receiver type (broadcast) everywhere.
  static bool belongsLocalDevice(const Map& packet, const std::string& localUser);
  static bool belongsLocalDevice(const Map& packet);
  static bool shouldKeepForwarding(const Map& packet);  // a broadcast is relayed on after delivery
  static bool isGatewayMessage(const Map& packet);
  static std::uint64_t gatewayDeliverOption(const Map& packet);  // "nif", 0 when missing
  // A message for the host or for a delivery report, read from the packet as it arrived.
  static TWMessagePtr exportPacketToTWMessage(const Map& packet);
  // {"id": UTF-8 bytes of the id, "date": "creation" unchanged (ms since 1970), "payload": the
  // "enc_payload" bytes}.
  static Map exportPacketToGatewayMessage(const Map& packet);

  // The packet's own expiration: "creation" plus "expiration", in seconds since 1970.
  static double expirationTime(const Map& packet);
  double expirationTime() const;

  // Whether a packet that came from outside has the shape this system writes: "id" non-empty text
  // of at most kMaxPacketIdLength bytes,
  // "sender" text, "hops" an integer from 0 to the largest profile's hop budget, "creation" a finite
  // number from 0 on and "expiration" a number from 0 to the largest profile's lifetime, "track" a list of
  // 32-bit unsigned integers, "receiver" text and "receiver_type" 0 to 2, "profile" and "nif"
  // unsigned integers where present, and exactly one of "payload" (a map) and "enc_payload"
  // (bytes). `why` (optional) receives the first reason it is not.
  static bool isWellFormedPacket(const Value& packet, std::string* why = nullptr);

 private:
  MeshObject() = default;
  // Reads the fields that never change once the packet is stored (every key but "track"): the
  // forward list checks validity and compares ids on every add, and map look-ups there were most
  // of a relay's work.
  void cacheFields();
  // Moves an all-unsigned "track" out of packet_ into trackPoints_.
  void compactTrack();
  Array trackArray() const;  // trackPoints_ as values

  mutable std::uint64_t payloadSize_ = 0;
  Map packet_;
  std::int64_t propagation_ = 0;
  WallTime added_{};
  std::optional<std::string> localID_;
  const std::string* id_ = nullptr;  // "id" inside packet_, null when it is no text
  bool hopsLeft_ = false;            // "hops" is an integer of at least 1
  double creation_ = 0;              // "creation", 0 when missing
  double expiration_ = 0;            // "expiration", 0 when missing
  ProfileValues profile_{};
  // A track of unsigned integers (as this system writes and decodes them) lives here as 32-bit
  // points rather than as values in packet_: a track holds up to 50 points and every device keeps
  // dozens of packets. Any other track stays in packet_ as it came.
  bool compactTrack_ = false;
  std::vector<std::uint32_t> trackPoints_;
};

}  // namespace tw
