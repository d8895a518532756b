#pragma once
// Delivery of a service's or browser's callbacks on the run loop it is scheduled on, shared by
// both backends. Callbacks queue up while the owner is not scheduled; each runs with the delegate
// of the moment it runs (none: dropped). setDelegate and the owner's end wait for a callback
// running on another thread and pass through on the callback's own thread.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/net/RunLoop.h"

namespace tw::platform::net::detail {

template <class Owner, class Delegate>
class CallbackSink : public std::enable_shared_from_this<CallbackSink<Owner, Delegate>> {
 public:
  using Callback = std::function<void(Owner&, Delegate&)>;

  explicit CallbackSink(Owner* owner) : owner_(owner) {}

  void setDelegate(Delegate* delegate) {
    std::lock_guard call(delivery_);
    std::lock_guard lock(mutex_);
    delegate_ = delegate;
  }
  Delegate* delegate() const {
    std::lock_guard lock(mutex_);
    return delegate_;
  }
  // The owner is going: nothing is delivered afterwards. The dropped callbacks are destroyed once
  // the locks are released: what they hold may take other locks (a found service takes its
  // network's, which delivery takes before ours).
  void detachOwner() {
    std::deque<Callback> dropped;
    {
      std::lock_guard call(delivery_);
      std::lock_guard lock(mutex_);
      owner_ = nullptr;
      delegate_ = nullptr;
      dropped.swap(pending_);
    }
  }

  void schedule(const RunLoopPtr& loop) {
    {
      std::lock_guard lock(mutex_);
      loop_ = loop;
    }
    flushLater();
  }
  void unschedule(const RunLoopPtr& loop) {
    std::lock_guard lock(mutex_);
    if (loop_.lock() == loop) loop_.reset();
  }
  RunLoopPtr loop() const {
    std::lock_guard lock(mutex_);
    return loop_.lock();
  }

  void deliver(Callback callback) {
    {
      std::lock_guard lock(mutex_);
      if (!owner_) return;
      pending_.push_back(std::move(callback));
    }
    flushLater();
  }

 private:
  void flushLater() {
    RunLoopPtr loop;
    {
      std::lock_guard lock(mutex_);
      if (posted_ || pending_.empty()) return;
      loop = loop_.lock();
      if (!loop) return;
      posted_ = true;
    }
    loop->post([w = this->weak_from_this(), l = std::weak_ptr<RunLoop>(loop)] {
      if (auto self = w.lock()) self->flush(l.lock());
    });
  }

  void flush(const RunLoopPtr& on) {
    for (;;) {
      Callback next;  // destroyed after the delivery lock, as in detachOwner
      std::lock_guard call(delivery_);
      Owner* owner = nullptr;
      Delegate* delegate = nullptr;
      {
        std::lock_guard lock(mutex_);
        if (pending_.empty() || !owner_ || loop_.lock() != on) {
          posted_ = false;
          break;
        }
        next = std::move(pending_.front());
        pending_.pop_front();
        owner = owner_;
        delegate = delegate_;
      }
      if (delegate) next(*owner, *delegate);
    }
    // Work queued while the loop changed goes to the new loop.
    flushLater();
  }

  std::recursive_mutex delivery_;
  mutable std::mutex mutex_;
  Owner* owner_;
  Delegate* delegate_ = nullptr;
  std::weak_ptr<RunLoop> loop_;
  std::deque<Callback> pending_;
  bool posted_ = false;
};

}  // namespace tw::platform::net::detail
