// The transfers of a link manager: the send entry, the write loop as central, serving reads as
// peripheral, link commands, receiving and reassembly, failure reporting and the queue watchdog.
//
// Invariants kept here beyond the plain algorithm:
// - at most one chunk is in flight (a pass does nothing while one awaits its answer), and only the
//   answer of the peer it went to moves the loop on;
// - removing or suspending the peer of the chunk in flight clears it and starts a new pass; a pass
//   asked for from inside a pass runs right after it;
// - a read cycle whose peer goes passes to the next queued central;
// - the write time-out and the watchdog act at their limits, not only past them;
// - every accepted transfer ends in exactly one callback, also when the service stops.
#include <algorithm>

#include "ble/BLEChunk.h"
#include "ble/BLEIncomingPacket.h"
#include "ble/BLEManager.h"
#include "ble/BLETransferCoding.h"
#include "foundation/Log.h"
#include "foundation/TWLogger.h"

namespace tw::ble {

namespace pb = platform::ble;
using Guard = std::lock_guard<std::recursive_mutex>;

namespace {

constexpr auto kWriteTimeout = std::chrono::seconds(3);
constexpr auto kWatchdogWindow = std::chrono::seconds(5);
constexpr const char* kWatchdogText = "Removed by writing queue consistency error";

// A record's CRC for a peer that may be null: made only for a record that is written.
auto crcOf(const BLEPeerPtr& peer) {
  return [&peer] { return peer ? CRCStringBLEPeer(*peer) : std::string(); };
}
auto crcOf(const pb::PeerPtr& peer) {
  return [&peer] { return peer ? CRCStringPeer(*peer) : std::string(); };
}

// A received value that is dropped leaves this record.
template <LogCRC C>
void logDropped(C&& crc, const std::string& reason) {
  LogStatusErrorEvent(12, 1, crc, "Dropped incoming data: %@", reason);
}

}  // namespace

BLEIncomingPacket::BLEIncomingPacket(const BLEPeerPtr& p) : peer(p) {
  // The count keeps the record off the list of suspension candidates while a transfer is being
  // gathered.
  if (p) ++p->incomingsNumber;
}

BLEIncomingPacket::~BLEIncomingPacket() {
  if (auto p = peer.lock()) --p->incomingsNumber;
}

// The steps that have no place in the manager's public interface.
struct BLETransfers {
  // Complete means the cursor is past the part and nothing was written. Wrote and Nothing both end
  // the pass with the loop still marked busy. Failed means the transfers of a record were removed,
  // so the pass must stop.
  enum class Step { Complete, Wrote, Nothing, Failed };

  // ---- writing as central ----

  static Step sendPart(BLEManager& m, const Bytes& part, const BLEPeerPtr& peer, std::int64_t& index,
                       std::uint8_t code, BLEChunkPartType type) {
    // With a 450-byte part and a size of 180 the cursor goes 0, 180, 360, 540. Since 540 >= 450,
    // the next pass finds the part complete, normally the pass started by the answer to the last
    // chunk.
    if (index >= static_cast<std::int64_t>(part.size())) return Step::Complete;
    if (peer->connectionType() == BLEConnectionTypeRemoved) {
      // Already removed once: its transfers fail, the record is not removed (and reported) again.
      const Error error = makeBLEError(blecode::kInitialConnectionNotCompleted, kBLEErrorTextInitialConnection);
      LogStatusErrorEvent(9, 1, crcOf(peer->cbPeer), "%@", error.localizedDescription);
      m.removeTransactionsForPeer(peer, error);
      return Step::Failed;
    }
    // A central cannot be written to; it fetches its data with reads. The pass ends here with the
    // loop marked busy but no chunk in flight.
    if (peer->connectionType() == BLEConnectionTypeCentral || peer->central()) return Step::Nothing;
    auto peripheral = peer->peripheral();
    auto characteristic = peer->peripheralCharacteristic.lock();
    // Without the peripheral or its characteristic there is nowhere to write, so the whole record
    // is removed and not just this transfer.
    if (!peripheral || !characteristic) {
      m.removeBLEPeer(peer, makeBLEError(blecode::kNilCharacteristic, kBLEErrorTextNilCharacteristic));
      return Step::Failed;
    }
    // Worked out anew for each chunk from the device type and the link's current write limit, so
    // the cursor may advance by different amounts within one part.
    const std::int64_t size =
        writeChunkSizeFor(peer->deviceType, peripheral->maximumWriteValueLength(pb::WriteType::WithResponse));
    const Bytes chunk = createChunkToSendWithData(part, index, type, code, size);
    peripheral->writeValue(chunk, characteristic, pb::WriteType::WithResponse);
    // Noted as a chunk, so that didWriteValueForCharacteristic can tell its answer from that of a
    // link command to the same peripheral.
    expectAnswer(m, peripheral, true);
    setPeripheralWritingTimeOutFor(m, peer);
    index += size;  // past the end means complete
    return Step::Wrote;
  }

