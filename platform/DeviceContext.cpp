#include "platform/DeviceContext.h"

#include <atomic>
#include <iostream>
#include <optional>

#include "platform/Files.h"
#include "platform/QueueScope.h"
#include "platform/real/RealBackend.h"

namespace tw::platform {
namespace {

thread_local DeviceContext* t_device = nullptr;
thread_local const Queue* t_queue = nullptr;

// The default device, made once from the identity the host set (if any).
struct DefaultDevice {
  std::mutex mutex;
  std::optional<ApplicationIdentity> identity;
  std::unique_ptr<DeviceContext> device;
  std::atomic<DeviceContext*> ready{nullptr};
};

DefaultDevice& defaultDeviceSlot() {
  static DefaultDevice slot;
  return slot;
}

}  // namespace

DeviceContext::DeviceContext(std::string name, std::unique_ptr<DeviceBackend> backend, std::filesystem::path documents,
                             BundleInfo bundle)
    : name_(std::move(name)), backend_(std::move(backend)), documents_(std::move(documents)), bundle_(std::move(bundle)) {}

DeviceContext::~DeviceContext() {
  // No task may still run while the states go: a running task may hold a reference to one.
  backend_->shutdown();
  // A state that reaches for another one while it goes down brings that one back; a few rounds end it.
  for (int round = 0; round < 4; ++round) {
    resetState();
    std::lock_guard lock(stateMutex_);
    if (stateOrder_.empty()) break;
  }
  backend_.reset();
}

DeviceContext& DeviceContext::current() {
  if (t_device) return *t_device;
  return defaultDevice();
}

DeviceContext* DeviceContext::currentOrNull() { return t_device; }

DeviceContext& DeviceContext::defaultDevice() {
  DefaultDevice& slot = defaultDeviceSlot();
  if (DeviceContext* device = slot.ready.load(std::memory_order_acquire)) return *device;
  std::lock_guard lock(slot.mutex);
  if (!slot.device) {
    if (!slot.identity) {
      std::cerr << "Warning: no application identity was set before the library was first used; it runs as \""
                << BundleInfo{}.bundleIdentifier
                << "\", whose data every such application on this machine shares (DeviceContext::setApplicationIdentity)\n";
    }
    slot.device = real::makeApplicationDevice(slot.identity.value_or(ApplicationIdentity{}));
    slot.ready.store(slot.device.get(), std::memory_order_release);
  }
  return *slot.device;
}

bool DeviceContext::setApplicationIdentity(ApplicationIdentity identity, std::string* why) {
  const auto refuse = [why](const char* text) {
    if (why) *why = text;
    return false;
  };
  if (identity.bundleIdentifier.empty() || safeFileComponent(identity.bundleIdentifier) != identity.bundleIdentifier)
    return refuse("the bundle identifier must be a non-empty name without '/' or '\\'");
  DefaultDevice& slot = defaultDeviceSlot();
  std::lock_guard lock(slot.mutex);
  if (slot.device) return refuse("the default device is already in use: set the identity before the library is first used");
  slot.identity = std::move(identity);
  return true;
}

void DeviceContext::resetState() {
  // Taken out under the lock, destroyed outside it (newest first): a state's destructor may reach
  // for another state, which then starts afresh.
  std::vector<std::shared_ptr<void>> order;
  {
    std::lock_guard lock(stateMutex_);
    states_.clear();
    order.swap(stateOrder_);
  }
  while (!order.empty()) order.pop_back();
}

DeviceScope::DeviceScope(DeviceContext& device) : previous_(t_device) { t_device = &device; }

DeviceScope::~DeviceScope() { t_device = previous_; }

const Queue* currentQueue() { return t_queue; }

QueueScope::QueueScope(const Queue& queue, DeviceContext* device) : previousQueue_(t_queue), previousDevice_(t_device) {
  t_queue = &queue;
  if (device) t_device = device;
}

QueueScope::~QueueScope() {
  t_queue = previousQueue_;
  t_device = previousDevice_;
}

}  // namespace tw::platform
