/*
 * Keeps a device's network state in one block that the environment and its monitors own together,
 * so a monitor can outlive the environment. A setter changes the state under the shared mutex and
 * asks the started monitors it concerns to queue a notice. The notice is posted later from the
 * main queue, after checking that the monitor still exists and is still started.
 */
#include "platform/sim/SimNetwork.h"

#include <algorithm>

#include "platform/DeviceContext.h"
#include "platform/NotificationCenter.h"

namespace tw::platform::sim {

namespace {

class SimMonitor;

}  // namespace

struct SimNetwork::Shared {
  explicit Shared(DeviceContext& d) : device(d) {}
  DeviceContext& device;
  std::mutex mutex;
  NetworkStatus internet = NetworkStatus::NotReachable;
  NetworkStatus localWiFi = NetworkStatus::NotReachable;
  // Starts as a list that is present but empty, which readers can tell from no list at all.
  std::optional<std::vector<NetworkInterface>> interfaces{std::vector<NetworkInterface>{}};
  bool wifi = false;
  // Raw pointers, guarded by the mutex: a monitor takes itself out in its destructor, so a setter
  // walking the list under the lock finds none that are gone.
  std::vector<SimMonitor*> monitors;  // started notifiers
};

namespace {

class SimMonitor final : public Reachability {
 public:
  SimMonitor(std::shared_ptr<SimNetwork::Shared> shared, bool internet)
      : shared_(std::move(shared)), internet_(internet), alive_(std::make_shared<bool>(true)) {}
  ~SimMonitor() override { stopNotifier(); }

  NetworkStatus currentReachabilityStatus() const override {
    std::lock_guard lock(shared_->mutex);
    return statusLocked();
  }

  bool startNotifier() override {
    std::lock_guard lock(shared_->mutex);
    // A second start changes nothing. The first one takes the current status as the baseline, so
    // it queues no notice by itself.
    if (std::find(shared_->monitors.begin(), shared_->monitors.end(), this) == shared_->monitors.end()) {
      shared_->monitors.push_back(this);
      lastPosted_ = statusLocked();
    }
    return true;
  }

  void stopNotifier() override {
    std::lock_guard lock(shared_->mutex);
    std::erase(shared_->monitors, this);
  }

  // Under the shared lock: queues a change notice when this monitor's status moved (or always,
  // with `force`).
  void changedLocked(bool force = false) {
    const NetworkStatus now = statusLocked();
    if (now == lastPosted_ && !force) return;
    // Updated when the notice is queued, not when it is posted: going from not reachable to Wi-Fi
    // and back before the world runs queues two notices.
    lastPosted_ = now;
    DeviceContext& device = shared_->device;
    // The task holds the monitor and the shared state weakly, so a queued notice keeps neither
    // alive. The monitor's address serves for comparison and as the sender, and is not followed.
    device.mainQueue().async([&device, self = static_cast<const void*>(this), alive = std::weak_ptr<bool>(alive_),
                              shared = std::weak_ptr<SimNetwork::Shared>(shared_), this] {
      auto s = shared.lock();
      // The address alone would not do, since a new monitor could be allocated at the same place.
      if (!s || alive.expired()) return;
      {
        std::lock_guard lock(s->mutex);
        if (std::find(s->monitors.begin(), s->monitors.end(), this) == s->monitors.end()) return;
      }
      // Posted after the lock is released, because an observer may ask for the current status,
      // which takes the same mutex.
      NotificationCenter::forDevice(device).post(kReachabilityChangedNotification, self);
    });
  }

  bool internet() const { return internet_; }

 private:
  NetworkStatus statusLocked() const { return internet_ ? shared_->internet : shared_->localWiFi; }

  std::shared_ptr<SimNetwork::Shared> shared_;
  const bool internet_;
  std::shared_ptr<bool> alive_;  // queued notices hold it weakly
  NetworkStatus lastPosted_ = NetworkStatus::NotReachable;
};

}  // namespace

SimNetwork& SimNetwork::of(DeviceContext& device) {
  return dynamic_cast<SimNetwork&>(networkEnvironment(device));
}

SimNetwork::SimNetwork(DeviceContext& device) : shared_(std::make_shared<Shared>(device)) {}

SimNetwork::~SimNetwork() = default;

void SimNetwork::setInternetStatus(NetworkStatus status) {
  std::lock_guard lock(shared_->mutex);
  shared_->internet = status;
  for (SimMonitor* m : shared_->monitors) {
    if (m->internet()) m->changedLocked();
  }
}

void SimNetwork::setLocalWiFiStatus(NetworkStatus status) {
  std::lock_guard lock(shared_->mutex);
  shared_->localWiFi = status;
  for (SimMonitor* m : shared_->monitors) {
    if (!m->internet()) m->changedLocked();
  }
}

void SimNetwork::setInterfaces(std::optional<std::vector<NetworkInterface>> interfaces) {
  std::lock_guard lock(shared_->mutex);
  shared_->interfaces = std::move(interfaces);
}

void SimNetwork::setWifiAvailable(bool available) {
  std::lock_guard lock(shared_->mutex);
  if (shared_->wifi == available) return;
  shared_->wifi = available;
  // The flag is not part of the status that changedLocked compares, so without force the notice
  // would be held back as no change.
  for (SimMonitor* m : shared_->monitors) {
    if (!m->internet()) m->changedLocked(true);
  }
}

bool SimNetwork::wifiAvailable() {
  std::lock_guard lock(shared_->mutex);
  return shared_->wifi;
}

std::unique_ptr<Reachability> SimNetwork::reachabilityWithHostName(const std::string&) {
  return std::make_unique<SimMonitor>(shared_, true);
}

std::unique_ptr<Reachability> SimNetwork::reachabilityForLocalWiFi() {
  return std::make_unique<SimMonitor>(shared_, false);
}

std::optional<std::vector<NetworkInterface>> SimNetwork::interfaces() {
  std::lock_guard lock(shared_->mutex);
  return shared_->interfaces;
}

}  // namespace tw::platform::sim
