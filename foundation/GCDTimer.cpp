/*
 * Makes a suspended repeating timer on the queue's own device, or returns null when a time does
 * not fit or the device makes none.
 */
#include "foundation/GCDTimer.h"

#include <limits>

#include "platform/DeviceContext.h"

namespace tw {

platform::TimerPtr CreateDispatchTimer(std::uint64_t interval, std::uint64_t leeway, platform::Queue& queue,
                                       platform::Task handler) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<platform::Duration::rep>::max());
  // A larger count would change value in the casts below and give a wrong period.
  if (interval > kMax || leeway > kMax) return nullptr;
  auto timer = queue.device().makeTimer(queue, platform::Duration(static_cast<platform::Duration::rep>(interval)),
                                        platform::Duration(static_cast<platform::Duration::rep>(leeway)));
  if (!timer) return nullptr;
  timer->setHandler(std::move(handler));
  return timer;
}

}  // namespace tw
