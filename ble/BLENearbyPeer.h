#pragma once
// What a link manager decoded from one advertisement of a compatible device. The on-demand
// manager keeps the ones it has seen and forgets each after 2 s without a sighting.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "ble/BLETypes.h"
#include "platform/Dispatch.h"
#include "platform/ble/Peer.h"

namespace tw::ble {

class BLENearbyPeer;

class BLENearbyPeerDelegate {
 public:
  virtual ~BLENearbyPeerDelegate() = default;
  virtual void didLoseConnectionWithNearbyPeer(const std::shared_ptr<BLENearbyPeer>& nearbyPeer) = 0;
};

inline constexpr std::chrono::milliseconds kBLENearbyLossTime{2000};

class BLENearbyPeer : public std::enable_shared_from_this<BLENearbyPeer> {
 public:
  BLENearbyPeer() = default;
  ~BLENearbyPeer();
  BLENearbyPeer(const BLENearbyPeer&) = delete;
  BLENearbyPeer& operator=(const BLENearbyPeer&) = delete;

  std::weak_ptr<BLENearbyPeerDelegate> delegate;
  platform::ble::PeripheralPtr cbPeer;  // the peripheral whose advertisement was decoded
  std::string advertisementString;
  BLENearbyPlatform platform = BLENearbyPlatformAndroid;
  std::string currentVersion;
  std::string lastCompatibleVersion;
  std::string UUID;  // the remote user's session UUID, lowercase

  // Replaces the loss timer with a new one-shot of 2 s on `queue`; the pending timer keeps the
  // nearby peer alive until it fires or is invalidated.
  void startTimer(platform::Queue& queue);
  void invalidateTimer();
  bool timerRunning() const { return timerRunning_; }
  // The loss: tells the delegate.
  void timeout();

  std::string debugDescription() const;

 private:
  std::uint64_t timerGeneration_ = 0;
  bool timerRunning_ = false;
};

using BLENearbyPeerPtr = std::shared_ptr<BLENearbyPeer>;

}  // namespace tw::ble
