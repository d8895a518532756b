#pragma once
// The two clocks of a device: monotonic for every duration, wall for timestamps. The simulated
// backend feeds both from one virtual clock; nothing outside the real backend reads the real clock.

#include <chrono>

namespace tw::platform {

class Clock {
 public:
  using MonoTime = std::chrono::steady_clock::time_point;
  using WallTime = std::chrono::system_clock::time_point;
  virtual ~Clock() = default;
  virtual MonoTime monotonicNow() const = 0;
  virtual WallTime wallNow() const = 0;
  // Offset of the device's time zone from GMT at `t`, in seconds (east positive).
  virtual int timeZoneOffsetSeconds(WallTime t) const = 0;
};

}  // namespace tw::platform
