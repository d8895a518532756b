#pragma once
// A stand-in for the link managers under the Bluetooth operators: FakeLinks joins the fake managers
// that operators on the devices of one SimWorld open, makes links between them (or to a scripted
// remote that is no operator) and carries transfers over them through MessagePack, as the radio
// would, with a latency, on the devices' main queues. Tests choose which links exist, inject what a
// forged remote sends, fail sends, and read what each manager was asked to send.

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ble/BLEMessageOperator.h"
#include "foundation/MessagePack.h"
#include "platform/DeviceContext.h"
#include "platform/sim/SimWorld.h"
#include "transmitter/MessageOperator.h"

namespace tw::ble::test {

class FakeLinks;

struct FakeSent {
  Map packet;
  std::optional<Bytes> data;
  BLEPeerPtr peer;
  BLETransactionID transID;
};

class FakeLinkManager : public BLELinkManagerPort {
 public:
  FakeLinkManager(FakeLinks& hub, platform::DeviceContext& device) : hub_(hub), device_(device) {}

  void setServiceUUID(const Uuid& uuid) override { serviceUUID = uuid; }
  void setCharacteristicUUID(const Uuid& uuid) override { characteristicUUID = uuid; }
  void setDeviceUUID(const std::string& uuid) override { deviceUUID = uuid; }
  void setDelegate(const std::shared_ptr<BLEManagerDelegate>& d) override { delegate_ = d; }
  bool startService() override {
    started = true;
    ++starts;
    return true;
  }
  void stopService() override { started = false; }
  void sendDictionary(const Map& dictionary, const BLEPeerPtr& peer, BLETransactionID transID) override {
    sendData(std::nullopt, dictionary, peer, std::move(transID));
  }
  inline void sendData(const std::optional<Bytes>& data, const Map& dictionary, const BLEPeerPtr& peer,
                       BLETransactionID transID) override;
  void connectToPeerWithUUID(const std::string& uuid) override { calls.push_back("connect " + uuid); }
  void disconnectFromPeerWithUUID(const std::string& uuid) override { calls.push_back("disconnect " + uuid); }
  std::recursive_mutex& recordLock() override { return lock_; }

  std::shared_ptr<BLEManagerDelegate> delegate() const { return delegate_.lock(); }
  platform::DeviceContext& device() const { return device_; }

  std::optional<Uuid> serviceUUID, characteristicUUID;
  std::string deviceUUID;
  bool started = false;
  int starts = 0;
  std::vector<std::string> calls;
  std::vector<FakeSent> sent;
  // Sends refused at once (as the manager refuses a link that is not ready) while this is set.
  std::optional<Error> refuseSends;

 private:
  FakeLinks& hub_;
  platform::DeviceContext& device_;
  std::weak_ptr<BLEManagerDelegate> delegate_;
  std::recursive_mutex lock_;
};

class FakeLinks {
 public:
  FakeLinks() = default;
  FakeLinks(const FakeLinks&) = delete;
  FakeLinks& operator=(const FakeLinks&) = delete;

  // The factory for operators on `device`.
  BLELinkManagerFactory factoryFor(platform::DeviceContext& device) {
    return [this, &device](const platform::QueuePtr&) {
      auto m = std::make_shared<FakeLinkManager>(*this, device);
      managers_.push_back(m);
      return m;
    };
  }

  // Every manager made for a device, oldest first.
  std::vector<std::shared_ptr<FakeLinkManager>> managersOf(platform::DeviceContext& device) const {
    std::vector<std::shared_ptr<FakeLinkManager>> out;
    for (const auto& m : managers_) {
      if (&m->device() == &device) out.push_back(m);
    }
    return out;
  }
  std::shared_ptr<FakeLinkManager> managerOf(platform::DeviceContext& device) const {
    auto all = managersOf(device);
    return all.empty() ? nullptr : all.back();
  }

  struct Link {
    std::shared_ptr<FakeLinkManager> central, peripheral;  // peripheral null: a scripted remote
    BLEPeerPtr atCentral, atPeripheral;
  };

