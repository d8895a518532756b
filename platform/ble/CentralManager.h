#pragma once
// The central role of a device: scanning for advertisements, connecting to peripherals and
// working with their services (through Peripheral, platform/ble/Peer.h).
//
// Threads and callbacks: calls may come from any thread of the device. Every callback arrives
// later on the device's main queue, never from inside a call. The manager reports Unknown until
// its first state report, which follows some time after creation; a device may hold several
// managers, each with its own remotes and links.
//
// Ownership: the creator owns the manager. The delegate is not owned; it must outlive the manager
// or be replaced with setDelegate(nullptr), after which it is never called again. Destroying the
// manager (also from inside one of its own callbacks) ends its scan, its pending connects and its
// links (the remotes see the central go) and no callback follows. Both setDelegate and the
// destruction wait for a callback of the manager (or of its peripherals) that runs on another
// thread, so don't call them holding a lock that a callback takes.

#include <memory>
#include <optional>
#include <vector>

#include "platform/ble/BleTypes.h"
#include "platform/ble/Peer.h"

namespace tw::platform {
class DeviceContext;
}

namespace tw::platform::ble {

class CentralManager;

class CentralManagerDelegate {
 public:
  virtual ~CentralManagerDelegate() = default;
  virtual void centralManagerDidUpdateState(CentralManager& central) = 0;
  virtual void didDiscoverPeripheral(CentralManager& /*central*/, const PeripheralPtr& /*peripheral*/,
                                     const AdvertisementData& /*advertisement*/, int /*rssi*/) {}
  virtual void didConnectPeripheral(CentralManager& /*central*/, const PeripheralPtr& /*peripheral*/) {}
  virtual void didFailToConnectPeripheral(CentralManager& /*central*/, const PeripheralPtr& /*peripheral*/,
                                          const std::optional<BleError>& /*error*/) {}
  // No error: this manager cancelled the link. An error: the link was lost or the remote ended it.
  virtual void didDisconnectPeripheral(CentralManager& /*central*/, const PeripheralPtr& /*peripheral*/,
                                       const std::optional<BleError>& /*error*/) {}
};

class CentralManager {
 public:
  // A central manager on `device`, from the backend installed there (platform/ble/BleBackend.h).
  static std::unique_ptr<CentralManager> create(DeviceContext& device, CentralManagerDelegate* delegate);

  virtual ~CentralManager() = default;

  virtual void setDelegate(CentralManagerDelegate* delegate) = 0;
  virtual CentralManagerDelegate* delegate() const = 0;
  virtual ManagerState state() const = 0;

  // Scans for advertisements listing one of the services (in the service list or as a service
  // data key); nothing: every advertisement. A new scan replaces the current one. Ignored unless
  // powered on; a power-off ends it.
  virtual void scanForPeripherals(const std::optional<std::vector<BleUuid>>& serviceUuids,
                                  ScanOptions options) = 0;
  virtual void stopScan() = 0;
  virtual bool isScanning() const = 0;

  // Connects, with no time-out: the attempt stays pending until it completes
  // (didConnectPeripheral), fails (didFailToConnectPeripheral) or is cancelled. Ignored unless
  // powered on, for a peripheral another manager handed out, or while a link or attempt exists.
  virtual void connect(const PeripheralPtr& peripheral) = 0;
  // Ends a pending attempt or a link; either way didDisconnectPeripheral follows without error.
  // Nothing happens when there is neither.
  virtual void cancelPeripheralConnection(const PeripheralPtr& peripheral) = 0;
  // The peripherals this manager is connected to that publish one of the services; the same
  // objects it handed out before.
  virtual std::vector<PeripheralPtr> retrieveConnectedPeripherals(const std::vector<BleUuid>& serviceUuids) const = 0;
};

}  // namespace tw::platform::ble
