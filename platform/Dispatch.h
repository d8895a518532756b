#pragma once
// Dispatch queues and timer sources: the one way the library runs work later or elsewhere.
// Two backends implement these interfaces: the real one (threads, monotonic clock) and the simulated
// one (one thread, virtual clock; see platform/sim/SimWorld.h).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tw::platform {

using Task = std::function<void()>;
using Duration = std::chrono::nanoseconds;

class DeviceContext;

class Queue {
 public:
  virtual ~Queue() = default;
  // Runs the task on this queue later, never inside the call.
  virtual void async(Task task) = 0;
  // Runs the task on this queue once `delay` has passed on the device's monotonic clock.
  virtual void asyncAfter(Duration delay, Task task) = 0;
  // Runs the task on this queue and waits for it; runs it inline when already on this queue.
  virtual void sync(Task task) = 0;
  // True while the calling code runs on this queue.
  virtual bool isCurrent() const = 0;
  // Serial queues run one task at a time in submission order; the global queue is concurrent.
  virtual bool isSerial() const = 0;
  virtual const std::string& label() const = 0;
  // The device whose work this queue runs (the context is current while its tasks run).
  virtual DeviceContext& device() const = 0;
};

using QueuePtr = std::shared_ptr<Queue>;

// A repeating timer source on a queue. Created suspended with its first firing due at creation, so
// the first resume fires at once; it then repeats every interval (a late firing does not bring a
// burst of missed ones). After cancel() returns no handler starts. Safe to cancel in any state and
// from inside its own handler; dropping the last reference cancels it too. The handler runs on
// the queue the source was made for and never twice at once.
class TimerSource {
 public:
  virtual ~TimerSource() = default;
  virtual void setHandler(Task handler) = 0;
  virtual void resume() = 0;
  virtual void suspend() = 0;
  virtual void cancel() = 0;
  virtual bool isCancelled() const = 0;
};

using TimerPtr = std::shared_ptr<TimerSource>;

// Delayed work that does nothing when its target is gone by the time it runs.
template <class T, class F>
void asyncAfterWeak(Queue& q, Duration delay, const std::shared_ptr<T>& target, F&& fn) {
  q.asyncAfter(delay, [w = std::weak_ptr<T>(target), f = std::forward<F>(fn)]() mutable {
    if (auto t = w.lock()) f(*t);
  });
}

template <class T, class F>
void asyncWeak(Queue& q, const std::shared_ptr<T>& target, F&& fn) {
  q.async([w = std::weak_ptr<T>(target), f = std::forward<F>(fn)]() mutable {
    if (auto t = w.lock()) f(*t);
  });
}

}  // namespace tw::platform
