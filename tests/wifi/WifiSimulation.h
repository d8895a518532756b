#pragma once
// Wi-Fi operators on simulated devices joined by the simulated local network, each reporting to a
// recorder instead of a transmitter, and raw stream clients that play a hostile or broken peer.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/Format.h"
#include "foundation/StringUtils.h"
#include "platform/net/NetService.h"
#include "platform/net/sim/SimLocalNetwork.h"
#include "platform/sim/SimWorld.h"
#include "security/TWEncryptionManager.h"
#include "wifi/NTSMessageOperator.h"
#include "wifi/NTSPackets.h"

namespace tw::wifitest {

// Every operator report as one line: "connected <uuid> secure 0", "secure <uuid>", "disconnected
// <uuid>", "received <id> from <uuid> options <n>", "sent <id>", "failed <id> <code>",
// "mesh <uuid>", "reach", "notSent <uuid>".
class RecordingOperatorDelegate : public MessageOperatorDelegate {
 public:
  explicit RecordingOperatorDelegate(platform::DeviceContext& device) : device_(device) {}

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Takes no lock itself because lines() already does; the mutex is not recursive, so holding it
  // here would deadlock.
  std::vector<std::string> linesStartingWith(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& l : lines()) {
      // Searching backwards from position 0 can match only at the start, so "connected" does not
      // pick up "disconnected ..." lines.
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    }
    return out;
  }
  // When the first line starting with `prefix` was recorded.
  std::optional<platform::Clock::MonoTime> timeOf(const std::string& prefix) const {
    std::lock_guard lock(mutex_);
    // lines_ and times_ run in parallel: index i in one belongs to index i in the other.
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      if (lines_[i].rfind(prefix, 0) == 0) return times_[i];
    }
    return std::nullopt;
  }
  std::vector<TWMessagePtr> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  std::vector<Map> meshContents() const {
    std::lock_guard lock(mutex_);
    return mesh_;
  }

  void messageReceived(const TWMessagePtr& m, const MessageOperatorPtr&) override {
    {
      // The inner block releases the mutex before record takes it again; without it this callback
      // would lock itself out.
      std::lock_guard lock(mutex_);
      received_.push_back(m);
    }
    record(format("received %@ from %@ options %@", m->identifier(), m->sender(), m->options()));
  }
  void messageHasBeenSent(const TWMessagePtr& m, const MessageOperatorPtr&) override { record("sent " + m->identifier()); }
  void messageSendingFailed(const TWMessagePtr& m, const MessageOperatorPtr&, const std::optional<Error>& e) override {
    // A failure without an error is written with code 0.
    record(format("failed %@ %@", m->identifier(), e ? e->code : 0));
  }
  void messageOperatorDidDetectBackgroundPeer(const MessageOperatorPtr&) override { record("backgroundPeer"); }
  void newNearbyUserDetected(const std::string& uuid, const MessageOperatorPtr&) override { record("nearby " + uuid); }
  void nearbyUserGotLost(const std::string& uuid, const MessageOperatorPtr&) override { record("lost " + uuid); }
  void newConnectionEstablishedWithUUID(const std::string& uuid, bool secure, const MessageOperatorPtr&) override {
    record(format("connected %@ secure %@", uuid, secure));
  }
  void didFailConnectingToUser(const std::string& uuid) override { record("connectFailed " + uuid); }
  void secureConnectionEstablishedWithUUID(const std::string& uuid, const MessageOperatorPtr&) override {
    record("secure " + uuid);
  }
  void disconnectionWithUUID(const std::string& uuid, const MessageOperatorPtr&) override { record("disconnected " + uuid); }
  void meshContenthasBeenReceived(const Map& content, const std::optional<std::string>& from) override {
    {
      std::lock_guard lock(mutex_);
      mesh_.push_back(content);
    }
    record(format("mesh %@", from));
  }
  void meshReachConfirmationReceived(const Map&) override { record("reach"); }
  void meshContentNotSent(const Map&, const std::string& uuid, const MessageOperatorPtr&) override {
    record("notSent " + uuid);
  }

 private:
  // Text and time are pushed under one lock, so a reader never finds the two vectors at different
  // lengths.
  void record(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
    times_.push_back(device_.clock().monotonicNow());
  }
  // Borrowed, so the device has to outlive the recorder; its clock supplies the simulated
  // timestamps.
  platform::DeviceContext& device_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<platform::Clock::MonoTime> times_;
  std::vector<TWMessagePtr> received_;
  std::vector<Map> mesh_;
};