  // One pass over the write queue: reports what is complete, writes at most one chunk. Returns false
  // when the pass ended on a failure (the queue changed under it).
  static bool writePass(BLEManager& m) {
    std::vector<BLETransactionPtr> completed;
    bool busy = false;
    bool failed = false;
    const auto generation = m.generation_;
    const auto queue = m.peripheralWriteTransactions_;
    for (const auto& t : queue) {
      auto peer = t->peer.lock();
      if (!peer) {
        // Its record is gone without a removal (cannot normally happen): it still gets its answer.
        std::erase(m.peripheralWriteTransactions_, t);
        m.reportFailedTransaction(t, blecode::kPeerNotReady, kBLEErrorTextNotReady);
        failed = true;
        break;
      }
      const auto dictType = t->data() ? BLEChunkPartDictionaryBeforeData : BLEChunkPartDictionaryOnly;
      auto step = sendPart(m, t->dictionaryData(), peer, t->dictionaryIndex, BLEChunkCodeDictionary, dictType);
      if (step == Step::Failed) {
        failed = true;
        break;
      }
      if (step != Step::Complete) {
        busy = true;
        break;
      }
      if (t->data()) {
        step = sendPart(m, *t->data(), peer, t->dataIndex, BLEChunkCodeData, BLEChunkPartData);
        if (step == Step::Failed) {
          failed = true;
          break;
        }
      }
      LogStatusEvent(6, 1, crcOf(peer));
      if (step != Step::Complete) {
        busy = true;
        break;
      }
      t->ended = true;
      if (auto d = m.delegate()) {
        LogStatusEvent(6, 1, crcOf(peer));
        d->BLEdidSendDataSuccessfullyToPeer(peer, t->transaction_id);
      }
      completed.push_back(t);
      // The owner stopped the service inside the callback: this pass has nothing left to do.
      if (m.generation_ != generation) return true;
    }
    for (const auto& t : completed) std::erase(m.peripheralWriteTransactions_, t);
    if (failed) return false;
    m.peripheralWriting_ = busy;
    return true;
  }

  // Records the chunk in flight and arms a timer for it. Timers are not cancelled: if a chunk sent
  // at 0 s is answered and the next goes out at 1 s, the first timer fires at 3 s, sees an age of
  // 2 s and does nothing, and the second acts at 4 s.
  static void setPeripheralWritingTimeOutFor(BLEManager& m, const BLEPeerPtr& peer) {
    m.lastPeripheralWritingPeer_ = peer;
    m.lastPeripheralWritingDate_ = m.now();
    std::weak_ptr<BLEManager> weak = m.weak_from_this();
    m.parentQueue_->asyncAfter(kWriteTimeout, [weak, generation = m.generation_] {
      auto self = weak.lock();
      if (!self) return;
      Guard g(self->lock_);
      if (self->isCurrentStart(generation)) checkPeripheralWritingTimeout(*self);
    });
  }

  // Adds one entry per write with response. A chunk followed by a suspend command gives true,
  // false: the first answer moves the loop on, the second is consumed without effect.
  static void expectAnswer(BLEManager& m, const pb::PeerPtr& peripheral, bool chunk) {
    auto& all = m.transferState_.expectedAnswers;
    // Lapsed peripherals are cleared whenever a write is noted, so the list does not grow with
    // past links.
    std::erase_if(all, [](const auto& e) { return e.peripheral.expired(); });
    for (auto& e : all)
      if (e.peripheral.lock() == peripheral) {
        e.chunks.push_back(chunk);
        return;
      }
    all.push_back({peripheral, {chunk}});
  }

  // What the answer that just came from the peripheral belongs to; none when nothing was awaited.
  static std::optional<bool> takeAnswer(BLEManager& m, const pb::Peer& peripheral) {
    // Takes the oldest entry off the list, so it must be called exactly once for each answer. True
    // stands for a chunk and false for a command.
    for (auto& e : m.transferState_.expectedAnswers)
      if (e.peripheral.lock().get() == &peripheral && !e.chunks.empty()) {
        const bool chunk = e.chunks.front();
        e.chunks.pop_front();
        return chunk;
      }
    return std::nullopt;
  }

  // Needed when a link is given up: leftover entries would be matched with the answers to later
  // writes on the same object. A null peripheral clears lapsed entries only.
  static void forgetAnswers(BLEManager& m, const pb::PeerPtr& peripheral) {
    std::erase_if(m.transferState_.expectedAnswers,
                  [&](const auto& e) { return e.peripheral.expired() || e.peripheral.lock() == peripheral; });
  }

  // The date is what blocks startWritingToPeripheral, the peer is what an answer is compared with,
  // so both go together. A date left behind would hold the loop until the time-out.
  static void clearInFlight(BLEManager& m) {
    m.lastPeripheralWritingPeer_.reset();
    m.lastPeripheralWritingDate_.reset();
  }

