#pragma once
// The link manager of the on-demand connection mode: it tracks nearby devices (each forgotten 2 s
// after its last sighting) and links only when its owner asks.

#include <memory>

#include "ble/BLEManager.h"

namespace tw::ble {

class BLEOnDemandManager final : public BLEManager {
 public:
  static std::shared_ptr<BLEOnDemandManager> create(platform::QueuePtr parentQueue);

  bool isAutomaticMode() const override { return false; }
  void setDelegate(const std::shared_ptr<BLEOnDemandManagerDelegate>& delegate) { setDelegateBase(delegate); }

  std::int64_t maximumActivePeers() const override { return 5; }
  std::int64_t roomForNewPeer() const override { return 0; }

  // User UUIDs (any case); from the owner's thread.
  void connectToPeerWithUUID(const std::string& uuid);
  void disconnectFromPeerWithUUID(const std::string& uuid);
  void restartService();

  // The record of the user, also when `uuid` is the platform identifier's text.
  BLEPeerPtr getBLEPeerForUUID(const std::string& uuid) const;
  BLENearbyPeerPtr getBLENearbyPeerForUUID(const std::string& uuid) const;
  std::vector<BLENearbyPeerPtr> nearbyPeers() const;

  explicit BLEOnDemandManager(platform::QueuePtr parentQueue) : BLEManager(std::move(parentQueue)) {}

 protected:
  std::uint8_t modeByte() const override { return 0xEE; }
  void handleConnectionWith(const BLENearbyPeerPtr& nearbyPeer) override;
  bool canEstablishNewConnectionWithPeripheral(const platform::ble::PeripheralPtr& peripheral,
                                               const std::string& uuid) override;
  std::optional<std::vector<Uuid>> characteristicsToDiscover() const override;
  void afterPeerRemoved() override {}
  void makeRecordLists() override;
  void didLoseNearbyPeer(const BLENearbyPeerPtr& nearbyPeer) override;
  void onStop() override;

 private:
  BLEPeerPtr recordForUser(const std::string& uuid) const;
};

}  // namespace tw::ble
