#include "ble/BLEChunkAssembler.h"

#include <utility>

namespace tw::ble {

BLEChunkAssembler::Step BLEChunkAssembler::drop(std::string reason) {
  state_ = State::Idle;
  // Swapping with a temporary frees the memory at once; clear() would keep the capacity of a large
  // abandoned transfer.
  Bytes().swap(dictionary_);
  Bytes().swap(data_);
  Step step;
  step.kind = Step::Kind::Dropped;
  step.reason = std::move(reason);
  return step;
}

bool BLEChunkAssembler::append(Bytes& part, std::span<const std::uint8_t> payload) {
  // Written as a subtraction because a sum of sizes could wrap. It cannot go below zero, since
  // parts grow only here and stay within the cap.
  if (payload.size() > maxPartSize_ - part.size()) return false;
  part.insert(part.end(), payload.begin(), payload.end());
  return true;
}

BLEChunkAssembler::Step BLEChunkAssembler::accept(const IncomingValue& chunk) {
  if (chunk.kind != IncomingValue::Kind::Chunk) return drop("not a chunk");
  Step step;
  const bool dictionaryCode = chunk.code == BLEChunkCodeDictionary;
  const bool dataCode = chunk.code == BLEChunkCodeData;
  if (chunk.first) {
    if (dataCode) return drop("first chunk of the binary part");
    step.discardedPartial = state_ == State::Dictionary || state_ == State::Data;
    dictionary_.clear();
    data_.clear();
    state_ = State::Dictionary;
    if (dictionaryCode && !append(dictionary_, chunk.payload)) return drop("dictionary part too large");
    return step;
  }
  switch (state_) {
    case State::Idle:
    case State::Complete:
      if (!dictionaryCode && !dataCode && !chunk.last) return step;  // adds nothing to nothing
      // Only a lone last chunk of a dictionary is a whole transfer without a first chunk.
      if (!(chunk.last && dictionaryCode)) return drop("chunk outside a transfer");
      dictionary_.clear();
      data_.clear();
      if (!append(dictionary_, chunk.payload)) return drop("dictionary part too large");
      break;
    case State::Dictionary:
      if (dictionaryCode) {
        if (!append(dictionary_, chunk.payload)) return drop("dictionary part too large");
      } else if (dataCode) {
        if (!append(data_, chunk.payload)) return drop("binary part too large");
        state_ = State::Data;
      }
      break;
    case State::Data:
      if (dictionaryCode) return drop("dictionary chunk after the binary part began");
      if (dataCode && !append(data_, chunk.payload)) return drop("binary part too large");
      break;
  }
  if (chunk.last) {
    state_ = State::Complete;
    step.kind = Step::Kind::Complete;
  }
  return step;
}

std::pair<Bytes, Bytes> BLEChunkAssembler::take() {
  state_ = State::Idle;
  return {std::exchange(dictionary_, {}), std::exchange(data_, {})};
}

}  // namespace tw::ble
