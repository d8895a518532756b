#pragma once
// One stream pair to another device: frames out in windows of at most 1024 bytes on the peer's
// outgoing queue, frames in on its incoming queue, and a one-byte ping when asked.
//
// Bounds and faults handled here: a frame's declared length is checked against kMaxFramePayload before
// anything is kept for it (64-bit arithmetic, so no length wraps); the bytes queued on one peer are
// capped (kMaxQueuedBytes), and a refused transaction is returned unqueued; the bytes of incomplete
// incoming frames count against a budget shared with the owner's other peers (IncomingFrameBudget),
// and a peer whose frame would pass it is treated as inconsistent; a short write keeps the
// unwritten rest of its window and writes it first at the next pass, so the stream never breaks; every
// transaction's outcome is claimed once (finished, discarded, or handed back when the peer goes).
//
// Threads: the send queue is guarded by the peer's lock; passes are requested from any thread and
// coalesced without losing a request made while a pass runs. Delegate calls come on the peer's queues
// and are made without the lock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Value.h"
#include "platform/Dispatch.h"
#include "wifi/NTSIncomingPacket.h"
#include "platform/net/NetService.h"
#include "platform/net/Stream.h"
#include "wifi/NTSTransaction.h"

namespace tw {

class NTSPeer;

inline constexpr std::size_t kWriteWindowSize = 1024;
// What incomplete incoming frames may hold across all peers of one owner.
inline constexpr std::size_t kMaxIncomingFrameBytes = 64u << 20;
inline constexpr std::size_t kReadBufferSize = 1024;
inline constexpr std::size_t kMaxQueuedBytes = 32u << 20;

class NTSPeerDelegate {
 public:
  virtual ~NTSPeerDelegate() = default;
  // One complete frame was cut from the input (incoming queue).
  virtual void didReceivePacket(NTSPeer& peer, const NTSIncomingPacketPtr& packet) = 0;
  // A write failed; once for every transaction of the failed window (outgoing queue).
  virtual void didDiscardTransaction(NTSPeer& peer, const NTSTransactionPtr& transaction) = 0;
  // The last bytes of the transaction's frame were written (outgoing queue).
  virtual void didFinishSendingTransaction(NTSPeer& peer, const NTSTransactionPtr& transaction) = 0;
  // The input held something that is neither a frame nor a ping (incoming queue).
  virtual void didDetectReadInconsistency(NTSPeer& peer) = 0;
};

// The bytes that incomplete incoming frames hold, shared by the peers of one owner, so that what
// peers can make us keep does not grow with their number. Any thread.
class IncomingFrameBudget {
 public:
  explicit IncomingFrameBudget(std::size_t limit) : limit_(limit) {}
  // Takes n bytes; false, taking nothing, when that would pass the limit.
  bool take(std::size_t n);
  void give(std::size_t n) { used_.fetch_sub(n); }
  std::size_t used() const { return used_.load(); }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

class NTSPeer : public std::enable_shared_from_this<NTSPeer> {
 public:
  using MonoTime = std::chrono::steady_clock::time_point;

  // A new peer on the current device; its queues come from that device. Streams are neither opened
  // nor scheduled here.
  static std::shared_ptr<NTSPeer> create(platform::net::InputStreamPtr input, platform::net::OutputStreamPtr output);
  ~NTSPeer();
  NTSPeer(const NTSPeer&) = delete;
  NTSPeer& operator=(const NTSPeer&) = delete;

  // Encodes and queues a frame; the transaction id is attached before any pass can report it. The
  // transaction is returned in every case: serializationSuccess false when it cannot be encoded,
  // queued() false when it was not taken (cannot be encoded, or over the queue cap). Starts no pass.
  NTSTransactionPtr addDictionaryToSend(const Map& dictionary, std::any transactionId = {});
  // Appends an encoded transaction; false (not queued) when it would pass the queue cap.
  bool addTransaction(const NTSTransactionPtr& transaction);
  void writeToOutputStream();
  void sendPingIfNeeded();
  void readInputStream();
  // Takes the transaction out of the send queue; reports nothing.
  void discardTransaction(const NTSTransactionPtr& transaction);
  // Every transaction whose outcome is not reported yet (a window still being written first, then
  // the send queue), claimed for the caller, who reports them; the peer writes none of them again.
  std::vector<NTSTransactionPtr> takeUnreportedTransactions();
  // A copy of the send queue.
  std::vector<NTSTransactionPtr> writingTransactions() const;
  bool hasPendingWritingInfo() const;
  bool hasPendingTransactions() const;
  // Bytes waiting to be written (queued frames and the rest of a window).
  std::size_t queuedBytes() const;

