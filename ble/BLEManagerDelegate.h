#pragma once
// What a link manager tells its owner (a message operator). Both managers call the same ten
// operations; each runs on the thread of the event that causes it (mostly the main queue).

#include <optional>

#include "ble/BLENearbyPeer.h"
#include "ble/BLEPeer.h"
#include "ble/BLETypes.h"
#include "foundation/Error.h"
#include "foundation/Value.h"

namespace tw::ble {

class BLEManagerDelegate {
 public:
  virtual ~BLEManagerDelegate() = default;
  // On-demand: a compatible device that is not in the nearby list.
  virtual void BLENewNearbyPeerDetected(const BLENearbyPeerPtr& nearbyPeer) = 0;
  // A nearby device unseen for 2 s.
  virtual void BLENearbyPeerGotLost(const BLENearbyPeerPtr& nearbyPeer) = 0;
  // A link record was made.
  virtual void BLEnewPeerDetected(const BLEPeerPtr& peer) = 0;
  // BLEConnectionState: 0 detected, 1 connected (usable), 2 removed.
  virtual void BLEconnectionStateChanged(std::int32_t state, const BLEPeerPtr& peer) = 0;
  virtual void BLEdidSendDataSuccessfullyToPeer(const BLEPeerPtr& peer, const BLETransactionID& transID) = 0;
  virtual void BLEfailedSendingDataToPeer(const BLEPeerPtr& peer, const BLETransactionID& transID,
                                          const std::optional<Error>& error) = 0;
  // A record was removed because its connection failed or broke with an error.
  virtual void BLEFailedConnectingToPeer(const BLEPeerPtr& peer, const std::optional<Error>& error) = 0;
  // 200, 201, 203.
  virtual void BLEServiceFailedWithError(const Error& error) = 0;
  // The received parts are the delegate's to keep.
  virtual void BLEdidReceiveDictionary(Map dictionary, std::optional<Bytes> data, const BLEPeerPtr& peer) = 0;
  // A device of the application was seen but not decoded or not connected to while this
  // application is not active.
  virtual void BLEdidDetectBackgroundAdvertising() = 0;
};

class BLEAutomaticManagerDelegate : public BLEManagerDelegate {};
class BLEOnDemandManagerDelegate : public BLEManagerDelegate {};

}  // namespace tw::ble
