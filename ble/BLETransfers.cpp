// The transfers of a link manager: the send entry, the write loop, serving reads, receiving,
// failure reporting and the queue watchdog.
#include "ble/BLEManager.h"

namespace tw::ble {

namespace pb = platform::ble;

void BLEManager::sendDictionary(const Map& dictionary, const BLEPeerPtr& peer, BLETransactionID transID) {
  sendData(std::nullopt, dictionary, peer, std::move(transID));
}

void BLEManager::sendData(const std::optional<Bytes>& data, const Map& dictionary, const BLEPeerPtr& peer,
                          BLETransactionID transID) {
  if (!peer) return;
  std::lock_guard guard(lock_);
  auto transaction = std::make_shared<BLETransaction>(peer);
  transaction->transaction_id = std::move(transID);
  transaction->setDictionary(dictionary);
  transaction->setData(data);
  peer->lastAccess = now();
  if (transaction->encodingError) {
    reportFailedTransaction(transaction, transaction->encodingError);
    return;
  }
  if (peer->suspended) {
    peer->pendingTransactions.push_back(transaction);
    return;
  }
  switch (peer->connectionType()) {
    case BLEConnectionTypePeripheral:
      peripheralWriteTransactions_.push_back(transaction);
      if (!peripheralWriting_) startWritingToPeripheral();
      break;
    case BLEConnectionTypeCentral:
      centralReadTransactions_.push_back(transaction);
      if (!centralReading_) sendReadRequestToPeer(peer);
      break;
    default:
      reportFailedTransaction(transaction, blecode::kPeerNotReady, "Peer is not ready yet");
      break;
  }
}

void BLEManager::reportFailedTransaction(const BLETransactionPtr& transaction, std::int64_t code,
                                         const std::string& reason) {
  reportFailedTransaction(transaction, BLETransaction::errorWithCode(code, reason));
}

void BLEManager::reportFailedTransaction(const BLETransactionPtr& transaction, const std::optional<Error>& error) {
  if (!transaction) return;
  auto peer = transaction->peer.lock();
  if (auto d = delegate()) d->BLEfailedSendingDataToPeer(peer, transaction->transaction_id, error);
}

void BLEManager::removeTransactionsForPeer(const BLEPeerPtr& peer, const std::optional<Error>& error) {
  std::lock_guard guard(lock_);
  std::vector<BLETransactionPtr> failed;
  for (auto* queue : {&peripheralWriteTransactions_, &centralReadTransactions_}) {
    std::vector<BLETransactionPtr> kept;
    for (auto& t : *queue) (t->peer.lock() == peer ? failed : kept).push_back(t);
    *queue = std::move(kept);
  }
  for (auto& t : failed) reportFailedTransaction(t, error);
}

void BLEManager::removeIncomingPacketsForPeer(const BLEPeerPtr& /*peer*/) {}

void BLEManager::checkWritingConsistency() {}

void BLEManager::startWritingToPeripheral() {}

void BLEManager::sendReadRequestToPeer(const BLEPeerPtr& /*peer*/) {}

void BLEManager::sendRemainingReadRequests() {}

bool BLEManager::sendCommand(int /*command*/, const pb::CentralPtr& /*central*/) { return false; }

void BLEManager::sendCommand(int /*command*/, const pb::PeripheralPtr& /*peripheral*/) {}

void BLEManager::didReceiveReadRequest(pb::PeripheralManager& manager, const pb::AttRequestPtr& request) {
  manager.respondToRequest(request, pb::AttResult::RequestNotSupported);
}

void BLEManager::didReceiveWriteRequests(pb::PeripheralManager& manager,
                                         const std::vector<pb::AttRequestPtr>& requests) {
  for (const auto& r : requests) manager.respondToRequest(r, pb::AttResult::Success);
}

void BLEManager::peripheralManagerIsReadyToUpdateSubscribers(pb::PeripheralManager& /*manager*/) {}

void BLEManager::didUpdateValueForCharacteristic(pb::Peripheral& /*peripheral*/,
                                                 const pb::CharacteristicPtr& /*characteristic*/,
                                                 const std::optional<pb::BleError>& /*error*/) {}

void BLEManager::didWriteValueForCharacteristic(pb::Peripheral& /*peripheral*/,
                                                const pb::CharacteristicPtr& /*characteristic*/,
                                                const std::optional<pb::BleError>& /*error*/) {}

}  // namespace tw::ble