  // Whether frames have waited longer than `limit` without a byte of them being written.
  bool isWriteStalled(MonoTime now, std::chrono::nanoseconds limit) const;

  // --- Steps of the passes, public so that they can be driven directly ---
  // Packs the next window from the send queue; `touched` gets the transactions it holds.
  Bytes processNextChunkToSend(std::vector<NTSTransactionPtr>& touched);
  void writeInternalToOutputStream();
  void readInternalInputStream();
  void addReceivedReadData(std::span<const std::uint8_t> bytes);
  bool processCompleteIncomingPackets();
  std::size_t bufferedIncomingBytes() const { return incomingBuffer_.size() - incomingOffset_; }

  // --- Flags (atomic; any thread) ---
  std::atomic<bool> masterDevice{false};
  std::atomic<bool> handshakeStarted{false};
  std::atomic<bool> generalInfoReceived{false};
  std::atomic<bool> needsKey{false};
  std::atomic<bool> confirmedKey{false};
  std::atomic<bool> keyRequested{false};  // a key request of ours awaits its response
  std::atomic<int> keyResponsesSent{0};
  std::atomic<bool> connectionReported{false};
  std::atomic<bool> secureConnectionReported{false};
  std::atomic<bool> locked{false};
  std::atomic<bool> pendingPing{false};

  std::optional<std::string> uuid() const;
  void setUuid(std::optional<std::string> uuid);
  const platform::net::InputStreamPtr& inputStream() const { return input_; }
  const platform::net::OutputStreamPtr& outputStream() const { return output_; }
  std::shared_ptr<NTSPeerDelegate> delegate() const;
  void setDelegate(std::weak_ptr<NTSPeerDelegate> delegate);
  // The found service this side connected to (none on the accepting side).
  platform::net::NetServicePtr remoteService() const;
  void setRemoteService(platform::net::NetServicePtr service);
  MonoTime lastReadActivity() const { return MonoTime(std::chrono::nanoseconds(lastReadActivity_.load())); }
  MonoTime createdAt() const { return createdAt_; }
  // Set before the streams open; without one, only the per-frame cap applies.
  void setIncomingBudget(std::shared_ptr<IncomingFrameBudget> budget) { budget_ = std::move(budget); }

 private:
  NTSPeer(platform::net::InputStreamPtr input, platform::net::OutputStreamPtr output);
  MonoTime now() const;
  void schedule(std::atomic<bool>& running, std::atomic<bool>& requested, const platform::QueuePtr& queue,
                void (NTSPeer::*pass)());
  Bytes packWindowLocked(std::vector<NTSTransactionPtr>& touched);
  void discardTransactions(const std::vector<NTSTransactionPtr>& touched);
  void checkForFinishedTransactions(const std::vector<NTSTransactionPtr>& touched);
  // Charges the budget with what the buffer holds now; false when that is over it.
  bool chargeIncoming();
  void dropIncoming();

  platform::net::InputStreamPtr input_;
  platform::net::OutputStreamPtr output_;
  platform::QueuePtr incomingQueue_;
  platform::QueuePtr outgoingQueue_;
  std::atomic<bool> reading_{false};
  std::atomic<bool> readRequested_{false};
  std::atomic<bool> writing_{false};
  std::atomic<bool> writeRequested_{false};
  std::atomic<bool> writeBroken_{false};  // a write failed: nothing more goes out on this stream
  std::atomic<std::int64_t> lastReadActivity_{0};
  MonoTime createdAt_{};
  std::shared_ptr<IncomingFrameBudget> budget_;

  mutable std::mutex mutex_;  // guards everything below
  std::optional<std::string> uuid_;
  platform::net::NetServicePtr remoteService_;
  std::weak_ptr<NTSPeerDelegate> delegate_;
  std::vector<NTSTransactionPtr> transactions_;
  std::size_t queuedBytes_ = 0;        // remaining bytes of the queued transactions
  Bytes window_;                       // the rest of a window that a short write left
  std::vector<NTSTransactionPtr> windowTouched_;
  std::uint64_t windowGeneration_ = 0;  // changes whenever window_ is replaced or taken
  MonoTime lastWriteProgress_{};

  // Touched by read passes only.
  Bytes incomingBuffer_;
  std::size_t incomingOffset_ = 0;
  std::size_t charged_ = 0;  // what this peer holds of the budget
};

using NTSPeerPtr = std::shared_ptr<NTSPeer>;

}  // namespace tw
