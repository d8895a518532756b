/*
 * Lets a test surround a mesh forwarder with recorded, scripted neighbours and feed it packets
 * shaped like those from a peer. The forwarder asks the source for operators and hands them
 * contents, which they store for the test to read, while its reports end up in the delegate's
 * lists. The gateway either refuses packets at once or holds the completion until the test calls
 * complete(). The second half supplies a simulated device with a fixed wall clock and a builder
 * that turns a packet description into a map. Packet times come from that clock, so expiry can be
 * tested by advancing it.
 */
#pragma once
// Fakes around the mesh forwarder: operators that record what they were handed, a source that
// offers them, a delegate that records reports, and a gateway operator whose answers a test scripts.
// They are thread-safe so that tests may also drive them from several threads.

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/Value.h"
#include "transmitter/MeshForwarderInterface.h"
#include "transmitter/MessageOperator.h"

namespace tw::meshtest {

struct SentContent {
  std::string uuid;
  Map content;
};

// One contact list answers for both available and detected users. The mutex guards the contacts,
// the hook and the records; the size limit is set once in the constructor and read without it.
class FakeOperator : public MessageOperator {
 public:
  explicit FakeOperator(std::vector<std::string> contacts, std::uint64_t maxSize = 65536)
      : contacts_(std::move(contacts)), maxSize_(maxSize) {}

  void setContacts(std::vector<std::string> contacts) {
    std::lock_guard lock(mutex_);
    contacts_ = std::move(contacts);
  }
  // Called for each content given to one user, after it is recorded (e.g. to fail it at once).
  void onSendToUser(std::function<void(const SentContent&)> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }
  // Returns a copy made under the lock, so the caller can walk it while other threads keep
  // sending.
  std::vector<SentContent> sentToUser() const {
    std::lock_guard lock(mutex_);
    return sentToUser_;
  }
  std::vector<Map> sentToAll() const {
    std::lock_guard lock(mutex_);
    return sentToAll_;
  }
  std::vector<SentContent> sentTo(const std::string& uuid) const {
    std::vector<SentContent> out;
    // Works on the copy and takes no lock itself. Locking here as well would deadlock, since the
    // mutex is not recursive and sentToUser() takes it.
    for (const SentContent& s : sentToUser()) {
      if (s.uuid == uuid) out.push_back(s);
    }
    return out;
  }
  // Forgets the records only; contacts and hook stay in force.
  void clearSent() {
    std::lock_guard lock(mutex_);
    sentToUser_.clear();
    sentToAll_.clear();
  }

  std::vector<std::string> availableContactsUUIDs() override {
    std::lock_guard lock(mutex_);
    return contacts_;
  }
  std::vector<std::string> allDetectedContactsUUIDs() override { return availableContactsUUIDs(); }
  bool worksUnderStatus(NetworkOptions) override { return true; }
  bool availableForMesh() override { return true; }
  std::uint64_t maximumMeshPayloadSize() override { return maxSize_; }
  std::int64_t forwardMeshContent(const Map& content) override {
    std::lock_guard lock(mutex_);
    sentToAll_.push_back(content);
    // Reports one recipient per contact: with contacts "a" and "b" the answer is 2. With no
    // contacts the content is still recorded and the answer is 0.
    return static_cast<std::int64_t>(contacts_.size());
  }
  void forwardMeshContentToUUID(const Map& content, const std::string& uuid) override {
    // The hook is copied under the lock and run after its release, so it may call back into this
    // operator, for example setContacts() or sentToUser(), without deadlock.
    std::function<void(const SentContent&)> hook;
    SentContent sent{uuid, content};
    {
      std::lock_guard lock(mutex_);
      sentToUser_.push_back(sent);
      hook = hook_;
    }
    if (hook) hook(sent);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> contacts_;
  std::uint64_t maxSize_;
  std::vector<SentContent> sentToUser_;
  std::vector<Map> sentToAll_;
  std::function<void(const SentContent&)> hook_;
};

// Posts the packets it is allowed to and keeps the completion for the test to run.
class FakeGateway : public GatewayOperatorInterface {
 public:
  // Decides how the next request is answered, and can be switched between requests.
  bool canSend = true;
  std::vector<std::vector<Map>> requests;
  // Room for one open request: a further accepted one replaces this completion and the packets
  // kept with it.
  MeshPacketsFinish pendingFinish;
  std::vector<Map> pendingPosted;

  void setUserId(const std::string&) override {}
  void setAppKey(const std::string&) override {}
  void setNetworkStatus(NetworkOptions) override {}

  // The return value lists the packets that were not taken. A refusal gives them all back; an
  // accepted request returns an empty list and leaves its completion open.
  std::vector<Map> sendMeshPackets(const std::vector<Map>& packets, MeshPacketsFinish finish) override {
    requests.push_back(packets);
    if (!canSend) {
      // Runs before this method returns, so the caller's completion is entered while its own call
      // is still in progress.
      finish(false, {});
      return packets;
    }
    pendingFinish = std::move(finish);
    pendingPosted = packets;
    return {};
  }
  // Needs an accepted request that is still open. The completion gets the same packet list whether
  // the result is success or failure.
  void complete(bool success) {
    // Moved out and cleared before it is called, so a completion that sends again can store a new
    // one without having it wiped afterwards.
    auto finish = std::move(pendingFinish);
    pendingFinish = nullptr;
    finish(success, pendingPosted);
  }
};

class FakeSource : public MeshForwarderSource {
 public:
  std::vector<std::shared_ptr<FakeOperator>> operators;
  // Null unless a test sets it, which means no gateway is offered.
  std::shared_ptr<FakeGateway> gateway;

