/*
 * Times how long a sighted device may go unseen and reports its loss to the delegate. Queued
 * expiries are never cancelled; a generation count decides whether one still counts when it fires.
 */
#include "ble/BLENearbyPeer.h"

#include <cstdio>

namespace tw::ble {

BLENearbyPeer::~BLENearbyPeer() = default;

void BLENearbyPeer::startTimer(platform::Queue& queue) {
  // If one start takes generation 5 and the next sighting takes 6, the expiry queued for 5 finds 6
  // and returns, so the loss comes 2 s after the latest start.
  const auto generation = ++timerGeneration_;
  timerRunning_ = true;
  // The pending expiry holds the nearby peer; a later start or an invalidation makes it void.
  queue.asyncAfter(kBLENearbyLossTime, [self = shared_from_this(), generation] {
    if (self->timerGeneration_ != generation || !self->timerRunning_) return;
    self->timerRunning_ = false;
    self->timeout();
  });
}

void BLENearbyPeer::invalidateTimer() {
  ++timerGeneration_;
  timerRunning_ = false;
}

void BLENearbyPeer::timeout() {
  if (auto d = delegate.lock()) d->didLoseConnectionWithNearbyPeer(shared_from_this());
}

std::string BLENearbyPeer::debugDescription() const {
  char address[32];
  std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
  return "<BLENearbyPeer: " + std::string(address) + ">\nAdvertising string = " + advertisementString +
         "\nPlatform = " + (platform == BLENearbyPlatformIOS ? "iOS" : "Android") +
         "\nCurrent version = " + currentVersion + "\nLast compatible version = " + lastCompatibleVersion +
         "\nUUID = " + UUID;
}

}  // namespace tw::ble
