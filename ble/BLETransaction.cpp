// Outgoing transfer record: encoding and accounting.
#include "ble/BLETransaction.h"

#include "ble/BLETransferCoding.h"

namespace tw::ble {

// While the count is above zero the record is not picked for suspension. A null peer is accepted
// and counted nowhere.
BLETransaction::BLETransaction(const BLEPeerPtr& p) : peer(p) {
  if (p) ++p->transactionsNumber;
}

BLETransaction::~BLETransaction() {
  // The record may be gone before its transfer.
  if (auto p = peer.lock()) --p->transactionsNumber;
}

void BLETransaction::setDictionary(const Map& dictionary) { keepDictionary(encodeTransactionDictionary(&dictionary)); }

void BLETransaction::setData(const std::optional<Bytes>& data) {
  // No block clears the part, while an empty block still encodes to a part.
  keepData(data ? std::optional<EncodedPart>(encodeTransactionData(*data)) : std::nullopt);
}

void BLETransaction::setEncoded(const EncodedTransfer& parts) {
  keepDictionary(parts.dictionary);
  keepData(parts.data);
}

void BLETransaction::keepDictionary(EncodedPart part) {
  // Set on failure but not cleared on success, so an error from one part survives the other part
  // encoding well.
  if (part.error) encodingError = std::move(part.error);
  dictionaryData_ = part.bytes ? std::move(*part.bytes) : Bytes{};
}

void BLETransaction::keepData(std::optional<EncodedPart> part) {
  data_.reset();
  if (!part) return;
  if (part->error) encodingError = std::move(part->error);
  data_ = std::move(part->bytes);
}

}  // namespace tw::ble
