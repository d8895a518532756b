#pragma once
// A message operator's record of one link whose connection its link manager reported: the link
// record and what the handshake learnt over it. The operator's list is the only strong holder; the
// link record points back weakly (clientReference), so a user that leaves the list ends.
//
// Threads: the operator changes a user only on its serial queue and under its list lock; readers on
// other threads take that lock.

#include <memory>
#include <optional>
#include <string>

#include "ble/BLEHandshake.h"
#include "ble/BLEPeer.h"

namespace tw::ble {

class BLEUser {
 public:
  // Does not touch the record: the operator sets its clientReference under the record's lock.
  explicit BLEUser(BLEPeerPtr peer) : peer_(std::move(peer)) {}
  BLEUser(const BLEUser&) = delete;
  BLEUser& operator=(const BLEUser&) = delete;

  bool needsKey() const { return handshake.needsKey; }
  void setNeedsKey(bool v) { handshake.needsKey = v; }
  bool confirmedKey() const { return handshake.confirmedKey; }
  void setConfirmedKey(bool v) { handshake.confirmedKey = v; }
  bool connectionReported() const { return handshake.connectionReported; }
  void setConnectionReported(bool v) { handshake.connectionReported = v; }
  bool secureConnectionReported() const { return handshake.secureConnectionReported; }
  void setSecureConnectionReported(bool v) { handshake.secureConnectionReported = v; }
  const BLEPeerPtr& peer() const { return peer_; }
  // The remote user's UUID as the handshake received it; none until then.
  const std::optional<std::string>& UUID() const { return handshake.uuid; }
  void setUUID(std::optional<std::string> uuid) { handshake.uuid = std::move(uuid); }

  HandshakeState handshake;

 private:
  BLEPeerPtr peer_;
};

using BLEUserPtr = std::shared_ptr<BLEUser>;

}  // namespace tw::ble
