#pragma once
// What the transmitter needs of the mesh forwarder and of the gateway operator, which live in
// higher layers (mesh/, gateway/) and implement these interfaces.
//
// Ownership: the transmitter owns both (shared_ptr). The forwarder exists from a start to the next
// stop; the gateway operator from the first start on. The forwarder holds its delegate and source
// (the transmitter) weakly.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Value.h"
#include "transmitter/MessageOperator.h"
#include "transmitter/TWMessage.h"

namespace tw {

class MeshForwarderInterface {
 public:
  virtual ~MeshForwarderInterface() = default;
  virtual void setMeshDelegate(std::weak_ptr<MeshForwarderDelegate> delegate) = 0;
  virtual void setMeshSource(std::weak_ptr<MeshForwarderSource> source) = 0;
  virtual void setTransmitterProfile(std::uint64_t profile) = 0;
  // Removes every invalid packet from the forward list (run right after construction).
  virtual void discardInvalidPackets() = 0;
  // Puts a message into the mesh (on the caller's thread). False when no packet can be made of it:
  // then nothing is sent, listed or reported. A packet too large for every operator is made and
  // reported (meshDidRejectMessageBySize), so it answers true.
  virtual bool forwardMessage(const TWMessagePtr& message) = 0;
  // Content, reach confirmation and failed send that an operator reported.
  // `fromUser`: the user of the link the content came over (see meshContenthasBeenReceived).
  virtual void receiveForwardedContent(const Map& content, const std::optional<std::string>& fromUser) = 0;
  virtual void notifyReachedContent(const Map& confirmation) = 0;
  virtual void cancelContentTransfer(const Map& content, const std::string& uuid) = 0;
  // Starts the initial dump to a newly connected user when this device dumps; true when it did.
  virtual bool checkForForwardCacheToUUID(const std::string& uuid) = 0;
  // Writes the relay lists (on the transmitter queue, or synchronously at the transmitter's end).
  virtual void saveState() = 0;
  // At stop, before saveState: mesh content handed to operators has no acknowledgement, and a stop
  // ends what they still carry without a report, so the packets this device handed out in this
  // session, its own and relayed ones, are no longer marked as given to those users: they are offered
  // to them again later.
  virtual void cancelUnacknowledgedSends() {}
  // Forgets the relay state and writes the empty lists (session changes).
  virtual void resetForwardData() = 0;
};

using MeshForwarderPtr = std::shared_ptr<MeshForwarderInterface>;

// The gateway operator: a MessageOperator that the transmitter gives its own setters and, of the
// operator operations, only sendMessage (never worksUnderStatus, availableForMesh or
// enableInterfaceError).
class GatewayOperatorInterface : public MessageOperator {
 public:
  virtual void setUserId(const std::string& userId) = 0;
  virtual void setAppKey(const std::string& appKey) = 0;
  virtual void setNetworkStatus(NetworkOptions status) = 0;

  // Mesh packets addressed to the gateway: sends at once those whose delivery option ("nif") the
  // connectivity allows and answers the packets it cannot send now. `finish` runs later, on the
  // operator's completion queue, with the success flag and the packets it handed to the service;
  // when it can send none it runs at once with failure and no packets. (This default sends none.)
  using MeshPacketsFinish = std::function<void(bool success, std::vector<Map> postedPackets)>;
  virtual std::vector<Map> sendMeshPackets(const std::vector<Map>& packets, MeshPacketsFinish finish) {
    if (finish) finish(false, {});
    return packets;
  }

 protected:
  GatewayOperatorInterface() = default;
};

using GatewayOperatorPtr = std::shared_ptr<GatewayOperatorInterface>;

}  // namespace tw
