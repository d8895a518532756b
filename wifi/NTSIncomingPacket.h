#pragma once
// The payload of one received frame, decoded on first use. Used by one thread at a time.

#include <memory>
#include <optional>

#include "foundation/Value.h"

namespace tw {

class NTSPeer;

class NTSIncomingPacket {
 public:
  explicit NTSIncomingPacket(std::shared_ptr<NTSPeer> peer) : peer_(std::move(peer)) {}

  const Bytes& readData() const { return readData_; }
  void setReadData(Bytes d) { readData_ = std::move(d); }
  // The payload as a dictionary (gunzip with its output capped, then MessagePack); none when it is
  // not one. A failure is tried again on the next call.
  const std::optional<Map>& readDictionary();
  const std::shared_ptr<NTSPeer>& peer() const { return peer_; }

 private:
  std::optional<Map> readDictionary_;
  Bytes readData_;
  std::shared_ptr<NTSPeer> peer_;
};

using NTSIncomingPacketPtr = std::shared_ptr<NTSIncomingPacket>;

}  // namespace tw
