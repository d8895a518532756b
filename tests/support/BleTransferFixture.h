/*
 * Builds a small simulated network and condenses what happened on it into values a test can
 * compare. TransferWorld creates the nodes; after start() and link(), send() hands a dictionary to
 * the sender's manager, and the outcome arrives in the recorders of both ends, which tests poll
 * through runUntil(). Calls into a manager are made inside a DeviceScope for the node's device.
 * The free functions at the end describe traced chunks as text and find a dictionary of a wanted
 * encoded size.
 */
#pragma once
// Simulated devices, each with an automatic link manager on the simulated radio and a delegate
// that records every outcome, for the transfer tests and the goodput run.

#include <algorithm>
#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ble/BLEAutomaticManager.h"
#include "ble/BLETransferCoding.h"
#include "platform/DeviceContext.h"
#include "platform/ble/sim/SimRadio.h"
#include "platform/sim/SimWorld.h"

namespace tw::ble::test {

using platform::DeviceContext;
using platform::DeviceScope;
using platform::Duration;
using platform::ble::sim::SimRadio;
using platform::sim::SimWorld;

// Both identifiers are parsed at compile time, so a malformed text would stop the build. All nodes
// share them.
inline constexpr Uuid kTestService = *Uuid::parse("6e400001-b5a3-f393-e0a9-e50e24dcca9e");
inline constexpr Uuid kTestCharacteristic = *Uuid::parse("6e400002-b5a3-f393-e0a9-e50e24dcca9e");

struct Received {
  Map dictionary;
  std::optional<Bytes> data;
  BLEPeerPtr peer;
};

// Keeps callbacks in arrival order without merging repeats: a peer that connects twice appears
// twice in `connected`. Discovery, service failures and background advertising leave no entry.
class TransferRecorder : public BLEAutomaticManagerDelegate {
 public:
  std::vector<int> sent;
  std::vector<std::pair<int, std::optional<Error>>> failed;
  std::vector<Received> received;
  std::vector<BLEPeerPtr> connected;
  std::vector<std::pair<BLEPeerPtr, std::optional<Error>>> connectionFailures;
  std::vector<std::int32_t> states;
  // Runs inside the success callback, after it is recorded.
  std::function<void(int id)> onSent;

  // The pointer form of any_cast gives null on another type instead of throwing. Such ids become
  // -1, so tests should not use -1 as an id of their own.
  static int idOf(const BLETransactionID& id) {
    const int* n = std::any_cast<int>(&id);
    return n ? *n : -1;
  }
  bool ended(int id) const { return isSent(id) || failure(id) != nullptr; }
  bool isSent(int id) const { return std::find(sent.begin(), sent.end(), id) != sent.end(); }
  // Has three results: null if the transfer has not failed, a pointer to an empty optional if it
  // failed without an error, or a pointer to the error. The pointer leads into `failed` and may
  // dangle once another failure is added.
  const std::optional<Error>* failure(int id) const {
    for (const auto& [n, e] : failed)
      if (n == id) return &e;
    return nullptr;
  }

  void BLENewNearbyPeerDetected(const BLENearbyPeerPtr&) override {}
  void BLENearbyPeerGotLost(const BLENearbyPeerPtr&) override {}
  void BLEnewPeerDetected(const BLEPeerPtr&) override {}
  void BLEconnectionStateChanged(std::int32_t state, const BLEPeerPtr& peer) override {
    states.push_back(state);
    if (state == BLEConnectionStateConnected) connected.push_back(peer);
  }
  void BLEdidSendDataSuccessfullyToPeer(const BLEPeerPtr&, const BLETransactionID& id) override {
    sent.push_back(idOf(id));
    if (onSent) onSent(idOf(id));
  }
  void BLEfailedSendingDataToPeer(const BLEPeerPtr&, const BLETransactionID& id,
                                  const std::optional<Error>& error) override {
    failed.emplace_back(idOf(id), error);
  }
  void BLEFailedConnectingToPeer(const BLEPeerPtr& peer, const std::optional<Error>& error) override {
    connectionFailures.emplace_back(peer, error);
  }
  void BLEServiceFailedWithError(const Error&) override {}
  void BLEdidReceiveDictionary(Map dictionary, std::optional<Bytes> data, const BLEPeerPtr& peer) override {
    received.push_back({std::move(dictionary), std::move(data), peer});
  }
  void BLEdidDetectBackgroundAdvertising() override {}
};

struct Node {
  DeviceContext* device = nullptr;
  std::string uuid;
  std::shared_ptr<BLEAutomaticManager> manager;
  std::shared_ptr<TransferRecorder> recorder = std::make_shared<TransferRecorder>();

