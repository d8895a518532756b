#pragma once
// One outgoing transfer: a packet dictionary and an optional binary block to one linked peer,
// encoded once, then moved in chunks by the write loop or served to the peer's reads. Creating
// one counts it on its peer (transactionsNumber), destroying it counts it off.

#include <cstdint>
#include <memory>
#include <optional>

#include "ble/BLEPeer.h"
#include "ble/BLETypes.h"
#include "foundation/Error.h"
#include "foundation/Value.h"

namespace tw::ble {

inline constexpr std::size_t kBLEMaximumBinarySize = 143360;

class BLETransaction {
 public:
  explicit BLETransaction(const BLEPeerPtr& peer);
  ~BLETransaction();
  BLETransaction(const BLETransaction&) = delete;
  BLETransaction& operator=(const BLETransaction&) = delete;

  // Keeps only the encoding of the dictionary; a failure sets encodingError.
  void setDictionary(const Map& dictionary);
  // Keeps the encoding of the block (none: no binary part); a failure sets encodingError.
  void setData(const std::optional<Bytes>& data);

  const Bytes& dictionaryData() const { return dictionaryData_; }
  const std::optional<Bytes>& data() const { return data_; }

  std::weak_ptr<BLEPeer> peer;
  std::int64_t dictionaryIndex = 0;
  std::int64_t dataIndex = 0;
  BLETransactionID transaction_id;
  std::optional<Error> encodingError;
  // Its one callback (sent or failed) has been made; no later path reports it again.
  bool ended = false;

  static Error errorWithCode(std::int64_t code, std::string reason) { return makeBLEError(code, std::move(reason)); }

 private:
  Bytes dictionaryData_;
  std::optional<Bytes> data_;
};

}  // namespace tw::ble