  // A link with `central` as the link's central; its record there came from `peripheral`'s
  // advertisement (advertising, its user's UUID), the peripheral's from the subscription.
  Link& link(platform::DeviceContext& central, platform::DeviceContext& peripheral) {
    return addLink(managerOf(central), managerOf(peripheral), managerOf(peripheral)->deviceUUID);
  }
  // A link to a remote that is no operator: the test speaks for it with inject().
  Link& linkToScripted(platform::DeviceContext& device, BLEConnectionType type, std::optional<std::string> advertised) {
    auto m = managerOf(device);
    links_.push_back(Link{});
    Link& l = links_.back();
    auto peer = makePeer(*m, type, advertised);
    if (type == BLEConnectionTypePeripheral) {
      l.central = m;
      l.atCentral = peer;
    } else {
      l.peripheral = m;
      l.atPeripheral = peer;
    }
    report(*m, [peer](BLEManagerDelegate& d) { d.BLEconnectionStateChanged(BLEConnectionStateConnected, peer); });
    return l;
  }

  // Both ends hear the removal.
  void unlink(Link& l) {
    for (const auto& end : {std::pair{l.central, l.atCentral}, std::pair{l.peripheral, l.atPeripheral}}) {
      const auto& m = end.first;
      const BLEPeerPtr peer = end.second;
      if (!m || !peer) continue;
      {
        platform::DeviceScope scope(m->device());
        peer->setConnectionType(BLEConnectionTypeRemoved);
      }
      report(*m, [peer](BLEManagerDelegate& d) { d.BLEconnectionStateChanged(BLEConnectionStateDisconnected, peer); });
    }
    l.central.reset();
    l.peripheral.reset();
  }

  // What a remote sends to `m` over its record `peer`, as the manager reports a received transfer.
  void inject(FakeLinkManager& m, const BLEPeerPtr& peer, const Map& packet, std::optional<Bytes> data = std::nullopt) {
    report(m, [peer, packet, data](BLEManagerDelegate& d) { d.BLEdidReceiveDictionary(packet, data, peer); });
  }

  // Runs `call` on the delegate of `m`, on its device's main queue.
  void report(FakeLinkManager& m, std::function<void(BLEManagerDelegate&)> call) {
    std::weak_ptr<BLEManagerDelegate> weak = m.delegate();
    m.device().mainQueue().async([weak, call = std::move(call)] {
      if (auto d = weak.lock()) call(*d);
    });
  }

  // Packets whose "et" and content match are dropped instead of delivered (nothing is reported).
  std::function<bool(const Map& packet)> dropIf;
  std::chrono::milliseconds latency{10};

  void carry(FakeLinkManager& from, const std::optional<Bytes>& data, const Map& packet, const BLEPeerPtr& peer,
             BLETransactionID transID) {
    from.sent.push_back({packet, data, peer, transID});
    if (from.refuseSends) {
      // Refused before the call returns, on the caller's thread.
      if (auto d = from.delegate()) d->BLEfailedSendingDataToPeer(peer, transID, *from.refuseSends);
      return;
    }
    Link* l = linkOf(peer);
    std::shared_ptr<FakeLinkManager> to;
    BLEPeerPtr remote;
    if (l) {
      to = l->atCentral == peer ? l->peripheral : l->central;
      remote = l->atCentral == peer ? l->atPeripheral : l->atCentral;
    }
    if (dropIf && dropIf(packet)) return;
    // Through the wire's encoding, so that kinds come back as a peer decodes them.
    auto decoded = msgpack::decode(msgpack::encode(Value(packet)));
    std::weak_ptr<BLEManagerDelegate> sender = from.delegate();
    if (to && remote && decoded && decoded->ifMap()) {
      std::weak_ptr<BLEManagerDelegate> receiver = to->delegate();
      Map received = *decoded->ifMap();
      to->device().mainQueue().asyncAfter(latency, [receiver, received, data, remote] {
        if (auto d = receiver.lock()) d->BLEdidReceiveDictionary(received, data, remote);
      });
    }
    from.device().mainQueue().asyncAfter(latency, [sender, peer, transID] {
      if (auto d = sender.lock()) d->BLEdidSendDataSuccessfullyToPeer(peer, transID);
    });
  }

