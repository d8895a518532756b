/*
 * Two probes sit between a test and the Bluetooth platform layer. Each creates its platform
 * manager in its constructor and registers itself as the delegate, so events flow from the manager
 * into the overrides and on into the shared BleLog base. An override stores the objects it was
 * handed before it records its line, so a hook on onEvent already sees the updated lists. The
 * central probe also becomes the delegate of each peripheral that connects, while the peripheral
 * probe can answer requests itself. Nothing here locks, so callbacks and assertions must not run
 * at the same time.
 */
#pragma once
// Recording delegates for the Bluetooth platform layer: a central probe (central manager and its
// peripherals) and a peripheral probe (peripheral manager with one published characteristic).
// Each callback appends one line to `log`, so tests can assert on what arrived and in which order.

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/DeviceContext.h"
#include "platform/ble/CentralManager.h"
#include "platform/ble/PeripheralManager.h"
#include "tests/support/Hex.h"

namespace tw::test {

// A missing error reads "ok", and a present one reads as its bare number, even for code 0. Lines
// ending in this text therefore compare exactly: "written ok" against "written 7".
inline std::string bleErrorText(const std::optional<platform::ble::BleError>& e) {
  return e ? std::to_string(e->code) : "ok";
}

// The base of both probes: an append-only event list with lookups by whole line or by prefix.
// Nothing clears the log, so a test that needs a fresh start empties it itself.
class BleLog {
 public:
  std::vector<std::string> log;
  // Runs synchronously inside record, after the line is in the log, which lets a test react in the
  // middle of a callback. A hook that records again re-enters itself and must have its own
  // stopping condition.
  std::function<void(const std::string&)> onEvent;

