#pragma once
// Test doubles for the transmitter: a scriptable operator, a recording mesh forwarder and gateway
// operator, and a delegate that records every host call. All thread-safe.
//
// ScriptedOperator records every call it gets ("setSessionUUID <uuid>", "openTransactions", ...),
// works under the bits a test chooses, answers sendMessage from a script (refuse, refuse with an
// error, accept and later succeed or fail, after a delay on a chosen queue) and reports peers,
// connections and errors to its delegate on request, on the calling thread.

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Error.h"
#include "platform/Dispatch.h"
#include "transmitter/MeshForwarderInterface.h"
#include "transmitter/MessageOperator.h"
#include "transmitter/TWTransmitterDelegate.h"
#include "transmitter/TransmitterComponents.h"

namespace tw::test {

// The entries of a call record that start with `prefix`.
std::vector<std::string> startingWith(const std::vector<std::string>& calls, const std::string& prefix);

class ScriptedOperator : public MessageOperator {
 public:
  enum class Outcome { Refuse, RefuseWithError, Succeed, Fail };
  struct SendResponse {
    Outcome outcome = Outcome::Succeed;
    std::optional<Error> error;      // for RefuseWithError and Fail
    platform::Duration delay{};      // for Succeed and Fail
    platform::QueuePtr queue;        // where the later report runs; null: the transmitter queue
  };

  ScriptedOperator();

  // Bits under which it works (any shared bit; 0 works only under 0).
  void setRequiredBits(NetworkOptions bits);
  void setInterfaceError(Error e);
  void setAvailableForMesh(bool available);
  // Responses for the next sends, in order; without one a send is accepted and succeeds at once.
  void scriptSend(SendResponse response);
  // Runs inside openTransactions, after it is recorded (a report that the transport makes from its
  // own thread as soon as it is open).
  void setOnOpen(std::function<void(ScriptedOperator&)> onOpen);

  std::vector<std::string> calls() const;
  // The calls whose text starts with `prefix`.
  std::vector<std::string> callsStartingWith(const std::string& prefix) const;
  void clearCalls();
  std::vector<TWMessagePtr> sentMessages() const;
  // For each sendMessage call, whether it ran on the transmitter queue.
  std::vector<bool> sendsOnTransmitterQueue() const;

  // Reports to the delegate, on the calling thread.
  void reportNearby(const std::string& uuid);
  void reportLost(const std::string& uuid);
  void reportConnected(const std::string& uuid, bool secure = false);
  void reportSecure(const std::string& uuid);
  void reportDisconnected(const std::string& uuid);
  void reportConnectFailed(const std::string& uuid);
  void reportReceived(const TWMessagePtr& message);
  void reportBackgroundPeer();

  // MessageOperator
  void setEnabled(bool e) override;
  void setDelegate(std::weak_ptr<MessageOperatorDelegate> d) override;
  void setSessionUUID(std::string uuid) override;
  void setEncryptionManager(TWEncryptionManager* m) override;
  void setBaseUUID(std::string uuid) override;
  void setTransmitterQueue(const platform::QueuePtr& q) override;
  void setConnectionMode(ConnectionMode m) override;
  std::vector<std::string> availableContactsUUIDs() override;
  std::vector<std::string> allDetectedContactsUUIDs() override;
  bool worksUnderStatus(NetworkOptions status) override;
  void connectToPeerWithUUID(const std::string& uuid) override;
  void disconnectFromPeerWithUUID(const std::string& uuid) override;
  bool sendMessage(const TWMessagePtr& message, std::optional<Error>& error) override;
  bool availableForMesh() override;
  Error enableInterfaceError() override;
  void establishSecureConnectionWithUUID(const std::string& uuid) override;
  void openTransactions() override;
  void closeTransactions() override;
  void applicationDidEnterBackground() override;
  void applicationDidbecomeActive() override;
  std::uint64_t maximumMeshPayloadSize() override { return 65536; }

 private:
  void record(std::string call);
  MessageOperatorPtr self() { return shared_from_this(); }

  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  NetworkOptions requiredBits_ = NetworkOptionBluetooth;
  Error interfaceError_{"TWTransmitter", 7, "The bluetooth interface needs to be enabled."};
  bool meshAvailable_ = true;
  std::deque<SendResponse> script_;
  std::vector<TWMessagePtr> sent_;
  std::vector<bool> sentOnQueue_;
  std::function<void(ScriptedOperator&)> onOpen_;
};

class RecordingMeshForwarder : public MeshForwarderInterface {
 public:
  explicit RecordingMeshForwarder(std::string forUuid) : uuid(std::move(forUuid)) {}
  const std::string uuid;
  std::vector<std::string> calls() const;
  std::vector<std::string> callsStartingWith(const std::string& prefix) const { return startingWith(calls(), prefix); }

