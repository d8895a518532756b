#pragma once
// The repeating timer the link managers use for their consistency check.

#include <cstdint>

#include "platform/Dispatch.h"

namespace tw {

// A repeating timer source on `queue` (interval and leeway in nanoseconds) whose first firing is
// due now and which then repeats every interval; the handler runs on `queue`. The source comes
// back suspended: the caller resumes it (it fires at once, its first firing being due) and cancels
// it. Dropping the last reference also cancels it. Null when the queue's device cannot make one.
// The source keeps its handler until cancelled: a handler that refers to the source's owner holds
// it weakly, so the owner can go (and take the source with it).
platform::TimerPtr CreateDispatchTimer(std::uint64_t interval, std::uint64_t leeway, platform::Queue& queue,
                                       platform::Task handler);

}  // namespace tw
