#pragma once
// The transfer being received from one sender, and a command to a central that waits for room in
// the notification queue. Creating a packet counts it on its peer (incomingsNumber), destroying it
// counts it off.

#include <cstdint>
#include <memory>

#include "ble/BLEChunkAssembler.h"
#include "ble/BLEPeer.h"
#include "platform/ble/Peer.h"

namespace tw::ble {

class BLEIncomingPacket {
 public:
  explicit BLEIncomingPacket(const BLEPeerPtr& peer);
  ~BLEIncomingPacket();
  BLEIncomingPacket(const BLEIncomingPacket&) = delete;
  BLEIncomingPacket& operator=(const BLEIncomingPacket&) = delete;

  std::weak_ptr<BLEPeer> peer;
  BLEChunkAssembler assembler;
};

class BLECentralCommand {
 public:
  BLECentralCommand(std::int32_t c, const platform::ble::CentralPtr& to) : command(c), central(to) {}
  std::int32_t command;
  std::weak_ptr<platform::ble::Central> central;  // lapses when the platform drops the central
};

}  // namespace tw::ble