  // The usable record of the user `uuid`, or null.
  BLEPeerPtr linkTo(const std::string& user) const {
    // A user may have several records; the first one that is not suspended and has a peripheral or
    // central connection wins.
    for (const auto& p : manager->peers())
      if (p->uuid == user && !p->suspended &&
          (p->connectionType() == BLEConnectionTypePeripheral || p->connectionType() == BLEConnectionTypeCentral))
        return p;
    return nullptr;
  }
};

class TransferWorld {
 public:
  SimWorld world;
  SimRadio radio;

  explicit TransferWorld(platform::ble::sim::SimRadioConfig config = {}) : radio(config) {}

  // Sets the node up but does not start its service; start() does that. The returned reference
  // stays valid as more nodes are added, because the vector holds pointers to them.
  Node& add(const std::string& name, const std::string& uuid) {
    auto& device = world.addDevice(name);
    radio.attach(device);
    auto node = std::make_unique<Node>();
    node->device = &device;
    node->uuid = uuid;
    {
      DeviceScope scope(device);
      node->manager = BLEAutomaticManager::create(device.makeSerialQueue("transmitter"));
      node->manager->setServiceUUID(kTestService);
      node->manager->setCharacteristicUUID(kTestCharacteristic);
      node->manager->setDeviceUUID(uuid);
      node->manager->setDelegate(node->recorder);
    }
    nodes.push_back(std::move(node));
    return *nodes.back();
  }

  void start(Node& n) {
    DeviceScope scope(*n.device);
    n.manager->startService();
  }

  // Runs until both have a usable link to each other.
  bool link(Node& a, Node& b, Duration limit = std::chrono::seconds(30)) {
    // Each manager keeps its own records, so one side can see the link before the other; both must
    // have it.
    return world.runUntil([&] { return a.linkTo(b.uuid) && b.linkTo(a.uuid); }, limit);
  }

  // A transfer from `from` to `to` over their link.
  void send(Node& from, const Node& to, int id, const Map& dictionary, const std::optional<Bytes>& data = {}) {
    DeviceScope scope(*from.device);
    // Call link() first: linkTo() gives null without a usable link, and that null is passed on.
    // The int id is what idOf() later takes out again, so keep ids distinct per sender.
    from.manager->sendData(data, dictionary, from.linkTo(to.uuid), id);
  }

  bool runUntil(const std::function<bool()>& done, Duration limit = std::chrono::seconds(60)) {
    return world.runUntil(done, limit);
  }

  // Declared last and so destroyed first, while the radio and the devices that the nodes point to
  // still exist.
  std::vector<std::unique_ptr<Node>> nodes;
};

}  // namespace tw::ble::test

namespace tw::ble::test {

// "01 03 #96 | 04 #150 | 02 04 #58": the values of one kind that went from one device to another,
// by header bytes and payload length.
inline std::string chunkShapes(const std::vector<platform::ble::sim::TraceEvent>& trace,
                               platform::ble::sim::TraceKind kind, const std::string& from, const std::string& to) {
  std::string out;
  for (const auto& e : trace) {
    if (e.kind != kind || e.from != from || e.to != to || e.detail.size() < 2) continue;
    // Two hex digits stand for one byte. Values starting with 01 or 02 have a two-byte header,
    // others one byte: "0103..." with 98 bytes gives "01 03 #96", and "04..." with 151 bytes gives
    // "04 #150".
    const bool marker = e.detail.starts_with("01") || e.detail.starts_with("02");
    const std::size_t header = marker ? 2 : 1;
    std::string head = e.detail.substr(0, 2);
    if (marker) head += " " + e.detail.substr(2, 2);
    if (!out.empty()) out += " | ";
    out += head + " #" + std::to_string(e.bytes - header);
  }
  return out;
}

// A dictionary whose encoded part is exactly `size` bytes (a multiple of 16), on the current device.
inline Map dictionaryEncodedTo(std::size_t size, std::uint32_t seed = 1) {
  // Tries growing noise lengths and returns the first exact hit. A size that no candidate reaches
  // ends in the exception below.
  for (std::size_t k = 0; k < size + 64; ++k) {
    Bytes noise(k);
    std::uint32_t x = seed;
    // The product wraps at 32 bits and the top byte is used, since the low bits of such a
    // generator repeat quickly. Seed 1 gives 1015568748, so the first byte is 60. Each length
    // restarts from the seed, which makes the result repeatable.
    for (auto& b : noise) b = static_cast<std::uint8_t>((x = x * 1664525u + 1013904223u) >> 24);
    Map candidate = makeMap({{"p", noise}});
    const auto part = encodeTransactionDictionary(&candidate);
    if (part.bytes && part.bytes->size() == size) return candidate;
  }
  throw std::logic_error("no dictionary encodes to that size");
}


}  // namespace tw::ble::test
