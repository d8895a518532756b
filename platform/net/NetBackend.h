#pragma once
// Where a device's run loops, local-network services and streams come from. Each device carries
// one network backend (per-device state); RunLoop::create, NetService::create and
// NetServiceBrowser::create ask it. A device with none installed uses the real backend: epoll
// run loops, non-blocking TCP sockets and DNS-SD through the system's avahi-daemon
// (platform/net/real/RealNetBackend.h). The simulated local network
// (platform/net/sim/SimLocalNetwork.h) installs itself on the devices it attaches.

#include <memory>
#include <string>

#include "platform/net/NetService.h"
#include "platform/net/RunLoop.h"

namespace tw::platform::net {

class NetBackend {
 public:
  virtual ~NetBackend() = default;
  virtual RunLoopPtr makeRunLoop(DeviceContext& device, const std::string& label) = 0;
  virtual NetServicePtr makeService(DeviceContext& device, const std::string& domain, const std::string& type,
                                    const std::string& name, int port) = 0;
  virtual NetServiceBrowserPtr makeBrowser(DeviceContext& device) = 0;
};

// The device's backend (the real one unless another was installed).
std::shared_ptr<NetBackend> netBackend(DeviceContext& device);
// Installs a backend on the device; null restores the real one. Objects made before keep theirs.
// The installation is per-device state: a relaunch of the application drops it.
void installNetBackend(DeviceContext& device, std::shared_ptr<NetBackend> backend);

// "local." for "local", "local." unchanged; empty stays empty.
std::string normalizedDomain(const std::string& domain);

}  // namespace tw::platform::net
