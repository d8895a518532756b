/*
 * Records calls as text lines and plays back chosen answers, so that a test can stand in for the
 * transport on one side and the host on the other. scriptedComponents gives a transmitter
 * factories whose products are also kept in a shared log, where the test finds them again. Calls
 * coming down from the transmitter are written to a list under a mutex, and sends take their
 * outcome from a queue of responses. Reports going up are made with no lock held, so the receiver
 * may call straight back into the double. Setters that pass a value on to the base class record
 * the call first.
 */
#include "ScriptedOperator.h"

#include "foundation/Format.h"

namespace tw::test {

// Keeps the order of the input and any duplicates. An empty prefix matches every entry.
std::vector<std::string> startingWith(const std::vector<std::string>& all, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& c : all) {
    // Searching backwards from position 0 can only match at index 0, so the text is tested there
    // and nowhere else: "Delegate" does not pick out "setDelegate".
    if (c.rfind(prefix, 0) == 0) out.push_back(c);
  }
  return out;
}

// --- ScriptedOperator ----------------------------------------------------------------------------

ScriptedOperator::ScriptedOperator() = default;

// Takes mutex_, which is not recursive, so a caller must not hold it already. Methods that need
// both record first and lock afterwards.
void ScriptedOperator::record(std::string call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}

void ScriptedOperator::setRequiredBits(NetworkOptions bits) {
  std::lock_guard lock(mutex_);
  requiredBits_ = bits;
}

void ScriptedOperator::setInterfaceError(Error e) {
  std::lock_guard lock(mutex_);
  interfaceError_ = std::move(e);
}

void ScriptedOperator::setAvailableForMesh(bool available) {
  std::lock_guard lock(mutex_);
  meshAvailable_ = available;
}

// Responses are used first in, first out, one per sendMessage call, including calls that end up
// refused.
void ScriptedOperator::scriptSend(SendResponse response) {
  std::lock_guard lock(mutex_);
  script_.push_back(std::move(response));
}

// Returns a copy made under the lock, so a test can walk through it while further calls are being
// recorded.
std::vector<std::string> ScriptedOperator::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// Takes no lock of its own, because calls() already does and locking mutex_ twice on one thread is
// not allowed.
std::vector<std::string> ScriptedOperator::callsStartingWith(const std::string& prefix) const {
  return startingWith(calls(), prefix);
}

// Empties the call texts alone. Sent messages, their queue flags and unused responses stay, so
// indexes into sentMessages() do not start again from 0.
void ScriptedOperator::clearCalls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

std::vector<TWMessagePtr> ScriptedOperator::sentMessages() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

// Entry i belongs to entry i of sentMessages(), since sendMessage appends to both under one lock.
std::vector<bool> ScriptedOperator::sendsOnTransmitterQueue() const {
  std::lock_guard lock(mutex_);
  return sentOnQueue_;
}

// Like the reports below, does nothing without a delegate and leaves no entry in calls(). self()
// needs the operator to be owned by a shared_ptr; on a stack object it would throw.
void ScriptedOperator::reportNearby(const std::string& uuid) {
  if (auto d = delegate()) d->newNearbyUserDetected(uuid, self());
}
void ScriptedOperator::reportLost(const std::string& uuid) {
  if (auto d = delegate()) d->nearbyUserGotLost(uuid, self());
}
void ScriptedOperator::reportConnected(const std::string& uuid, bool secure) {
  if (auto d = delegate()) d->newConnectionEstablishedWithUUID(uuid, secure, self());
}
void ScriptedOperator::reportSecure(const std::string& uuid) {
  if (auto d = delegate()) d->secureConnectionEstablishedWithUUID(uuid, self());
}
void ScriptedOperator::reportDisconnected(const std::string& uuid) {
  if (auto d = delegate()) d->disconnectionWithUUID(uuid, self());
}
// This callback has no operator parameter, so the delegate cannot tell from it which operator
// failed.
void ScriptedOperator::reportConnectFailed(const std::string& uuid) {
  if (auto d = delegate()) d->didFailConnectingToUser(uuid);
}
void ScriptedOperator::reportReceived(const TWMessagePtr& message) {
  if (auto d = delegate()) d->messageReceived(message, self());
}
void ScriptedOperator::reportBackgroundPeer() {
  if (auto d = delegate()) d->messageOperatorDidDetectBackgroundPeer(self());
}