// The device pointer is borrowed from the world. The node shares ownership of the recorder, so its
// lines stay readable after op has been reset.
struct WifiNode {
  platform::DeviceContext* device = nullptr;
  std::string uuid;
  std::shared_ptr<NTSMessageOperator> op;
  std::shared_ptr<RecordingOperatorDelegate> recorder;
  platform::QueuePtr transmitterQueue;

  std::vector<std::string> lines() const { return recorder->lines(); }
  std::size_t linesStartingWithCount(const std::string& prefix) const { return recorder->linesStartingWith(prefix).size(); }
  std::vector<std::string> linesStartingWith(const std::string& prefix) const { return recorder->linesStartingWith(prefix); }
};

class WifiOperatorSimulation {
 public:
  explicit WifiOperatorSimulation(platform::net::sim::SimLocalNetworkConfig config = {}) : net_(world_, config) {}
  ~WifiOperatorSimulation() {
    // Operators go before the network and the world they run on.
    for (auto& n : nodes_) {
      platform::DeviceScope scope(*n->device);
      n->op.reset();
    }
  }

  platform::sim::SimWorld& world() { return world_; }
  platform::net::sim::SimLocalNetwork& net() { return net_; }

  // An operator on a new device, configured as a transmitter configures it, not yet opened.
  WifiNode& add(const std::string& name, const std::string& uuid, const std::string& appKey = "wifi-test-app-key") {
    // Held by pointer so that the reference returned to the test stays valid when nodes_ grows
    // with later calls.
    auto n = std::make_unique<WifiNode>();
    n->device = &world_.addDevice(name);
    n->uuid = uuid;
    net_.attach(*n->device);
    // Stays in force to the end of the method, so the recorder, queue and operator are all created
    // and configured with this device current.
    platform::DeviceScope scope(*n->device);
    n->recorder = std::make_shared<RecordingOperatorDelegate>(*n->device);
    n->transmitterQueue = n->device->makeSerialQueue("transmitter");
    n->op = NTSMessageOperator::create();
    n->op->setDelegate(n->recorder);
    n->op->setEncryptionManager(&TWEncryptionManager::shared());
    n->op->setSessionUUID(uuid);
    n->op->setBaseUUID(appKey);
    n->op->setTransmitterQueue(n->transmitterQueue);
    nodes_.push_back(std::move(n));
    // n is empty after the move, so the result has to come from the vector.
    return *nodes_.back();
  }
  void open(WifiNode& n) {
    platform::DeviceScope scope(*n.device);
    n.op->openTransactions();
  }
  void close(WifiNode& n) {
    platform::DeviceScope scope(*n.device);
    n.op->closeTransactions();
  }
  void run(platform::Duration d = std::chrono::seconds(1)) { world_.advance(d); }

 private:
  // Declaration order matters: net_ is constructed from world_, and destruction runs in reverse,
  // so world_ goes last.
  platform::sim::SimWorld world_;
  platform::net::sim::SimLocalNetwork net_;
  std::vector<std::unique_ptr<WifiNode>> nodes_;
};

// Bytes that gzip cannot shrink, so that a frame is as long as its data.
inline Bytes incompressible(std::size_t n) {
  Bytes b(n);
  // A xorshift generator with a fixed seed gives the same bytes on every run. The seed must not be
  // zero, since zero would stay zero and produce data that compresses very well.
  std::uint32_t x = 2463534242u;
  for (auto& v : b) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    v = static_cast<std::uint8_t>(x);
  }
  return b;
}

// Two user UUIDs, the first with the larger CRC-32 (it connects to the second).
inline std::pair<std::string, std::string> uuidsByCrc() {
  const std::string a = "11111111-1111-4111-8111-111111111111";
  const std::string b = "22222222-2222-4222-8222-222222222222";
  // The order is computed instead of being assumed from the text of the two constants.
  return crc32(a) > crc32(b) ? std::pair{a, b} : std::pair{b, a};
}

}  // namespace tw::wifitest
