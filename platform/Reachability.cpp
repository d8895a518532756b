/*
 * Creates each device's network environment on first request and keeps it in the device's state,
 * under a mutex so that concurrent first calls share one instance. The keychain's type decides
 * between the simulated and the real one.
 */
#include "platform/Reachability.h"

#include <mutex>

#include "platform/DeviceContext.h"
#include "platform/sim/SimNetwork.h"
#include "platform/sim/SimWorld.h"

namespace tw::platform {

namespace {

struct NetworkEnvironmentSlot {
  std::mutex mutex;
  std::unique_ptr<NetworkEnvironment> environment;
};

// A simulated device is one whose keychain is the simulated one.
bool isSimulated(DeviceContext& device) { return dynamic_cast<sim::SimKeychain*>(&device.keychain()) != nullptr; }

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
    if (isSimulated(device)) {
      slot.environment = std::make_unique<sim::SimNetwork>(device);
    } else {
      slot.environment = makeRealNetworkEnvironment(device);
    }
  }
  return *slot.environment;
}

}  // namespace tw::platform
