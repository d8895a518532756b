/*
 * Keeps one set of component hooks per device, in the state of the device context that is current
 * at the call. Reading copies the whole set under its mutex, so hooks run later without that lock.
 */
#include "transmitter/TransmitterComponents.h"

#include <mutex>

#include "platform/DeviceContext.h"

namespace tw {

namespace {

struct DefaultComponents {
  std::mutex mutex;
  TransmitterComponents components;
};

}  // namespace

TransmitterComponents defaultTransmitterComponents() {
  auto& d = platform::DeviceContext::current().state<DefaultComponents>();
  std::lock_guard lock(d.mutex);
  return d.components;
}

void setDefaultTransmitterComponents(TransmitterComponents components) {
  auto& d = platform::DeviceContext::current().state<DefaultComponents>();
  std::lock_guard lock(d.mutex);
  d.components = std::move(components);
}

}  // namespace tw
