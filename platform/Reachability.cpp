#include "platform/Reachability.h"

#include <mutex>

#include "platform/DeviceContext.h"

namespace tw::platform {

namespace {

struct NetworkEnvironmentSlot {
  std::mutex mutex;
  std::shared_ptr<NetworkEnvironment> environment;
};

}  // namespace

// A single entry must meet all three conditions: an interface that is up without multicast plus a
// multicast one that is down gives false, as does an empty list.
bool hasLocalMulticastInterface(const std::vector<NetworkInterface>& interfaces) {
  for (const auto& i : interfaces) {
    if (i.up && i.multicast && !i.loopback) return true;
  }
  return false;
}

NetworkEnvironment& networkEnvironment() { return networkEnvironment(DeviceContext::current()); }

NetworkEnvironment& networkEnvironment(DeviceContext& device) {
  auto& slot = device.state<NetworkEnvironmentSlot>();
  std::lock_guard lock(slot.mutex);
  if (!slot.environment) {
    slot.environment = device.backend().makeNetworkEnvironment(device);
    if (!slot.environment) slot.environment = makeRealNetworkEnvironment(device);
  }
  return *slot.environment;
}

}  // namespace tw::platform