  void setMeshDelegate(std::weak_ptr<MeshForwarderDelegate>) override { record("setMeshDelegate"); }
  void setMeshSource(std::weak_ptr<MeshForwarderSource>) override { record("setMeshSource"); }
  void setTransmitterProfile(std::uint64_t profile) override;
  void discardInvalidPackets() override { record("discardInvalidPackets"); }
  // What forwardMessage answers (whether it makes a packet).
  std::atomic<bool> makesPackets{true};
  bool forwardMessage(const TWMessagePtr& m) override {
    record("forwardMessage " + m->identifier());
    return makesPackets.load();
  }
  void receiveForwardedContent(const Map&, const std::optional<std::string>&) override { record("receiveForwardedContent"); }
  void notifyReachedContent(const Map&) override { record("notifyReachedContent"); }
  void cancelContentTransfer(const Map&, const std::string& user) override { record("cancelContentTransfer " + user); }
  bool checkForForwardCacheToUUID(const std::string& user) override;
  void saveState() override { record("saveState"); }
  void resetForwardData() override { record("resetForwardData"); }

 private:
  void record(std::string call);
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

class RecordingGatewayOperator : public GatewayOperatorInterface {
 public:
  std::vector<std::string> calls() const;
  void setUserId(const std::string& userId) override { record("setUserId " + userId); }
  void setAppKey(const std::string& appKey) override { record("setAppKey " + appKey); }
  void setNetworkStatus(NetworkOptions status) override;
  void setDelegate(std::weak_ptr<MessageOperatorDelegate> d) override;
  bool sendMessage(const TWMessagePtr& message, std::optional<Error>& error) override;

 private:
  void record(std::string call);
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

// The operators, forwarders and gateway operators a transmitter built through components().
struct ComponentLog {
  std::mutex mutex;
  std::vector<std::shared_ptr<ScriptedOperator>> operators;
  std::vector<std::shared_ptr<RecordingMeshForwarder>> forwarders;
  std::vector<std::shared_ptr<RecordingGatewayOperator>> gateways;
  // Called on every new operator before the transmitter sees it (e.g. to set its bits).
  std::function<void(ScriptedOperator&)> configure;

  std::shared_ptr<ScriptedOperator> lastOperator();
  std::shared_ptr<RecordingMeshForwarder> lastForwarder();
  std::shared_ptr<RecordingGatewayOperator> lastGateway();
};

// Components that build one ScriptedOperator per start (for modes 0 and 1), a recording forwarder
// and a recording gateway operator, all kept in `log`.
TransmitterComponents scriptedComponents(const std::shared_ptr<ComponentLog>& log);

// Records every host call as one line ("event 1 The transmitter was started.", "disconnected
// <uuid>", ...). Implements the optional calls in `optional` (all by default).
class RecordingDelegate : public TWTransmitterDelegate {
 public:
  explicit RecordingDelegate(std::uint32_t optional = kAllOptionalCalls) : optional_(optional) {}
  std::uint32_t implementedOptionalCalls() const override { return optional_; }

  std::vector<std::string> calls() const;
  std::vector<std::string> callsStartingWith(const std::string& prefix) const;
  void clear();
  bool answerSecure = false;
  // From now on, every call made while `queue` is not current is also listed in callsOffQueue().
  void watchQueue(platform::QueuePtr queue);
  std::vector<std::string> callsOffQueue() const;

  void didFailConnectingToUser(TWTransmitter&, const std::string& uuid, const Error& error) override;
  void didSendDirectPacket(TWTransmitter&, const std::string& packetID) override;
  void didFailForPacket(TWTransmitter&, const std::string& packetID, const Error& error) override;
  void didReceiveDictionary(TWTransmitter&, const std::optional<Map>& dictionary, const std::optional<Bytes>& data,
                            const std::string& fromUser, const std::string& packetID, bool broadcast,
                            bool mesh) override;
  void didDetectNearbyUser(TWTransmitter&, const std::string& uuid) override;
  void userIsNotAvailable(TWTransmitter&, const std::string& uuid) override;
  void didDetectConnectionWithUser(TWTransmitter&, const std::string& uuid) override;
  void didDetectDisconnectionWithUser(TWTransmitter&, const std::string& uuid) override;
  void meshDidAddPacket(TWTransmitter&, const std::string& packetID) override;
  void didReachDestinationForPacket(TWTransmitter&, const std::string& packetID) override;
  void meshDidStartProcessForPacket(TWTransmitter&, const std::string& packetID) override;
  void meshDidDiscardPackets(TWTransmitter&, const std::vector<std::string>& packetIDs) override;
  void meshDidRejectPacketBySize(TWTransmitter&, const std::string& packetID) override;
  void didOccurEvent(TWTransmitter&, std::uint64_t code, const std::string& description) override;
  void didDetectSecureConnectionWithUser(TWTransmitter&, const std::string& uuid) override;
  bool shouldConnectSecurelyWithUser(TWTransmitter&, const std::string& uuid) override;
  void transmitterNeedsInterfaceActivation(TWTransmitter&) override;
  void transmitterDidDetectAnotherInterfaceStarted(TWTransmitter&) override;

 private:
  void record(std::string call);
  const std::uint32_t optional_;
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  platform::QueuePtr watched_;
  std::vector<std::string> offQueue_;
};

}  // namespace tw::test