void ScriptedOperator::setEnabled(bool e) {
  record(format("setEnabled %@", e));
  MessageOperator::setEnabled(e);
}
void ScriptedOperator::setDelegate(std::weak_ptr<MessageOperatorDelegate> d) {
  record("setDelegate");
  MessageOperator::setDelegate(std::move(d));
}
void ScriptedOperator::setSessionUUID(std::string uuid) {
  // The text is built from uuid before the next line moves the string away; in the other order the
  // record could lose the value.
  record("setSessionUUID " + uuid);
  MessageOperator::setSessionUUID(std::move(uuid));
}
void ScriptedOperator::setEncryptionManager(TWEncryptionManager* m) {
  // The null form has its own text, but it begins with the same word, so
  // callsStartingWith("setEncryptionManager") returns both.
  record(m ? "setEncryptionManager" : "setEncryptionManager (null)");
  MessageOperator::setEncryptionManager(m);
}
void ScriptedOperator::setBaseUUID(std::string uuid) {
  record("setBaseUUID " + uuid);
  MessageOperator::setBaseUUID(std::move(uuid));
}
void ScriptedOperator::setTransmitterQueue(const platform::QueuePtr& q) {
  record(q ? "setTransmitterQueue" : "setTransmitterQueue (null)");
  MessageOperator::setTransmitterQueue(q);
}
void ScriptedOperator::setConnectionMode(ConnectionMode m) {
  record(format("setConnectionMode %@", m));
  MessageOperator::setConnectionMode(m);
}

// The contact lists stay empty even after reportConnected or reportNearby, and asking for them is
// not recorded.
std::vector<std::string> ScriptedOperator::availableContactsUUIDs() { return {}; }
std::vector<std::string> ScriptedOperator::allDetectedContactsUUIDs() { return {}; }

bool ScriptedOperator::worksUnderStatus(NetworkOptions status) {
  record(format("worksUnderStatus %@", status));
  std::lock_guard lock(mutex_);
  // One shared bit is enough: with required bits 4, status 6 gives 6 & 4 = 4 and works, while
  // status 3 gives 0 and does not. Required bits 0 match status 0 alone, because the first test
  // can then never be true.
  return (status & requiredBits_) != 0 || (status == 0 && requiredBits_ == 0);
}

// Recording is the whole effect. No connection report follows until the test calls reportConnected
// or reportConnectFailed.
void ScriptedOperator::connectToPeerWithUUID(const std::string& uuid) { record("connectToPeerWithUUID " + uuid); }
void ScriptedOperator::disconnectFromPeerWithUUID(const std::string& uuid) { record("disconnectFromPeerWithUUID " + uuid); }

// Notes the message, takes the next scripted response, then either refuses on the spot or accepts
// and queues a later report. A refused message is still listed in sentMessages().
bool ScriptedOperator::sendMessage(const TWMessagePtr& message, std::optional<Error>& error) {
  record("sendMessage " + message->identifier());
  SendResponse r;
  const platform::QueuePtr tq = transmitterQueue();
  // Asked before the lock and on the calling thread, as the answer depends on where the caller
  // runs. Without a transmitter queue the flag is false.
  const bool onQueue = tq && tq->isCurrent();
  {
    std::lock_guard lock(mutex_);
    sent_.push_back(message);
    sentOnQueue_.push_back(onQueue);
    // With an empty script, r keeps its defaults: success, no extra delay, on the transmitter
    // queue.
    if (!script_.empty()) {
      r = std::move(script_.front());
      script_.pop_front();
    }
  }
  switch (r.outcome) {
    case Outcome::Refuse:
      return false;
    case Outcome::RefuseWithError:
      // Copies whatever the script holds, so a response without an error leaves the caller's error
      // empty. Plain Refuse does not touch it.
      error = r.error;
      return false;
    case Outcome::Succeed:
    case Outcome::Fail:
      break;
  }
  platform::QueuePtr q = r.queue ? r.queue : transmitterQueue();
  // With neither a scripted nor a transmitter queue the send counts as accepted, but no outcome is
  // ever reported.
  if (!q) return true;
  // A weak reference keeps a pending report from prolonging the operator's life; if it is gone
  // when the delay ends, the report is dropped.
  std::weak_ptr<MessageOperator> weakSelf = weak_from_this();
  q->asyncAfter(r.delay, [weakSelf, message, r] {
    auto op = weakSelf.lock();
    if (!op) return;
    // The delegate is looked up when the report runs, so one that was replaced during the delay
    // does not get it.
    auto d = op->delegate();
    if (!d) return;
    // Both refusals returned earlier, so the other branch can only be Fail.
    if (r.outcome == Outcome::Succeed) {
      d->messageHasBeenSent(message, op);
    } else {
      d->messageSendingFailed(message, op, r.error);
    }
  });
  return true;
}

