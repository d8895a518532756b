#pragma once
// The record of one link with a remote device, whether the link is being set up, usable or
// suspended. The manager's list owns its records; the operator's user record holds one too;
// transactions and incoming packets refer to it weakly.
//
// The record has no lock of its own: its manager serialises every access (its lock).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ble/BLETypes.h"
#include "foundation/Uuid.h"
#include "platform/Clock.h"
#include "platform/ble/Peer.h"

namespace tw::ble {

class BLETransaction;
using BLETransactionPtr = std::shared_ptr<BLETransaction>;

class BLEPeer : public std::enable_shared_from_this<BLEPeer> {
 public:
  using Time = platform::Clock::MonoTime;

  // `now` is the creation time (the device's monotonic clock).
  explicit BLEPeer(Time now);
  // On the current device's clock.
  BLEPeer();
  BLEPeer(const BLEPeer&) = delete;
  BLEPeer& operator=(const BLEPeer&) = delete;

  bool advertising = false;
  bool suspendable = false;  // nothing in this system sets it
  bool suspended = false;
  bool reactivating = false;
  std::int32_t deviceType = 0;
  std::string uuid;  // the user's session UUID (lowercase) once known, else the identifier text
  platform::ble::PeerPtr cbPeer;  // the Peripheral (type 1) or Central (type 2) of the current link
  std::weak_ptr<platform::ble::Characteristic> peripheralCharacteristic;
  std::weak_ptr<void> clientReference;  // the operator's user record of this link
  std::optional<Time> lastAccess;
  std::atomic<std::int64_t> transactionsNumber{0};
  std::atomic<std::int64_t> incomingsNumber{0};
  std::vector<BLETransactionPtr> pendingTransactions;  // queued while suspended
  Uuid cbUUID;                                         // the remote's platform identifier at creation
  std::optional<Time> lastSeen;
  std::uint64_t connectAttempt = 0;  // the manager's count of connects asked for (their time-outs)

  Time creation() const { return creation_; }
  BLEConnectionType connectionType() const { return connectionType_; }
  // Stores the type and stamps the change, also when the type stays.
  void setConnectionType(BLEConnectionType type, Time now);
  void setConnectionType(BLEConnectionType type);  // on the current device's clock

  // Removed, or left without a usable link for 6 s or more after its type was last set.
  bool hasError(Time now) const;
  bool hasError() const;

  // The platform peer of the current link as a peripheral or central (null otherwise).
  platform::ble::PeripheralPtr peripheral() const;
  platform::ble::CentralPtr central() const;

 private:
  const Time creation_;
  BLEConnectionType connectionType_ = BLEConnectionTypeNone;
  std::optional<Time> lastConnectionChange_;
};

using BLEPeerPtr = std::shared_ptr<BLEPeer>;

inline constexpr std::chrono::seconds kBLEPeerErrorAge{6};

// The event log's number for a link record: the registered user of its platform peer; without a
// platform peer 0 for a record of type 0, else the CRC-32 of its uuid.
std::uint32_t CRCBLEPeer(const BLEPeer& peer);
std::string CRCStringBLEPeer(const BLEPeer& peer);
// The same for a platform peer (its identifier's registration).
std::string CRCStringPeer(const platform::ble::Peer& peer);
// Either as an event log record's CRC: made only for a record that is written (a registry lookup
// per chunk otherwise). The peer must outlive the record call.
inline auto logCRCOf(const BLEPeer& peer) {
  return [&peer] { return CRCStringBLEPeer(peer); };
}
inline auto logCRCOf(const platform::ble::Peer& peer) {
  return [&peer] { return CRCStringPeer(peer); };
}

}  // namespace tw::ble
