#pragma once
// The timer source both backends hand out: it schedules each firing as delayed work on its queue,
// so it needs nothing but the queue and the device's monotonic clock.

#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/Clock.h"
#include "platform/Dispatch.h"

namespace tw::platform {

// Firings are aligned to the creation time: after a late firing (or a long suspension) the next one
// is the first multiple of the interval after now, never a burst of missed ones. The handler never
// runs twice at once, even on the concurrent queue. An interval of zero fires once.
// Dropping the last reference cancels the source; pending firings hold it weakly.
class RepeatingTimer final : public TimerSource, public std::enable_shared_from_this<RepeatingTimer> {
 public:
  RepeatingTimer(QueuePtr queue, const Clock& clock, Duration interval, Duration leeway);

  void setHandler(Task handler) override;
  void resume() override;
  void suspend() override;
  void cancel() override;
  bool isCancelled() const override;

 private:
  void armLocked();
  void fire(std::uint64_t generation);

  QueuePtr queue_;
  const Clock& clock_;
  const Duration interval_;
  mutable std::mutex mutex_;
  Task handler_;
  Clock::MonoTime nextDue_;
  int suspendCount_ = 1;  // created suspended
  bool cancelled_ = false;
  bool running_ = false;  // the handler runs; it re-arms when it returns
  std::uint64_t generation_ = 0;  // bumped by suspend and cancel to void a scheduled firing
};

}  // namespace tw::platform
