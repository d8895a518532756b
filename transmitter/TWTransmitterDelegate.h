#pragma once
// The host's delegate interfaces. The transmitter holds its delegate weakly (std::weak_ptr); every
// call is skipped when none is set or it is gone. Queued calls run on the transmitter queue; the
// calls marked "synchronous" run on the thread named (see TWTransmitter.h).
//
// Optional calls have default no-op bodies; a delegate names the ones it implements in
// implementedOptionalCalls(), and the transmitter makes only those (respondsTo).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Error.h"
#include "foundation/Value.h"

namespace tw {

class TWTransmitter;

class TWTransmitterDelegate {
 public:
  enum OptionalCall : std::uint32_t {
    kMeshDidAddPacket = 1u << 0,
    kDidReachDestinationForPacket = 1u << 1,
    kMeshDidStartProcessForPacket = 1u << 2,
    kMeshDidDiscardPackets = 1u << 3,
    kMeshDidRejectPacketBySize = 1u << 4,
    kDidOccurEvent = 1u << 5,
    kDidDetectSecureConnectionWithUser = 1u << 6,
    kShouldConnectSecurelyWithUser = 1u << 7,
    kTransmitterNeedsInterfaceActivation = 1u << 8,
    kTransmitterDidDetectAnotherInterfaceStarted = 1u << 9,
    kAllOptionalCalls = (1u << 10) - 1,
  };

  virtual ~TWTransmitterDelegate() = default;

  // The optional calls this delegate implements (a mask of OptionalCall); none by default.
  virtual std::uint32_t implementedOptionalCalls() const { return 0; }
  bool respondsTo(OptionalCall call) const { return (implementedOptionalCalls() & call) != 0; }

  // --- Required ---
  // An on-demand connection attempt failed (synchronous, on the operator's thread).
  virtual void didFailConnectingToUser(TWTransmitter& transmitter, const std::string& uuid, const Error& error) = 0;
  // An operator delivered a message (queued).
  virtual void didSendDirectPacket(TWTransmitter& transmitter, const std::string& packetID) = 0;
  // A send failed: synchronous on the transmitter queue for refusals at send time, queued for
  // failure reports.
  virtual void didFailForPacket(TWTransmitter& transmitter, const std::string& packetID, const Error& error) = 0;
  // A message for the host arrived (queued).
  virtual void didReceiveDictionary(TWTransmitter& transmitter, const std::optional<Map>& dictionary,
                                    const std::optional<Bytes>& data, const std::string& fromUser,
                                    const std::string& packetID, bool broadcast, bool mesh) = 0;
  // On-demand mode: a nearby user appeared (synchronous, on the operator's thread).
  virtual void didDetectNearbyUser(TWTransmitter& transmitter, const std::string& uuid) = 0;
  // A nearby user was lost (synchronous on the operator's thread; queued when a stop or an
  // invalidation drops the nearby list).
  virtual void userIsNotAvailable(TWTransmitter& transmitter, const std::string& uuid) = 0;
  // A user is connected, once per peer record (queued).
  virtual void didDetectConnectionWithUser(TWTransmitter& transmitter, const std::string& uuid) = 0;
  // A connected user is gone (queued).
  virtual void didDetectDisconnectionWithUser(TWTransmitter& transmitter, const std::string& uuid) = 0;

  // --- Optional ---
  // A message went straight to the mesh (synchronous, transmitter queue).
  virtual void meshDidAddPacket(TWTransmitter&, const std::string& /*packetID*/) {}
  // A mesh message sent here was confirmed delivered (queued).
  virtual void didReachDestinationForPacket(TWTransmitter&, const std::string& /*packetID*/) {}
  // A failed direct message was handed to the mesh (queued, 100 ms after the hand-off).
  virtual void meshDidStartProcessForPacket(TWTransmitter&, const std::string& /*packetID*/) {}
  // The mesh discarded packets it never forwarded (queued).
  virtual void meshDidDiscardPackets(TWTransmitter&, const std::vector<std::string>& /*packetIDs*/) {}
  // A message was too large for the mesh (queued).
  virtual void meshDidRejectPacketBySize(TWTransmitter&, const std::string& /*packetID*/) {}
  // A host event: 1 started, 3 already started, 6 background peer, 7 and 8 interface needed,
  // 9 binary part discarded (queued).
  virtual void didOccurEvent(TWTransmitter&, std::uint64_t /*code*/, const std::string& /*description*/) {}
  // The end-to-end session with a connected user is ready, once per peer record (queued).
  virtual void didDetectSecureConnectionWithUser(TWTransmitter&, const std::string& /*uuid*/) {}
  // A user connected without a session: true asks for one (synchronous, transmitter queue).
  virtual bool shouldConnectSecurelyWithUser(TWTransmitter&, const std::string& /*uuid*/) { return false; }
  // No operator can work under the network bits (synchronous: the thread that runs a start or
  // delivers the network notice).
  virtual void transmitterNeedsInterfaceActivation(TWTransmitter&) {}
  // A start while a transmitter of this device is started (synchronous, at start).
  virtual void transmitterDidDetectAnotherInterfaceStarted(TWTransmitter&) {}
};

// A delegate that also receives mesh messages with the mesh's private information, instead of
// didReceiveDictionary.
class TWTransmitterPrivateDelegate : public TWTransmitterDelegate {
 public:
  virtual void TWDictionaryReceived(const std::optional<Map>& dictionary, const std::optional<Bytes>& data,
                                    const std::string& fromUser, const std::string& packetID,
                                    const std::optional<Map>& privateInfo, bool broadcast, bool mesh) = 0;
};

}  // namespace tw
