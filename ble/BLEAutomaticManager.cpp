/*
 * Turns discovered peers into links without asking the user. A reported peer is first looked up
 * among the records: a known one goes to checkForKnownPeer, while an unknown one must pass the CRC
 * and already-connected tests before it gets a record and is connected as central. lock_ is held
 * for that whole path, so lookup and insertion act as one step.
 */
#include "ble/BLEAutomaticManager.h"

#include <algorithm>

#include "foundation/StringUtils.h"
#include "foundation/TWLogger.h"

namespace tw::ble {

namespace pb = platform::ble;
using Guard = std::lock_guard<std::recursive_mutex>;

std::shared_ptr<BLEAutomaticManager> BLEAutomaticManager::create(platform::QueuePtr parentQueue) {
  auto manager = std::make_shared<BLEAutomaticManager>(std::move(parentQueue));
  manager->initialize();
  return manager;
}

void BLEAutomaticManager::makeRecordLists() { peers_.clear(); }

void BLEAutomaticManager::handleConnectionWith(const BLENearbyPeerPtr& nearbyPeer) {
  Guard g(lock_);
  const auto& peripheral = nearbyPeer->cbPeer;
  if (auto record = getBLEPeerForCBUUID(peripheral->identifier(), nearbyPeer->UUID)) {
    checkForKnownPeer(record, peripheral, nearbyPeer->UUID);
    return;
  }
  if (!canEstablishNewConnectionWithPeripheral(peripheral, nearbyPeer->UUID)) {
    checkToReportBackgroundActivity();
    return;
  }
  LogCommunicationEvent(1, 1, nearbyPeer->UUID, std::nullopt);
  auto record = addDetectedBLEPeerForCBPeer(peripheral, nearbyPeer->UUID);
  record->cbPeer = peripheral;
  record->advertising = true;
  connectAsCentral(record, peripheral);
}

bool BLEAutomaticManager::canEstablishNewConnectionWithPeripheral(const pb::PeripheralPtr& peripheral,
                                                                  const std::string& uuid) {
  // With a local CRC of 400 and a remote one of 500 this side waits; the remote, comparing 400
  // with its 500, connects. Equal values pass on both sides.
  if (static_cast<std::uint64_t>(crc32(uuid)) > localCRC_) return false;
  const auto connected = connectedPeripherals();
  return std::find(connected.begin(), connected.end(), peripheral) == connected.end();
}

std::optional<std::vector<Uuid>> BLEAutomaticManager::characteristicsToDiscover() const {
  if (!characteristicUUID_) return std::nullopt;
  return std::vector<Uuid>{*characteristicUUID_};
}

void BLEAutomaticManager::afterPeerRemoved() {
  if (peers_.empty()) requestRestart();
}

void BLEAutomaticManager::didLoseNearbyPeer(const BLENearbyPeerPtr& nearbyPeer) {
  // Erased before the delegate is told, so a callback that looks at the list no longer finds the
  // peer.
  nearbyPeers_.erase(std::remove(nearbyPeers_.begin(), nearbyPeers_.end(), nearbyPeer), nearbyPeers_.end());
  if (auto d = delegate()) d->BLENearbyPeerGotLost(nearbyPeer);
}

}  // namespace tw::ble
