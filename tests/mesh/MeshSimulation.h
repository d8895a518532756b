#pragma once
// Many simulated devices, each with a real TWTransmitter whose components are the in-memory
// operator of its node, the real mesh forwarder and no gateway, joined by one InMemoryNetwork on
// one SimWorld. Hosts record what their transmitter tells them; helpers send and count deliveries.
//
// Everything runs on the test thread: nothing happens until run() moves the virtual clock.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "foundation/StringUtils.h"
#include "mesh/MeshForwarder.h"
#include "platform/sim/SimWorld.h"
#include "tests/support/InMemoryNetwork.h"
#include "transmitter/TWTransmitter.h"

namespace tw::test {

// What one host heard from its transmitter. Mesh messages arrive with the mesh's private
// information (hops and track), direct ones through didReceiveDictionary.
class MeshHostRecorder final : public TWTransmitterPrivateDelegate {
 public:
  struct Delivery {
    std::string packetID;
    std::string from;
    std::optional<Map> dictionary;
    std::optional<Map> privateInfo;
    bool broadcast = false;
    bool mesh = false;
    std::int64_t hops() const {
      if (!privateInfo) return -1;
      auto h = privateInfo->find("hops");
      return h == privateInfo->end() ? -1 : h->second.toInt64().value_or(-1);
    }
  };

  std::uint32_t implementedOptionalCalls() const override { return kAllOptionalCalls; }

  std::vector<Delivery> deliveries() const {
    std::lock_guard lock(mutex_);
    return deliveries_;
  }
  std::vector<Delivery> deliveriesOf(const std::string& packetID) const {
    std::lock_guard lock(mutex_);
    std::vector<Delivery> out;
    for (const Delivery& d : deliveries_) {
      if (d.packetID == packetID) out.push_back(d);
    }
    return out;
  }
  // "reached <id>", "discarded <id>,<id>", "failed <id> <code>", "meshAdded <id>", "rejected <id>".
  std::vector<std::string> reports() const {
    std::lock_guard lock(mutex_);
    return reports_;
  }
  std::vector<std::string> reportsStartingWith(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const std::string& r : reports()) {
      if (r.rfind(prefix, 0) == 0) out.push_back(r);
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    deliveries_.clear();
    reports_.clear();
  }

  void TWDictionaryReceived(const std::optional<Map>& dictionary, const std::optional<Bytes>&, const std::string& fromUser,
                            const std::string& packetID, const std::optional<Map>& privateInfo, bool broadcast,
                            bool mesh) override {
    std::lock_guard lock(mutex_);
    deliveries_.push_back({packetID, fromUser, dictionary, privateInfo, broadcast, mesh});
  }
  void didReceiveDictionary(TWTransmitter&, const std::optional<Map>& dictionary, const std::optional<Bytes>&,
                            const std::string& fromUser, const std::string& packetID, bool broadcast, bool mesh) override {
    std::lock_guard lock(mutex_);
    deliveries_.push_back({packetID, fromUser, dictionary, std::nullopt, broadcast, mesh});
  }
  void didFailConnectingToUser(TWTransmitter&, const std::string&, const Error&) override {}
  void didSendDirectPacket(TWTransmitter&, const std::string& id) override { report("sent " + id); }
  void didFailForPacket(TWTransmitter&, const std::string& id, const Error& e) override {
    report("failed " + id + " " + std::to_string(e.code));
  }
  void didDetectNearbyUser(TWTransmitter&, const std::string&) override {}
  void userIsNotAvailable(TWTransmitter&, const std::string&) override {}
  void didDetectConnectionWithUser(TWTransmitter&, const std::string&) override {}
  void didDetectDisconnectionWithUser(TWTransmitter&, const std::string&) override {}
  void meshDidAddPacket(TWTransmitter&, const std::string& id) override { report("meshAdded " + id); }
  void didReachDestinationForPacket(TWTransmitter&, const std::string& id) override { report("reached " + id); }
  void meshDidDiscardPackets(TWTransmitter&, const std::vector<std::string>& ids) override {
    std::string line = "discarded ";
    for (std::size_t i = 0; i < ids.size(); ++i) line += (i ? "," : "") + ids[i];
    report(line);
  }
  void meshDidRejectPacketBySize(TWTransmitter&, const std::string& id) override { report("rejected " + id); }
  bool shouldConnectSecurelyWithUser(TWTransmitter&, const std::string&) override { return answerSecure; }
  void didDetectSecureConnectionWithUser(TWTransmitter&, const std::string& uuid) override { report("secure " + uuid); }

