#pragma once
// The event rules of platform/net/Stream.h, shared by both backends: delegate, scheduling, the
// arming of bytes- and space-available events, one open, one error, one end. A backend supplies
// the data side (ready(), atEnd(), onOpen(), onClose()) and calls markOpen(), markError(),
// arm() and signal() when its state changes.
//
// Lock order: a backend never calls into this base while holding its own data lock; the base
// never calls the hooks while holding its lock. An evaluation clears its posted flag before it
// looks at the data, so a change that comes during an evaluation always brings another one.
// A read or write on another thread may come between that look and the event: the arm it makes
// is newer than what the look saw, so the evaluation leaves it for the next one (which that arm
// posted) instead of spending it on data that may be gone.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>

#include "platform/net/RunLoop.h"
#include "platform/net/Stream.h"

namespace tw::platform::net::detail {

template <class Iface>
class StreamBase : public Iface, public std::enable_shared_from_this<StreamBase<Iface>> {
 public:
  static constexpr bool kInput = std::is_same_v<Iface, InputStream>;

  void setDelegate(StreamDelegate* delegate) override {
    std::lock_guard call(delivery_);
    std::lock_guard lock(mutex_);
    delegate_ = delegate;
  }
  void scheduleInRunLoop(const RunLoopPtr& loop) override {
    if (!loop) return;
    {
      std::lock_guard lock(mutex_);
      loop_ = loop;
    }
    onScheduled(loop);
    signal();
  }
  void removeFromRunLoop(const RunLoopPtr& loop) override {
    std::lock_guard lock(mutex_);
    if (loop_.lock() == loop) loop_.reset();
  }
  void open() override {
    {
      std::lock_guard lock(mutex_);
      if (opened_ || closed_) return;
      opened_ = true;
    }
    onOpen();
    signal();
  }
  void close() override {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      closed_ = true;
    }
    onClose();
  }
  StreamStatus streamStatus() const override {
    const bool end = kInput && const_cast<StreamBase*>(this)->atEnd();
    std::lock_guard lock(mutex_);
    if (closed_) return StreamStatus::Closed;
    if (!opened_) return StreamStatus::NotOpen;
    if (error_) return StreamStatus::Error;
    if (!openDone_) return StreamStatus::Opening;
    if (end) return StreamStatus::AtEnd;
    return StreamStatus::Open;
  }
  std::optional<NetError> streamError() const override {
    std::lock_guard lock(mutex_);
    return error_;
  }

 protected:
  StreamBase() = default;

  // The stream is connected (an unopened stream keeps it for its open).
  void markOpen() {
    {
      std::lock_guard lock(mutex_);
      if (openDone_) return;
      openDone_ = true;
      openPending_ = true;
    }
    signal();
  }
  void markError(NetError error) {
    {
      std::lock_guard lock(mutex_);
      if (error_ || closed_) return;
      error_ = std::move(error);
      errorPending_ = true;
    }
    signal();
  }
  // A read or write call: the next bytes- or space-available event may come.
  void arm() {
    {
      std::lock_guard lock(mutex_);
      armed_ = true;
      ++arms_;
    }
    signal();
  }
  // The data side changed: look again on the loop.
  void signal() {
    RunLoopPtr loop;
    {
      std::lock_guard lock(mutex_);
      if (posted_ || closed_) return;
      loop = loop_.lock();
      if (!loop) return;
      posted_ = true;
    }
    loop->post([w = this->weak_from_this(), l = std::weak_ptr<RunLoop>(loop)] {
      if (auto self = w.lock()) self->evaluate(l.lock());
    });
  }
  bool usable() const {
    std::lock_guard lock(mutex_);
    return opened_ && openDone_ && !closed_ && !error_;
  }
  bool isClosed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  bool isOpened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  RunLoopPtr scheduledLoop() const {
    std::lock_guard lock(mutex_);
    return loop_.lock();
  }

  // Input: bytes can be read now. Output: a write would take a byte now.
  virtual bool ready() = 0;
  // Input: the remote side ended and every byte has been read.
  virtual bool atEnd() { return false; }
  virtual void onOpen() = 0;
  virtual void onClose() = 0;
  virtual void onScheduled(const RunLoopPtr& /*loop*/) {}

 private:
  void evaluate(const RunLoopPtr& on) {
    std::uint64_t arms = 0;
    {
      std::lock_guard lock(mutex_);
      posted_ = false;
      if (closed_ || !opened_ || !on || loop_.lock() != on) return;
      arms = arms_;
    }
    const bool isReady = ready();
    const bool end = atEnd();
    std::vector<StreamEvent> events;
    {
      std::lock_guard lock(mutex_);
      if (closed_ || !opened_ || loop_.lock() != on) return;
      if (openPending_) {
        openPending_ = false;
        events.push_back(StreamEvent::OpenCompleted);
      }
      if (errorPending_) {
        errorPending_ = false;
        events.push_back(StreamEvent::ErrorOccurred);
      } else if (!error_ && openDone_) {
        if (armed_ && isReady && arms_ == arms) {
          armed_ = false;
          events.push_back(kInput ? StreamEvent::HasBytesAvailable : StreamEvent::HasSpaceAvailable);
        } else if (kInput && end && !isReady && !endDelivered_) {
          endDelivered_ = true;
          events.push_back(StreamEvent::EndEncountered);
        }
      }
    }
    std::shared_ptr<Stream> self = this->shared_from_this();
    for (StreamEvent event : events) {
      std::lock_guard call(delivery_);
      StreamDelegate* delegate = nullptr;
      {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        delegate = delegate_;
      }
      if (delegate) delegate->handleEvent(self, event);
    }
  }

  std::recursive_mutex delivery_;
  mutable std::mutex mutex_;
  StreamDelegate* delegate_ = nullptr;
  std::weak_ptr<RunLoop> loop_;
  bool opened_ = false;
  bool openDone_ = false;
  bool openPending_ = false;
  bool closed_ = false;
  bool armed_ = true;
  std::uint64_t arms_ = 0;  // arm() calls so far
  bool posted_ = false;
  bool errorPending_ = false;
  bool endDelivered_ = false;
  std::optional<NetError> error_;
};

}  // namespace tw::platform::net::detail
