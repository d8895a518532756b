/*
 * Turns link and attribute codes into BleError values and picks the backend that makes a device's
 * Bluetooth managers. Both create functions fetch it from a slot in the device's state, which is
 * filled on first use with a fallback that drives no radio. A fallback manager starts as Unknown
 * and queues one report on the main queue; when that runs, the state becomes Unsupported and the
 * delegate is told.
 */
#include "platform/ble/BleBackend.h"

#include <mutex>

#include "platform/DeviceContext.h"

namespace tw::platform::ble {

// A value without a case keeps the default text but still carries its number. NotConnected gives
// the link domain, code 1 and its own text.
BleError makeLinkError(LinkError code) {
  const char* text = "Unknown error.";
  switch (code) {
    case LinkError::Unknown: break;
    case LinkError::NotConnected: text = "The peripheral is not connected."; break;
    case LinkError::ConnectionTimeout: text = "The connection has timed out unexpectedly."; break;
    case LinkError::RemoteDisconnected: text = "The remote device has disconnected."; break;
    case LinkError::ConnectionFailed: text = "The connection attempt failed."; break;
    case LinkError::PoweredOff: text = "Bluetooth was switched off."; break;
    case LinkError::InvalidHandle: text = "The attribute is no longer valid."; break;
  }
  return BleError{kLinkErrorDomain, static_cast<std::int64_t>(code), text};
}

// Success is converted too, to code 0, so holding a BleError from here doesn't by itself mean
// failure. InvalidOffset (0x07) becomes code 7.
BleError makeAttError(AttResult result) {
  const char* text = "Unknown attribute error.";
  switch (result) {
    case AttResult::Success: text = "Success."; break;
    case AttResult::InvalidHandle: text = "The handle is invalid."; break;
    case AttResult::ReadNotPermitted: text = "Reading is not permitted."; break;
    case AttResult::WriteNotPermitted: text = "Writing is not permitted."; break;
    case AttResult::RequestNotSupported: text = "The request is not supported."; break;
    case AttResult::InvalidOffset: text = "The offset is invalid."; break;
    case AttResult::AttributeNotFound: text = "The attribute could not be found."; break;
    case AttResult::InvalidAttributeValueLength: text = "The value's length is invalid."; break;
    case AttResult::UnlikelyError: text = "The request has failed."; break;
  }
  return BleError{kAttErrorDomain, static_cast<std::int64_t>(result), text};
}

namespace {

// Reports Unsupported once, then nothing: there is no radio to drive. Both roles share this half.
template <class Manager, class Delegate, void (Delegate::*Report)(Manager&)>
class UnsupportedManager : public Manager {
 public:
  UnsupportedManager(DeviceContext& device, Delegate* delegate) : alive_(std::make_shared<Alive>()) {
    alive_->delegate = delegate;
    alive_->self = this;
    // The work holds the shared block weakly and doesn't capture the manager, so if the manager is
    // destroyed first, the lock fails and nothing is reported.
    device.mainQueue().async([a = std::weak_ptr<Alive>(alive_)] {
      auto alive = a.lock();
      if (!alive) return;
      // Declared after the shared handle, so unlocked before it goes: a delegate that destroys the
      // manager during the call can't take this mutex away with it.
      std::lock_guard call(alive->delivery);
      Delegate* d = nullptr;
      {
        std::lock_guard lock(alive->mutex);
        // Reached when the destructor finished between taking the handle and getting the delivery
        // lock.
        if (!alive->self) return;
        alive->state = ManagerState::Unsupported;
        d = alive->delegate;
      }
      // The inner mutex is free again here, so the delegate may call state() or delegate() without
      // deadlock. Reading self needs only the delivery lock, because the destructor must hold that
      // to clear it.
      if (d) (d->*Report)(*alive->self);
    });
  }
  // Takes delivery first, then the inner mutex, in the same order as the report and setDelegate;
  // reversing it in one place could deadlock.
  ~UnsupportedManager() override {
    std::lock_guard call(alive_->delivery);
    std::lock_guard lock(alive_->mutex);
    alive_->self = nullptr;
    alive_->delegate = nullptr;
  }
  UnsupportedManager(const UnsupportedManager&) = delete;
  UnsupportedManager& operator=(const UnsupportedManager&) = delete;

  // A delegate set before the report runs receives it; one set afterwards gets no call and has to
  // read state().
  void setDelegate(Delegate* delegate) override {
    std::lock_guard call(alive_->delivery);
    std::lock_guard lock(alive_->mutex);
    alive_->delegate = delegate;
  }
  Delegate* delegate() const override {
    std::lock_guard lock(alive_->mutex);
    return alive_->delegate;
  }
  ManagerState state() const override {
    std::lock_guard lock(alive_->mutex);
    return alive_->state;
  }

