// Outgoing transfer record: encoding and accounting.
#include "ble/BLETransaction.h"

#include "ble/BLETransferCoding.h"

namespace tw::ble {

BLETransaction::BLETransaction(const BLEPeerPtr& p) : peer(p) {
  if (p) ++p->transactionsNumber;
}

BLETransaction::~BLETransaction() {
  // If the record has gone, its counter went with it.
  if (auto p = peer.lock()) --p->transactionsNumber;
}

void BLETransaction::setDictionary(const Map& dictionary) {
  auto part = encodeTransactionDictionary(&dictionary);
  if (part.error) encodingError = std::move(part.error);
  // A failed encoding leaves an empty part; encodingError is what tells the sender.
  dictionaryData_ = part.bytes ? std::move(*part.bytes) : Bytes{};
}

void BLETransaction::setData(const std::optional<Bytes>& data) {
  // Cleared first, so bytes of an earlier block cannot survive a missing or failed one.
  data_.reset();
  if (!data) return;
  auto part = encodeTransactionData(*data);
  if (part.error) encodingError = std::move(part.error);
  data_ = std::move(part.bytes);
}

}  // namespace tw::ble
