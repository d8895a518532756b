/*
 * Carries framed packets and single-byte pings over one stream pair. Outgoing transactions are
 * packed into a window that is kept until the stream has taken all of its bytes, and incoming
 * bytes gather in a buffer from which complete frames are cut and handed to the delegate. Writing
 * and reading each run as passes on their own serial queue, started through schedule. The mutex
 * guards the transaction list, the window and its generation; the incoming buffer, its offset and
 * its charge have no lock and rely on the reading passes being serial. Whoever wins a
 * transaction's claimReport reports its outcome, so it is reported at most once.
 */
#include "wifi/NTSPeer.h"

#include <algorithm>
#include <array>

#include "foundation/Log.h"
#include "platform/DeviceContext.h"

namespace tw {

namespace {

// A buffer that has held a large frame gives its room back once empty.
constexpr std::size_t kMaxBufferKept = 64 * 1024;

// A plain integer, so that the time of the last read can sit in an atomic and be read without the
// lock.
std::int64_t ticks(NTSPeer::MonoTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

NTSPeer::NTSPeer(platform::net::InputStreamPtr input, platform::net::OutputStreamPtr output)
    : input_(std::move(input)), output_(std::move(output)) {
  auto& device = platform::DeviceContext::current();
  incomingQueue_ = device.makeSerialQueue("tw.nts.incoming");
  outgoingQueue_ = device.makeSerialQueue("tw.nts.outgoing");
  // now() takes its clock from the incoming queue, so the queues must exist before this call.
  // Starting the read activity here lets a new peer count as just heard from.
  createdAt_ = now();
  lastReadActivity_.store(ticks(createdAt_));
}

// The budget is shared between peers: a charge not given back here would shrink it for the others.
NTSPeer::~NTSPeer() {
  if (budget_) budget_->give(charged_);
}

bool IncomingFrameBudget::take(std::size_t n) {
  std::size_t used = used_.load();
  do {
    // Comparing with the room left, rather than adding first, cannot overflow. With a limit of 100
    // and 90 used, 10 is granted and 11 refused. A failed exchange reloads the used amount, so the
    // check is repeated on the fresh value.
    if (n > limit_ - std::min(used, limit_)) return false;
  } while (!used_.compare_exchange_weak(used, used + n));
  return true;
}

// Peers must be owned by a shared_ptr, because scheduled passes and incoming packets call
// shared_from_this.
std::shared_ptr<NTSPeer> NTSPeer::create(platform::net::InputStreamPtr input, platform::net::OutputStreamPtr output) {
  return std::shared_ptr<NTSPeer>(new NTSPeer(std::move(input), std::move(output)));
}

NTSPeer::MonoTime NTSPeer::now() const { return incomingQueue_->device().clock().monotonicNow(); }

std::optional<std::string> NTSPeer::uuid() const {
  std::lock_guard lock(mutex_);
  return uuid_;
}

void NTSPeer::setUuid(std::optional<std::string> uuid) {
  std::lock_guard lock(mutex_);
  uuid_ = std::move(uuid);
}

std::shared_ptr<NTSPeerDelegate> NTSPeer::delegate() const {
  std::lock_guard lock(mutex_);
  return delegate_.lock();
}

void NTSPeer::setDelegate(std::weak_ptr<NTSPeerDelegate> delegate) {
  std::lock_guard lock(mutex_);
  delegate_ = std::move(delegate);
}

platform::net::NetServicePtr NTSPeer::remoteService() const {
  std::lock_guard lock(mutex_);
  return remoteService_;
}

void NTSPeer::setRemoteService(platform::net::NetServicePtr service) {
  std::lock_guard lock(mutex_);
  remoteService_ = std::move(service);
}

// --- Sending ---

NTSTransactionPtr NTSPeer::addDictionaryToSend(const Map& dictionary, std::any transactionId) {
  auto transaction = std::make_shared<NTSTransaction>();
  transaction->setDictionary(dictionary);
  transaction->setTransaction_id(std::move(transactionId));
  // The transaction is returned in every case, also when serialization failed or the queue had no
  // room; it is marked as queued only when it was accepted.
  if (transaction->serializationSuccess()) addTransaction(transaction);
  return transaction;
}

// Only queues: nothing is written until writeToOutputStream is called or a pass already running
// reaches the transaction. False means that it would exceed kMaxQueuedBytes, counting the
// unwritten window too.
bool NTSPeer::addTransaction(const NTSTransactionPtr& transaction) {
  std::lock_guard lock(mutex_);
  const std::size_t size = transaction->remainingSize();
  if (size > kMaxQueuedBytes - std::min(queuedBytes_ + window_.size(), kMaxQueuedBytes)) return false;
  // Progress is measured from the moment something starts waiting.
  if (transactions_.empty() && window_.empty()) lastWriteProgress_ = now();
  transactions_.push_back(transaction);
  queuedBytes_ += size;
  transaction->setQueued(true);
  return true;
}

void NTSPeer::discardTransaction(const NTSTransactionPtr& transaction) {
  std::lock_guard lock(mutex_);
  auto it = std::find(transactions_.begin(), transactions_.end(), transaction);
  if (it == transactions_.end()) return;
  // Bytes already packed into a window were subtracted at that time, so only the remainder is
  // taken off.
  queuedBytes_ -= (*it)->remainingSize();
  transactions_.erase(it);
}

// Empties the sending side and returns the transactions nobody has reported yet. They come back
// already claimed, so the caller is the one who has to report them.
std::vector<NTSTransactionPtr> NTSPeer::takeUnreportedTransactions() {
  std::vector<NTSTransactionPtr> all;
  {
    std::lock_guard lock(mutex_);
    all = windowTouched_;
    for (const auto& t : transactions_) {
      // A partly packed transaction is both in the window and at the front of the list, and must
      // be returned once.
      if (std::find(all.begin(), all.end(), t) == all.end()) all.push_back(t);
    }
    windowTouched_.clear();
    window_.clear();
    // Tells a writer that is inside output_->write with a copy of the old window that its result
    // no longer applies.
    ++windowGeneration_;
    transactions_.clear();
    queuedBytes_ = 0;
  }
  std::erase_if(all, [](const NTSTransactionPtr& t) { return !t->claimReport(); });
  return all;
}

std::vector<NTSTransactionPtr> NTSPeer::writingTransactions() const {
  std::lock_guard lock(mutex_);
  return transactions_;
}

bool NTSPeer::hasPendingWritingInfo() const {
  std::lock_guard lock(mutex_);
  return !window_.empty() || !transactions_.empty() || pendingPing.load();
}

bool NTSPeer::hasPendingTransactions() const {
  std::lock_guard lock(mutex_);
  // A transaction whose last bytes were packed has left the list but is still pending until the
  // window is written.
  return !transactions_.empty() || !windowTouched_.empty();
}

std::size_t NTSPeer::queuedBytes() const {
  std::lock_guard lock(mutex_);
  return queuedBytes_ + window_.size();
}

bool NTSPeer::isWriteStalled(MonoTime at, std::chrono::nanoseconds limit) const {
  std::lock_guard lock(mutex_);
  if (transactions_.empty() && window_.empty()) return false;
  return at - lastWriteProgress_ > limit;
}

Bytes NTSPeer::processNextChunkToSend(std::vector<NTSTransactionPtr>& touched) {
  std::lock_guard lock(mutex_);
  return packWindowLocked(touched);
}

// Needs the mutex held. Takes pieces from the front of the list until the window is full, so small
// transactions share a window and a large one spans several. With room for 1000 bytes and
// transactions of 600 and 700, full pieces would take 600 and 400, leaving 300 at the front for
// the next window.
Bytes NTSPeer::packWindowLocked(std::vector<NTSTransactionPtr>& touched) {
  Bytes window;
  touched.clear();
  std::uint64_t capacity = kWriteWindowSize;
  while (capacity > 0 && !transactions_.empty()) {
    const NTSTransactionPtr transaction = transactions_.front();
    const std::size_t before = transaction->remainingSize();
    auto piece = transaction->processNextChunkWithCapacity(capacity);
    queuedBytes_ -= before - transaction->remainingSize();
    // A transaction that gives no piece is removed too, otherwise it would block the list and this
    // loop would not end.
    if (transaction->finished() || !piece) transactions_.erase(transactions_.begin());
    if (std::find(touched.begin(), touched.end(), transaction) == touched.end()) touched.push_back(transaction);
    if (!piece) continue;
    capacity -= piece->size();
    window.insert(window.end(), piece->begin(), piece->end());
  }
  return window;
}

// Lets at most one pass per direction be queued or running, however many requests arrive. The
// captured self keeps the peer alive, and with it the two flags captured by reference.
void NTSPeer::schedule(std::atomic<bool>& running, std::atomic<bool>& requested, const platform::QueuePtr& queue,
                       void (NTSPeer::*pass)()) {
  requested.store(true);
  if (running.exchange(true)) return;  // the running pass sees `requested` before it ends
  queue->async([self = shared_from_this(), &running, &requested, pass] {
    for (;;) {
      // Cleared before the pass, not after, so that a request made while the pass runs stays
      // visible to the check below.
      requested.store(false);
      ((*self).*pass)();
      running.store(false);
      // A request that came after this pass looked is served here rather than lost.
      if (!requested.load() || running.exchange(true)) return;
    }
  });
}

void NTSPeer::writeToOutputStream() { schedule(writing_, writeRequested_, outgoingQueue_, &NTSPeer::writeInternalToOutputStream); }

void NTSPeer::sendPingIfNeeded() {
  // A flag rather than a queued item: several requests before the next write give one ping byte.
  pendingPing.store(true);
  writeToOutputStream();
}

void NTSPeer::readInputStream() { schedule(reading_, readRequested_, incomingQueue_, &NTSPeer::readInternalInputStream); }

void NTSPeer::writeInternalToOutputStream() {
  while (!writeBroken_.load() && output_->hasSpaceAvailable()) {
    Bytes window;
    std::vector<NTSTransactionPtr> touched;
    std::uint64_t generation = 0;
    {
      std::unique_lock lock(mutex_);
      if (window_.empty()) {
        if (!transactions_.empty()) {
          window = packWindowLocked(touched);
        } else if (pendingPing.load()) {
          window = Bytes{kPingByte};
        } else {
          return;
        }
        // A ping asked for while frames wait is not written: the frames carry the activity.
        pendingPing.store(false);
        // Kept in the peer because the stream may take only part of it. If 4 of 10 bytes are
        // written, the next turn copies the remaining 6 from here instead of packing anew.
        window_ = window;
        windowTouched_ = window.empty() ? std::vector<NTSTransactionPtr>{} : touched;
        ++windowGeneration_;
      } else {
        window = window_;
        touched = windowTouched_;
      }
      generation = windowGeneration_;
    }
    if (window.empty()) {
      checkForFinishedTransactions(touched);
      continue;
    }
    // Written without the lock, so other threads can queue meanwhile; the generation is compared
    // afterwards for that reason.
    const std::int64_t written = output_->write(window.data(), window.size());
    // 0: the stream's buffer is full; the window waits for the next space-available event.
    if (written == 0) return;
    if (written < 0) {
      LogError("NTS: Problem sending (-1)");
      // What went before may hold the head of a frame, so nothing written later could be read.
      writeBroken_.store(true);
      {
        std::lock_guard lock(mutex_);
        if (windowGeneration_ == generation) {
          window_.clear();
          windowTouched_.clear();
          ++windowGeneration_;
        }
      }
      discardTransactions(touched);
      return;
    }
    const auto n = std::min(static_cast<std::uint64_t>(written), static_cast<std::uint64_t>(window.size()));
    bool whole = false;
    {
      std::lock_guard lock(mutex_);
      // The peer's removal may have taken the window while it was being written.
      if (windowGeneration_ != generation) return;
      // A partial write counts as progress, so a slow reader is not taken for a stalled one.
      lastWriteProgress_ = now();
      window_.erase(window_.begin(), window_.begin() + static_cast<std::ptrdiff_t>(n));
      whole = window_.empty();
      if (whole) {
        windowTouched_.clear();
        ++windowGeneration_;
      }
    }
    if (whole) checkForFinishedTransactions(touched);
  }
}

void NTSPeer::discardTransactions(const std::vector<NTSTransactionPtr>& touched) {
  {
    std::lock_guard lock(mutex_);
    for (const auto& t : touched) {
      auto it = std::find(transactions_.begin(), transactions_.end(), t);
      if (it == transactions_.end()) continue;
      queuedBytes_ -= (*it)->remainingSize();
      transactions_.erase(it);
    }
  }
  // The delegate is called after the lock is released, so it can call back into the peer.
  auto owner = delegate();
  for (const auto& t : touched) {
    if (t->claimReport() && owner) owner->didDiscardTransaction(*this, t);
  }
}

void NTSPeer::checkForFinishedTransactions(const std::vector<NTSTransactionPtr>& touched) {
  auto owner = delegate();
  for (const auto& t : touched) {
    // A transaction that continues in a later window is not finished yet and is reported with the
    // window that carries its last bytes.
    if (t->finished() && t->claimReport() && owner) owner->didFinishSendingTransaction(*this, t);
  }
}

// --- Receiving ---

void NTSPeer::readInternalInputStream() {
  std::array<std::uint8_t, kReadBufferSize> buffer{};
  while (input_->hasBytesAvailable()) {
    const std::int64_t n = static_cast<std::int64_t>(input_->read(buffer.data(), buffer.size()));
    if (n == 0) {
      LogError("NTS: Problem reading (0)");
      return;
    }
    if (n < 0) {
      LogError("NTS: Problem reading(-1)");
      return;
    }
    addReceivedReadData(std::span(buffer.data(), std::min(static_cast<std::size_t>(n), buffer.size())));
  }
}

void NTSPeer::addReceivedReadData(std::span<const std::uint8_t> bytes) {
  // Any received byte counts as activity, a lone ping as well as part of a frame.
  lastReadActivity_.store(ticks(now()));
  incomingBuffer_.insert(incomingBuffer_.end(), bytes.begin(), bytes.end());
  while (processCompleteIncomingPackets()) {
  }
  // Keep the buffer from growing with what was already cut, and give back the room of a large
  // frame once it has been cut.
  if (incomingOffset_ == incomingBuffer_.size()) {
    if (incomingBuffer_.capacity() > kMaxBufferKept) {
      Bytes().swap(incomingBuffer_);
    } else {
      incomingBuffer_.clear();
    }
    incomingOffset_ = 0;
  } else if (incomingOffset_ >= 4096) {
    // Erasing moves the remaining bytes, so a short cut prefix is left in place until it reaches
    // 4096 bytes.
    incomingBuffer_.erase(incomingBuffer_.begin(), incomingBuffer_.begin() + static_cast<std::ptrdiff_t>(incomingOffset_));
    incomingOffset_ = 0;
  }
  // Charging follows the cutting, so a burst of complete frames that leaves the buffer empty costs
  // nothing.
  if (!chargeIncoming()) {
    LogError("NTS: Incoming frames over the shared limit");
    dropIncoming();
    if (auto owner = delegate()) owner->didDetectReadInconsistency(*this);
  }
}

// Moves the charge by the difference only: holding 300 with 100 charged takes 200, holding 40
// gives 60 back. On refusal charged_ keeps its value, so dropIncoming returns exactly what was
// taken.
bool NTSPeer::chargeIncoming() {
  const std::size_t held = bufferedIncomingBytes();
  if (!budget_ || held == charged_) return true;
  if (held < charged_) {
    budget_->give(charged_ - held);
  } else if (!budget_->take(held - charged_)) {
    return false;
  }
  charged_ = held;
  return true;
}

void NTSPeer::dropIncoming() {
  Bytes().swap(incomingBuffer_);
  incomingOffset_ = 0;
  if (budget_) budget_->give(charged_);
  // Zeroed so that the destructor does not give the same bytes back twice.
  charged_ = 0;
}

// Consumes one ping or one frame and returns true to be called again; false means more bytes are
// needed or the input was dropped.
bool NTSPeer::processCompleteIncomingPackets() {
  const std::size_t available = incomingBuffer_.size() - incomingOffset_;
  if (available == 0) return false;
  const std::uint8_t* head = incomingBuffer_.data() + incomingOffset_;
  // Tested only where a frame could begin, so the same byte value inside a payload is ordinary
  // data.
  if (head[0] == kPingByte) {
    ++incomingOffset_;
    return true;
  }
  if (available < kFrameHeaderSize) return false;
  std::uint64_t length = 0;
  // The length is big-endian: bytes 0, 0, 1, 2 give 258.
  for (int i = 1; i <= 4; ++i) length = length << 8 | head[i];
  // Checked before waiting for the payload, so an excessive length is refused from the header
  // alone.
  if (head[0] != kFrameMarker || length > kMaxFramePayload) {
    LogError("NTS: Inconsistency detected");
    dropIncoming();
    if (auto owner = delegate()) owner->didDetectReadInconsistency(*this);
    return false;
  }
  if (static_cast<std::uint64_t>(available) < kFrameHeaderSize + length) return false;
  auto packet = std::make_shared<NTSIncomingPacket>(shared_from_this());
  const auto begin = incomingBuffer_.begin() + static_cast<std::ptrdiff_t>(incomingOffset_ + kFrameHeaderSize);
  // The packet gets its own copy, since the buffer is trimmed and reused after the cut.
  packet->setReadData(Bytes(begin, begin + static_cast<std::ptrdiff_t>(length)));
  incomingOffset_ += kFrameHeaderSize + static_cast<std::size_t>(length);
  if (auto owner = delegate()) owner->didReceivePacket(*this, packet);
  return true;
}

}  // namespace tw