bool ScriptedOperator::availableForMesh() {
  std::lock_guard lock(mutex_);
  return meshAvailable_;
}

Error ScriptedOperator::enableInterfaceError() {
  std::lock_guard lock(mutex_);
  return interfaceError_;
}

void ScriptedOperator::establishSecureConnectionWithUUID(const std::string& uuid) {
  record("establishSecureConnectionWithUUID " + uuid);
}
void ScriptedOperator::setOnOpen(std::function<void(ScriptedOperator&)> onOpen) {
  std::lock_guard lock(mutex_);
  onOpen_ = std::move(onOpen);
}

void ScriptedOperator::openTransactions() {
  record("openTransactions");
  std::function<void(ScriptedOperator&)> onOpen;
  {
    std::lock_guard lock(mutex_);
    // The hook is copied under the lock and run after it is released, since it will usually call
    // methods of this operator that take mutex_ themselves.
    onOpen = onOpen_;
  }
  if (onOpen) onOpen(*this);
}
void ScriptedOperator::closeTransactions() { record("closeTransactions"); }
void ScriptedOperator::applicationDidEnterBackground() { record("applicationDidEnterBackground"); }
void ScriptedOperator::applicationDidbecomeActive() { record("applicationDidbecomeActive"); }

// --- Recording mesh forwarder and gateway operator -----------------------------------------------

void RecordingMeshForwarder::record(std::string call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}
std::vector<std::string> RecordingMeshForwarder::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}
void RecordingMeshForwarder::setTransmitterProfile(std::uint64_t profile) {
  record(format("setTransmitterProfile %@", profile));
}
// The answer is fixed. A test can choose the result of forwardMessage alone, through makesPackets.
bool RecordingMeshForwarder::checkForForwardCacheToUUID(const std::string& user) {
  record("checkForForwardCacheToUUID " + user);
  return false;
}

void RecordingGatewayOperator::record(std::string call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}
std::vector<std::string> RecordingGatewayOperator::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}
void RecordingGatewayOperator::setNetworkStatus(NetworkOptions status) { record(format("setNetworkStatus %@", status)); }
void RecordingGatewayOperator::setDelegate(std::weak_ptr<MessageOperatorDelegate> d) {
  record("setDelegate");
  MessageOperator::setDelegate(std::move(d));
}
// Accepts any message, leaves the error alone and makes no later report of success or failure.
bool RecordingGatewayOperator::sendMessage(const TWMessagePtr& message, std::optional<Error>&) {
  record("sendMessage " + message->identifier());
  return true;
}

// --- Components ----------------------------------------------------------------------------------

std::shared_ptr<ScriptedOperator> ComponentLog::lastOperator() {
  std::lock_guard lock(mutex);
  return operators.empty() ? nullptr : operators.back();
}
std::shared_ptr<RecordingMeshForwarder> ComponentLog::lastForwarder() {
  std::lock_guard lock(mutex);
  return forwarders.empty() ? nullptr : forwarders.back();
}
std::shared_ptr<RecordingGatewayOperator> ComponentLog::lastGateway() {
  std::lock_guard lock(mutex);
  return gateways.empty() ? nullptr : gateways.back();
}

TransmitterComponents scriptedComponents(const std::shared_ptr<ComponentLog>& log) {
  TransmitterComponents c;
  // The factories hold the log by shared_ptr, so it lives as long as they do. The connection mode
  // is ignored: one operator is built whatever it is.
  c.makeOperators = [log](ConnectionMode) {
    auto op = std::make_shared<ScriptedOperator>();
    std::function<void(ScriptedOperator&)> configure;
    {
      std::lock_guard lock(log->mutex);
      log->operators.push_back(op);
      configure = log->configure;
    }
    // Runs outside the lock, so the hook may use the log. The operator is already in it, and
    // lastOperator() returns this one unless another was built meanwhile.
    if (configure) configure(*op);
    return std::vector<MessageOperatorPtr>{op};
  };
  c.makeGatewayOperator = [log]() -> GatewayOperatorPtr {
    auto g = std::make_shared<RecordingGatewayOperator>();
    std::lock_guard lock(log->mutex);
    log->gateways.push_back(g);
    return g;
  };
  c.makeMeshForwarder = [log](const std::string& uuid) -> MeshForwarderPtr {
    auto f = std::make_shared<RecordingMeshForwarder>(uuid);
    std::lock_guard lock(log->mutex);
    log->forwarders.push_back(f);
    return f;
  };
  return c;
}

