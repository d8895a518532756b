#pragma once
// The peripheral role of a device: publishing services, advertising, and serving the centrals
// that connect: their subscriptions, read and write requests, and notifications to them.
//
// Threads and callbacks: as for the central manager (platform/ble/CentralManager.h): calls from any
// thread of the device, callbacks later on its main queue, never from inside a call; Unknown until
// the first state report. The creator owns the manager; the delegate is not owned, and after
// setDelegate(nullptr) it is never called again. Destroying the manager (also from inside its own
// callback) removes its services (connected centrals see them invalidated), stops its advertising
// and ends its subscriptions; no callback follows. As there, setDelegate and the destruction wait
// for a callback running on another thread.
//
// A power-off ends advertising, removes the published services and ends every subscription; after
// the next powered-on report the owner publishes and advertises again.

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/ble/BleTypes.h"
#include "platform/ble/Peer.h"

namespace tw::platform {
class DeviceContext;
}

namespace tw::platform::ble {

// A characteristic of a local service. Without a value it is served dynamically: every read and
// write reaches the delegate. With one, reads are answered from it by the platform.
class MutableCharacteristic {
 public:
  MutableCharacteristic(BleUuid uuid, std::uint8_t properties, std::optional<Bytes> value, std::uint8_t permissions)
      : uuid_(uuid), properties_(properties), permissions_(permissions), value_(std::move(value)) {}

  BleUuid uuid() const { return uuid_; }
  std::uint8_t properties() const { return properties_; }
  std::uint8_t permissions() const { return permissions_; }
  std::optional<Bytes> value() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void setValue(std::optional<Bytes> value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

 private:
  const BleUuid uuid_;
  const std::uint8_t properties_;
  const std::uint8_t permissions_;
  mutable std::mutex mutex_;
  std::optional<Bytes> value_;
};

using MutableCharacteristicPtr = std::shared_ptr<MutableCharacteristic>;

// A local service; its characteristics are fixed once it is added to a manager.
class MutableService {
 public:
  MutableService(BleUuid uuid, bool primary) : uuid_(uuid), primary_(primary) {}
  BleUuid uuid() const { return uuid_; }
  bool isPrimary() const { return primary_; }
  const std::vector<MutableCharacteristicPtr>& characteristics() const { return characteristics_; }
  void setCharacteristics(std::vector<MutableCharacteristicPtr> characteristics) {
    characteristics_ = std::move(characteristics);
  }

 private:
  BleUuid uuid_;
  bool primary_;
  std::vector<MutableCharacteristicPtr> characteristics_;
};

using MutableServicePtr = std::shared_ptr<MutableService>;

// One read or write of a central. Writes are whole (no long-write fragments); a read may ask for
// the value from an offset on (a long read's continuation).
class AttRequest {
 public:
  AttRequest(CentralPtr central, MutableCharacteristicPtr characteristic, Bytes value, std::size_t offset = 0)
      : central_(std::move(central)),
        characteristic_(std::move(characteristic)),
        value_(std::move(value)),
        offset_(offset) {}

  const CentralPtr& central() const { return central_; }
  const MutableCharacteristicPtr& characteristic() const { return characteristic_; }
  std::size_t offset() const { return offset_; }
  // A write: the value written. A read: set it before answering with Success.
  const Bytes& value() const { return value_; }
  void setValue(Bytes value) { value_ = std::move(value); }

 private:
  CentralPtr central_;
  MutableCharacteristicPtr characteristic_;
  Bytes value_;
  std::size_t offset_;
};

using AttRequestPtr = std::shared_ptr<AttRequest>;

class PeripheralManager;

class PeripheralManagerDelegate {
 public:
  virtual ~PeripheralManagerDelegate() = default;
  virtual void peripheralManagerDidUpdateState(PeripheralManager& peripheral) = 0;
  virtual void didStartAdvertising(PeripheralManager& /*peripheral*/, const std::optional<BleError>& /*error*/) {}
  virtual void didAddService(PeripheralManager& /*peripheral*/, const MutableServicePtr& /*service*/,
                             const std::optional<BleError>& /*error*/) {}
  virtual void didSubscribeToCharacteristic(PeripheralManager& /*peripheral*/, const CentralPtr& /*central*/,
                                            const MutableCharacteristicPtr& /*characteristic*/) {}
  // Also when the subscribed central disconnects or goes out of range.
  virtual void didUnsubscribeFromCharacteristic(PeripheralManager& /*peripheral*/, const CentralPtr& /*central*/,
                                                const MutableCharacteristicPtr& /*characteristic*/) {}
  // Answer each request once with respondToRequest().
  virtual void didReceiveReadRequest(PeripheralManager& /*peripheral*/, const AttRequestPtr& /*request*/) {}
  virtual void didReceiveWriteRequests(PeripheralManager& /*peripheral*/,
                                       const std::vector<AttRequestPtr>& /*requests*/) {}
  // Room in the notification queue again after updateValue() was refused.
  virtual void peripheralManagerIsReadyToUpdateSubscribers(PeripheralManager& /*peripheral*/) {}
};

enum class ConnectionLatency { Low, Medium, High };

class PeripheralManager {
 public:
  // A peripheral manager on `device`, from the backend installed there (platform/ble/BleBackend.h).
  static std::unique_ptr<PeripheralManager> create(DeviceContext& device, PeripheralManagerDelegate* delegate);

  virtual ~PeripheralManager() = default;

  virtual void setDelegate(PeripheralManagerDelegate* delegate) = 0;
  virtual PeripheralManagerDelegate* delegate() const = 0;
  virtual ManagerState state() const = 0;

  // Publishes the service; didAddService follows (with an error unless powered on).
  virtual void addService(const MutableServicePtr& service) = 0;
  virtual void removeService(const MutableServicePtr& service) = 0;
  virtual void removeAllServices() = 0;

  // Advertises the service list and local name (other fields are not sent). Silently ignored
  // unless powered on. The local name is left out while the application is in the background.
  virtual void startAdvertising(const AdvertisementData& advertisement) = 0;
  virtual void stopAdvertising() = 0;
  virtual bool isAdvertising() const = 0;

  // Answers a read or write request once; later answers to the same request are ignored.
  virtual void respondToRequest(const AttRequestPtr& request, AttResult result) = 0;
  // Notifies the value to the given subscribed centrals (nothing: every subscriber); true when
  // there is no such subscriber. False when the notification queue is full, and then
  // peripheralManagerIsReadyToUpdateSubscribers follows once there is room; false also while not
  // powered on.
  virtual bool updateValue(const Bytes& value, const MutableCharacteristicPtr& characteristic,
                           const std::optional<std::vector<CentralPtr>>& centrals) = 0;
  virtual void setDesiredConnectionLatency(ConnectionLatency latency, const CentralPtr& central) = 0;
};

}  // namespace tw::platform::ble
