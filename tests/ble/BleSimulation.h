#pragma once
// Transmitters as a production host builds them (installDefaultComponents: the Bluetooth operator of
// the mode and the mesh relay) on the devices of one SimWorld, over the simulated radio. Helpers
// place devices in lines and grids (everyone else out of range), start them in a mode and record
// what each host hears.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "ble/BLEMessageOperator.h"
#include "defaults/DefaultComponents.h"
#include "foundation/Format.h"
#include "platform/ble/sim/SimRadio.h"
#include "platform/sim/SimWorld.h"
#include "transmitter/TWTransmitter.h"
#include "transmitter/TWTransmitterDelegate.h"

namespace tw::ble::test {

// Records what a host hears: one line per call, and every delivery with its hops.
class BleHost final : public TWTransmitterPrivateDelegate {
 public:
  struct Delivery {
    std::string packetID, from;
    std::optional<Map> dictionary;
    std::optional<Bytes> data;
    std::int64_t hops = -1;  // -1 when not through the mesh
    bool broadcast = false, mesh = false;
  };

  std::uint32_t implementedOptionalCalls() const override { return kAllOptionalCalls; }
  bool answerSecure = false;

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::string> callsStartingWith(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& c : calls()) {
      if (c.rfind(prefix, 0) == 0) out.push_back(c);
    }
    return out;
  }
  std::vector<Delivery> deliveries() const {
    std::lock_guard lock(mutex_);
    return deliveries_;
  }
  std::vector<Delivery> deliveriesOf(const std::string& id) const {
    std::lock_guard lock(mutex_);
    std::vector<Delivery> out;
    for (const auto& d : deliveries_) {
      if (d.packetID == id) out.push_back(d);
    }
    return out;
  }
  // Cheap checks for loops that poll while the world runs (no copies).
  std::size_t deliveryCount() const {
    std::lock_guard lock(mutex_);
    return deliveries_.size();
  }
  bool heard(const std::string& line) const {
    std::lock_guard lock(mutex_);
    return std::find(calls_.begin(), calls_.end(), line) != calls_.end();
  }
  std::size_t callCount() const {
    std::lock_guard lock(mutex_);
    return calls_.size();
  }
  // Whether `line` was heard at or after call number `from`; moves `from` up to the line or past
  // every call, so a loop that polls looks at each call once.
  bool heardSince(const std::string& line, std::size_t& from) const {
    std::lock_guard lock(mutex_);
    for (; from < calls_.size(); ++from) {
      if (calls_[from] == line) return true;
    }
    return false;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
    deliveries_.clear();
  }

  void TWDictionaryReceived(const std::optional<Map>& dictionary, const std::optional<Bytes>& data,
                            const std::string& from, const std::string& id, const std::optional<Map>& privateInfo,
                            bool broadcast, bool mesh) override {
    std::int64_t hops = -1;
    if (privateInfo) {
      if (auto h = privateInfo->find("hops"); h != privateInfo->end()) hops = h->second.toInt64().value_or(-1);
    }
    deliver({id, from, dictionary, data, hops, broadcast, mesh});
  }
  void didReceiveDictionary(TWTransmitter&, const std::optional<Map>& dictionary, const std::optional<Bytes>& data,
                            const std::string& from, const std::string& id, bool broadcast, bool mesh) override {
    deliver({id, from, dictionary, data, -1, broadcast, mesh});
  }
  void didFailConnectingToUser(TWTransmitter&, const std::string& uuid, const Error& e) override {
    record(format("connectFailed %@ %@", uuid, e.code));
  }
  void didSendDirectPacket(TWTransmitter&, const std::string& id) override { record("sent " + id); }
  void didFailForPacket(TWTransmitter&, const std::string& id, const Error& e) override {
    record(format("failed %@ %@", id, e.code));
  }
  void didDetectNearbyUser(TWTransmitter&, const std::string& uuid) override { record("nearby " + uuid); }
  void userIsNotAvailable(TWTransmitter&, const std::string& uuid) override { record("lost " + uuid); }
  void didDetectConnectionWithUser(TWTransmitter&, const std::string& uuid) override { record("connected " + uuid); }
  void didDetectDisconnectionWithUser(TWTransmitter&, const std::string& uuid) override {
    record("disconnected " + uuid);
  }
  void meshDidAddPacket(TWTransmitter&, const std::string& id) override { record("meshAdded " + id); }
  void didReachDestinationForPacket(TWTransmitter&, const std::string& id) override { record("reached " + id); }
  void didDetectSecureConnectionWithUser(TWTransmitter&, const std::string& uuid) override { record("secure " + uuid); }
  bool shouldConnectSecurelyWithUser(TWTransmitter&, const std::string&) override { return answerSecure; }