  bool answerSecure = false;

 private:
  void report(std::string line) {
    std::lock_guard lock(mutex_);
    reports_.push_back(std::move(line));
  }
  mutable std::mutex mutex_;
  std::vector<Delivery> deliveries_;
  std::vector<std::string> reports_;
};

struct MeshHost {
  std::string name;
  std::string uuid;
  platform::DeviceContext* device = nullptr;
  std::shared_ptr<TWTransmitter> transmitter;
  std::shared_ptr<MeshHostRecorder> host = std::make_shared<MeshHostRecorder>();

  // The forwarder of the current start (null while stopped).
  std::shared_ptr<MeshForwarder> forwarder() const {
    return std::dynamic_pointer_cast<MeshForwarder>(transmitter->meshForwarder());
  }
  std::vector<std::string> listedIDs() const {
    std::vector<std::string> ids;
    if (auto f = forwarder()) {
      for (const MeshObject& o : f->forwardListSnapshot()) ids.push_back(o.meshID());
    }
    return ids;
  }
};

class MeshSimulation {
 public:
  explicit MeshSimulation(std::uint64_t seed = 1) : net_(world_, seed) {}
  ~MeshSimulation() {
    // Transmitters go before the network and the world they run on.
    for (auto& h : hosts_) h->transmitter.reset();
  }
  MeshSimulation(const MeshSimulation&) = delete;
  MeshSimulation& operator=(const MeshSimulation&) = delete;

  platform::sim::SimWorld& world() { return world_; }
  InMemoryNetwork& net() { return net_; }

