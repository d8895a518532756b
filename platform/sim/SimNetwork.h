#pragma once
// The simulated network environment of one device: tests set the statuses and the interface
// list. A change posts kReachabilityChangedNotification from every started monitor whose status it
// changes, as a task on the device's main queue (so it runs when the world runs).

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/Reachability.h"

namespace tw::platform::sim {

class SimNetwork final : public NetworkEnvironment {
 public:
  // The device's simulated environment (created on first use, kept per device).
  static SimNetwork& of(DeviceContext& device);

  explicit SimNetwork(DeviceContext& device);
  ~SimNetwork() override;

  // Status of the internet probe host (every host-name monitor) and of the link-local network.
  void setInternetStatus(NetworkStatus status);
  void setLocalWiFiStatus(NetworkStatus status);
  // The interface list; nothing makes reading it fail.
  void setInterfaces(std::optional<std::vector<NetworkInterface>> interfaces);
  // Whether the device has a usable Wi-Fi network (off at first). A change is reported as a
  // reachability change of the started link-local monitors, as a radio switched on a real device
  // is.
  void setWifiAvailable(bool available);

  std::unique_ptr<Reachability> reachabilityWithHostName(const std::string& host) override;
  std::unique_ptr<Reachability> reachabilityForLocalWiFi() override;
  std::optional<std::vector<NetworkInterface>> interfaces() override;
  bool wifiAvailable() override;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace tw::platform::sim