  // This list and the disabled one never share an operator: enabled() puts each in one or the
  // other, since a FakeOperator is always available for the mesh.
  std::vector<MessageOperatorPtr> meshForwarderAvailableOpertators() override {
    std::vector<MessageOperatorPtr> out;
    for (auto& op : operators) {
      if (op->enabled() && op->availableForMesh()) out.push_back(op);
    }
    return out;
  }
  std::vector<MessageOperatorPtr> meshForwarderDisabledOpertators() override {
    std::vector<MessageOperatorPtr> out;
    for (auto& op : operators) {
      if (!op->enabled() && op->availableForMesh()) out.push_back(op);
    }
    return out;
  }
  MessageOperatorPtr gatewayOperator() override { return gateway; }
};

class FakeDelegate : public MeshForwarderDelegate {
 public:
  // What meshDidReceiveMessage answers (false: the message did not decrypt).
  bool accept = true;

  bool meshDidReceiveMessage(const TWMessagePtr& message) override {
    std::lock_guard lock(mutex_);
    // Recorded whatever the answer will be, so refused messages can be checked too.
    received.push_back(message);
    return accept;
  }
  void meshDidDeliverMessage(const TWMessagePtr& message) override {
    std::lock_guard lock(mutex_);
    delivered.push_back(message);
  }
  void meshDidNotForwardMeshIDs(const std::vector<std::string>& ids) override {
    std::lock_guard lock(mutex_);
    // Each report is kept as its own list, so a test can tell one report of two ids from two
    // reports of one.
    notForwarded.push_back(ids);
  }
  void meshDidRejectMessageBySize(const TWMessagePtr& message) override {
    std::lock_guard lock(mutex_);
    rejected.push_back(message);
  }

  // Public like the lists it guards: the callbacks lock it, and a test that reads while other
  // threads still report has to lock it too.
  std::mutex mutex_;
  std::vector<TWMessagePtr> received;
  std::vector<TWMessagePtr> delivered;
  std::vector<std::vector<std::string>> notForwarded;
  std::vector<TWMessagePtr> rejected;
};

}  // namespace tw::meshtest

#include <chrono>
#include <cmath>

#include "platform/sim/SimWorld.h"
#include "foundation/StringUtils.h"

namespace tw::meshtest {

// One simulated device, current for the test's lifetime, with a fixed wall clock start.
struct SimDevice {
  // The order of these members matters: the device comes from the world and the scope needs the
  // device. Destruction runs in reverse, so the scope ends first.
  platform::sim::SimWorld world;
  platform::DeviceContext& device;
  platform::DeviceScope scope;

  SimDevice() : device(world.addDevice("mesh")), scope(device) {
    world.setWallEpoch(std::chrono::system_clock::time_point(std::chrono::seconds(1'750'000'000)));
  }
  std::chrono::system_clock::time_point now() const { return device.clock().wallNow(); }
  void advanceSeconds(double seconds) {
    // Accepts fractions: 0.5 becomes 500,000,000 ns.
    world.advance(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)));
  }
};

// Whole milliseconds since the epoch, kept as a double. The floor drops the rest, so 12.3456 s
// gives 12345.
inline double millisecondsAt(std::chrono::system_clock::time_point t) {
  return std::floor(std::chrono::duration<double>(t.time_since_epoch()).count() * 1000.0);
}

// A packet as a peer sends it (integers as the wire gives them: unsigned when not negative).
struct PacketSpec {
  std::string id = "p1";
  std::string sender = "sender-user";
  // Type 0 is the one that carries a receiver; type 2 always carries bytes and a "nif" entry.
  std::int64_t receiverType = 0;
  std::string receiver = "receiver-user";
  std::int64_t hops = 10;
  // Because 0 selects the current time, a packet created at time 0 cannot be described.
  double creationMs = 0;  // 0: now
  std::int64_t expiration = 3600;
  std::uint64_t profile = 0;
  std::vector<std::string> trackUsers = {"sender-user"};
  bool encrypted = false;
  Bytes encPayload = {1, 2, 3};
};

inline Map makePacket(const PacketSpec& s, std::chrono::system_clock::time_point now) {
  Map p;
  p["id"] = s.id;
  p["sender"] = s.sender;
  p["receiver_type"] = static_cast<std::uint64_t>(s.receiverType);
  if (s.receiverType == 0) p["receiver"] = s.receiver;
  // 10 is stored unsigned and -1 stays signed. Casting -1 to unsigned would turn it into
  // 18446744073709551615, a huge hop count.
  if (s.hops >= 0) {
    p["hops"] = static_cast<std::uint64_t>(s.hops);
  } else {
    p["hops"] = s.hops;
  }
  p["creation"] = s.creationMs != 0 ? s.creationMs : millisecondsAt(now);
  p["expiration"] = static_cast<std::uint64_t>(s.expiration);
  p["profile"] = s.profile;
  Array track;
  // The track holds the CRC-32 of each user id, not its text.
  for (const std::string& u : s.trackUsers) track.emplace_back(crc32(u));
  p["track"] = track;
  // A packet has either bytes or a readable payload, never both. Type 2 takes the bytes even when
  // encrypted is false.
  if (s.encrypted || s.receiverType == 2) {
    p["enc_payload"] = s.encPayload;
  } else {
    p["payload"] = makeMap({{"text", "hello " + s.id}});
  }
  if (s.receiverType == 2) p["nif"] = std::uint64_t{1};
  return p;
}

}  // namespace tw::meshtest
