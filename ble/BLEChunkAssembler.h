#pragma once
// Gathers the chunks of one sender's transfer and checks them against the sequences a sender can
// produce:
//   02 03 <dictionary>                                  a whole transfer in one chunk
//   01 03 <d> (03 <d>)* 02 03 <d>                       a dictionary in several chunks
//   01 03 <d> (03 <d>)* (04 <b>)* 02 04 <b>             a dictionary, then a binary part
// A first chunk (01) always starts over, discarding a half-gathered transfer. A chunk of an unknown
// code adds nothing, but its marker counts: 01 starts over, 02 completes what was gathered. Any other
// chunk out of place, or one that would take a part past its cap, drops what was gathered; the
// assembler is then idle until the next start. Not thread-safe; its owner serialises it.

#include <cstddef>
#include <string>

#include "ble/BLEChunk.h"
#include "ble/BLETransferCoding.h"
#include "foundation/Value.h"

namespace tw::ble {

class BLEChunkAssembler {
 public:
  struct Step {
    enum class Kind { Continue, Complete, Dropped };
    Kind kind = Kind::Continue;
    bool discardedPartial = false;  // a first chunk replaced a half-gathered transfer
    std::string reason;             // Dropped
  };

  explicit BLEChunkAssembler(std::size_t maxPartSize = kBLEMaxEncodedPartSize) : maxPartSize_(maxPartSize) {}

  // Takes one classified chunk (kind Chunk). After Complete the parts are ready to take().
  Step accept(const IncomingValue& chunk);

  bool idle() const { return state_ == State::Idle; }
  const Bytes& dictionaryData() const { return dictionary_; }
  const Bytes& data() const { return data_; }

  // The gathered parts; the assembler is idle again.
  std::pair<Bytes, Bytes> take();

 private:
  enum class State { Idle, Dictionary, Data, Complete };
  Step drop(std::string reason);
  bool append(Bytes& part, std::span<const std::uint8_t> payload);

  std::size_t maxPartSize_;
  State state_ = State::Idle;
  Bytes dictionary_;
  Bytes data_;
};

}  // namespace tw::ble
