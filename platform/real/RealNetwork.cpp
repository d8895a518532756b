// The real network environment: statuses from the machine's interfaces and routing table. Reading
// them sends no traffic; a started notifier polls them on the main queue.

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>

#include "platform/DeviceContext.h"
#include "platform/NotificationCenter.h"
#include "platform/Reachability.h"

namespace tw::platform {

namespace {

constexpr std::chrono::seconds kPollInterval{2};
constexpr std::size_t kMaxRouteLines = 4096;

bool isWideAreaName(const std::string& name) {
  return name.rfind("wwan", 0) == 0 || name.rfind("ppp", 0) == 0 || name.rfind("rmnet", 0) == 0;
}

// Names of up, running, non-loopback interfaces that hold an IPv4 or IPv6 address.
std::set<std::string> addressedInterfaces() {
  std::set<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_name || !i->ifa_addr) continue;
    const unsigned flags = i->ifa_flags;
    if (!(flags & IFF_UP) || !(flags & IFF_RUNNING) || (flags & IFF_LOOPBACK)) continue;
    const int family = i->ifa_addr->sa_family;
    if (family == AF_INET || family == AF_INET6) out.insert(i->ifa_name);
  }
  freeifaddrs(list);
  return out;
}

// The interface of the IPv4 default route that is up, if any.
std::optional<std::string> defaultRouteInterface() {
  std::ifstream in("/proc/net/route");
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);  // header
  for (std::size_t n = 0; n < kMaxRouteLines && std::getline(in, line); ++n) {
    std::istringstream fields(line);
    std::string iface, destination, gateway, flags, refCnt, use, metric, mask;
    if (!(fields >> iface >> destination >> gateway >> flags >> refCnt >> use >> metric >> mask)) continue;
    unsigned long f = 0;
    try {
      f = std::stoul(flags, nullptr, 16);
    } catch (...) {
      continue;
    }
    if (destination == "00000000" && mask == "00000000" && (f & 0x1)) return iface;  // RTF_UP
  }
  return std::nullopt;
}

NetworkStatus internetStatus() {
  const auto iface = defaultRouteInterface();
  if (!iface || !addressedInterfaces().count(*iface)) return NetworkStatus::NotReachable;
  return isWideAreaName(*iface) ? NetworkStatus::ReachableViaWWAN : NetworkStatus::ReachableViaWiFi;
}

NetworkStatus localWiFiStatus() {
  for (const auto& name : addressedInterfaces()) {
    if (!isWideAreaName(name)) return NetworkStatus::ReachableViaWiFi;
  }
  return NetworkStatus::NotReachable;
}

// What a started notifier's polls share with their monitor. The polls hold it, never the monitor:
// the monitor may go on any thread while a poll runs on the main queue.
struct PollState {
  PollState(DeviceContext& d, bool i, const void* o) : device(d), internet(i), owner(o) {}
  DeviceContext& device;
  const bool internet;
  const void* const owner;  // the monitor, as the notice's sender (an identity, never followed)
  std::mutex mutex;
  NetworkStatus last = NetworkStatus::NotReachable;
  bool stopped = false;
};

NetworkStatus statusOf(bool internet) { return internet ? internetStatus() : localWiFiStatus(); }

void poll(PollState& p) {
  const NetworkStatus now = statusOf(p.internet);
  {
    std::lock_guard lock(p.mutex);
    if (p.stopped || now == p.last) return;
    p.last = now;
  }
  NotificationCenter::forDevice(p.device).post(kReachabilityChangedNotification, p.owner);
}

class RealMonitor final : public Reachability {
 public:
  RealMonitor(DeviceContext& device, bool internet) : device_(device), internet_(internet) {}
  ~RealMonitor() override { stopNotifier(); }

  NetworkStatus currentReachabilityStatus() const override { return statusOf(internet_); }

  bool startNotifier() override {
    std::lock_guard lock(mutex_);
    if (timer_) return true;
    auto state = std::make_shared<PollState>(device_, internet_, this);
    state->last = currentReachabilityStatus();
    timer_ = device_.makeTimer(device_.mainQueue(), kPollInterval, std::chrono::milliseconds(200));
    if (!timer_) return false;
    timer_->setHandler([state] { poll(*state); });
    timer_->resume();
    state_ = std::move(state);
    return true;
  }

  void stopNotifier() override {
    TimerPtr t;
    std::shared_ptr<PollState> s;
    {
      std::lock_guard lock(mutex_);
      t = std::move(timer_);
      s = std::move(state_);
    }
    if (t) t->cancel();
    if (s) {
      std::lock_guard lock(s->mutex);
      s->stopped = true;
    }
  }

 private:
  DeviceContext& device_;
  const bool internet_;
  std::mutex mutex_;
  TimerPtr timer_;
  std::shared_ptr<PollState> state_;
};

class RealNetwork final : public NetworkEnvironment {
 public:
  explicit RealNetwork(DeviceContext& device) : device_(device) {}

  std::unique_ptr<Reachability> reachabilityWithHostName(const std::string&) override {
    // Resolving the host would send traffic; the default route stands for the way to it.
    return std::make_unique<RealMonitor>(device_, true);
  }
  std::unique_ptr<Reachability> reachabilityForLocalWiFi() override {
    return std::make_unique<RealMonitor>(device_, false);
  }
  std::optional<std::vector<NetworkInterface>> interfaces() override {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return std::nullopt;
    std::vector<NetworkInterface> out;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
      NetworkInterface e;
      if (i->ifa_name) e.name = std::string(i->ifa_name);
      e.up = (i->ifa_flags & IFF_UP) != 0;
      e.multicast = (i->ifa_flags & IFF_MULTICAST) != 0;
      e.loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
      out.push_back(std::move(e));
    }
    freeifaddrs(list);
    return out;
  }
  bool wifiAvailable() override {
    const auto list = interfaces();
    return list && hasLocalMulticastInterface(*list);
  }

 private:
  DeviceContext& device_;
};

}  // namespace

std::unique_ptr<NetworkEnvironment> makeRealNetworkEnvironment(DeviceContext& device) {
  return std::make_unique<RealNetwork>(device);
}

}  // namespace tw::platform
