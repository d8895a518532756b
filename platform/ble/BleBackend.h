#pragma once
// Where a device's Bluetooth managers come from. Each device carries one backend (per-device
// state); CentralManager::create and PeripheralManager::create ask it. A device with none
// installed uses the real backend.
//
// The real backend: this machine has no Bluetooth LE, so its managers report Unsupported once,
// shortly after creation, and do nothing else; production code links and runs without a radio.
// The simulated radio (platform/ble/sim/SimRadio.h) installs itself on the devices it attaches.

#include <memory>

#include "platform/ble/CentralManager.h"
#include "platform/ble/PeripheralManager.h"

namespace tw::platform::ble {

class BleBackend {
 public:
  virtual ~BleBackend() = default;
  virtual std::unique_ptr<CentralManager> makeCentralManager(DeviceContext& device,
                                                             CentralManagerDelegate* delegate) = 0;
  virtual std::unique_ptr<PeripheralManager> makePeripheralManager(DeviceContext& device,
                                                                   PeripheralManagerDelegate* delegate) = 0;
  virtual Authorization authorization(DeviceContext& device) const = 0;
};

// The device's backend (the real one unless another was installed).
std::shared_ptr<BleBackend> bleBackend(DeviceContext& device);
// Installs a backend on the device; null restores the real one. Managers made before keep theirs.
// The installation is per-device state: a relaunch of the application drops it.
void installBleBackend(DeviceContext& device, std::shared_ptr<BleBackend> backend);

// The application's Bluetooth authorization on the device, as its backend reports it.
Authorization bluetoothAuthorization(DeviceContext& device);

// The real backend (no Bluetooth on this machine).
std::shared_ptr<BleBackend> makeUnsupportedBleBackend();

}  // namespace tw::platform::ble
