#pragma once
// The link manager of the automatic connection mode: compatible devices link by themselves, the
// side whose user CRC-32 is not smaller connecting as central.

#include <memory>

#include "ble/BLEManager.h"

namespace tw::ble {

class BLEAutomaticManager final : public BLEManager {
 public:
  // The manager for `parentQueue` (its timer and delayed steps run there), stopped.
  static std::shared_ptr<BLEAutomaticManager> create(platform::QueuePtr parentQueue);

  bool isAutomaticMode() const override { return true; }
  void setDelegate(const std::shared_ptr<BLEAutomaticManagerDelegate>& delegate) { setDelegateBase(delegate); }

  std::int64_t maximumActivePeers() const override { return 7; }
  std::int64_t roomForNewPeer() const override { return 1; }

  explicit BLEAutomaticManager(platform::QueuePtr parentQueue) : BLEManager(std::move(parentQueue)) {}

 protected:
  std::uint8_t modeByte() const override { return 0xFF; }
  void handleConnectionWith(const BLENearbyPeerPtr& nearbyPeer) override;
  bool canEstablishNewConnectionWithPeripheral(const platform::ble::PeripheralPtr& peripheral,
                                               const std::string& uuid) override;
  std::optional<std::vector<Uuid>> characteristicsToDiscover() const override;
  void afterPeerRemoved() override;
  void makeRecordLists() override;
  void didLoseNearbyPeer(const BLENearbyPeerPtr& nearbyPeer) override;
};

}  // namespace tw::ble
