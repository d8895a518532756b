/*
 * Keeps a list of recently sighted devices and links to one of them when connectToPeerWithUUID
 * asks for it. A sighting enters through handleConnectionWith, which lists the device or renews
 * its loss timer; didLoseNearbyPeer takes it off the list again. A connect request is looked up in
 * that list, so it does nothing for a device that is not currently sighted. Nearby entries and
 * link records share lock_, which is recursive because methods holding it call one another.
 */
#include "ble/BLEOnDemandManager.h"

#include <algorithm>

#include "foundation/TWLogger.h"

namespace tw::ble {

namespace pb = platform::ble;
using Guard = std::lock_guard<std::recursive_mutex>;

std::shared_ptr<BLEOnDemandManager> BLEOnDemandManager::create(platform::QueuePtr parentQueue) {
  auto manager = std::make_shared<BLEOnDemandManager>(std::move(parentQueue));
  // A separate step after construction: shared_from_this and weak_from_this work only once a
  // shared_ptr owns the manager.
  manager->initialize();
  return manager;
}

void BLEOnDemandManager::makeRecordLists() {
  // Timers end before the entries are dropped, because a caller of nearbyPeers() may still hold an
  // entry and keep it alive.
  for (auto& n : nearbyPeers_) n->invalidateTimer();
  nearbyPeers_.clear();
  peers_.clear();
}

void BLEOnDemandManager::onStop() {
  // The list stays until the next start, but its loss timers end with this start.
  for (auto& n : nearbyPeers_) n->invalidateTimer();
}

void BLEOnDemandManager::restartService() {
  stopService();
  startService();
}

BLENearbyPeerPtr BLEOnDemandManager::getBLENearbyPeerForUUID(const std::string& uuid) const {
  Guard g(lock_);
  for (const auto& n : nearbyPeers_)
    if (n->UUID == uuid) return n;
  return nullptr;
}

std::vector<BLENearbyPeerPtr> BLEOnDemandManager::nearbyPeers() const {
  // The caller gets its own copy of the list, but the entries in it are shared with the manager.
  Guard g(lock_);
  return nearbyPeers_;
}

BLEPeerPtr BLEOnDemandManager::getBLEPeerForUUID(const std::string& uuid) const {
  Guard g(lock_);
  const auto wanted = asciiLowercase(uuid);
  for (const auto& p : peers_)
    if (asciiLowercase(p->uuid) == wanted || p->cbUUID.lowercaseString() == wanted) return p;
  return nullptr;
}

void BLEOnDemandManager::handleConnectionWith(const BLENearbyPeerPtr& nearbyPeer) {
  Guard g(lock_);
  // Looked up by UUID, not by pointer: a repeated sighting renews the entry already listed, and
  // the owner is told of the device once.
  auto listed = getBLENearbyPeerForUUID(nearbyPeer->UUID);
  if (!listed) {
    nearbyPeer->delegate = std::shared_ptr<BLENearbyPeerDelegate>(shared_from_this(), this);
    nearbyPeer->startTimer(mainQueue());
    // Listed before the callback, so a delegate that connects from inside it already finds the
    // device.
    nearbyPeers_.push_back(nearbyPeer);
    if (auto d = delegate()) d->BLENewNearbyPeerDetected(nearbyPeer);
    return;
  }
  // The handle of the latest sighting: the remote may have been seen under a new one.
  listed->cbPeer = nearbyPeer->cbPeer;
  listed->startTimer(mainQueue());
}

void BLEOnDemandManager::didLoseNearbyPeer(const BLENearbyPeerPtr& nearbyPeer) {
  // Compared by pointer, so an entry that was already replaced cannot remove a newer one with the
  // same UUID.
  const auto it = std::find(nearbyPeers_.begin(), nearbyPeers_.end(), nearbyPeer);
  if (it == nearbyPeers_.end()) return;
  nearbyPeers_.erase(it);
  if (auto d = delegate()) d->BLENearbyPeerGotLost(nearbyPeer);
  // Only an emptied list asks for a restart: with two devices listed, losing one restarts nothing.
  if (nearbyPeers_.empty()) requestRestart();
}

bool BLEOnDemandManager::canEstablishNewConnectionWithPeripheral(const pb::PeripheralPtr& peripheral,
                                                                 const std::string& /*uuid*/) {
  // Refuses a peripheral that is already connected; the number of active links plays no part here.
  const auto connected = connectedPeripherals();
  return std::find(connected.begin(), connected.end(), peripheral) == connected.end();
}

std::optional<std::vector<Uuid>> BLEOnDemandManager::characteristicsToDiscover() const { return std::nullopt; }

void BLEOnDemandManager::connectToPeerWithUUID(const std::string& uuid) {
  const auto keep = weak_from_this().lock();  // the owner may let go inside a callback
  Guard g(lock_);
  if (!started_) return;
  auto nearby = getBLENearbyPeerForUUID(asciiLowercase(uuid));
  if (!nearby) return;
  const auto& peripheral = nearby->cbPeer;
  auto record = recordForUser(uuid);
  if (record) {
    checkForKnownPeer(record, peripheral, nearby->UUID);
    return;
  }
  if (!canEstablishNewConnectionWithPeripheral(peripheral, nearby->UUID)) return;
  LogCommunicationEvent(1, 1, nearby->UUID, std::nullopt);
  record = addDetectedBLEPeerForCBPeer(peripheral, nearby->UUID);
  // The record holds its peripheral before connectAsCentral is handed both.
  record->cbPeer = peripheral;
  record->advertising = true;
  record->suspendable = false;
  connectAsCentral(record, peripheral);
}

BLEPeerPtr BLEOnDemandManager::recordForUser(const std::string& uuid) const {
  if (auto record = getBLEPeerForUUID(uuid)) return record;
  // A record made by the user's subscription is named by the platform identifier: the nearby
  // list knows which one that is.
  auto nearby = getBLENearbyPeerForUUID(asciiLowercase(uuid));
  if (!nearby || !nearby->cbPeer) return nullptr;
  return getBLEPeerForCBUUID(nearby->cbPeer->identifier(), std::nullopt);
}

void BLEOnDemandManager::disconnectFromPeerWithUUID(const std::string& uuid) {
  Guard g(lock_);
  auto record = recordForUser(uuid);
  if (!record) return;
  if (auto p = record->peripheral()) {
    // Only the link is cancelled here; the record stays in the list at this point.
    if (centralManager_) centralManager_->cancelPeripheralConnection(p);
  } else if (auto c = record->central()) {
    // A remote that is this device's central is asked to end the link itself.
    sendCommand(kBLECommandDisconnect, c);
  }
}

}  // namespace tw::ble
