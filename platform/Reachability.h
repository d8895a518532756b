#pragma once
// Network reachability monitors and the interface list: the platform services the connectivity
// monitor watches. Each device has one network environment: on a simulated device the scripted
// one of platform/sim/SimNetwork.h (set by tests), on the production device the real one, which
// reads the machine's interfaces (getifaddrs) and routes (/proc/net/route) and sends no traffic.
//
// A monitor reports a current status and, once its notifier is started, posts
// kReachabilityChangedNotification (object: the monitor itself) through the device's
// NotificationCenter whenever its status changes; the post runs on the device's main queue. After
// stopNotifier (or destruction) it starts no further post (one already under way on the main queue
// may still arrive). A monitor may be stopped and destroyed on any thread.

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tw::platform {

class DeviceContext;

inline constexpr const char* kReachabilityChangedNotification = "kNetworkReachabilityChangedNotification";

enum class NetworkStatus : int { NotReachable = 0, ReachableViaWiFi = 1, ReachableViaWWAN = 2 };

class Reachability {
 public:
  virtual ~Reachability() = default;
  virtual NetworkStatus currentReachabilityStatus() const = 0;
  // True when the notifier runs afterwards.
  virtual bool startNotifier() = 0;
  virtual void stopNotifier() = 0;
};

// One entry of the interface list (an interface appears once per address family it has).
struct NetworkInterface {
  std::optional<std::string> name;  // an entry without a name is possible
  bool up = false;
  bool multicast = false;
  bool loopback = false;
};

// The rule of the real backend for a usable Wi-Fi (local) network: an entry that is up,
// multicast-capable and not loopback.
bool hasLocalMulticastInterface(const std::vector<NetworkInterface>& interfaces);

class NetworkEnvironment {
 public:
  virtual ~NetworkEnvironment() = default;
  // Reachability of a host on the internet (the status of the route towards it).
  virtual std::unique_ptr<Reachability> reachabilityWithHostName(const std::string& host) = 0;
  // Reachability of the link-local network through a local (non-wide-area) interface.
  virtual std::unique_ptr<Reachability> reachabilityForLocalWiFi() = 0;
  // The interface list; nothing when it cannot be read.
  virtual std::optional<std::vector<NetworkInterface>> interfaces() = 0;
  // Whether a Wi-Fi (local, multicast) network is usable: set per device in the simulation; on the
  // real backend hasLocalMulticastInterface of the machine's interfaces (Linux has no interface
  // name that marks Wi-Fi as such).
  virtual bool wifiAvailable() = 0;
};

// The current device's environment (created on first use: simulated on a simulated device, real
// otherwise).
NetworkEnvironment& networkEnvironment();
NetworkEnvironment& networkEnvironment(DeviceContext& device);

// The real backend: a started notifier re-reads the status every two seconds on the main queue.
std::unique_ptr<NetworkEnvironment> makeRealNetworkEnvironment(DeviceContext& device);

}  // namespace tw::platform
