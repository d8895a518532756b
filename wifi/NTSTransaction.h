#pragma once
// One outgoing frame of the Wi-Fi stream and the frame format itself.
//
// Frame: marker 0x00, payload length N (unsigned 32-bit, big-endian), N bytes of payload (the packet
// dictionary as MessagePack, then gzip). A ping is the single byte 0x01 between frames.
//
// Bounds: a payload is at most kMaxFramePayload bytes in both directions, so the length field always
// tells the truth and a reader never has to hold more than that for one frame; gunzip output is capped
// at kMaxFrameDecodedSize.
//
// A transaction is filled by one thread and then handed to its peer, whose lock guards it afterwards.

#include <any>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "foundation/Value.h"

namespace tw {

inline constexpr std::uint8_t kFrameMarker = 0x00;
inline constexpr std::uint8_t kPingByte = 0x01;
inline constexpr std::size_t kFrameHeaderSize = 5;
inline constexpr std::uint64_t kMaxFramePayload = 8u << 20;
inline constexpr std::size_t kMaxFrameDecodedSize = 16u << 20;

// The frame for a payload, or nothing when the payload is over kMaxFramePayload.
std::optional<Bytes> createflaggedData(std::span<const std::uint8_t> payload);

class NTSTransaction {
 public:
  NTSTransaction() = default;
  NTSTransaction(const NTSTransaction&) = delete;
  NTSTransaction& operator=(const NTSTransaction&) = delete;

  // Encodes the dictionary into the frame to send. serializationSuccess is false afterwards when the
  // dictionary cannot be carried (its compressed form is over the frame cap); the data is then none.
  void setDictionary(const Map& dictionary);

  // The next piece of the frame, at most `capacity` bytes; none when nothing is left or capacity is 0.
  std::optional<Bytes> processNextChunkWithCapacity(std::uint64_t capacity);

  bool finished() const { return finished_; }
  bool serializationSuccess() const { return serializationSuccess_; }
  void setSerializationSuccess(bool s) { serializationSuccess_ = s; }
  // The part of the frame not yet taken for writing.
  std::optional<Bytes> dataToSend() const;
  void setDataToSend(std::optional<Bytes> d) {
    dataToSend_ = std::move(d);
    offset_ = 0;
  }
  std::size_t remainingSize() const { return dataToSend_ ? dataToSend_->size() - offset_ : 0; }

  // Whoever reports this transaction's outcome claims it first; only the first claim succeeds, so a
  // failed write and the removal of its peer never both report it.
  bool claimReport() { return !reported_.exchange(true); }
  // Whether the peer took it into its send queue (false when refused by the queue cap).
  bool queued() const { return queued_; }
  void setQueued(bool q) { queued_ = q; }

  // What the send result is reported for; never sent. A std::any so that the peer knows nothing of
  // messages or mesh content.
  const std::any& transaction_id() const { return transactionId_; }
  void setTransaction_id(std::any id) { transactionId_ = std::move(id); }

 private:
  bool finished_ = false;
  bool serializationSuccess_ = true;
  std::optional<Bytes> dataToSend_;
  std::size_t offset_ = 0;  // taken pieces are skipped, not copied away, so big frames stay linear
  std::any transactionId_;
  std::atomic<bool> reported_{false};
  bool queued_ = false;
};

using NTSTransactionPtr = std::shared_ptr<NTSTransaction>;

}  // namespace tw