  static void checkPeripheralWritingTimeout(BLEManager& m) {
    // Covers an answered chunk, which has no date, and a newer chunk, whose age is still below the
    // limit.
    if (!m.lastPeripheralWritingDate_ || m.now() - *m.lastPeripheralWritingDate_ < kWriteTimeout) return;
    auto peer = m.lastPeripheralWritingPeer_.lock();
    // The record has meanwhile become a central link, so no write answer is due and the record is
    // not removed.
    if (peer && peer->central()) {
      clearInFlight(m);
      return;
    }
    const Error error = makeBLEError(blecode::kNilCharacteristic, kBLEErrorTextWritingTimeout);
    // Cleared before the removal and the restart below, since no pass writes while a date is set.
    clearInFlight(m);
    if (peer) forgetAnswers(m, peer->cbPeer);
    // A record already marked as removed is not removed or reported a second time.
    if (peer && peer->connectionType() != BLEConnectionTypeRemoved) {
      if (auto p = peer->peripheral(); p && m.centralManager_) m.centralManager_->cancelPeripheralConnection(p);
      LogStatusErrorEvent(3, 1, crcOf(peer->cbPeer), "%@", error.localizedDescription);
      m.removeBLEPeer(peer, error);
    }
    if (!m.peripheralWriteTransactions_.empty())
      m.startWritingToPeripheral();
    else
      m.peripheralWriting_ = false;
  }

  // ---- serving reads as peripheral ----

  static BLETransactionPtr firstReadTransactionFor(BLEManager& m, const pb::Central& central) {
    // Takes the first transfer queued for this very central, not the head of the queue, so a
    // central that reads early is not held up by another one's transfers.
    for (const auto& t : m.centralReadTransactions_) {
      auto peer = t->peer.lock();
      if (peer && peer->cbPeer.get() == &central) return t;
    }
    return nullptr;
  }

  // Hands out the dictionary chunk by chunk, then the block. The cursor moves as the chunk is
  // taken, so another read at offset 0 gets the following chunk; repeats within a chunk are served
  // from the stored copy.
  static Bytes nextServedChunk(BLETransaction& t, bool& final) {
    Bytes chunk;
    if (t.dictionaryIndex < static_cast<std::int64_t>(t.dictionaryData().size())) {
      const auto type = t.data() ? BLEChunkPartDictionaryBeforeData : BLEChunkPartDictionaryOnly;
      chunk = createChunkToSendWithData(t.dictionaryData(), t.dictionaryIndex, type, BLEChunkCodeDictionary,
                                        kBLEReadChunkSize);
      t.dictionaryIndex += kBLEReadChunkSize;
    } else if (t.data()) {
      chunk = createChunkToSendWithData(*t.data(), t.dataIndex, BLEChunkPartData, BLEChunkCodeData, kBLEReadChunkSize);
      t.dataIndex += kBLEReadChunkSize;
    }
    // The first byte of a chunk is its marker. An empty chunk means that both parts are used up,
    // and counting it as final keeps such a transfer from staying in the queue.
    final = chunk.empty() || chunk[0] == BLEChunkMarkerLast;
    return chunk;
  }

  // The result points into the served vector and holds only until an entry is added or erased
  // there.
  static BLETransferState::Served* servedFor(BLEManager& m, const pb::Central& central) {
    auto& served = m.transferState_.served;
    std::erase_if(served, [](const auto& s) { return s.central.expired(); });
    for (auto& s : served)
      if (s.central.lock().get() == &central) return &s;
    return nullptr;
  }

  // ---- receiving ----

  static BLEPeerPtr correctReadingPeer(BLEManager& m, const pb::PeerPtr& sender) {
    // Looked up by identifier because getBLEPeerForCB found no record for this object: a known
    // remote may come back under a new platform object.
    auto record = m.getBLEPeerForCBUUID(sender->identifier(), std::nullopt);
    auto peripheral = std::dynamic_pointer_cast<pb::Peripheral>(sender);
    auto central = std::dynamic_pointer_cast<pb::Central>(sender);
    if (!record) {
      // An unknown remote is sent away. As central we can cut the link ourselves; a central can
      // only be asked to disconnect.
      if (peripheral && m.centralManager_) m.centralManager_->cancelPeripheralConnection(peripheral);
      if (central) m.sendCommand(BLECommandDisconnect, central);
      return nullptr;
    }
    // The type and cbPeer are set before markPeerAsReactivated, which picks the queue for the
    // waiting transfers by the type.
    record->setConnectionType(peripheral ? BLEConnectionTypePeripheral : BLEConnectionTypeCentral, m.now());
    record->cbPeer = sender;
    m.markPeerAsReactivated(record);
    return record;
  }

  // There is at most one open packet per sender, so every chunk of a transfer reaches the same
  // assembler.
  static BLEIncomingPacketPtr incomingPacketFor(BLEManager& m, const pb::Peer& sender) {
    for (const auto& p : m.incomingPackets_) {
      auto peer = p->peer.lock();
      if (peer && peer->cbPeer.get() == &sender) return p;
    }
    return nullptr;
  }

  static void processCompletedIncomingPacket(BLEManager& m, const BLEIncomingPacketPtr& packet) {
    auto record = packet->peer.lock();
    if (record) record->lastAccess = m.now();
    std::erase(m.incomingPackets_, packet);
    auto [dictionaryPart, dataPart] = packet->assembler.take();
    auto decoded = decodeIncomingTransfer(dictionaryPart, dataPart);
    if (!decoded.reason.empty()) logDropped(crcOf(record), decoded.reason);
    if (!decoded.transfer) return;
    if (auto d = m.delegate(); d && record)
      d->BLEdidReceiveDictionary(std::move(decoded.transfer->dictionary), std::move(decoded.transfer->data), record);
  }