  // A started host on a new device: its transmitter adopts `uuid` (a new one from the network's
  // seed when none is given) and starts with `profile`.
  MeshHost& add(const std::string& name, std::uint64_t profile = 0, std::optional<std::string> uuid = std::nullopt) {
    auto h = std::make_unique<MeshHost>();
    h->name = name;
    if (uuid) {
      h->device = &world_.addDevice(name);
      net_.join(*h->device, *uuid, {.requiredStatus = 0});
      h->uuid = *uuid;
    } else {
      h->uuid = net_.addDevice(name, {.requiredStatus = 0});
      h->device = &net_.device(h->uuid);
    }
    platform::DeviceScope scope(*h->device);
    TransmitterComponents components;
    components.makeOperators = net_.operatorFactory(h->uuid);
    components.makeMeshForwarder = [](const std::string& u) -> MeshForwarderPtr { return MeshForwarder::create(u); };
    h->transmitter = TWTransmitter::create("mesh-simulation-app-key", nullptr, components);
    EXPECT_TRUE(h->transmitter->generateTarnwickSessionWithUUID(h->uuid));
    h->transmitter->setDelegate(h->host);
    h->transmitter->startWithProfile(profile);
    byUuid_[h->uuid] = h.get();
    hosts_.push_back(std::move(h));
    return *hosts_.back();
  }
  // `count` started hosts named prefix0, prefix1, ...
  std::vector<MeshHost*> addMany(std::size_t count, const std::string& prefix, std::uint64_t profile = 0) {
    std::vector<MeshHost*> out;
    for (std::size_t i = 0; i < count; ++i) out.push_back(&add(prefix + std::to_string(i), profile));
    return out;
  }
  // Started hosts linked in a line in the order given, their connections settled.
  std::vector<MeshHost*> addLine(const std::vector<std::string>& names, std::uint64_t profile = 0) {
    std::vector<MeshHost*> out;
    for (const std::string& n : names) out.push_back(&add(n, profile));
    net_.linkLine(uuidsOf(out));
    run();
    return out;
  }
  static std::vector<std::string> uuidsOf(const std::vector<MeshHost*>& hosts) {
    std::vector<std::string> out;
    for (const MeshHost* h : hosts) out.push_back(h->uuid);
    return out;
  }
  // The network's links among `uuids`, each once (the smaller UUID first).
  std::vector<std::pair<std::string, std::string>> linksAmong(const std::vector<std::string>& uuids) const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& u : uuids) {
      for (const auto& v : net_.neighbours(u)) {
        if (u < v) out.emplace_back(u, v);
      }
    }
    return out;
  }
  // Takes the link down, or up again when `down` says it is down; `down` follows.
  void flap(const std::pair<std::string, std::string>& link, std::size_t index, std::set<std::size_t>& down) {
    if (down.erase(index)) {
      net_.link(link.first, link.second);
    } else {
      net_.unlink(link.first, link.second);
      down.insert(index);
    }
  }
  MeshHost& host(const std::string& uuid) { return *byUuid_.at(uuid); }
  const std::vector<std::unique_ptr<MeshHost>>& hosts() const { return hosts_; }

  void run(platform::Duration d = std::chrono::seconds(2)) { world_.advance(d); }

  // Sends through the host's transmitter (on its device); the packet id, or nothing (test failure).
  std::optional<std::string> send(MeshHost& from, const Map& dictionary, const std::optional<std::string>& to,
                                  SendingOptions options) {
    platform::DeviceScope scope(*from.device);
    Error e;
    auto id = from.transmitter->sendDictionary(dictionary, to, options, &e);
    EXPECT_TRUE(id) << e.localizedDescription;
    return id;
  }
  std::string sendMesh(MeshHost& from, const std::string& to, const Map& dictionary = makeMap({{"text", "hi"}})) {
    return send(from, dictionary, to, SendingOptionMesh).value_or("");
  }
  std::string broadcast(MeshHost& from, const Map& dictionary = makeMap({{"text", "all"}})) {
    return send(from, dictionary, std::nullopt, SendingOptionBroadcast).value_or("");
  }

  void stop(MeshHost& h) {
    platform::DeviceScope scope(*h.device);
    h.transmitter->stop();
  }
  void start(MeshHost& h, std::uint64_t profile = 0) {
    platform::DeviceScope scope(*h.device);
    h.transmitter->startWithProfile(profile);
  }

  // How many times each host had the packet delivered (hosts that never did are left out).
  std::map<std::string, std::size_t> deliveryCounts(const std::string& packetID) const {
    std::map<std::string, std::size_t> counts;
    for (const auto& h : hosts_) {
      if (auto n = h->host->deliveriesOf(packetID).size()) counts[h->uuid] = n;
    }
    return counts;
  }
  std::size_t meshContentsSent() const {
    std::size_t n = 0;
    for (const auto& h : hosts_) n += net_.counters(h->uuid).meshSent;
    return n;
  }

  // Lowercase UUID texts ordered by the CRC-32 of the text (the order that decides who dumps).
  static std::vector<std::string> uuidsByCrc(std::size_t count) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < count; ++i) {
      const std::string n = std::to_string(i + 1);
      out.push_back("00000000-0000-4000-8000-" + std::string(12 - n.size(), '0') + n);
    }
    std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) { return crc32(a) < crc32(b); });
    return out;
  }

 private:
  platform::sim::SimWorld world_;
  InMemoryNetwork net_;
  std::vector<std::unique_ptr<MeshHost>> hosts_;
  std::map<std::string, MeshHost*> byUuid_;
};

}  // namespace tw::test
