/*
 * Keeps one network backend per device and routes the creation of run loops, services and browsers
 * through it, so whichever backend is in the device's slot decides which implementation callers
 * get.
 */
#include "platform/net/NetBackend.h"

#include <mutex>

#include "platform/DeviceContext.h"
#include "platform/net/real/RealNetBackend.h"

namespace tw::platform::net {

namespace {

struct BackendSlot {
  std::mutex mutex;
  std::shared_ptr<NetBackend> backend;
};

}  // namespace

std::shared_ptr<NetBackend> netBackend(DeviceContext& device) {
  auto& slot = device.state<BackendSlot>();
  std::lock_guard lock(slot.mutex);
  // The check and the creation share one lock, so threads racing on the first lookup all get the
  // same backend.
  if (!slot.backend) slot.backend = real::makeRealNetBackend();
  return slot.backend;
}

// Affects later lookups only; installing null makes the next lookup create the real backend again.
void installNetBackend(DeviceContext& device, std::shared_ptr<NetBackend> backend) {
  auto& slot = device.state<BackendSlot>();
  std::lock_guard lock(slot.mutex);
  slot.backend = std::move(backend);
}

// Appends the root dot once: "local" becomes "local.", "local." stays as it is, and empty stays
// empty.
std::string normalizedDomain(const std::string& domain) {
  if (domain.empty() || domain.back() == '.') return domain;
  return domain + ".";
}

RunLoopPtr RunLoop::create(DeviceContext& device, const std::string& label) {
  return netBackend(device)->makeRunLoop(device, label);
}

NetServicePtr NetService::create(DeviceContext& device, const std::string& domain, const std::string& type,
                                 const std::string& name, int port) {
  return netBackend(device)->makeService(device, domain, type, name, port);
}

NetServiceBrowserPtr NetServiceBrowser::create(DeviceContext& device) {
  return netBackend(device)->makeBrowser(device);
}

}  // namespace tw::platform::net