  // Asks for the next chunk. Without a characteristic no further read is possible, so the link is
  // cut and the record removed.
  static void readAgain(BLEManager& m, const BLEPeerPtr& record, const pb::PeripheralPtr& peripheral,
                        std::uint8_t code) {
    if (auto characteristic = record->peripheralCharacteristic.lock()) {
      peripheral->readValue(characteristic);
      return;
    }
    LogError("%@", std::string("Read request (new chunck) with null characteristic"));
    if (m.centralManager_) m.centralManager_->cancelPeripheralConnection(peripheral);
    m.removeBLEPeerForCBPeer(*peripheral, makeBLEError(code, kBLEErrorTextCharacteristicNull));
  }

  // The record may be null, as commands are accepted from senders without one.
  static void handleCommand(BLEManager& m, std::int32_t command, const pb::PeerPtr& sender, const BLEPeerPtr& record) {
    auto peripheral = std::dynamic_pointer_cast<pb::Peripheral>(sender);
    switch (command) {
      case BLECommandReadRequest: {
        if (!peripheral) return;  // centrals have nothing to ask us to read
        auto characteristic = record ? record->peripheralCharacteristic.lock() : nullptr;
        if (characteristic) {
          peripheral->readValue(characteristic);
          return;
        }
        LogError("%@", std::string("Read request with null characteristic"));
        if (m.centralManager_) m.centralManager_->cancelPeripheralConnection(peripheral);
        m.removeBLEPeerForCBPeer(*sender, makeBLEError(blecode::kCharacteristicIsNull, kBLEErrorTextCharacteristicNull));
        return;
      }
      case BLECommandSuspend:
        if (record) m.suspendPeerByRequest(record);
        // Logged through the sender, because the suspension has already reset the record's cbPeer.
        LogStatusEvent(19, 1, crcOf(sender), "%@", std::string("By request"));
        return;
      case BLECommandDisconnect:
        LogStatusEvent(17, 1, crcOf(sender), "%@", std::string("By request"));
        m.removeBLEPeerForCBPeer(*sender);
        if (peripheral) {
          if (m.centralManager_) m.centralManager_->cancelPeripheralConnection(peripheral);
          LogStatusEvent(8, 1, crcOf(sender));
        }
        return;
      // Unknown command numbers are ignored and the link stays up.
      default:
        return;
    }
  }

  static void readData(BLEManager& m, const Bytes& value, const pb::PeerPtr& sender) {
    if (value.empty() || !sender) return;
    Guard g(m.lock_);
    if (!m.started_) return;
    auto record = m.getBLEPeerForCB(*sender);
    const auto v = classifyIncomingValue(value);
    switch (v.kind) {
      case IncomingValue::Kind::Empty:
        return;
      case IncomingValue::Kind::Malformed:
        if (record)
          logDropped(crcOf(record), v.reason);
        else
          logDropped(crcOf(sender), v.reason);
        // Only a final chunk or a command ends a peripheral's read cycle.
        if (auto peripheral = std::dynamic_pointer_cast<pb::Peripheral>(sender); peripheral && record)
          readAgain(m, record, peripheral, value.front());
        return;
      case IncomingValue::Kind::Command:
        handleCommand(m, v.command, sender, record);
        return;
      case IncomingValue::Kind::Chunk:
        break;
    }
    if (!record) record = correctReadingPeer(m, sender);
    if (!record) {
      logDropped(crcOf(sender), "chunk from an unknown sender");
      return;
    }
    auto packet = incomingPacketFor(m, *sender);
    if (!packet) {
      packet = std::make_shared<BLEIncomingPacket>(record);
      m.incomingPackets_.push_back(packet);
    }
    const auto step = packet->assembler.accept(v);
    if (v.code != BLEChunkCodeDictionary && v.code != BLEChunkCodeData && !v.payload.empty())
      logDropped(crcOf(record), "payload of an unknown chunk code");
    if (step.discardedPartial) logDropped(crcOf(record), "transfer restarted before its last chunk");
    if (step.kind == BLEChunkAssembler::Step::Kind::Dropped) logDropped(crcOf(record), step.reason);
    LogStatusEvent(7, 1, crcOf(record));
    if (step.kind == BLEChunkAssembler::Step::Kind::Complete) {
      processCompletedIncomingPacket(m, packet);
      return;
    }
    // A peripheral serves its transfer to reads: keep reading until its last chunk, also past a
    // dropped one, so that its read queue moves on.
    if (v.last) return;
    if (auto peripheral = std::dynamic_pointer_cast<pb::Peripheral>(sender)) readAgain(m, record, peripheral, v.code);
  }

  // ---- watchdog ----

