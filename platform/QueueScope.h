#pragma once
// Marks a queue (and its device) current on this thread while one of its tasks runs. Backends use
// it; library code asks Queue::isCurrent() and DeviceContext::current() instead.

#include "platform/DeviceContext.h"
#include "platform/Dispatch.h"

namespace tw::platform {

// The queue whose task runs on this thread (innermost, when a sync nests), or null.
const Queue* currentQueue();

class QueueScope {
 public:
  // A null device leaves the current device as it is.
  QueueScope(const Queue& queue, DeviceContext* device);
  ~QueueScope();
  QueueScope(const QueueScope&) = delete;
  QueueScope& operator=(const QueueScope&) = delete;

 private:
  const Queue* previousQueue_;
  DeviceContext* previousDevice_;
};

}  // namespace tw::platform
