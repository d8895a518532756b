// The consistency tick, the active-record limit, suspension at the remote's request, the time-out
// of suspended records and reactivation.
#include <algorithm>

#include "ble/BLEManager.h"
#include "foundation/TWLogger.h"

namespace tw::ble {

namespace pb = platform::ble;
using Guard = std::lock_guard<std::recursive_mutex>;

void BLEManager::checkForGeneralConsistency() {
  Guard g(lock_);
  // A tick that arrives after the service has stopped does nothing.
  if (!started_) return;
  checkWritingConsistency();
  checkForSuspendConnections();
  checkSuspensionTimeouts();
}

std::vector<BLEPeerPtr> BLEManager::activePeers() const {
  Guard g(lock_);
  std::vector<BLEPeerPtr> out;
  // Active means not suspended, so a record whose link is still being set up counts towards the
  // limit as well.
  for (const auto& p : peers_)
    if (!p->suspended) out.push_back(p);
  return out;
}

std::vector<BLEPeerPtr> BLEManager::expiredSuspendedPeers() const {
  Guard g(lock_);
  const auto limit = now() - bletiming::kSuspendedExpiry;
  std::vector<BLEPeerPtr> out;
  for (const auto& p : peers_) {
    // A record that is being reconnected must not expire under the attempt.
    if (!p->suspended || p->reactivating) continue;
    // A record whose remote was never seen advertising expires by its last activity.
    const auto seen = p->lastSeen ? p->lastSeen : p->lastAccess;
    // With neither time set, the record does not expire.
    if (seen && *seen <= limit) out.push_back(p);
  }
  return out;
}

std::vector<BLEPeerPtr> BLEManager::peersToReactivate() const {
  Guard g(lock_);
  std::vector<BLEPeerPtr> out;
  // Leaving out records already reactivating keeps a second sighting from starting a second
  // connect.
  for (const auto& p : peers_)
    if (!p->pendingTransactions.empty() && !p->reactivating && p->suspended) out.push_back(p);
  return out;
}

void BLEManager::checkForFreeActivePositions() { checkForSuspendConnectionsWithOffset(roomForNewPeer()); }

void BLEManager::checkForSuspendConnections() { checkForSuspendConnectionsWithOffset(0); }

void BLEManager::checkForSuspendConnectionsWithOffset(std::int64_t offset) {
  Guard g(lock_);
  const auto active = activePeers();
  // The offset reserves places for links to come. With a maximum of 5 and five active records,
  // offset 0 gives 0 and nothing happens, while offset 1 gives 1 and one record may be suspended.
  auto excess = offset + static_cast<std::int64_t>(active.size()) - maximumActivePeers();
  if (excess < 1) return;
  const auto limit = now() - bletiming::kSuspensionCandidateAge;
  std::vector<BLEPeerPtr> candidates;
  // Only idle records qualify: no transfer in either direction and a last access that is old
  // enough. Requiring lastAccess also makes the dereference in the sort below valid.
  for (const auto& p : active)
    if (p->suspendable && p->incomingsNumber == 0 && p->transactionsNumber == 0 && p->lastAccess &&
        *p->lastAccess <= limit)
      candidates.push_back(p);
  // The longest unused go first; records with equal times keep their list order.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const BLEPeerPtr& a, const BLEPeerPtr& b) { return *a->lastAccess < *b->lastAccess; });
  for (const auto& p : candidates) {
    if (excess < 1) break;
    if (p->cbPeer && !p->suspended) {
      LogStatusEvent(19, 1, logCRCOf(*p->cbPeer));
      // Must come before cbPeer is reset, because the request finds its target through the record.
      sendSuspensionRequestToPeer(p);
      p->setConnectionType(BLEConnectionTypeNone, now());
      p->suspended = true;
      // Restarts the expiry period for a record that was never seen advertising.
      p->lastAccess = now();
      p->cbPeer.reset();
    }
    --excess;
  }
}

void BLEManager::sendSuspensionRequestToPeer(const BLEPeerPtr& peer) {
  Guard g(lock_);
  if (auto peripheral = peer->peripheral()) {
    sendCommand(kBLECommandSuspend, peripheral);
    std::weak_ptr<BLEManager> weak = weak_from_this();
    // The delay leaves the command time to go out before the link is cut. The closure owns the
    // peripheral, since the record lets go of it right after this call, but holds the manager
    // weakly so that a waiting timer does not keep it alive. The generation check drops a timer
    // left from an earlier start.
    parentQueue_->asyncAfter(bletiming::kPeripheralSuspensionDelay, [weak, peripheral, generation = generation_] {
      auto self = weak.lock();
      if (!self) return;
      Guard g2(self->lock_);
      if (self->isCurrentStart(generation)) self->finishPeripheralSuspension(peripheral);
    });
  } else if (auto central = peer->central()) {
    // A central is only sent the command; no cancel follows from this side.
    sendCommand(kBLECommandSuspend, central);
  }
}

void BLEManager::finishPeripheralSuspension(const pb::PeripheralPtr& peripheral) {
  Guard g(lock_);
  if (centralManager_ && peripheral) centralManager_->cancelPeripheralConnection(peripheral);
}

void BLEManager::suspendPeerByRequest(const BLEPeerPtr& peer) {
  if (!peer) return;
  Guard g(lock_);
  // Tested before the type is reset below, which would hide that this side has a connection to
  // cancel.
  if (peer->connectionType() == BLEConnectionTypePeripheral) {
    if (auto p = peer->peripheral(); p && centralManager_) centralManager_->cancelPeripheralConnection(p);
  }
  removeIncomingPacketsForPeer(peer);
  removeTransactionsForPeer(peer, std::nullopt);
  peer->setConnectionType(BLEConnectionTypeNone, now());
  peer->suspended = true;
  peer->lastAccess = now();
  peer->cbPeer.reset();
}

void BLEManager::checkSuspensionTimeouts() {
  Guard g(lock_);
  // Runs over a returned copy, so removing records does not disturb the loop.
  for (const auto& p : expiredSuspendedPeers()) {
    // Other holders may keep the record after its removal; this type makes hasError report it as
    // unusable.
    p->setConnectionType(BLEConnectionTypeRemoved, now());
    LogStatusEvent(21, 1, p->uuid);
    removeBLEPeer(p);
  }
}

bool BLEManager::checkPeerReactivation(const pb::PeripheralPtr& peripheral, const std::string& uuid) {
  Guard g(lock_);
  for (const auto& p : peersToReactivate()) {
    // The sighting must carry the same uuid text as the record. True means a reconnect was started
    // for it.
    if (p->uuid != uuid) continue;
    LogStatusEvent(20, 1, uuid, "%@", std::string("Writing needed"));
    // Suspension cleared the old handle, so the record takes the one from this sighting.
    p->cbPeer = peripheral;
    p->reactivating = true;
    connectAsCentral(p, peripheral);
    return true;
  }
  return false;
}

void BLEManager::markPeerAsReactivated(const BLEPeerPtr& peer) {
  Guard g(lock_);
  peer->reactivating = false;
  peer->suspended = false;
  // Taking the waiting transfers also removes the record from what peersToReactivate returns.
  auto pending = std::move(peer->pendingTransactions);
  peer->pendingTransactions.clear();
  LogStatusEvent(20, 1, peer->uuid);
  // Towards a peripheral this side writes; otherwise the transfers wait for the remote to read
  // them.
  auto& queue = peer->connectionType() == BLEConnectionTypePeripheral ? peripheralWriteTransactions_
                                                                       : centralReadTransactions_;
  // Appended behind what is already queued, in the order they were made.
  queue.insert(queue.end(), pending.begin(), pending.end());
  std::weak_ptr<BLEManager> weakSelf = weak_from_this();
  // Held weakly, so a record dropped during the delay is not revived.
  std::weak_ptr<BLEPeer> weakPeer = peer;
  parentQueue_->asyncAfter(bletiming::kResumeDelay, [weakSelf, weakPeer, generation = generation_] {
    auto self = weakSelf.lock();
    auto record = weakPeer.lock();
    if (!self || !record) return;
    Guard g2(self->lock_);
    if (self->isCurrentStart(generation)) self->resumeWritingForPeer(record);
  });
}

void BLEManager::resumeWritingForPeer(const BLEPeerPtr& peer) {
  Guard g(lock_);
  if (peer->connectionType() == BLEConnectionTypePeripheral) {
    // A write loop already running is left alone, so that two do not run at once.
    if (!peripheralWriting_) startWritingToPeripheral();
  } else if (!centralReading_) {
    sendRemainingReadRequests();
  }
}

}  // namespace tw::ble
