#include "wifi/NTSTransaction.h"

#include <algorithm>

#include "foundation/Gzip.h"
#include "foundation/MessagePack.h"

namespace tw {

std::optional<Bytes> createflaggedData(std::span<const std::uint8_t> payload) {
  const std::uint64_t n = payload.size();
  if (n > kMaxFramePayload) return std::nullopt;
  Bytes frame;
  frame.reserve(kFrameHeaderSize + payload.size());
  frame.push_back(kFrameMarker);
  // High byte first: a 300-byte payload gives 00 00 01 2C after the marker.
  for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<std::uint8_t>(n >> shift));
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

void NTSTransaction::setDictionary(const Map& dictionary) {
  finished_ = false;
  const Bytes packed = msgpack::encode(dictionary);
  auto frame = createflaggedData(gzipCompress(packed));
  serializationSuccess_ = frame.has_value();
  setDataToSend(std::move(frame));
}

std::optional<Bytes> NTSTransaction::dataToSend() const {
  if (!dataToSend_) return std::nullopt;
  return Bytes(dataToSend_->begin() + static_cast<std::ptrdiff_t>(offset_), dataToSend_->end());
}

std::optional<Bytes> NTSTransaction::processNextChunkWithCapacity(std::uint64_t capacity) {
  const std::size_t rest = remainingSize();
  // rest is also 0 without data, so this guards the dereference below.
  if (capacity == 0 || rest == 0) return std::nullopt;
  const auto begin = dataToSend_->begin() + static_cast<std::ptrdiff_t>(offset_);
  // An exact fit is already the last piece: 2048 bytes at capacity 1024 finish on the second call.
  if (rest <= capacity) {
    finished_ = true;
    Bytes piece(begin, dataToSend_->end());
    dataToSend_.reset();
    offset_ = 0;
    return piece;
  }
  finished_ = false;
  const auto n = static_cast<std::size_t>(capacity);
  Bytes piece(begin, begin + static_cast<std::ptrdiff_t>(n));
  offset_ += n;
  return piece;
}

}  // namespace tw