 private:
  void record(std::string line) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(line));
  }
  void deliver(Delivery d) {
    std::lock_guard lock(mutex_);
    calls_.push_back("received " + d.packetID + " from " + d.from);
    deliveries_.push_back(std::move(d));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<Delivery> deliveries_;
};

struct BleDevice {
  std::string name;
  std::string uuid;
  platform::DeviceContext* device = nullptr;
  std::shared_ptr<TWTransmitter> transmitter;
  std::shared_ptr<BleHost> host = std::make_shared<BleHost>();
};

class BleSimulation {
 public:
  static constexpr const char* kAppKey = "ble-simulation-app-key";

  // `seed` drives the radio; `shuffleSeed`, when given, also the order of ready global-queue tasks.
  explicit BleSimulation(std::uint64_t seed = 1, std::optional<std::uint64_t> shuffleSeed = std::nullopt)
      : radio_(platform::ble::sim::SimRadioConfig{.seed = seed, .inRangeByDefault = false}) {
    world_.setShuffleSeed(shuffleSeed);
  }
  ~BleSimulation() {
    // Transmitters first, on their devices, while the radio and world still exist.
    for (auto& d : devices_) {
      platform::DeviceScope scope(*d->device);
      d->transmitter->stop();
    }
    world_.advance(std::chrono::seconds(1));
    for (auto& d : devices_) {
      platform::DeviceScope scope(*d->device);
      d->transmitter.reset();
    }
  }
  BleSimulation(const BleSimulation&) = delete;
  BleSimulation& operator=(const BleSimulation&) = delete;

  // A device out of range of every other, with its transmitter built (not started). `uuid`: its
  // working user (a fixed one keeps runs and CRC orders repeatable).
  BleDevice& addDevice(const std::string& name, const std::string& uuid) {
    auto& device = world_.addDevice(name);
    radio_.attach(device);
    auto d = std::make_unique<BleDevice>();
    d->name = name;
    d->uuid = uuid;
    d->device = &device;
    platform::DeviceScope scope(device);
    installDefaultComponents();
    d->transmitter = TWTransmitter::create(kAppKey);
    d->transmitter->generateTarnwickSessionWithUUID(uuid);
    d->transmitter->setDelegate(d->host);
    devices_.push_back(std::move(d));
    return *devices_.back();
  }

  // Fixed, distinct, lowercase UUIDs.
  static std::string uuidFor(std::size_t i) {
    char text[40];
    std::snprintf(text, sizeof text, "6a1c3e2f-0000-4000-8000-%012zx", i + 1);
    return text;
  }

  void inRange(BleDevice& a, BleDevice& b, bool in = true) { radio_.setInRange(*a.device, *b.device, in); }
  // Places the devices row by row, `side` to a row, each in range of its right and lower
  // neighbours; answers how many neighbours each has.
  std::vector<std::size_t> placeGrid(const std::vector<BleDevice*>& grid, std::size_t side) {
    std::vector<std::size_t> neighbours(grid.size(), 0);
    for (std::size_t i = 0; i < grid.size(); ++i) {
      for (std::size_t j : {i + 1, i + side}) {
        if (j >= grid.size() || (j == i + 1 && j % side == 0)) continue;
        inRange(*grid[i], *grid[j]);
        ++neighbours[i];
        ++neighbours[j];
      }
    }
    return neighbours;
  }