  static bool transactionExceedsTime(BLEManager& m, const BLETransactionPtr& t, BLEQueueWatch& watch) {
    // Called with the head of a queue; an empty queue is not a stall.
    if (!t) return false;
    const bool same = watch.held && watch.transaction.lock() == t && watch.dictionaryIndex == t->dictionaryIndex &&
                      watch.dataIndex == t->dataIndex;
    // The first look only stores the position, so a stall needs at least two.
    if (!watch.held) {
      watch = BLEQueueWatch{t, t->dictionaryIndex, t->dataIndex, true, m.now()};
      return false;
    }
    if (same) {
      // A head stored at 10 s and found at the same cursors at 16 s has stood for 6 s, which is
      // over the 5 s window. Releasing the watch lets the next head start afresh.
      if (m.now() - watch.since >= kWatchdogWindow) {
        watch.held = false;
        watch.transaction.reset();
        return true;
      }
      return false;
    }
    // Progress: the new position is stored, the observation keeps its start.
    watch.transaction = t;
    watch.dictionaryIndex = t->dictionaryIndex;
    watch.dataIndex = t->dataIndex;
    return false;
  }

  // Gives up the link of a stalled head, which means its whole record, not just the one transfer.
  static void removeStalled(BLEManager& m, const BLETransactionPtr& head) {
    auto peer = head->peer.lock();
    if (!peer) {
      // With the record gone its direction is unknown, so both queues are searched; erasing from
      // the one without it does nothing.
      std::erase(m.peripheralWriteTransactions_, head);
      std::erase(m.centralReadTransactions_, head);
      m.reportFailedTransaction(head, std::nullopt);
      return;
    }
    // A peripheral's connection can be cancelled from here, while a central is told to disconnect
    // by command.
    if (peer->connectionType() != BLEConnectionTypeCentral) {
      if (auto p = peer->peripheral(); p && m.centralManager_) m.centralManager_->cancelPeripheralConnection(p);
      LogStatusErrorEvent(9, 1, crcOf(peer->cbPeer), "%@", std::string(kWatchdogText));
    } else {
      m.sendCommand(BLECommandDisconnect, peer->central());
      LogStatusErrorEvent(8, 1, crcOf(peer->cbPeer), "%@", std::string(kWatchdogText));
    }
    m.removeBLEPeer(peer);
  }

  static void checkWriteQueue(BLEManager& m) {
    auto& queue = m.peripheralWriteTransactions_;
    if (m.peripheralWriting_) {
      // A copy of the pointer, because the removal takes the entry out of the queue while it is
      // still in use.
      auto head = queue.empty() ? nullptr : queue.front();
      if (transactionExceedsTime(m, head, m.transferState_.peripheralWatch)) {
        removeStalled(m, head);
        // What other peers have queued goes on; with nothing left the loop is marked idle so that
        // the next send starts it.
        if (!queue.empty())
          m.startWritingToPeripheral();
        else
          m.peripheralWriting_ = false;
      }
    } else if (!queue.empty()) {
      m.startWritingToPeripheral();  // an idle loop with queued transfers
    }
  }

  // The counterpart for transfers that centrals fetch. Its watch is separate, so progress in one
  // queue does not hide a stall in the other.
  static void checkReadQueue(BLEManager& m) {
    auto& queue = m.centralReadTransactions_;
    if (m.centralReading_) {
      auto head = queue.empty() ? nullptr : queue.front();
      // The removal passes the cycle on (or closes it when nothing is left).
      if (transactionExceedsTime(m, head, m.transferState_.centralWatch)) removeStalled(m, head);
      if (queue.empty()) m.centralReading_ = false;
    } else if (!queue.empty()) {
      m.sendRemainingReadRequests();  // a closed cycle with queued transfers
    }
  }

  // ---- stop ----

