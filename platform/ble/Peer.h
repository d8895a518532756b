#pragma once
// Remote devices as a manager sees them: a Peripheral (seen by a central manager, with its
// services and characteristics) and a Central (seen by a peripheral manager, subscribed to or
// writing to its characteristics). Both are Peers.
//
// Identity: a manager hands out one object per remote for its whole lifetime, so objects can be
// compared by address (shared_ptr equality). The identifier of a remote is the same whether this
// device sees it as peripheral or as central; the remote may rotate it, after which new sightings
// come with a new identifier and a new object.
//
// Objects stay valid as long as someone holds them; once the manager that handed them out is
// gone, their operations do nothing and no callbacks follow. A callback that passes a remote by
// reference passes the object handed out: shared_from_this() gives its shared handle (to keep it,
// or to cancel its connection).

#include <memory>
#include <optional>
#include <vector>

#include "platform/ble/BleTypes.h"

namespace tw::platform::ble {

class Service;
class Characteristic;
class Peripheral;

class Peer : public std::enable_shared_from_this<Peer> {
 public:
  virtual ~Peer() = default;
  virtual BleUuid identifier() const = 0;
};

using PeerPtr = std::shared_ptr<Peer>;

// A remote central, as a peripheral manager sees it.
class Central : public Peer {};

using CentralPtr = std::shared_ptr<Central>;

class Characteristic {
 public:
  virtual ~Characteristic() = default;
  virtual BleUuid uuid() const = 0;
  virtual std::uint8_t properties() const = 0;
  // The value last read or notified; nothing before the first one.
  virtual std::optional<Bytes> value() const = 0;
  // True while notifications from the remote are on.
  virtual bool isNotifying() const = 0;
  // The service that holds it (null once that is gone).
  virtual std::shared_ptr<Service> service() const = 0;
};

using CharacteristicPtr = std::shared_ptr<Characteristic>;

class Service {
 public:
  virtual ~Service() = default;
  virtual BleUuid uuid() const = 0;
  virtual bool isPrimary() const = 0;
  // The characteristics discovered so far.
  virtual std::vector<CharacteristicPtr> characteristics() const = 0;
  // False once the remote removed the service or the link ended.
  virtual bool isValid() const = 0;
};

using ServicePtr = std::shared_ptr<Service>;

// Callbacks of one remote peripheral, on the main queue of the device whose central manager
// handed it out; never from inside a call.
class PeripheralDelegate {
 public:
  virtual ~PeripheralDelegate() = default;
  virtual void didDiscoverServices(Peripheral& /*peripheral*/, const std::optional<BleError>& /*error*/) {}
  virtual void didDiscoverCharacteristicsForService(Peripheral& /*peripheral*/, const ServicePtr& /*service*/,
                                                    const std::optional<BleError>& /*error*/) {}
  virtual void didUpdateNotificationStateForCharacteristic(Peripheral& /*peripheral*/,
                                                           const CharacteristicPtr& /*characteristic*/,
                                                           const std::optional<BleError>& /*error*/) {}
  // A read answered or a notification arrived; the characteristic's value holds it.
  virtual void didUpdateValueForCharacteristic(Peripheral& /*peripheral*/,
                                               const CharacteristicPtr& /*characteristic*/,
                                               const std::optional<BleError>& /*error*/) {}
  // The answer to one write with response.
  virtual void didWriteValueForCharacteristic(Peripheral& /*peripheral*/,
                                              const CharacteristicPtr& /*characteristic*/,
                                              const std::optional<BleError>& /*error*/) {}
  // Services of the remote went away while the link stays up.
  virtual void didModifyServices(Peripheral& /*peripheral*/, const std::vector<ServicePtr>& /*invalidated*/) {}
};

enum class PeripheralState : int { Disconnected = 0, Connecting = 1, Connected = 2, Disconnecting = 3 };

// A remote peripheral, as a central manager sees it. Every operation needs a connected link;
// without one it fails through its callback (NotConnected). Operations on one link are carried
// in order: each waits for the remote's answer to the one before.
class Peripheral : public Peer {
 public:
  // The delegate is not owned; it must outlive the peripheral's manager or be replaced first
  // (setDelegate waits for a callback running on another thread; none follows).
  virtual void setDelegate(PeripheralDelegate* delegate) = 0;
  virtual PeripheralDelegate* delegate() const = 0;
  virtual PeripheralState state() const = 0;
  // The services discovered so far on the current link.
  virtual std::vector<ServicePtr> services() const = 0;
  // Discovers the remote's primary services, all or only those listed.
  virtual void discoverServices(const std::optional<std::vector<BleUuid>>& serviceUuids) = 0;
  virtual void discoverCharacteristics(const std::optional<std::vector<BleUuid>>& characteristicUuids,
                                       const ServicePtr& service) = 0;
  virtual void setNotifyValue(bool enabled, const CharacteristicPtr& characteristic) = 0;
  virtual void readValue(const CharacteristicPtr& characteristic) = 0;
  virtual void writeValue(const Bytes& value, const CharacteristicPtr& characteristic, WriteType type) = 0;
  // The longest value one write of that type carries on the current link.
  virtual std::size_t maximumWriteValueLength(WriteType type) const = 0;
};

using PeripheralPtr = std::shared_ptr<Peripheral>;

}  // namespace tw::platform::ble
