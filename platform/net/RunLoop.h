#pragma once
// A thread with a run loop of its own: posted work, timers, and the local-network services and
// streams scheduled on it (platform/net/NetService.h, platform/net/Stream.h), whose callbacks all
// arrive on the loop's thread.
//
// Real backend: one thread waiting in epoll; posted work and timers (monotonic clock) wake it.
// Simulated backend: a serial queue of the device on the world's virtual clock.
//
// Thread-safety: any thread may post, add timers and stop. Work runs one task at a time in the
// order it was posted, never inside the call that posts it; the device that made the loop is
// current while it runs. Stopping (also dropping the last handle) drops work that has not started
// and ends every timer; from another thread it waits for the task that is running.

#include <memory>
#include <string>

#include "platform/Dispatch.h"

namespace tw::platform::net {

// A timer of a run loop. It fires on the loop's thread, first `interval` after it was added, then
// every interval when it repeats (a late firing brings no burst). After invalidate() returns no
// firing starts, unless invalidate() was called from another thread while a firing is running;
// dropping the handle does not invalidate it (the loop keeps a repeating timer until then).
class RunLoopTimer {
 public:
  virtual ~RunLoopTimer() = default;
  virtual void invalidate() = 0;
  virtual bool isValid() const = 0;
};

using RunLoopTimerPtr = std::shared_ptr<RunLoopTimer>;

class RunLoop {
 public:
  // A new loop with its own thread on `device`, from the device's network backend
  // (platform/net/NetBackend.h).
  static std::shared_ptr<RunLoop> create(DeviceContext& device, const std::string& label);

  virtual ~RunLoop() = default;
  // Runs the task on the loop's thread later, never inside the call. Ignored once stopped.
  virtual void post(Task task) = 0;
  // A timer calling `handler` on the loop's thread. A stopped loop gives an invalid timer.
  virtual RunLoopTimerPtr addTimer(Duration interval, bool repeats, Task handler) = 0;
  // True while the calling code runs on the loop's thread.
  virtual bool isCurrent() const = 0;
  // Ends the loop for good: no task or timer starts afterwards; sources scheduled on it get no
  // further callbacks. From another thread it waits for the running task.
  virtual void stop() = 0;
  virtual bool isStopped() const = 0;
  virtual const std::string& label() const = 0;
  virtual DeviceContext& device() const = 0;
};

using RunLoopPtr = std::shared_ptr<RunLoop>;

}  // namespace tw::platform::net