  void startAll(ConnectionMode mode) {
    for (auto& d : devices_) start(*d, mode);
  }
  void start(BleDevice& d, ConnectionMode mode) {
    platform::DeviceScope scope(*d.device);
    d.transmitter->startWithConnectionMode(mode);
  }

  void advance(platform::Duration d) { world_.advance(d); }
  // Runs until `done` holds or `limit` of virtual time has passed; answers whether it held.
  bool runUntil(const std::function<bool()>& done, platform::Duration limit) {
    const auto end = world_.now() + limit;
    while (!done()) {
      if (world_.now() >= end) return false;
      world_.advance(std::chrono::milliseconds(100));
    }
    return true;
  }

  // Calls `f` with the device current, as its host would.
  template <class F>
  auto on(BleDevice& d, F&& f) {
    platform::DeviceScope scope(*d.device);
    return f(*d.transmitter);
  }

  // Runs until every device (in the order added) is linked to exactly its count of neighbours.
  bool runUntilLinked(const std::vector<std::size_t>& neighbours, platform::Duration limit) {
    return runUntil([&] {
      for (std::size_t i = 0; i < neighbours.size(); ++i) {
        if (devices_[i]->transmitter->activePeers().size() != neighbours[i]) return false;
      }
      return true;
    }, limit);
  }

  // A message of the grid load and the devices that must receive it; no id where the send was refused.
  struct SentMessage {
    std::optional<std::string> id;
    std::vector<BleDevice*> receivers;
  };
  // The grid load: a broadcast from the first device, then 50 mesh messages between devices picked
  // by a seeded generator, 200 ms of virtual time apart.
  std::vector<SentMessage> sendGridLoad(const std::vector<BleDevice*>& grid) {
    std::vector<SentMessage> sent;
    auto broadcast = on(*grid[0], [&](TWTransmitter& t) {
      return t.sendDictionary(makeMap({{"kind", "broadcast"}}), std::nullopt, SendingOptionBroadcast);
    });
    sent.push_back({broadcast, {grid.begin() + 1, grid.end()}});
    std::mt19937 rng(7);
    std::uniform_int_distribution<std::size_t> pick(0, grid.size() - 1);
    for (int n = 0; n < 50; ++n) {
      const std::size_t from = pick(rng);
      std::size_t to = pick(rng);
      while (to == from) to = pick(rng);
      auto id = on(*grid[from], [&](TWTransmitter& t) {
        return t.sendDictionary(makeMap({{"n", n}}), grid[to]->uuid, SendingOptionMesh);
      });
      sent.push_back({id, {grid[to]}});
      advance(std::chrono::milliseconds(200));
    }
    return sent;
  }
  // Receivers that got their message, receivers expected, and copies beyond the first.
  struct Tally {
    std::uint64_t delivered = 0, expected = 0, duplicates = 0;
  };
  static Tally tally(const std::vector<SentMessage>& sent) {
    Tally t;
    for (const SentMessage& s : sent) {
      if (!s.id) continue;
      for (BleDevice* d : s.receivers) {
        const auto n = d->host->deliveriesOf(*s.id).size();
        ++t.expected;
        t.delivered += n > 0 ? 1 : 0;
        t.duplicates += n > 1 ? n - 1 : 0;
      }
    }
    return t;
  }

  // Mesh transfers the device's Bluetooth operator has sent.
  static std::uint64_t meshTransfersSent(BleDevice& d) {
    auto ops = d.transmitter->messageOperators();
    if (!ops || ops->empty()) return 0;
    auto op = std::dynamic_pointer_cast<BLEAutomaticMessageOperator>(ops->front());
    return op ? op->meshTransfersSent() : 0;
  }

  platform::sim::SimWorld& world() { return world_; }
  platform::ble::sim::SimRadio& radio() { return radio_; }
  std::vector<std::unique_ptr<BleDevice>>& devices() { return devices_; }

 private:
  platform::sim::SimWorld world_;
  platform::ble::sim::SimRadio radio_;
  std::vector<std::unique_ptr<BleDevice>> devices_;
};

}  // namespace tw::ble::test
