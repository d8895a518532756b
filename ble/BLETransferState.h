#pragma once
// The transfer side's own state inside a link manager: the write loop's guard, the read cycle, the
// chunks served for reads with an offset and the queue watchdog. Each manager has its own.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "ble/BLEPeer.h"
#include "ble/BLETransaction.h"
#include "foundation/Value.h"
#include "platform/ble/Peer.h"

namespace tw::ble {

// Where the head of a queue stood when the watchdog last looked: the transaction itself (held
// weakly, so a new transaction is never taken for an old one) and both cursors.
struct BLEQueueWatch {
  std::weak_ptr<BLETransaction> transaction;
  std::int64_t dictionaryIndex = 0;
  std::int64_t dataIndex = 0;
  bool held = false;
  BLEPeer::Time since{};
};

struct BLETransferState {
  // Watchdog.
  std::optional<BLEPeer::Time> checkDate;
  BLEQueueWatch centralWatch;
  BLEQueueWatch peripheralWatch;
  // Write loop: a pass asked for while one runs (a removal from inside the loop) runs after it.
  bool writePassRunning = false;
  bool writePassAgain = false;
  // Read cycle: the peer that was last asked to read.
  std::weak_ptr<BLEPeer> readCyclePeer;
  // The chunk last served to each central, for the reads with an offset that continue it.
  struct Served {
    std::weak_ptr<platform::ble::Central> central;
    Bytes chunk;
  };
  std::vector<Served> served;
  // Writes awaiting their answer, per peripheral, in the order written (answers come in that order):
  // true for a chunk, false for a link command, whose answer moves nothing.
  struct Expected {
    std::weak_ptr<platform::ble::Peer> peripheral;
    std::deque<bool> chunks;
  };
  std::vector<Expected> expectedAnswers;
};

}  // namespace tw::ble