// --- RecordingDelegate ---------------------------------------------------------------------------

void RecordingDelegate::record(std::string call) {
  std::lock_guard lock(mutex_);
  // The queue check must happen here, on the thread that made the call. The text is copied to
  // offQueue_ before the next line moves it into calls_. With no watched queue nothing is listed.
  if (watched_ && !watched_->isCurrent()) offQueue_.push_back(call);
  calls_.push_back(std::move(call));
}
// A null queue ends the watching; entries already listed remain.
void RecordingDelegate::watchQueue(platform::QueuePtr queue) {
  std::lock_guard lock(mutex_);
  watched_ = std::move(queue);
}
std::vector<std::string> RecordingDelegate::callsOffQueue() const {
  std::lock_guard lock(mutex_);
  return offQueue_;
}
std::vector<std::string> RecordingDelegate::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}
std::vector<std::string> RecordingDelegate::callsStartingWith(const std::string& prefix) const {
  return startingWith(calls(), prefix);
}
// Off-queue entries are kept, so callsOffQueue() still covers calls made before the clear.
void RecordingDelegate::clear() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

void RecordingDelegate::didFailConnectingToUser(TWTransmitter&, const std::string& uuid, const Error& error) {
  record(format("connectFailed %@ %@", uuid, error.code));
}
void RecordingDelegate::didSendDirectPacket(TWTransmitter&, const std::string& packetID) { record("sent " + packetID); }
void RecordingDelegate::didFailForPacket(TWTransmitter&, const std::string& packetID, const Error& error) {
  record(format("failed %@ %@ %@", packetID, error.code, error.localizedDescription));
}
void RecordingDelegate::didReceiveDictionary(TWTransmitter&, const std::optional<Map>& dictionary,
                                             const std::optional<Bytes>& data, const std::string& fromUser,
                                             const std::string& packetID, bool broadcast, bool mesh) {
  // A missing dictionary prints as "(none)", which sets it apart from an empty one. Missing data
  // and empty data both print as 0.
  record(format("received %@ from %@ dictionary %@ data %@ broadcast %@ mesh %@", packetID, fromUser,
                dictionary ? Value(*dictionary).describe() : std::string("(none)"), data ? data->size() : 0,
                broadcast, mesh));
}
void RecordingDelegate::didDetectNearbyUser(TWTransmitter&, const std::string& uuid) { record("nearby " + uuid); }
void RecordingDelegate::userIsNotAvailable(TWTransmitter&, const std::string& uuid) { record("lost " + uuid); }
void RecordingDelegate::didDetectConnectionWithUser(TWTransmitter&, const std::string& uuid) {
  record("connected " + uuid);
}
void RecordingDelegate::didDetectDisconnectionWithUser(TWTransmitter&, const std::string& uuid) {
  record("disconnected " + uuid);
}
void RecordingDelegate::meshDidAddPacket(TWTransmitter&, const std::string& packetID) { record("meshAdded " + packetID); }
void RecordingDelegate::didReachDestinationForPacket(TWTransmitter&, const std::string& packetID) {
  record("reached " + packetID);
}
void RecordingDelegate::meshDidStartProcessForPacket(TWTransmitter&, const std::string& packetID) {
  record("meshStarted " + packetID);
}
// One call gives one line, however many packets were discarded.
void RecordingDelegate::meshDidDiscardPackets(TWTransmitter&, const std::vector<std::string>& packetIDs) {
  record(format("discarded %@", packetIDs));
}
void RecordingDelegate::meshDidRejectPacketBySize(TWTransmitter&, const std::string& packetID) {
  record("rejected " + packetID);
}
void RecordingDelegate::didOccurEvent(TWTransmitter&, std::uint64_t code, const std::string& description) {
  record(format("event %@ %@", code, description));
}
void RecordingDelegate::didDetectSecureConnectionWithUser(TWTransmitter&, const std::string& uuid) {
  record("secure " + uuid);
}
// The question is recorded whatever the answer, which is false unless the test sets answerSecure.
bool RecordingDelegate::shouldConnectSecurelyWithUser(TWTransmitter&, const std::string& uuid) {
  record("shouldConnectSecurely " + uuid);
  return answerSecure;
}
void RecordingDelegate::transmitterNeedsInterfaceActivation(TWTransmitter&) { record("needsInterfaceActivation"); }
void RecordingDelegate::transmitterDidDetectAnotherInterfaceStarted(TWTransmitter&) {
  record("anotherInterfaceStarted");
}

}  // namespace tw::test
