/*
 * Keeps one link record's connection type with the time it was set, and derives from them whether
 * the link counts as failed. The overloads without a time read the current device's monotonic
 * clock. The free functions turn a record or platform peer into its log number.
 */
#include "ble/BLEPeer.h"

#include "foundation/StringUtils.h"
#include "foundation/TWLogger.h"
#include "platform/DeviceContext.h"

namespace tw::ble {

namespace {
BLEPeer::Time deviceNow() { return platform::DeviceContext::current().clock().monotonicNow(); }
}  // namespace

BLEPeer::BLEPeer(Time now) : creation_(now) {}

BLEPeer::BLEPeer() : BLEPeer(deviceNow()) {}

void BLEPeer::setConnectionType(BLEConnectionType type, Time now) {
  connectionType_ = type;
  lastConnectionChange_ = now;
}

void BLEPeer::setConnectionType(BLEConnectionType type) { setConnectionType(type, deviceNow()); }

bool BLEPeer::hasError(Time now) const {
  if (connectionType_ == BLEConnectionTypeRemoved) return true;
  // With the type set to None at 10 s, 15.9 s is no error and 16 s is. A record whose type was
  // never set has no stamp and does not age.
  return lastConnectionChange_ && connectionType_ == BLEConnectionTypeNone && !suspended &&
         now - *lastConnectionChange_ >= kBLEPeerErrorAge;
}

bool BLEPeer::hasError() const { return hasError(deviceNow()); }

platform::ble::PeripheralPtr BLEPeer::peripheral() const {
  return std::dynamic_pointer_cast<platform::ble::Peripheral>(cbPeer);
}

platform::ble::CentralPtr BLEPeer::central() const {
  return std::dynamic_pointer_cast<platform::ble::Central>(cbPeer);
}

std::uint32_t CRCBLEPeer(const BLEPeer& peer) {
  // The platform peer comes first, so the number can change once cbPeer is reset.
  if (peer.cbPeer) return CRCCBPeer(peer.cbPeer->identifier().uuidString());
  if (peer.connectionType() == BLEConnectionTypeNone) return 0;
  return crc32(peer.uuid);
}

std::string CRCStringBLEPeer(const BLEPeer& peer) { return std::to_string(CRCBLEPeer(peer)); }

std::string CRCStringPeer(const platform::ble::Peer& peer) { return CRCStringCBPeer(peer.identifier().uuidString()); }

}  // namespace tw::ble
