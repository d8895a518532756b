// Outgoing transfer record: encoding and accounting.
#include "ble/BLETransaction.h"

namespace tw::ble {

BLETransaction::BLETransaction(const BLEPeerPtr& p) : peer(p) {
  if (p) ++p->transactionsNumber;
}

BLETransaction::~BLETransaction() {
  if (auto p = peer.lock()) --p->transactionsNumber;
}

void BLETransaction::setDictionary(const Map& /*dictionary*/) {}

void BLETransaction::setData(const std::optional<Bytes>& data) { data_ = data; }

}  // namespace tw::ble
