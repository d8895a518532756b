/*
 * Keeps the device's network bits current and tells observers when they may have changed.
 * Reachability notices and Bluetooth state reports both lead to updateNetworkState, which
 * recomputes the bits at once but posts the notification only after a delay, so a burst of changes
 * yields one. Two locks divide the work: inputMutex_ covers setup and recomputation, mutex_ only
 * the flag of a pending notification. The bits themselves are atomic and can be read without
 * either.
 */
#include "transmitter/NetworkHandler.h"

#include <chrono>

#include "foundation/Log.h"
#include "platform/DeviceContext.h"

namespace tw {

namespace {
constexpr std::chrono::milliseconds kNotificationDelay{1500};
}

std::shared_ptr<NetworkHandler> NetworkHandler::create(const std::string& probeHost) {
  std::shared_ptr<NetworkHandler> h(new NetworkHandler());
  // Runs after the shared pointer exists, because the callbacks registered in init look the
  // handler up through weak_from_this, which finds nothing before that.
  h->init(probeHost);
  return h;
}

void NetworkHandler::init(const std::string& probeHost) {
  // The central manager may report on another thread before construction ends; its report waits.
  std::lock_guard inputs(inputMutex_);
  device_ = &platform::DeviceContext::current();
  blueToothManager_ = platform::ble::CentralManager::create(*device_, this);
  launchingNotification_ = false;
  auto& environment = platform::networkEnvironment(*device_);
  internetConnection_ = environment.reachabilityWithHostName(probeHost);
  internetConnection_->startNotifier();
  apConection_ = environment.reachabilityForLocalWiFi();
  apConection_->startNotifier();
  // Needs the manager and both reachability objects, so it comes after them. It also overwrites
  // the whole value, so the provisional Bluetooth bit has to be added afterwards.
  identifyCurrentNetworkStatusLocked();
  // The radio reports its real state a moment later; until then Bluetooth counts as on.
  networkOptions_.fetch_or(NetworkOptionBluetooth);
  // Observes the notification from any sender; reachabilityChanged picks out the two objects that
  // belong to this handler.
  platform::NotificationCenter::forDevice(*device_)
      .addObserver(this, platform::kReachabilityChangedNotification, nullptr,
                   [this](const platform::Notification& n) { reachabilityChanged(n); });
}

NetworkHandler::~NetworkHandler() {
  LogTrace("Network handler: Handler dismissed.");
  if (blueToothManager_) blueToothManager_->setDelegate(nullptr);
  if (internetConnection_) internetConnection_->stopNotifier();
  if (apConection_) apConection_->stopNotifier();
  if (device_) platform::NotificationCenter::forDevice(*device_).removeObserver(this);
}

bool NetworkHandler::launchingNotification() const {
  std::lock_guard lock(mutex_);
  return launchingNotification_;
}

void NetworkHandler::identifyCurrentNetworkStatus() {
  std::lock_guard inputs(inputMutex_);
  identifyCurrentNetworkStatusLocked();
}

// The caller holds inputMutex_. Bits are gathered in a local and stored once, so a reader never
// sees a half-built set. For example, Internet over WWAN with Bluetooth on and no Wi-Fi gives 1 +
// 8 = 9.
void NetworkHandler::identifyCurrentNetworkStatusLocked() {
  NetworkOptions bits = 0;
  LogTrace("Network handler: Network state:");
  const auto internet = internetConnection_->currentReachabilityStatus();
  if (internet == platform::NetworkStatus::ReachableViaWiFi || internet == platform::NetworkStatus::ReachableViaWWAN) {
    bits |= NetworkOptionInternet;
    LogTrace("Network handler: Internet is reachable.");
  }
  if (apConection_->currentReachabilityStatus() == platform::NetworkStatus::ReachableViaWiFi) {
    bits |= NetworkOptionLocalNetwork;
    LogTrace("Network handler: There is local network.");
  }
  if (blueToothManager_->state() == platform::ble::ManagerState::PoweredOn) {
    bits |= NetworkOptionBluetooth;
    LogTrace("Network handler: Bluetooth is turned on");
  }
  if (isWifiEnabled()) {
    bits |= NetworkOptionWifi;
    LogTrace("Network handler: Wi-Fi is Turned on");
  }
  networkOptions_.store(bits);
}

void NetworkHandler::updateNetworkState() {
  identifyCurrentNetworkStatus();
  {
    std::lock_guard lock(mutex_);
    // A notification already waiting will carry the bits just stored. Changes at 0 ms and 1000 ms
    // thus share the one posted at 1500 ms; a change at 1600 ms starts a new wait.
    if (launchingNotification_) return;
    launchingNotification_ = true;
  }
  platform::asyncAfterWeak(device_->mainQueue(), kNotificationDelay, shared_from_this(),
                           [](NetworkHandler& h) { h.launchNetworkStateNotification(); });
}

void NetworkHandler::launchNetworkStateNotification() {
  {
    std::lock_guard lock(mutex_);
    // Cleared before the bits are read below. A change that still finds the flag set has stored
    // its bits already, so this notification includes them; a later one schedules its own.
    // Clearing after the post could lose a change made in between.
    launchingNotification_ = false;
  }
  platform::UserInfo info;
  info[kNetworkStateKey] = networkOptions();
  platform::NotificationCenter::forDevice(*device_).post(kNetworkStateChangedNotification, this, std::move(info));
}

bool NetworkHandler::isWifiEnabled() {
  LogTrace("Network handler: Determing Wi-Fi interface state...");
  auto& environment = platform::networkEnvironment(*device_);
  const auto interfaces = environment.interfaces();
  if (!interfaces) {
    LogTrace("Network handler: No Wi-Fi interfaces were retrieved.");
    return false;
  }
  // Serves the log only: no entry affects the answer, though a missing interface list has already
  // answered false above.
  for (const auto& entry : *interfaces) {
    if (!entry.up) continue;
    if (!entry.name) {
      LogTrace("Network handler: NULL interface found");
      continue;
    }
    LogTrace(format("Network handler: Current interface: %@", *entry.name));
  }
  LogTrace("Network handler: Wi-Fi interface state determined.");
  // No interface name marks Wi-Fi on this platform; the environment decides.
  return environment.wifiAvailable();
}

bool NetworkHandler::isStatusEnabled(NetworkOptions status) const {
  return isStatusEnabled(status, networkOptions());
}

// One shared bit is enough: 5 against 4 is true, 2 against 9 is false. Zero matches only zero, so
// asking for 0 means asking whether no network is there at all.
bool NetworkHandler::isStatusEnabled(NetworkOptions a, NetworkOptions b) { return (a & b) != 0 || (a == 0 && b == 0); }

void NetworkHandler::reachabilityChanged(const platform::Notification& notice) {
  // A notice that another thread delivers while the last owner lets the handler go finds it expired
  // (its observation ends only in the destructor).
  const auto self = weak_from_this().lock();
  if (!self) return;
  LogTrace("Network handler: Reachability change reported.");
  // Compares identities, so a change of some other reachability object is ignored. The strong
  // reference above keeps the handler alive through the update, which calls shared_from_this.
  if (notice.object == internetConnection_.get() || notice.object == apConection_.get()) updateNetworkState();
}

void NetworkHandler::centralManagerDidUpdateState(platform::ble::CentralManager&) {
  // A report already on its way when the handler goes finds it expired.
  const auto self = weak_from_this().lock();
  if (!self) return;
  LogTrace("Network handler: Bluetooth state change reported");
  updateNetworkState();
}

}  // namespace tw