 private:
  // Outlives the manager so that a report already queued finds it gone.
  struct Alive {
    // Held while the delegate is called: setDelegate and the destructor wait for a report running
    // on another thread (and pass through on the report's own thread).
    std::recursive_mutex delivery;
    // Guards the fields below. The getters take only this one, so they don't wait for a running
    // callback.
    mutable std::mutex mutex;
    Delegate* delegate = nullptr;
    ManagerState state = ManagerState::Unknown;
    Manager* self = nullptr;
  };
  std::shared_ptr<Alive> alive_;
};

// The empty operations fit the interface, which ignores scans and connects unless powered on, a
// state never reached here.
class UnsupportedCentralManager final
    : public UnsupportedManager<CentralManager, CentralManagerDelegate,
                                &CentralManagerDelegate::centralManagerDidUpdateState> {
 public:
  using UnsupportedManager::UnsupportedManager;
  void scanForPeripherals(const std::optional<std::vector<BleUuid>>&, ScanOptions) override {}
  void stopScan() override {}
  bool isScanning() const override { return false; }
  void connect(const PeripheralPtr&) override {}
  void cancelPeripheralConnection(const PeripheralPtr&) override {}
  std::vector<PeripheralPtr> retrieveConnectedPeripherals(const std::vector<BleUuid>&) const override { return {}; }
};

class UnsupportedPeripheralManager final
    : public UnsupportedManager<PeripheralManager, PeripheralManagerDelegate,
                                &PeripheralManagerDelegate::peripheralManagerDidUpdateState> {
 public:
  using UnsupportedManager::UnsupportedManager;
  void addService(const MutableServicePtr&) override {}
  void removeService(const MutableServicePtr&) override {}
  void removeAllServices() override {}
  void startAdvertising(const AdvertisementData&) override {}
  void stopAdvertising() override {}
  bool isAdvertising() const override { return false; }
  void respondToRequest(const AttRequestPtr&, AttResult) override {}
  // False is the interface's answer while not powered on. No ready callback follows, so don't wait
  // for one.
  bool updateValue(const Bytes&, const MutableCharacteristicPtr&, const std::optional<std::vector<CentralPtr>>&) override {
    return false;
  }
  void setDesiredConnectionLatency(ConnectionLatency, const CentralPtr&) override {}
};

class UnsupportedBleBackend final : public BleBackend {
 public:
  std::unique_ptr<CentralManager> makeCentralManager(DeviceContext& device, CentralManagerDelegate* delegate) override {
    return std::make_unique<UnsupportedCentralManager>(device, delegate);
  }
  std::unique_ptr<PeripheralManager> makePeripheralManager(DeviceContext& device,
                                                           PeripheralManagerDelegate* delegate) override {
    return std::make_unique<UnsupportedPeripheralManager>(device, delegate);
  }
  Authorization authorization(DeviceContext&) const override { return Authorization::NotDetermined; }
};

// The device's installed backend.
struct BackendSlot {
  std::mutex mutex;
  std::shared_ptr<BleBackend> backend;
};

}  // namespace

// Creating the fallback under the lock gives simultaneous first callers the same object.
std::shared_ptr<BleBackend> bleBackend(DeviceContext& device) {
  auto& slot = device.state<BackendSlot>();
  std::lock_guard lock(slot.mutex);
  if (!slot.backend) slot.backend = makeUnsupportedBleBackend();
  return slot.backend;
}

// Null empties the slot, so the next bleBackend() call creates a new fallback. Callers still using
// the old backend keep it through their own handle.
void installBleBackend(DeviceContext& device, std::shared_ptr<BleBackend> backend) {
  auto& slot = device.state<BackendSlot>();
  std::lock_guard lock(slot.mutex);
  slot.backend = std::move(backend);
}

Authorization bluetoothAuthorization(DeviceContext& device) { return bleBackend(device)->authorization(device); }

std::shared_ptr<BleBackend> makeUnsupportedBleBackend() { return std::make_shared<UnsupportedBleBackend>(); }

// The slot is unlocked again before the backend builds the manager, and the temporary handle keeps
// the backend alive during that call.
std::unique_ptr<CentralManager> CentralManager::create(DeviceContext& device, CentralManagerDelegate* delegate) {
  return bleBackend(device)->makeCentralManager(device, delegate);
}

std::unique_ptr<PeripheralManager> PeripheralManager::create(DeviceContext& device,
                                                             PeripheralManagerDelegate* delegate) {
  return bleBackend(device)->makePeripheralManager(device, delegate);
}

}  // namespace tw::platform::ble