  // The log gets a copy and the hook sees the local string. A reference into the vector would
  // dangle if the hook recorded more lines and the log reallocated.
  void record(std::string e) {
    log.push_back(e);
    if (onEvent) onEvent(e);
  }
  // Compares whole lines: "state 5" does not count "state 50", and "value" alone matches no value
  // line.
  std::size_t count(const std::string& entry) const {
    return static_cast<std::size_t>(std::count(log.begin(), log.end(), entry));
  }
  bool has(const std::string& entry) const { return count(entry) > 0; }
  // Entries starting with `prefix`, in order.
  std::vector<std::string> with(const std::string& prefix) const {
    std::vector<std::string> out;
    // With a start position of 0, rfind can match only at the front, so this is a prefix test that
    // doesn't scan the rest of the line. An empty prefix selects the whole log.
    for (const auto& e : log)
      if (e.rfind(prefix, 0) == 0) out.push_back(e);
    return out;
  }
};

class CentralProbe : public BleLog,
                     public platform::ble::CentralManagerDelegate,
                     public platform::ble::PeripheralDelegate {
 public:
  // Creation happens in the body, when the lists below are already constructed, so a callback
  // during create would find them ready. The manager member itself is not yet set at that moment.
  explicit CentralProbe(platform::DeviceContext& device) {
    manager = platform::ble::CentralManager::create(device, this);
  }

  std::unique_ptr<platform::ble::CentralManager> manager;
  // These handles keep the peripherals alive for later connects, even if a test holds none of its
  // own.
  std::vector<platform::ble::PeripheralPtr> seen;  // distinct objects, first sighting first
  // Unlike seen, this grows on repeats: three advertisements from one peripheral object give one
  // entry there and three here.
  std::vector<platform::ble::BleUuid> sightings;   // identifiers, one per advertisement heard
  std::optional<platform::ble::AdvertisementData> lastAdvertisement;
  // The peripheral of the latest peripheral callback, through the handle the callback's reference
  // gives.
  platform::ble::PeripheralPtr lastPeripheral;

  std::size_t sightingsOf(const platform::ble::BleUuid& id) const {
    return static_cast<std::size_t>(std::count(sightings.begin(), sightings.end(), id));
  }

  void keep(platform::ble::Peripheral& p) {
    // shared_from_this needs the peripheral to be owned by a shared_ptr already; otherwise it
    // throws std::bad_weak_ptr. The cast then gives the handle the Peripheral type.
    lastPeripheral = std::static_pointer_cast<platform::ble::Peripheral>(p.shared_from_this());
  }

  void centralManagerDidUpdateState(platform::ble::CentralManager& c) override {
    record("state " + std::to_string(static_cast<int>(c.state())));
  }
  void didDiscoverPeripheral(platform::ble::CentralManager&, const platform::ble::PeripheralPtr& p,
                             const platform::ble::AdvertisementData& ad, int) override {
    // Compares handles, not identifiers, so two objects with the same identifier would both be
    // listed.
    if (std::find(seen.begin(), seen.end(), p) == seen.end()) seen.push_back(p);
    sightings.push_back(p->identifier());
    lastAdvertisement = ad;
    record("discover");
  }
  void didConnectPeripheral(platform::ble::CentralManager&, const platform::ble::PeripheralPtr& p) override {
    // Service and characteristic callbacks go to the peripheral's own delegate, not the manager's.
    // Setting it before the line is recorded lets a hook on "connected" start discovery at once
    // and still get the results here.
    p->setDelegate(this);
    record("connected");
  }
  void didFailToConnectPeripheral(platform::ble::CentralManager&, const platform::ble::PeripheralPtr&,
                                  const std::optional<platform::ble::BleError>& e) override {
    record("connect-failed " + bleErrorText(e));
  }
  void didDisconnectPeripheral(platform::ble::CentralManager&, const platform::ble::PeripheralPtr&,
                               const std::optional<platform::ble::BleError>& e) override {
    // The connection callbacks don't touch lastPeripheral, so after a disconnect it still names
    // the peripheral of the last service or characteristic callback.
    record("disconnected " + bleErrorText(e));
  }

  void didDiscoverServices(platform::ble::Peripheral& p, const std::optional<platform::ble::BleError>& e) override {
    keep(p);
    record("services " + bleErrorText(e));
  }
  void didDiscoverCharacteristicsForService(platform::ble::Peripheral& p, const platform::ble::ServicePtr&,
                                            const std::optional<platform::ble::BleError>& e) override {
    keep(p);
    record("characteristics " + bleErrorText(e));
  }
  void didUpdateNotificationStateForCharacteristic(platform::ble::Peripheral& p,
                                                   const platform::ble::CharacteristicPtr& ch,
                                                   const std::optional<platform::ble::BleError>& e) override {
    keep(p);
    // The on/off part comes from the characteristic and the ending from the error, so a refused
    // request can read "notifying off 5".
    record(std::string("notifying ") + (ch->isNotifying() ? "on " : "off ") + bleErrorText(e));
  }
  void didUpdateValueForCharacteristic(platform::ble::Peripheral& p, const platform::ble::CharacteristicPtr& ch,
                                       const std::optional<platform::ble::BleError>& e) override {
    keep(p);
    // Bytes 01 ff give "value 01 ff" and an error gives "value error 5". An absent value counts as
    // empty and leaves "value " with its trailing blank, which an exact match must include.
    record("value " + (e ? "error " + bleErrorText(e) : toHex(ch->value().value_or(platform::ble::Bytes{}))));
  }
  void didWriteValueForCharacteristic(platform::ble::Peripheral& p, const platform::ble::CharacteristicPtr&,
                                      const std::optional<platform::ble::BleError>& e) override {
    keep(p);
    record("written " + bleErrorText(e));
  }
  void didModifyServices(platform::ble::Peripheral& p, const std::vector<platform::ble::ServicePtr>& gone) override {
    keep(p);
    record("services-invalidated " + std::to_string(gone.size()));
  }
};

class PeripheralProbe : public BleLog, public platform::ble::PeripheralManagerDelegate {
 public:
  explicit PeripheralProbe(platform::DeviceContext& device) {
    manager = platform::ble::PeripheralManager::create(device, this);
  }

