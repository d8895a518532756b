#pragma once
// Link managers on simulated devices: a recording delegate (one line per callback, with the
// records it was given) and a device fixture that owns a manager for its application key.

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ble/BLEAutomaticManager.h"
#include "ble/BLEOnDemandManager.h"
#include "foundation/StringUtils.h"
#include "foundation/UuidUtils.h"
#include "platform/DeviceContext.h"
#include "platform/sim/SimWorld.h"
#include "tests/support/BleProbes.h"

namespace tw::test {

// Every callback appends one line: "nearby <uuid>", "lost <uuid>", "new <uuid>", "state <n>
// <uuid>", "sent <uuid>", "failed <uuid> <code|none>", "connect failed <uuid> <code|none>",
// "service <code>", "received <uuid>", "background".
template <class Protocol>
class ManagerRecorder : public Protocol, public BleLog {
 public:
  std::vector<ble::BLENearbyPeerPtr> nearby;
  std::vector<ble::BLEPeerPtr> records;
  std::vector<std::pair<ble::BLEPeerPtr, std::int32_t>> states;
  std::vector<std::optional<Error>> failures;  // of transfers, in order
  std::vector<Map> received;

  static std::string code(const std::optional<Error>& e) { return e ? std::to_string(e->code) : "none"; }

  void BLENewNearbyPeerDetected(const ble::BLENearbyPeerPtr& p) override {
    nearby.push_back(p);
    record("nearby " + p->UUID);
  }
  void BLENearbyPeerGotLost(const ble::BLENearbyPeerPtr& p) override { record("lost " + p->UUID); }
  void BLEnewPeerDetected(const ble::BLEPeerPtr& p) override {
    records.push_back(p);
    record("new " + p->uuid);
  }
  void BLEconnectionStateChanged(std::int32_t state, const ble::BLEPeerPtr& p) override {
    states.emplace_back(p, state);
    record("state " + std::to_string(state) + " " + p->uuid);
  }
  void BLEdidSendDataSuccessfullyToPeer(const ble::BLEPeerPtr& p, const ble::BLETransactionID&) override {
    record("sent " + (p ? p->uuid : std::string("?")));
  }
  void BLEfailedSendingDataToPeer(const ble::BLEPeerPtr& p, const ble::BLETransactionID&,
                                  const std::optional<Error>& e) override {
    failures.push_back(e);
    record("failed " + (p ? p->uuid : std::string("?")) + " " + code(e));
  }
  void BLEFailedConnectingToPeer(const ble::BLEPeerPtr& p, const std::optional<Error>& e) override {
    record("connect failed " + p->uuid + " " + code(e));
  }
  void BLEServiceFailedWithError(const Error& e) override { record("service " + std::to_string(e.code)); }
  void BLEdidReceiveDictionary(Map d, std::optional<Bytes>, const ble::BLEPeerPtr& p) override {
    received.push_back(std::move(d));
    record("received " + p->uuid);
  }
  void BLEdidDetectBackgroundAdvertising() override { record("background"); }

  // The last state reported for the record of `uuid` (-1: none).
  int lastState(const std::string& uuid) const {
    for (auto it = states.rbegin(); it != states.rend(); ++it)
      if (it->first->uuid == uuid) return it->second;
    return -1;
  }
};

// The service identifiers of an application key and mode, as the operators derive them.
inline Uuid bleServiceUUID(const std::string& key, std::int64_t mode) { return uuidFromString(key, mode, true); }
inline Uuid bleCharacteristicUUID(const std::string& key, std::int64_t mode) {
  return uuidFromString(key + "-characteristic", mode, false);
}

// One simulated device with a link manager of either mode.
template <class Manager, class Protocol>
struct ManagedDevice {
  ManagedDevice(platform::sim::SimWorld& world, const std::string& name, const std::string& userUUID,
                const std::string& appKey = "app-key")
      : context(&world.addDevice(name)), uuid(userUUID), key(appKey) {
    platform::DeviceScope scope(*context);
    queue = context->makeSerialQueue("transmitter");
    recorder = std::make_shared<ManagerRecorder<Protocol>>();
    makeManager();
  }

  void makeManager() {
    platform::DeviceScope scope(*context);
    manager = Manager::create(queue);
    const std::int64_t mode = manager->isAutomaticMode() ? 0 : 1;
    manager->setServiceUUID(bleServiceUUID(key, mode));
    manager->setCharacteristicUUID(bleCharacteristicUUID(key, mode));
    manager->setDeviceUUID(uuid);
    manager->setDelegate(recorder);
  }

  bool start() {
    platform::DeviceScope scope(*context);
    return manager->startService();
  }
  void stop() {
    platform::DeviceScope scope(*context);
    manager->stopService();
  }

  // The manager's record of the user (null: none).
  ble::BLEPeerPtr peerFor(const std::string& user) const {
    for (const auto& p : manager->peers())
      if (p->uuid == user) return p;
    return nullptr;
  }
  // Records whose link is usable.
  std::size_t linked() const {
    std::size_t n = 0;
    for (const auto& p : manager->peers())
      n += p->connectionType() == ble::BLEConnectionTypePeripheral || p->connectionType() == ble::BLEConnectionTypeCentral;
    return n;
  }
  std::uint32_t crc() const { return crc32(uuid); }

  platform::DeviceContext* context;
  std::string uuid;
  std::string key;
  platform::QueuePtr queue;
  std::shared_ptr<ManagerRecorder<Protocol>> recorder;
  std::shared_ptr<Manager> manager;
};

using AutomaticDevice = ManagedDevice<ble::BLEAutomaticManager, ble::BLEAutomaticManagerDelegate>;
using OnDemandDevice = ManagedDevice<ble::BLEOnDemandManager, ble::BLEOnDemandManagerDelegate>;

// User UUIDs with a known CRC-32 order: the first of the pair has the larger CRC.
inline std::pair<std::string, std::string> uuidsByCrc(const std::string& a, const std::string& b) {
  return crc32(a) >= crc32(b) ? std::pair{a, b} : std::pair{b, a};
}

}  // namespace tw::test
