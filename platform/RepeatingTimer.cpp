#include "platform/RepeatingTimer.h"

#include <utility>

namespace tw::platform {

RepeatingTimer::RepeatingTimer(QueuePtr queue, const Clock& clock, Duration interval, Duration /*leeway*/)
    : queue_(std::move(queue)), clock_(clock), interval_(interval), nextDue_(clock.monotonicNow()) {}

void RepeatingTimer::setHandler(Task handler) {
  Task old;
  {
    std::lock_guard lock(mutex_);
    if (cancelled_) return;
    old = std::exchange(handler_, std::move(handler));
  }
}

void RepeatingTimer::resume() {
  std::lock_guard lock(mutex_);
  if (cancelled_ || suspendCount_ == 0) return;  // an unbalanced resume is ignored
  if (--suspendCount_ == 0 && !running_) armLocked();
}

void RepeatingTimer::suspend() {
  std::lock_guard lock(mutex_);
  if (cancelled_) return;
  if (suspendCount_++ == 0) ++generation_;
}

void RepeatingTimer::cancel() {
  Task old;  // released outside the lock: its captures may call back into this source
  {
    std::lock_guard lock(mutex_);
    if (cancelled_) return;
    cancelled_ = true;
    ++generation_;
    old = std::move(handler_);
    handler_ = nullptr;
  }
}

bool RepeatingTimer::isCancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

void RepeatingTimer::armLocked() {
  const auto now = clock_.monotonicNow();
  const Duration delay = nextDue_ > now ? std::chrono::duration_cast<Duration>(nextDue_ - now) : Duration::zero();
  queue_->asyncAfter(delay, [weak = weak_from_this(), generation = generation_] {
    if (auto self = weak.lock()) self->fire(generation);
  });
}

void RepeatingTimer::fire(std::uint64_t generation) {
  Task handler;
  {
    std::lock_guard lock(mutex_);
    if (cancelled_ || suspendCount_ > 0 || generation != generation_) return;
    handler = handler_;  // a copy: the handler may cancel or replace itself
    running_ = true;
  }
  if (handler) handler();
  std::lock_guard lock(mutex_);
  running_ = false;
  // A suspend and resume during the handler left the re-arming to us, whatever the generation.
  if (cancelled_ || suspendCount_ > 0) return;
  if (interval_ <= Duration::zero()) return;
  const auto now = clock_.monotonicNow();
  if (nextDue_ <= now) {
    const auto late = std::chrono::duration_cast<Duration>(now - nextDue_);
    nextDue_ += interval_ * (late / interval_ + 1);
  }
  armLocked();
}

}  // namespace tw::platform