  std::unique_ptr<platform::ble::PeripheralManager> manager;
  // Null until publish runs, as is the characteristic; a second publish replaces both handles.
  platform::ble::MutableServicePtr service;
  platform::ble::MutableCharacteristicPtr characteristic;
  std::vector<platform::ble::CentralPtr> subscribers;
  std::vector<platform::ble::AttRequestPtr> reads;
  // Requests stay here after the callback, so with autoRespond off a test can answer them later
  // through the manager.
  std::vector<platform::ble::AttRequestPtr> writes;
  // Answer every request at once: reads with readValue, writes with Success.
  bool autoRespond = false;
  platform::ble::Bytes readValue;

  // One primary service holding one read/write/notify characteristic, readable and writeable,
  // served dynamically.
  void publish(const platform::ble::BleUuid& serviceUuid, const platform::ble::BleUuid& characteristicUuid) {
    namespace b = platform::ble;
    characteristic = std::make_shared<b::MutableCharacteristic>(
        characteristicUuid, static_cast<std::uint8_t>(b::property::kRead | b::property::kWrite | b::property::kNotify),
        std::nullopt, static_cast<std::uint8_t>(b::permission::kReadable | b::permission::kWriteable));
    service = std::make_shared<b::MutableService>(serviceUuid, true);
    // The service is filled before it is handed to the manager. The outcome comes through
    // didAddService as an "added" line.
    service->setCharacteristics({characteristic});
    manager->addService(service);
  }
  // A name of nullopt leaves the local name out of the advertisement. This doesn't check that the
  // service was published.
  void advertise(const platform::ble::BleUuid& serviceUuid, std::optional<std::string> name) {
    platform::ble::AdvertisementData ad;
    ad.serviceUuids = {serviceUuid};
    ad.localName = std::move(name);
    manager->startAdvertising(ad);
  }

  void peripheralManagerDidUpdateState(platform::ble::PeripheralManager& p) override {
    record("state " + std::to_string(static_cast<int>(p.state())));
  }
  void didAddService(platform::ble::PeripheralManager&, const platform::ble::MutableServicePtr&,
                     const std::optional<platform::ble::BleError>& e) override {
    record("added " + bleErrorText(e));
  }
  void didSubscribeToCharacteristic(platform::ble::PeripheralManager&, const platform::ble::CentralPtr& c,
                                    const platform::ble::MutableCharacteristicPtr&) override {
    subscribers.push_back(c);
    record("subscribed");
  }
  void didUnsubscribeFromCharacteristic(platform::ble::PeripheralManager&, const platform::ble::CentralPtr& c,
                                        const platform::ble::MutableCharacteristicPtr&) override {
    // Removes every entry with this handle, so a central listed twice through repeated
    // subscriptions disappears completely.
    subscribers.erase(std::remove(subscribers.begin(), subscribers.end(), c), subscribers.end());
    record("unsubscribed");
  }
  void didReceiveReadRequest(platform::ble::PeripheralManager& p, const platform::ble::AttRequestPtr& r) override {
    reads.push_back(r);
    record("read");
    // Tested after the line is recorded, so a hook on "read" can still change autoRespond or
    // readValue for this very request. The value must be set before the response is sent.
    if (autoRespond) {
      r->setValue(readValue);
      p.respondToRequest(r, platform::ble::AttResult::Success);
    }
  }
  void didReceiveWriteRequests(platform::ble::PeripheralManager& p,
                               const std::vector<platform::ble::AttRequestPtr>& rs) override {
    // A batch of two requests gives two "write" lines, in batch order.
    for (const auto& r : rs) {
      writes.push_back(r);
      record("write " + toHex(r->value()));
      if (autoRespond) p.respondToRequest(r, platform::ble::AttResult::Success);
    }
  }
  void peripheralManagerIsReadyToUpdateSubscribers(platform::ble::PeripheralManager&) override { record("ready"); }
};

}  // namespace tw::test