  static std::vector<BLETransactionPtr> takeAllAtStop(BLEManager& m) {
    // Gathers the queued transfers and those waiting on suspended records, and empties everything.
    // Nothing is reported here; failTransfersAtStop does that with the returned list.
    std::vector<BLETransactionPtr> all;
    all.insert(all.end(), m.peripheralWriteTransactions_.begin(), m.peripheralWriteTransactions_.end());
    all.insert(all.end(), m.centralReadTransactions_.begin(), m.centralReadTransactions_.end());
    for (const auto& p : m.peers_) {
      all.insert(all.end(), p->pendingTransactions.begin(), p->pendingTransactions.end());
      p->pendingTransactions.clear();
    }
    m.peripheralWriteTransactions_.clear();
    m.centralReadTransactions_.clear();
    m.incomingPackets_.clear();
    m.peripheralWriting_ = false;
    m.centralReading_ = false;
    clearInFlight(m);
    // Also drops the awaited answers, served chunks and watches, so a later start does not see
    // those of this one.
    m.transferState_ = BLETransferState{};
    return all;
  }
};

// ---- the send entry ----

void BLEManager::sendDictionary(const Map& dictionary, const BLEPeerPtr& peer, BLETransactionID transID) {
  sendData(std::nullopt, dictionary, peer, std::move(transID));
}

void BLEManager::sendData(const std::optional<Bytes>& data, const Map& dictionary, const BLEPeerPtr& peer,
                          BLETransactionID transID) {
  sendEncoded(encodeTransfer(dictionary, data), peer, std::move(transID));
}

void BLEManager::sendEncoded(const EncodedTransfer& parts, const BLEPeerPtr& peer, BLETransactionID transID) {
  const auto keep = weak_from_this().lock();  // the owner may let go inside a callback
  Guard g(lock_);
  auto transaction = std::make_shared<BLETransaction>(peer);
  transaction->transaction_id = std::move(transID);
  transaction->setEncoded(parts);
  if (peer) peer->lastAccess = now();
  if (transaction->encodingError) {
    reportFailedTransaction(transaction, transaction->encodingError);
    return;
  }
  // A record of an earlier start (or of another manager) has no link here.
  if (!peer || !started_ || std::find(peers_.begin(), peers_.end(), peer) == peers_.end()) {
    reportFailedTransaction(transaction, blecode::kPeerNotReady, kBLEErrorTextNotReady);
    return;
  }
  if (peer->suspended) {
    if (peer->pendingTransactions.size() >= kBLEMaxPendingTransactions) {
      reportFailedTransaction(transaction, blecode::kPeerNotReady, kBLEErrorTextNotReady);
      return;
    }
    peer->pendingTransactions.push_back(transaction);
    return;
  }
  switch (peer->connectionType()) {
    case BLEConnectionTypePeripheral:
      peripheralWriteTransactions_.push_back(transaction);
      if (peripheralWriting_) {
        LogStatusEvent(5, 1, logCRCOf(*peer), "%lu pending transactions",
                       static_cast<unsigned long>(peripheralWriteTransactions_.size()));
      } else {
        startWritingToPeripheral();
        LogStatusEvent(5, 1, logCRCOf(*peer));
      }
      break;
    case BLEConnectionTypeCentral:
      centralReadTransactions_.push_back(transaction);
      if (!centralReading_) {
        sendReadRequestToPeer(peer);
      } else {
        LogStatusEvent(18, 1, logCRCOf(*peer), "%lu pending transactions",
                       static_cast<unsigned long>(centralReadTransactions_.size()));
      }
      break;
    default:
      reportFailedTransaction(transaction, blecode::kPeerNotReady, kBLEErrorTextNotReady);
      break;
  }
}

// ---- failure reporting ----

void BLEManager::reportFailedTransaction(const BLETransactionPtr& transaction, std::int64_t code,
                                         const std::string& reason) {
  reportFailedTransaction(transaction, makeBLEError(code, reason));
}

void BLEManager::reportFailedTransaction(const BLETransactionPtr& transaction, const std::optional<Error>& error) {
  if (!transaction || transaction->ended) return;
  transaction->ended = true;
  LogStatusErrorEvent(1, 1, std::nullopt, "%@", error ? error->localizedDescription : std::string());
  if (auto d = delegate()) d->BLEfailedSendingDataToPeer(transaction->peer.lock(), transaction->transaction_id, error);
}

void BLEManager::removeTransactionsForPeer(const BLEPeerPtr& peer, const std::optional<Error>& error) {
  if (!peer) return;
  Guard g(lock_);
  const bool readCycleGoes = transferState_.readCyclePeer.lock() == peer;
  for (auto* queue : {&peripheralWriteTransactions_, &centralReadTransactions_}) {
    const auto walk = *queue;
    std::vector<BLETransactionPtr> gone;
    for (const auto& t : walk) {
      if (t->peer.lock() != peer) continue;
      gone.push_back(t);
      if (t->ended) continue;
      t->ended = true;
      LogStatusErrorEvent(10, 1, logCRCOf(*peer), "%@", error ? error->localizedDescription : std::string());
      if (auto d = delegate()) d->BLEfailedSendingDataToPeer(peer, t->transaction_id, error);
    }
    for (const auto& t : gone) std::erase(*queue, t);
  }
  if (peer->cbPeer) BLETransfers::forgetAnswers(*this, peer->cbPeer);
  std::erase_if(transferState_.served, [&](const auto& s) {
    auto c = s.central.lock();
    return !c || c == peer->cbPeer;
  });
  // The chunk in flight went to this peer: its answer will not come, the loop moves on.
  if (lastPeripheralWritingPeer_.lock() == peer) {
    BLETransfers::clearInFlight(*this);
    if (!peripheralWriteTransactions_.empty()) {
      startWritingToPeripheral();
    } else {
      peripheralWriting_ = false;
    }
  } else if (peripheralWriteTransactions_.empty()) {
    peripheralWriting_ = false;
  } else if (!lastPeripheralWritingDate_) {
    // Nothing in flight: the head may have been this peer's, holding the loop without writing.
    startWritingToPeripheral();
  }
  if (centralReadTransactions_.empty()) {
    centralReading_ = false;
    transferState_.readCyclePeer.reset();
  } else if (readCycleGoes && centralReading_) {
    sendRemainingReadRequests();
  }
}

// Dropping the packets discards half-received transfers without a log record or callback, and
// their destructors lower the record's count.
void BLEManager::removeIncomingPacketsForPeer(const BLEPeerPtr& peer) {
  Guard g(lock_);
  std::erase_if(incomingPackets_, [&](const BLEIncomingPacketPtr& p) { return p->peer.lock() == peer; });
}

std::vector<BLETransactionPtr> BLEManager::takeTransfersAtStop() {
  Guard g(lock_);
  return BLETransfers::takeAllAtStop(*this);
}

// Works on the list from takeTransfersAtStop and takes no lock itself; the transfers have already
// left the queues, so callbacks find them empty.
void BLEManager::failTransfersAtStop(const std::vector<BLETransactionPtr>& transactions) {
  for (const auto& t : transactions) reportFailedTransaction(t, blecode::kPeerNotReady, kBLEErrorTextNotReady);
}

// ---- the watchdog ----

void BLEManager::checkWritingConsistency() {
  Guard g(lock_);
  auto& state = transferState_;
  // The first tick opens a window and the first one at least 5 s later does the check. With ticks
  // at 0, 2, 4 and 6 s it runs at 6 s, and the tick after that opens the next window.
  if (!state.checkDate) {
    state.checkDate = now();
    return;
  }
  if (now() - *state.checkDate < kWatchdogWindow) return;
  BLETransfers::checkReadQueue(*this);
  BLETransfers::checkWriteQueue(*this);
  transferState_.checkDate.reset();
}

// ---- writing as central ----

void BLEManager::startWritingToPeripheral() {
  const auto keep = weak_from_this().lock();  // the owner may let go inside a callback
  Guard g(lock_);
  auto& state = transferState_;
  if (state.writePassRunning) {
    state.writePassAgain = true;
    return;
  }
  state.writePassRunning = true;
  do {
    state.writePassAgain = false;
    // One chunk in flight: its answer (or its time-out) runs the next pass.
    if (lastPeripheralWritingDate_) break;
    if (!BLETransfers::writePass(*this)) {
      // A failure removed transfers under the pass: go over what remains.
      state.writePassAgain = !peripheralWriteTransactions_.empty();
      if (!state.writePassAgain) peripheralWriting_ = false;
    }
  } while (state.writePassAgain);
  state.writePassRunning = false;
}

void BLEManager::didWriteValueForCharacteristic(pb::Peripheral& peripheral, const pb::CharacteristicPtr& /*c*/,
                                                const std::optional<pb::BleError>& error) {
  const auto keep = weak_from_this().lock();  // the owner may let go inside a callback
  if (!keep) return;
  Guard g(lock_);
  if (!started_) return;
  // Only the answer to the chunk in flight moves the loop: not a command's, nor a late one of
  // another peer.
  const auto answered = BLETransfers::takeAnswer(*this, peripheral);
  auto inFlight = lastPeripheralWritingPeer_.lock();
  if (!answered || !*answered || !lastPeripheralWritingDate_ || !inFlight || inFlight->cbPeer.get() != &peripheral)
    return;
  if (error) {
    auto record = getBLEPeerForCB(peripheral);
    LogStatusErrorEvent(7, 1, logCRCOf(peripheral), "%@", error->description);
    if (record) removeBLEPeer(record, errorFromPlatform(*error));
    if (auto p = inFlight->peripheral(); p && centralManager_) centralManager_->cancelPeripheralConnection(p);
    // The removal already cleared this chunk and ran a pass, which may have put another peer's
    // chunk in flight: that one waits for its own answer.
    if (lastPeripheralWritingPeer_.lock() != inFlight) return;
  }
  BLETransfers::clearInFlight(*this);
  startWritingToPeripheral();
}

// ---- serving reads as peripheral, link commands ----

void BLEManager::sendReadRequestToPeer(const BLEPeerPtr& peer) {
  Guard g(lock_);
  if (!peer) return;
  // The result is not needed: a command refused by a full queue waits in pendingCommands_, and the
  // cycle counts as open either way.
  sendCommand(BLECommandReadRequest, peer->central());
  transferState_.readCyclePeer = peer;
  centralReading_ = true;
}

// Moves the cycle to the central at the head of the queue, or closes it when the queue is empty.
void BLEManager::sendRemainingReadRequests() {
  Guard g(lock_);
  if (centralReadTransactions_.empty()) {
    centralReading_ = false;
    transferState_.readCyclePeer.reset();
    return;
  }
  sendReadRequestToPeer(centralReadTransactions_.front()->peer.lock());
}

// True means the platform took the command. False covers both a command that now waits and one
// that could not be addressed at all, which is not kept.
bool BLEManager::sendCommand(int command, const pb::CentralPtr& central) {
  Guard g(lock_);
  if (!central || !peripheralManager_ || !peripheralCharacteristic_) return false;
  // Naming the single central keeps the other subscribers from receiving the command.
  if (peripheralManager_->updateValue(commandData(command), peripheralCharacteristic_,
                                      std::vector<pb::CentralPtr>{central}))
    return true;
  // One waiting copy of a command per central is enough (an unknown central's every chunk asks
  // for command 5), which keeps the list bounded.
  const bool waiting = std::any_of(pendingCommands_.begin(), pendingCommands_.end(), [&](const auto& c) {
    return c->command == command && c->central.lock() == central;
  });
  if (!waiting) pendingCommands_.push_back(std::make_shared<BLECentralCommand>(command, central));
  return false;
}

// Dropped silently when the record or its characteristic is missing; unlike commands to a central,
// nothing waits for a retry.
void BLEManager::sendCommand(int command, const pb::PeripheralPtr& peripheral) {
  Guard g(lock_);
  if (!peripheral) return;
  auto record = getBLEPeerForCB(*peripheral);
  auto characteristic = record ? record->peripheralCharacteristic.lock() : nullptr;
  if (!characteristic) return;
  peripheral->writeValue(commandData(command), characteristic, pb::WriteType::WithResponse);
  // The command's answer comes through the same callback as a chunk's, so it is noted as false and
  // does not move the write loop.
  BLETransfers::expectAnswer(*this, peripheral, false);
}

void BLEManager::peripheralManagerIsReadyToUpdateSubscribers(pb::PeripheralManager& manager) {
  const auto keep = weak_from_this().lock();  // the owner may let go inside a callback
  if (!keep) return;
  Guard g(lock_);
  if (&manager != peripheralManager_.get()) return;
  LogStatusErrorEvent(11, 1, std::nullopt);
  auto waiting = std::exchange(pendingCommands_, {});
  std::size_t taken = 0;
  while (taken < waiting.size()) {
    const auto& c = waiting[taken++];
    auto central = c->central.lock();
    if (!central) continue;  // lapsed: dropped
    if (!sendCommand(c->command, central)) break;  // waits again, behind the ones not taken
  }
  pendingCommands_.insert(pendingCommands_.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(taken),
                          waiting.end());
}

void BLEManager::didReceiveReadRequest(pb::PeripheralManager& manager, const pb::AttRequestPtr& request) {
  const auto keep = weak_from_this().lock();  // the owner may let go inside a callback
  if (!keep) return;
  Guard g(lock_);
  if (&manager != peripheralManager_.get()) return;
  if (!characteristicUUID_ || !request->characteristic() || request->characteristic()->uuid() != *characteristicUUID_) {
    manager.respondToRequest(request, pb::AttResult::AttributeNotFound);
    return;
  }
  const auto& central = request->central();
  if (!central) {
    manager.respondToRequest(request, pb::AttResult::UnlikelyError);
    return;
  }
  if (request->offset() > 0) {
    // A long read continues the chunk it began with.
    auto* served = BLETransfers::servedFor(*this, *central);
    if (!served || request->offset() > served->chunk.size()) {
      manager.respondToRequest(request, pb::AttResult::InvalidOffset);
      return;
    }
    request->setValue(Bytes(served->chunk.begin() + static_cast<std::ptrdiff_t>(request->offset()), served->chunk.end()));
    manager.respondToRequest(request, pb::AttResult::Success);
    return;
  }
  auto transaction = BLETransfers::firstReadTransactionFor(*this, *central);
  if (!transaction) {
    manager.respondToRequest(request, pb::AttResult::UnlikelyError);
    return;
  }
  bool final = false;
  Bytes chunk = BLETransfers::nextServedChunk(*transaction, final);
  if (auto* served = BLETransfers::servedFor(*this, *central))
    served->chunk = chunk;
  else
    transferState_.served.push_back({central, chunk});
  request->setValue(std::move(chunk));
  manager.respondToRequest(request, pb::AttResult::Success);
  if (!final) return;
  // Reported while still queued, as the write loop does; a removal or stop from inside the callback
  // does not report it again.
  transaction->ended = true;
  if (auto d = delegate()) d->BLEdidSendDataSuccessfullyToPeer(transaction->peer.lock(), transaction->transaction_id);
  std::erase(centralReadTransactions_, transaction);
  sendRemainingReadRequests();
}

// ---- receiving ----

void BLEManager::didReceiveWriteRequests(pb::PeripheralManager& manager, const std::vector<pb::AttRequestPtr>& requests) {
  const auto keep = weak_from_this().lock();  // the owner may let go inside a callback
  if (!keep) return;
  Guard g(lock_);
  if (&manager != peripheralManager_.get()) return;
  for (const auto& r : requests) {
    BLETransfers::readData(*this, r->value(), r->central());
    if (&manager == peripheralManager_.get()) manager.respondToRequest(r, pb::AttResult::Success);
  }
}

void BLEManager::didUpdateValueForCharacteristic(pb::Peripheral& peripheral, const pb::CharacteristicPtr& characteristic,
                                                 const std::optional<pb::BleError>& error) {
  const auto keep = weak_from_this().lock();  // the owner may let go inside a callback
  if (!keep) return;
  if (error) {
    LogStatusErrorEvent(6, 1, logCRCOf(peripheral), "%@", error->description);
    LogError("Error discovering characteristics: %@", error->description);
    return;
  }
  if (!characteristic) return;
  const auto value = characteristic->value();
  if (!value) return;
  auto sender = std::static_pointer_cast<pb::Peer>(peripheral.shared_from_this());
  BLETransfers::readData(*this, *value, sender);
}

}  // namespace tw::ble
