// Making and removing links: record lookups and creation, the central side's connection and
// discovery, incoming subscriptions, and the removal of records.
#include <algorithm>

#include "ble/BLEManager.h"
#include "foundation/Log.h"
#include "foundation/TWLogger.h"

namespace tw::ble {

namespace pb = platform::ble;
using Guard = std::lock_guard<std::recursive_mutex>;

// ---- lookups and creation ----

BLEPeerPtr BLEManager::getBLEPeerForCB(const pb::Peer& cbPeer) const {
  Guard g(lock_);
  // The comparison is by object address, not by identifier. A record whose cbPeer was emptied, or
  // that holds another object for the same remote, is not found here.
  for (const auto& p : peers_)
    if (p->cbPeer.get() == &cbPeer) return p;
  return nullptr;
}

// Either the platform identifier or the given uuid text is enough for a match, and the first
// record in list order wins. With no uuid only the identifier counts.
BLEPeerPtr BLEManager::getBLEPeerForCBUUID(const Uuid& identifier, const std::optional<std::string>& uuid) const {
  Guard g(lock_);
  for (const auto& p : peers_)
    if (p->cbUUID == identifier || (uuid && p->uuid == *uuid)) return p;
  return nullptr;
}

// The record a central-side callback is about: by the object, else by its identifier (a record
// that became a subscription's record holds the remote's central object instead).
BLEPeerPtr BLEManager::recordForPeripheral(const pb::Peripheral& peripheral) const {
  if (auto p = getBLEPeerForCB(peripheral)) return p;
  return getBLEPeerForCBUUID(peripheral.identifier(), std::nullopt);
}

// Finds or creates the record of a remote. An existing record is returned as it is: its cbPeer and
// link type are left for the caller to set.
BLEPeerPtr BLEManager::addDetectedBLEPeerForCBPeer(const pb::PeerPtr& cbPeer, const std::optional<std::string>& uuid) {
  Guard g(lock_);
  auto record = getBLEPeerForCBUUID(cbPeer->identifier(), uuid);
  checkForFreeActivePositions();
  auto d = delegate();
  if (!record) {
    record = std::make_shared<BLEPeer>(now());
    record->setConnectionType(BLEConnectionTypeNone, now());
    // Without an advertised uuid the platform identifier's text stands in, so the record can be
    // reported and looked up at once.
    record->uuid = uuid ? *uuid : cbPeer->identifier().uuidString();
    record->cbUUID = cbPeer->identifier();
    // The record joins the list before the owner is told of it, so a lookup made from inside the
    // callback already finds it.
    peers_.push_back(record);
    if (d) {
      d->BLEnewPeerDetected(record);
      LogCommunicationEvent(0, 1, uuid, std::nullopt);
    }
  }
  // This is reported for a known record too, not just for a new one. A suspended record stays
  // quiet here.
  if (d && !record->suspended) d->BLEconnectionStateChanged(BLEConnectionStateDetected, record);
  return record;
}

// ---- the central role ----

void BLEManager::connectAsCentral(const BLEPeerPtr& peer, const pb::PeripheralPtr& peripheral) {
  if (!centralManager_ || !peripheral) return;
  centralManager_->connect(peripheral);
  scheduleConnectTimeout(peer);
}

// A connect that never completes (the remote left, or never answers) is given up: never pending
// for ever.
void BLEManager::scheduleConnectTimeout(const BLEPeerPtr& peer) {
  const auto attempt = ++peer->connectAttempt;
  std::weak_ptr<BLEManager> weakSelf = weak_from_this();
  std::weak_ptr<BLEPeer> weakPeer = peer;
  mainQueue().asyncAfter(bletiming::kConnectTimeout, [weakSelf, weakPeer, attempt, generation = generation_] {
    auto self = weakSelf.lock();
    auto record = weakPeer.lock();
    if (!self || !record) return;
    Guard g(self->lock_);
    if (!self->isCurrentStart(generation) || record->connectAttempt != attempt) return;
    if (std::find(self->peers_.begin(), self->peers_.end(), record) == self->peers_.end()) return;
    if (record->suspended) {
      if (!record->reactivating) return;
      // The record may now expire; its waiting sends fail with it.
      record->reactivating = false;
      if (auto p = record->peripheral(); p && self->centralManager_) self->centralManager_->cancelPeripheralConnection(p);
      record->cbPeer.reset();
      return;
    }
    if (record->connectionType() != BLEConnectionTypeNone) return;
    LogStatusErrorEvent(9, 1, logCRCOf(*record), "%@", std::string("Connection timed out"));
    auto peripheral = record->peripheral();
    self->removeBLEPeer(record);
    if (auto d = self->delegate()) {
      const Error error = errorFromPlatform(pb::makeLinkError(pb::LinkError::ConnectionTimeout));
      d->BLEFailedConnectingToPeer(record, error);
      LogCommunicationErrorEvent(0, 1, record->uuid, "%@", error.localizedDescription);
    }
  });
}

void BLEManager::checkForKnownPeer(const BLEPeerPtr& peer, const pb::PeripheralPtr& peripheral,
                                   const std::string& receivedUUID) {
  Guard g(lock_);
  if (!peer->advertising) {
    peer->advertising = true;
    peer->uuid = receivedUUID;
  }
  peer->lastSeen = now();
  if (!checkPeerReactivation(peripheral, receivedUUID) && peer->hasError(now())) {
    LogStatusErrorEvent(9, 1, logCRCOf(*peer), "%@", std::string("By consistency error"));
    removeBLEPeer(peer);
  }
}

void BLEManager::didConnectPeripheral(pb::CentralManager& central, const pb::PeripheralPtr& peripheral) {
  const auto keep = weak_from_this().lock();  // the owner may let go inside a callback
  if (!keep) return;
  Guard g(lock_);
  if (&central != centralManager_.get() || !peripheral) return;
  LogCommunicationEvent(9, 1, logCRCOf(*peripheral), std::nullopt);
  peripheral->setDelegate(this);
  peripheral->discoverServices(listeningServiceUUIDs());
}

void BLEManager::didDiscoverServices(pb::Peripheral& peripheral, const std::optional<pb::BleError>& error) {
  const auto keep = weak_from_this().lock();  // the owner may let go inside a callback
  if (!keep) return;
  Guard g(lock_);
  if (!centralManager_) return;
  if (error) {
    LogStatusErrorEvent(12, 1, logCRCOf(peripheral), "%@", error->description);
    processErrorInConnection(getBLEPeerForCB(peripheral), errorFromPlatform(*error));
    return;
  }
  LogStatusEvent(12, 1, logCRCOf(peripheral));
  for (const auto& service : peripheral.services()) peripheral.discoverCharacteristics(characteristicsToDiscover(), service);
}

void BLEManager::didDiscoverCharacteristicsForService(pb::Peripheral& peripheral, const pb::ServicePtr& service,
                                                      const std::optional<pb::BleError>& error) {
  const auto keep = weak_from_this().lock();  // the owner may let go inside a callback
  if (!keep) return;
  Guard g(lock_);
  if (!centralManager_) return;
  auto handle = std::static_pointer_cast<pb::Peripheral>(peripheral.shared_from_this());
  auto record = recordForPeripheral(peripheral);
  if (!record || record->connectionType() == BLEConnectionTypeCentral) {
    // The remote already reads from this device (or nothing wants this link): one link per pair.
    centralManager_->cancelPeripheralConnection(handle);
    return;
  }
  if (error) {
    LogStatusErrorEvent(5, 1, logCRCOf(*record), "%@", error->description);
    processErrorInConnection(record, errorFromPlatform(*error));
    return;
  }
  LogStatusEvent(13, 1, logCRCOf(*record));
  if (!service || !characteristicUUID_) return;
  for (const auto& c : service->characteristics()) {
    if (c->uuid() != *characteristicUUID_) continue;
    peripheral.setNotifyValue(true, c);
    const bool hadCharacteristic = !record->peripheralCharacteristic.expired();
    const bool wasPeripheral = record->connectionType() == BLEConnectionTypePeripheral;
    record->peripheralCharacteristic = c;
    record->cbPeer = handle;
    record->setConnectionType(BLEConnectionTypePeripheral, now());
    if (hadCharacteristic && wasPeripheral) return;
    if (record->reactivating) {
      markPeerAsReactivated(record);
    } else {
      LogStatusEvent(10, 1, logCRCOf(*record));
      if (auto d = delegate()) {
        d->BLEconnectionStateChanged(BLEConnectionStateConnected, record);
        LogCommunicationEvent(2, 1, logCRCOf(*record), std::nullopt);
      }
    }
    return;
  }
}

void BLEManager::didUpdateNotificationStateForCharacteristic(pb::Peripheral& peripheral,
                                                             const pb::CharacteristicPtr& characteristic,
                                                             const std::optional<pb::BleError>& error) {
  const auto keep = weak_from_this().lock();  // the owner may let go inside a callback
  if (!keep) return;
  Guard g(lock_);
  if (!centralManager_) return;
  if (error) LogError("Error changing notification state %@", error->description);
  if (!characteristic || !characteristicUUID_ || characteristic->uuid() != *characteristicUUID_) return;
  if (characteristic->isNotifying()) {
    LogDebug("Notification began on %@", characteristic->uuid());
    return;
  }
  LogStatusEvent(15, 1, logCRCOf(peripheral));
  removeBLEPeerForCBPeer(peripheral);
}

void BLEManager::didModifyServices(pb::Peripheral& peripheral, const std::vector<pb::ServicePtr>& invalidated) {
  const auto keep = weak_from_this().lock();  // the owner may let go inside a callback
  if (!keep) return;
  Guard g(lock_);
  if (!centralManager_ || !serviceUUID_) return;
  for (const auto& s : invalidated) {
    // Only the connection is cancelled. The record is dealt with when the platform reports the end
    // of the link to didDisconnectPeripheral.
    if (s && s->uuid() == *serviceUUID_) {
      centralManager_->cancelPeripheralConnection(std::static_pointer_cast<pb::Peripheral>(peripheral.shared_from_this()));
      return;
    }
  }
}

// Ends a link attempt that met an error. A suspended record loses only its reactivation attempt
// and keeps its waiting sends; another record is removed, and its transfers fail with this error.
void BLEManager::processErrorInConnection(const BLEPeerPtr& peer, const std::optional<Error>& error) {
  Guard g(lock_);
  if (!peer) return;
  if (peer->suspended) {
    peer->reactivating = false;
    return;
  }
  removeBLEPeer(peer, error);
}

void BLEManager::didFailToConnectPeripheral(pb::CentralManager& central, const pb::PeripheralPtr& peripheral,
                                            const std::optional<pb::BleError>& error) {
  const auto keep = weak_from_this().lock();  // the owner may let go inside a callback
  if (!keep) return;
  Guard g(lock_);
  if (&central != centralManager_.get() || !peripheral) return;
  const std::string text = error ? error->description : std::string();
  LogCommunicationErrorEvent(2, 1, logCRCOf(*peripheral), "%@", text);
  LogError("Failed to connect to %@. Error: %@", peripheral->identifier(), text);
  auto record = getBLEPeerForCB(*peripheral);
  if (record && record->suspended) {
    // A failed reconnection leaves the suspended record to a later sighting or its time-out.
    record->reactivating = false;
    return;
  }
  removeBLEPeerForCBPeer(*peripheral, error ? std::optional<Error>(errorFromPlatform(*error)) : std::nullopt);
}

void BLEManager::didDisconnectPeripheral(pb::CentralManager& central, const pb::PeripheralPtr& peripheral,
                                         const std::optional<pb::BleError>& error) {
  const auto keep = weak_from_this().lock();  // the owner may let go inside a callback
  if (!keep) return;
  Guard g(lock_);
  if (&central != centralManager_.get() || !peripheral) return;
  auto record = getBLEPeerForCB(*peripheral);
  const bool toRemove = record && record->connectionType() != BLEConnectionTypeCentral && !record->suspended;
  if (error) {
    LogStatusErrorEvent(9, 1, logCRCOf(*peripheral), "%@", error->description);
    if (toRemove) removeBLEPeerForCBPeer(*peripheral, errorFromPlatform(*error));
  } else {
    LogStatusEvent(17, 1, logCRCOf(*peripheral));
    if (toRemove) removeBLEPeerForCBPeer(*peripheral);
  }
  if (record) record->reactivating = false;
}

// ---- the peripheral role ----

void BLEManager::didSubscribeToCharacteristic(pb::PeripheralManager& manager, const pb::CentralPtr& central,
                                              const pb::MutableCharacteristicPtr& /*characteristic*/) {
  const auto keep = weak_from_this().lock();  // the owner may let go inside a callback
  if (!keep) return;
  Guard g(lock_);
  if (&manager != peripheralManager_.get() || !central) return;
  auto record = addDetectedBLEPeerForCBPeer(central);
  if (record->connectionType() == BLEConnectionTypePeripheral) {
    LogStatusEvent(21, 1, logCRCOf(*record), "%@", std::string("As central"));
    return;
  }
  record->setConnectionType(BLEConnectionTypeCentral, now());
  record->cbPeer = central;
  manager.setDesiredConnectionLatency(pb::ConnectionLatency::Low, central);
  if (record->suspended) {
    markPeerAsReactivated(record);
    return;
  }
  LogStatusEvent(10, 1, logCRCOf(*record));
  if (auto d = delegate()) {
    d->BLEconnectionStateChanged(BLEConnectionStateConnected, record);
    LogCommunicationEvent(2, 1, logCRCOf(*record), std::nullopt);
  }
}

void BLEManager::didUnsubscribeFromCharacteristic(pb::PeripheralManager& manager, const pb::CentralPtr& central,
                                                  const pb::MutableCharacteristicPtr& /*characteristic*/) {
  const auto keep = weak_from_this().lock();  // the owner may let go inside a callback
  if (!keep) return;
  Guard g(lock_);
  if (&manager != peripheralManager_.get() || !central) return;
  static const std::string kText = "Central unsubscribed from characteristic";
  LogStatusEvent(16, 1, logCRCOf(*central), "%@", kText);
  LogDebug("%@", kText);
  auto record = getBLEPeerForCB(*central);
  if (!record || record->connectionType() == BLEConnectionTypePeripheral || record->suspended) return;
  LogStatusEvent(16, 1, logCRCOf(*record), "%@", std::string("By unsubscription"));
  removeBLEPeer(record);
}

// ---- removal ----

void BLEManager::removeRecordLocked(const BLEPeerPtr& peer, const std::optional<Error>& error, bool restartWhenEmpty) {
  const auto it = std::find(peers_.begin(), peers_.end(), peer);
  if (it == peers_.end()) {
    peer->setConnectionType(BLEConnectionTypeRemoved, now());
    return;
  }
  peer->setConnectionType(BLEConnectionTypeRemoved, now());
  if (auto d = delegate()) {
    d->BLEconnectionStateChanged(BLEConnectionStateDisconnected, peer);
    LogCommunicationErrorEvent(0, 1, logCRCOf(*peer), "%@", error ? error->localizedDescription : std::string());
  }
  removeIncomingPacketsForPeer(peer);
  removeTransactionsForPeer(peer, error);
  // Sends that waited for a suspended record end with it, never silently.
  auto pending = std::move(peer->pendingTransactions);
  peer->pendingTransactions.clear();
  for (const auto& t : pending) reportFailedTransaction(t, error);
  // The platform connection (or the pending connect) goes with the record.
  if (auto p = peer->peripheral(); p && centralManager_) centralManager_->cancelPeripheralConnection(p);
  peer->reactivating = false;
  // The owner's callbacks above may have changed the list.
  if (auto at = std::find(peers_.begin(), peers_.end(), peer); at != peers_.end()) peers_.erase(at);
  if (restartWhenEmpty) afterPeerRemoved();
}

void BLEManager::removeBLEPeer(const BLEPeerPtr& peer, const std::optional<Error>& error) {
  if (!peer) return;
  Guard g(lock_);
  removeRecordLocked(peer, error, true);
}

void BLEManager::removeBLEPeerForCBPeer(const pb::Peer& cbPeer, const std::optional<Error>& error) {
  Guard g(lock_);
  auto record = getBLEPeerForCB(cbPeer);
  if (!record) return;
  removeBLEPeer(record);
  if (auto d = delegate()) {
    d->BLEFailedConnectingToPeer(record, error);
    LogCommunicationErrorEvent(0, 1, logCRCOf(*record), "%@", error ? error->localizedDescription : std::string());
  }
}

void BLEManager::removeBLEPeerForCBPeer(const pb::Peer& cbPeer) {
  Guard g(lock_);
  if (auto record = getBLEPeerForCB(cbPeer)) removeBLEPeer(record);
}

}  // namespace tw::ble