 private:
  BLEPeerPtr makePeer(FakeLinkManager& m, BLEConnectionType type, std::optional<std::string> advertised) {
    platform::DeviceScope scope(m.device());
    auto peer = std::make_shared<BLEPeer>();
    peer->setConnectionType(type);
    peer->advertising = advertised.has_value();
    peer->uuid = advertised.value_or("A0B1C2D3-0000-4000-8000-" + std::to_string(100000000000 + links_.size()));
    return peer;
  }

  Link& addLink(const std::shared_ptr<FakeLinkManager>& c, const std::shared_ptr<FakeLinkManager>& p,
                const std::string& advertised) {
    links_.push_back(Link{c, p, makePeer(*c, BLEConnectionTypePeripheral, advertised),
                          makePeer(*p, BLEConnectionTypeCentral, std::nullopt)});
    Link& l = links_.back();
    auto atC = l.atCentral, atP = l.atPeripheral;
    report(*p, [atP](BLEManagerDelegate& d) { d.BLEconnectionStateChanged(BLEConnectionStateConnected, atP); });
    report(*c, [atC](BLEManagerDelegate& d) { d.BLEconnectionStateChanged(BLEConnectionStateConnected, atC); });
    return l;
  }

  Link* linkOf(const BLEPeerPtr& peer) {
    for (auto& l : links_) {
      if ((l.atCentral == peer && l.central) || (l.atPeripheral == peer && l.peripheral)) return &l;
    }
    return nullptr;
  }

  std::vector<std::shared_ptr<FakeLinkManager>> managers_;
  std::deque<Link> links_;  // stable addresses
};

void FakeLinkManager::sendData(const std::optional<Bytes>& data, const Map& dictionary, const BLEPeerPtr& peer,
                               BLETransactionID transID) {
  hub_.carry(*this, data, dictionary, peer, std::move(transID));
}

// Records every report of an operator, one line each.
class RecordingOperatorDelegate : public MessageOperatorDelegate {
 public:
  void messageReceived(const TWMessagePtr& m, const MessageOperatorPtr&) override {
    add("received " + m->identifier() + " from " + m->sender().value_or("(none)"));
    std::lock_guard lock(mutex_);
    received.push_back(m);
  }
  void messageHasBeenSent(const TWMessagePtr& m, const MessageOperatorPtr&) override { add("sent " + m->identifier()); }
  void messageSendingFailed(const TWMessagePtr& m, const MessageOperatorPtr&, const std::optional<Error>& e) override {
    add("failed " + m->identifier() + " " + (e ? std::to_string(e->code) : "-"));
  }
  void messageOperatorDidDetectBackgroundPeer(const MessageOperatorPtr&) override { add("background"); }
  void newNearbyUserDetected(const std::string& uuid, const MessageOperatorPtr&) override { add("nearby " + uuid); }
  void nearbyUserGotLost(const std::string& uuid, const MessageOperatorPtr&) override { add("lost " + uuid); }
  void newConnectionEstablishedWithUUID(const std::string& uuid, bool secure, const MessageOperatorPtr&) override {
    add(std::string(secure ? "secure-connected " : "connected ") + uuid);
  }
  void didFailConnectingToUser(const std::string& uuid) override { add("connect-failed " + uuid); }
  void secureConnectionEstablishedWithUUID(const std::string& uuid, const MessageOperatorPtr&) override {
    add("secured " + uuid);
  }
  void disconnectionWithUUID(const std::string& uuid, const MessageOperatorPtr&) override {
    add("disconnected " + (uuid.empty() ? std::string("(none)") : uuid));
  }
  void meshContenthasBeenReceived(const Map& content, const std::optional<std::string>& from) override {
    add("mesh from " + from.value_or("(none)"));
    std::lock_guard lock(mutex_);
    mesh.push_back(content);
  }
  void meshReachConfirmationReceived(const Map& c) override { add("reach " + c.at("mesh_reach").describe()); }
  void meshContentNotSent(const Map& content, const std::string& uuid, const MessageOperatorPtr&) override {
    add("mesh-not-sent " + uuid);
    std::lock_guard lock(mutex_);
    notSent.push_back(content);
  }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

  std::vector<TWMessagePtr> received;
  std::vector<Map> mesh, notSent;

 private:
  void add(std::string s) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(s));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

}  // namespace tw::ble::test
