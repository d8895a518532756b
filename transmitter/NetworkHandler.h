#pragma once
// The connectivity monitor: computes the device's network bits from two reachability monitors
// (the internet probe host and the link-local network), the Bluetooth state and the Wi-Fi
// interfaces, and posts kNetworkStateChangedNotification ({"netState": bits as std::int64_t},
// object: the handler) through the device's NotificationCenter 1.5 s after the first change of a
// burst, with the bits current at that moment.
//
// Threads: built on any thread of its device; its inputs (reachability notices and the central
// manager's state reports) and the delayed post run on the device's main queue. networkOptions()
// may be read from any thread (a whole-word atomic).

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "platform/NotificationCenter.h"
#include "platform/Reachability.h"
#include "platform/ble/CentralManager.h"
#include "transmitter/MessageOperator.h"

namespace tw {

inline constexpr const char* kNetworkStateChangedNotification = "netstatechangednotification";
inline constexpr const char* kNetworkStateKey = "netState";

// A deployment setting: any well-known host; it is never contacted (see platform/Reachability.h).
inline constexpr const char* kDefaultInternetProbeHost = "www.example.com";

class NetworkHandler : public platform::ble::CentralManagerDelegate,
                       public std::enable_shared_from_this<NetworkHandler> {
 public:
  // Builds the handler on the current device (steps in the .cpp); right after construction the
  // Bluetooth bit is set whatever the radio's state, until the first state report.
  static std::shared_ptr<NetworkHandler> create(const std::string& probeHost = kDefaultInternetProbeHost);
  ~NetworkHandler() override;
  NetworkHandler(const NetworkHandler&) = delete;
  NetworkHandler& operator=(const NetworkHandler&) = delete;

  NetworkOptions networkOptions() const { return networkOptions_.load(); }
  void setNetworkOptions(NetworkOptions options) { networkOptions_.store(options); }
  bool launchingNotification() const;

  // Recomputes the bits.
  void identifyCurrentNetworkStatus();
  // Recomputes and, unless one is scheduled, schedules the notification 1.5 s later.
  void updateNetworkState();
  // Posts the notification with the current bits.
  void launchNetworkStateNotification();
  // Whether a Wi-Fi network is usable (the network environment's wifiAvailable); false when the
  // interface list cannot be read.
  bool isWifiEnabled();
  bool isStatusEnabled(NetworkOptions status) const;
  // True when a and b share a bit, or when both are 0.
  static bool isStatusEnabled(NetworkOptions a, NetworkOptions b);

  // Change inputs.
  void reachabilityChanged(const platform::Notification& notice);
  void centralManagerDidUpdateState(platform::ble::CentralManager& central) override;

  platform::Reachability& internetConnection() { return *internetConnection_; }
  platform::Reachability& apConection() { return *apConection_; }
  platform::ble::CentralManager& blueToothManager() { return *blueToothManager_; }

 private:
  NetworkHandler() = default;
  void init(const std::string& probeHost);
  void identifyCurrentNetworkStatusLocked();

  platform::DeviceContext* device_ = nullptr;
  std::mutex inputMutex_;  // serialises construction and recomputation
  mutable std::mutex mutex_;
  bool launchingNotification_ = false;  // guarded by mutex_
  std::atomic<NetworkOptions> networkOptions_{0};
  std::unique_ptr<platform::Reachability> internetConnection_;
  std::unique_ptr<platform::Reachability> apConection_;
  std::unique_ptr<platform::ble::CentralManager> blueToothManager_;
};

}  // namespace tw
