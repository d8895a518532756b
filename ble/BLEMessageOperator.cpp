/*
 * Links the transmitter to a Bluetooth link manager: outgoing messages, mesh content and
 * handshakes become packets for the manager, and its callbacks become reports to the transmitter's
 * delegate. A connected link record gets a user, the handshake identifies that user, and from then
 * on content can be addressed to it by UUID. Opening, closing, sending and changes to users run on
 * one serial queue, in the order they were posted. mutex_ guards the manager pointer, user list
 * and handshake states against other threads, while the manager's record lock guards the fields of
 * link records. One template serves both modes; the small classes at the end choose mode and
 * factory.
 */
#include "ble/BLEMessageOperator.h"

#include <algorithm>
#include <utility>

#include "ble/BLEPackets.h"
#include "foundation/Log.h"
#include "foundation/TWLogger.h"
#include "foundation/UuidUtils.h"
#include "platform/DeviceContext.h"
#include "transmitter/TWErrors.h"
#include "transmitter/TransmitterComponents.h"

namespace tw::ble {

Error bluetoothInterfaceError() { return Error{kInterfaceErrorDomain, interface_error::kBluetoothNeedsEnabling, "The bluetooth interface needs to be enabled."}; }
// Also used when a message can't be turned into a packet, not just when the receiver has no link.
Error receiverNotAvailableError() { return Error{kInterfaceErrorDomain, interface_error::kReceiverNotAvailable, "The receiver user is not available."}; }

namespace {

// The mesh transaction id: the receiving user and the content that went.
Map meshTransactionId(const std::string& uuid, Map content) {
  Map id;
  // BLEfailedSendingDataToPeer looks up these same two keys to report what was not sent, so the
  // names must stay equal in both places.
  id.emplace("content", std::move(content));
  id.emplace("uuid", uuid);
  return id;
}

}  // namespace

// No link manager is made yet; open() calls the factory later, on the queue. The mode goes into
// the derivation of both Bluetooth UUIDs.
template <class Protocol>
BLEMessageOperator<Protocol>::BLEMessageOperator(std::int64_t mode, BLELinkManagerFactory factory)
    : mode_(mode),
      factory_(std::move(factory)),
      queue_(platform::DeviceContext::current().makeSerialQueue("tw.ble.operator")) {}

// Runs on whichever thread drops the last reference. Work still queued finds its weak pointer
// expired and does nothing.
template <class Protocol>
BLEMessageOperator<Protocol>::~BLEMessageOperator() {
  // A manager still running would keep its radio work going for nobody.
  if (manager_) manager_->stopService();
}

// Needs a shared_ptr that owns the object, so it can't be used in the constructor or destructor.
// The cast returns from the base type that shared_from_this() yields to this template's type.
template <class Protocol>
std::shared_ptr<BLEMessageOperator<Protocol>> BLEMessageOperator<Protocol>::self() {
  return std::static_pointer_cast<BLEMessageOperator>(shared_from_this());
}

template <class Protocol>
std::weak_ptr<BLEMessageOperator<Protocol>> BLEMessageOperator<Protocol>::weakSelf() {
  return self();
}

// The queue holds the operator weakly while work waits and strongly only while it runs, so pending
// work does not prolong its life. Since the queue is serial, a send posted before a close also
// runs before it.
template <class Protocol>
void BLEMessageOperator<Protocol>::onQueue(std::function<void(BLEMessageOperator&)> work) {
  queue_->async([weak = weakSelf(), work = std::move(work)] {
    if (auto op = weak.lock()) work(*op);
  });
}

// Returns a strong copy, so a close on another thread can't destroy the manager while the caller
// uses it. Null means closed, and callers must check for it.
template <class Protocol>
std::shared_ptr<BLELinkManagerPort> BLEMessageOperator<Protocol>::manager() const {
  std::lock_guard lock(mutex_);
  return manager_;
}

// --- Opening and closing ---------------------------------------------------------------------

template <class Protocol>
void BLEMessageOperator<Protocol>::openTransactions() {
  LogInfo("BLE: BLE operator starts.");
  // Only posted, so isOpen() may still be false when this returns.
  onQueue([](BLEMessageOperator& op) { op.open(); });
}

template <class Protocol>
void BLEMessageOperator<Protocol>::open() {
  // A second open without a close in between keeps the running manager and its users.
  if (isOpen()) return;
  platform::QueuePtr parent = transmitterQueue();
  if (!parent) parent = queue_;  // the transmitter's queue is gone; the manager's timers still need one
  auto manager = factory_(parent);
  // Nothing has been stored yet, so the operator stays closed and a later open tries again.
  if (!manager) return;
  const std::string base = baseUUID();
  // Both UUIDs come from the same base and mode, so devices with equal inputs look for the same
  // service. The suffix gives the characteristic an input of its own.
  manager->setServiceUUID(uuidFromString(base, mode_, true));
  manager->setCharacteristicUUID(uuidFromString(base + "CHARACTERISTIC", mode_, false));
  manager->setDelegate(std::static_pointer_cast<Protocol>(self()));
  manager->setDeviceUUID(sessionUUID());
  {
    // Stored under one lock, so other threads see the manager and the list either both present or
    // both absent. An empty list that is present is what marks the operator as open.
    std::lock_guard lock(mutex_);
    manager_ = manager;
    users_.emplace();
  }
  // A failed start comes back as BLEServiceFailedWithError, which only logs.
  manager->startService();
}

template <class Protocol>
void BLEMessageOperator<Protocol>::closeTransactions() {
  LogInfo("BLE: BLE operator stops.");
  onQueue([](BLEMessageOperator& op) { op.close(); });
}

// Both members are taken out under the lock and the manager is stopped after it is released,
// because a stopping manager reports its dropped transfers back to this object. Work queued later
// finds neither manager nor users.
template <class Protocol>
void BLEMessageOperator<Protocol>::close() {
  std::shared_ptr<BLELinkManagerPort> manager;
  std::optional<std::vector<BLEUserPtr>> users;
  {
    std::lock_guard lock(mutex_);
    manager = std::move(manager_);
    users = std::move(users_);
    manager_.reset();
    // Needed although the list was moved out: a moved-from optional still holds a value, and
    // isOpen() would go on answering true.
    users_.reset();
  }
  if (manager) manager->stopService();
  // The users (and with them the records' back-references) end here, unreported: the transmitter
  // reports its peers itself at a stop.
}

template <class Protocol>
bool BLEMessageOperator<Protocol>::isOpen() const {
  std::lock_guard lock(mutex_);
  return users_.has_value();
}

// --- Contract queries ------------------------------------------------------------------------

template <class Protocol>
bool BLEMessageOperator<Protocol>::worksUnderStatus(NetworkOptions status) {
  return (status & NetworkOptionBluetooth) != 0;
}

template <class Protocol>
Error BLEMessageOperator<Protocol>::enableInterfaceError() {
  return bluetoothInterfaceError();
}

// A copy of the list, empty when the operator is closed. The users themselves are shared, so their
// handshake state still needs mutex_.
template <class Protocol>
std::vector<BLEUserPtr> BLEMessageOperator<Protocol>::bleUsers() const {
  std::lock_guard lock(mutex_);
  return users_ ? *users_ : std::vector<BLEUserPtr>{};
}

template <class Protocol>
BLEUserPtr BLEMessageOperator<Protocol>::bleUserForUUID(const std::optional<std::string>& uuid) const {
  if (!uuid) return nullptr;
  std::lock_guard lock(mutex_);
  if (!users_) return nullptr;
  // A user not yet identified has no UUID and never matches. If two links lead to the same user,
  // the one listed first is returned.
  for (const auto& u : *users_) {
    if (u->UUID() == uuid) return u;
  }
  return nullptr;
}

// Leaves out users whose link is up but whose handshake has not yet named them.
template <class Protocol>
std::vector<BLEUserPtr> BLEMessageOperator<Protocol>::getPeersWithAvailableUUID() const {
  std::lock_guard lock(mutex_);
  std::vector<BLEUserPtr> out;
  if (users_) {
    for (const auto& u : *users_) {
      if (u->UUID()) out.push_back(u);
    }
  }
  return out;
}

template <class Protocol>
std::vector<std::string> BLEMessageOperator<Protocol>::availableContactsUUIDs() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  if (users_) {
    for (const auto& u : *users_) {
      if (u->UUID()) out.push_back(*u->UUID());
    }
  }
  return out;
}

template <class Protocol>
std::vector<std::string> BLEMessageOperator<Protocol>::allDetectedContactsUUIDs() {
  // The same list as the available contacts: a device that was merely seen nearby, without a user
  // here, is not in it.
  return availableContactsUUIDs();
}

// Goes from the link record to its user in two steps: the weak reference is read under the record
// lock, then looked up in the list under mutex_. The locks are taken one after the other, never
// nested, so no lock order can deadlock here.
template <class Protocol>
BLEUserPtr BLEMessageOperator<Protocol>::userForPeer(const BLEPeerPtr& peer) const {
  if (!peer) return nullptr;
  std::shared_ptr<void> ref;
  if (auto m = manager()) {
    std::lock_guard records(m->recordLock());
    ref = peer->clientReference.lock();
  }
  if (!ref) return nullptr;
  // A live reference is not enough. A user already removed from the list may be kept alive for a
  // moment by running work, and must no longer be found.
  std::lock_guard lock(mutex_);
  if (!users_) return nullptr;
  // Only this operator sets the reference, so a listed user is the one it points at.
  for (const auto& u : *users_) {
    if (u.get() == ref.get()) return u;
  }
  return nullptr;
}

// --- Sending ---------------------------------------------------------------------------------

template <class Protocol>
bool BLEMessageOperator<Protocol>::sendMessage(const TWMessagePtr& message, std::optional<Error>&) {
  onQueue([message](BLEMessageOperator& op) { op.sendStep(message); });
  return true;
}

template <class Protocol>
void BLEMessageOperator<Protocol>::sendStep(const TWMessagePtr& message) {
  // Looked up when the step runs, not when the message was handed over, so a receiver who left in
  // between counts as unavailable.
  const BLEUserPtr user = bleUserForUUID(message->receiver());
  auto m = manager();
  if (!user || !m) {
    reportMessageAsUndeliverable(message, receiverNotAvailableError());
    return;
  }
  auto packet = makeMessagePacket(*message);
  if (!packet) {
    // Nothing the receiver could decrypt: a failure the sender hears, not a packet it must drop.
    reportMessageAsUndeliverable(message, receiverNotAvailableError());
    return;
  }
  // The message pointer itself serves as the transaction id. The result callbacks recover it with
  // any_cast, which matches the exact type, so it must be passed as a TWMessagePtr.
  m->sendData(packet->binary, packet->packet, user->peer(), message);
  LogMessageEvent(0, 1, message->identifier(), message->receiver());
}

template <class Protocol>
void BLEMessageOperator<Protocol>::reportMessageAsUndeliverable(const TWMessagePtr& message, const Error& error) {
  LogMessageErrorEvent(0, 1, message->identifier(), message->receiver(), error.localizedDescription);
  if (auto d = delegate()) d->messageSendingFailed(message, shared_from_this(), error);
}

// The result counts the users listed at the time of the call, identified or not. The posted work
// picks its receivers later and only among identified users, so the figure is not a number of
// completed sends.
template <class Protocol>
std::int64_t BLEMessageOperator<Protocol>::forwardMeshContent(const Map& content) {
  std::int64_t count = 0;
  {
    std::lock_guard lock(mutex_);
    count = users_ ? static_cast<std::int64_t>(users_->size()) : 0;
  }
  onQueue([content](BLEMessageOperator& op) {
    const auto users = op.getPeersWithAvailableUUID();
    if (users.empty()) return;
    // Split and encoded once for every user; the last one's transfers may give their content away.
    auto transfers = makeMeshTransfers(content);
    // Encoding ahead pays only when several users share the result; for a single user sendData
    // takes the unencoded packet.
    if (users.size() > 1) {
      for (MeshTransfer& t : transfers) t.encoded = encodeTransfer(t.packet, t.binary);
    }
    // With three users the calls pass false, false and true, so the content is copied twice and
    // moved once.
    for (std::size_t i = 0; i < users.size(); ++i) op.sendMeshInfo(transfers, users[i], i + 1 == users.size());
  });
  return count;
}

template <class Protocol>
void BLEMessageOperator<Protocol>::forwardMeshContentToUUID(const Map& content, const std::string& uuid) {
  onQueue([content, uuid](BLEMessageOperator& op) {
    // An unknown UUID ends here without a send or a report. With one receiver, that receiver is
    // also the last.
    if (auto user = op.bleUserForUUID(uuid)) {
      auto transfers = makeMeshTransfers(content);
      op.sendMeshInfo(transfers, user, true);
    }
  });
}

template <class Protocol>
void BLEMessageOperator<Protocol>::sendMeshInfo(std::vector<MeshTransfer>& transfers, const BLEUserPtr& user,
                                                bool last) {
  auto m = manager();
  const auto uuid = user->UUID();
  // Returns before anything is moved or counted, so the transfers stay whole.
  if (!m || !uuid) return;
  for (auto& t : transfers) {
    // Counts each transfer for each user: two transfers to three users add 6.
    meshTransfers_.fetch_add(1);
    // After the call with last set, the transfers' content is moved out and must not be used
    // again. Setting it for an earlier user would leave later ones with ids that lack the content
    // to report.
    auto id = meshTransactionId(*uuid, last ? std::move(t.content) : t.content);
    if (t.encoded) {
      m->sendEncoded(*t.encoded, t.binary, t.packet, user->peer(), std::move(id));
    } else {
      m->sendData(t.binary, t.packet, user->peer(), std::move(id));
    }
  }
}

// --- Connections -----------------------------------------------------------------------------

template <class Protocol>
void BLEMessageOperator<Protocol>::processNewConnectionWithPeer(const BLEPeerPtr& peer) {
  auto m = manager();
  if (!m || !peer) return;
  // A repeated connection report for the same record finds its user again, so no second one is
  // made.
  BLEUserPtr user = userForPeer(peer);
  BLEConnectionType type;
  {
    std::lock_guard records(m->recordLock());
    type = peer->connectionType();
    // A reference that is alive although its user is not listed belongs to a user on its way out.
    // No new user is made then, and the method returns below.
    if (!user && peer->clientReference.expired()) {
      user = std::make_shared<BLEUser>(peer);
      // The record refers to the user weakly; the list is the owner. Until the user is listed,
      // only the local pointer keeps it alive.
      peer->clientReference = user;
    }
  }
  if (!user) return;
  {
    std::lock_guard lock(mutex_);
    // If the operator was closed meanwhile, the new user ends with this call and the record's
    // reference expires with it.
    if (!users_) return;
    if (std::find(users_->begin(), users_->end(), user) == users_->end()) users_->push_back(user);
  }
  // The link's central speaks first; the peripheral side waits for its packet.
  if (type == BLEConnectionTypePeripheral) sendInitialHandshakePacketToPeer(user);
}

// Takes the user off the list first, then clears the record's reference and reports. A null user,
// as userForPeer returns for an unknown record, is accepted and ignored.
template <class Protocol>
void BLEMessageOperator<Protocol>::removeBLEUser(const BLEUserPtr& user) {
  if (!user) return;
  bool listed = false;
  std::optional<std::string> reported;
  {
    std::lock_guard lock(mutex_);
    if (users_) {
      auto it = std::find(users_->begin(), users_->end(), user);
      if (it != users_->end()) {
        users_->erase(it);
        listed = true;
      }
    }
    // A user whose connection was never reported is unknown to the transmitter: naming it could end
    // another link's connection with the same user.
    if (user->connectionReported()) reported = user->UUID();
  }
  // A broken link can queue a removal from both the state change and the connection failure. Only
  // the first finds the user listed, so the host hears of one disconnection.
  if (!listed) return;
  if (auto m = manager()) {
    std::lock_guard records(m->recordLock());
    // Cleared only if it still points at this user, so a reference set for another user of the
    // record survives.
    if (user->peer()->clientReference.lock().get() == user.get()) user->peer()->clientReference.reset();
  }
  if (auto d = delegate()) d->disconnectionWithUUID(reported.value_or(""), shared_from_this());
}

// --- Handshake -------------------------------------------------------------------------------

template <class Protocol>
void BLEMessageOperator<Protocol>::setHandshakeVersions(std::string version, std::string lastCompatible) {
  std::lock_guard lock(mutex_);
  version_ = std::move(version);
  lastCompatibleVersion_ = std::move(lastCompatible);
}

template <class Protocol>
HandshakeContext BLEMessageOperator<Protocol>::handshakeContext() const {
  HandshakeContext context;
  // Fetched before mutex_ is taken, so the calls for identity and keys don't run under it.
  context.ownUUID = sessionUUID();
  context.keys = encryptionManager();
  std::lock_guard lock(mutex_);
  context.version = version_;
  context.lastCompatibleVersion = lastCompatibleVersion_;
  return context;
}

// Returns false when no packet went out, either because the state has nothing to ask for or
// because there is no manager. establishSecureConnectionWithUUID relies on this to tell whether to
// report at once.
template <class Protocol>
bool BLEMessageOperator<Protocol>::sendInitialHandshakePacketToPeer(const BLEUserPtr& user) {
  const HandshakeContext context = handshakeContext();
  std::optional<Map> content;
  {
    std::lock_guard lock(mutex_);
    content = initialHandshakeContent(user->handshake, context);
  }
  auto m = manager();
  if (!content || !m) return false;
  // The empty transaction id marks a handshake packet; BLEfailedSendingDataToPeer recognises it by
  // that.
  m->sendDictionary(makeMap({{"et", EntityTypeHandshake}, {"ct", std::move(*content)}}), user->peer(), {});
  return true;
}

// Computes the whole step from a copy of the state, stores the new state, and only then acts:
// record the device type, reply, remove the user, or report the connection.
template <class Protocol>
void BLEMessageOperator<Protocol>::processHandshakePacket(const Map& content, const BLEUserPtr& user) {
  auto m = manager();
  if (!m) return;
  HandshakeContext context = handshakeContext();
  {
    std::lock_guard records(m->recordLock());
    // A record made from an advertisement knows whom it linked to; one made by a subscription does not.
    if (user->peer()->advertising) context.advertisedUUID = user->peer()->uuid;
  }
  // Every change of the state happens on this queue, so working on a copy loses nothing; readers on
  // other threads see the state before or after the whole step.
  HandshakeState state;
  {
    std::lock_guard lock(mutex_);
    state = user->handshake;
  }
  const HandshakeStep step = processHandshakeContent(content, state, context);
  {
    // Written back before any reply or report, so a host that asks about this user from inside a
    // report sees the new state.
    std::lock_guard lock(mutex_);
    user->handshake = state;
  }
  if (step.deviceType) {
    std::lock_guard records(m->recordLock());
    user->peer()->deviceType = *step.deviceType;
  }
  // Sent before the removal below, so one step can both answer the peer and drop its user.
  if (step.reply) m->sendDictionary(makeMap({{"et", EntityTypeHandshake}, {"ct", *step.reply}}), user->peer(), {});
  if (step.removeUser) {
    removeBLEUser(user);
    return;
  }
  auto d = delegate();
  // The connection is reported before the secure session, so the host knows the user by the time
  // it hears that the link is secured. Both reports need the UUID that the step has put into the
  // state.
  if (step.reportConnection && d) d->newConnectionEstablishedWithUUID(*state.uuid, state.confirmedKey, shared_from_this());
  if (step.reportSecureConnection) notifyOfSecureConnection(*state.uuid);
}

template <class Protocol>
void BLEMessageOperator<Protocol>::establishSecureConnectionWithUUID(const std::string& uuid) {
  onQueue([uuid](BLEMessageOperator& op) {
    const BLEUserPtr user = op.bleUserForUUID(uuid);
    // An unknown UUID ends the request without a report.
    if (!user) return;
    bool confirmed = false;
    {
      std::lock_guard lock(op.mutex_);
      // Set before the handshake packet is built, because its content is chosen from this state.
      // The confirmed flag is read under the same lock, before the send.
      user->setNeedsKey(true);
      confirmed = user->confirmedKey();
    }
    // Nothing sent while a session is confirmed: the host hears of it at once, on every call. A
    // request already in flight sends nothing either; its answer makes the report.
    if (!op.sendInitialHandshakePacketToPeer(user) && confirmed) op.notifyOfSecureConnection(uuid);
  });
}

template <class Protocol>
void BLEMessageOperator<Protocol>::notifyOfSecureConnection(const std::string& uuid) {
  if (auto d = delegate()) d->secureConnectionEstablishedWithUUID(uuid, shared_from_this());
}

// --- Receiving -------------------------------------------------------------------------------

template <class Protocol>
void BLEMessageOperator<Protocol>::receive(Map packet, const std::optional<Bytes>& data, const BLEPeerPtr& peer) {
  auto read = readTransportPacket(std::move(packet));
  if (!read) return;
  const BLEUserPtr user = userForPeer(peer);
  // Without a user the state the packet would set has nowhere to go; without an identified one
  // there is no sender to name or relay for.
  if (!user) return;
  if (read->entityType == EntityTypeHandshake) {
    processHandshakePacket(read->content, user);
    return;
  }
  std::optional<std::string> uuid;
  {
    std::lock_guard lock(mutex_);
    uuid = user->UUID();
  }
  if (!uuid) return;
  auto d = delegate();
  if (read->entityType == EntityTypeMessage) {
    std::string linkUuid;
    if (auto m = manager()) {
      std::lock_guard records(m->recordLock());
      // The record's own UUID is passed beside the one from the handshake. It is a record field,
      // so the record lock guards it.
      linkUuid = peer->uuid;
    }
    auto message = messageFromPacket(read->content, data, *uuid, linkUuid);
    if (message && d) d->messageReceived(message, shared_from_this());
  } else if (read->entityType == EntityTypeMesh) {
    ChangeLastMeshLogPeer(uuid);
    // Must be read before the next line, which moves the content away. With the key the packet is
    // mesh content, without it a reach confirmation.
    const bool isMesh = read->content.find("mesh") != read->content.end();
    auto content = meshContentFromPacket(std::move(read->content), data);
    if (!content || !d) return;
    if (isMesh) {
      d->meshContenthasBeenReceived(*content, uuid);
    } else {
      d->meshReachConfirmationReceived(*content);
    }
  }
}

// --- Link manager callbacks ------------------------------------------------------------------

template <class Protocol>
void BLEMessageOperator<Protocol>::BLENewNearbyPeerDetected(const BLENearbyPeerPtr& nearbyPeer) {
  // Passed on directly on the thread of the event, without the queue, since it touches no user.
  // The two nearby reports therefore have no fixed order against queued work.
  if (auto d = delegate(); d && nearbyPeer) d->newNearbyUserDetected(nearbyPeer->UUID, shared_from_this());
}

template <class Protocol>
void BLEMessageOperator<Protocol>::BLENearbyPeerGotLost(const BLENearbyPeerPtr& nearbyPeer) {
  if (auto d = delegate(); d && nearbyPeer) d->nearbyUserGotLost(nearbyPeer->UUID, shared_from_this());
}

template <class Protocol>
void BLEMessageOperator<Protocol>::BLEnewPeerDetected(const BLEPeerPtr&) {}

// Queued, so connects and disconnects are handled in the order they happened. The captured pointer
// keeps the record alive even if the manager has dropped it. The detected state needs nothing
// here.
template <class Protocol>
void BLEMessageOperator<Protocol>::BLEconnectionStateChanged(std::int32_t state, const BLEPeerPtr& peer) {
  if (state == BLEConnectionStateConnected) {
    onQueue([peer](BLEMessageOperator& op) { op.processNewConnectionWithPeer(peer); });
  } else if (state == BLEConnectionStateDisconnected) {
    // The user is looked up when the work runs, so a connect queued just before has already
    // created it.
    onQueue([peer](BLEMessageOperator& op) { op.removeBLEUser(op.userForPeer(peer)); });
  }
}

template <class Protocol>
void BLEMessageOperator<Protocol>::BLEdidSendDataSuccessfullyToPeer(const BLEPeerPtr&, const BLETransactionID& transID) {
  LogDebug("BLE Info sent");
  // The pointer form of any_cast gives null for another type instead of throwing. Mesh and
  // handshake transfers that succeed thus end with the log line.
  if (const auto* message = std::any_cast<TWMessagePtr>(&transID); message && *message) {
    if (auto d = delegate()) d->messageHasBeenSent(*message, shared_from_this());
  }
}

// The kind of transaction id tells what failed: none for a handshake, a message pointer for a
// message, a map for mesh content.
template <class Protocol>
void BLEMessageOperator<Protocol>::BLEfailedSendingDataToPeer(const BLEPeerPtr& peer, const BLETransactionID& transID,
                                                              const std::optional<Error>& error) {
  LogError("BLE Error sending %@", error ? error->localizedDescription : std::string("(no error)"));
  if (!transID.has_value()) {
    // A handshake packet: a key request it carried will get no answer, so another may go out.
    onQueue([peer](BLEMessageOperator& op) {
      if (auto user = op.userForPeer(peer)) {
        std::lock_guard lock(op.mutex_);
        user->handshake.keyRequestInFlight = false;
      }
    });
    return;
  }
  auto d = delegate();
  if (!d) return;
  if (const auto* message = std::any_cast<TWMessagePtr>(&transID); message && *message) {
    d->messageSendingFailed(*message, shared_from_this(), error);
  } else if (const auto* mesh = std::any_cast<Map>(&transID)) {
    const Value* content = mesh->count("content") ? &mesh->at("content") : nullptr;
    const Value* uuid = mesh->count("uuid") ? &mesh->at("uuid") : nullptr;
    // Both entries must be present and of the expected kind; an id shaped otherwise is not
    // reported.
    if (content && content->ifMap() && uuid && uuid->ifString()) {
      d->meshContentNotSent(*content->ifMap(), *uuid->ifString(), shared_from_this());
    }
  }
}

template <class Protocol>
void BLEMessageOperator<Protocol>::BLEFailedConnectingToPeer(const BLEPeerPtr& peer, const std::optional<Error>&) {
  // The removal is queued while afterFailedConnect runs at once on this thread, so the failed
  // connect may be reported before the disconnection.
  onQueue([peer](BLEMessageOperator& op) { op.removeBLEUser(op.userForPeer(peer)); });
  afterFailedConnect(peer);
}

template <class Protocol>
void BLEMessageOperator<Protocol>::BLEServiceFailedWithError(const Error& error) {
  onQueue([error](BLEMessageOperator&) { LogError("BLEManager %@", error.localizedDescription); });
}

template <class Protocol>
void BLEMessageOperator<Protocol>::BLEdidReceiveDictionary(Map dictionary, std::optional<Bytes> data,
                                                           const BLEPeerPtr& peer) {
  // Runs once: the packet it keeps goes on into the reading.
  onQueue([dictionary = std::move(dictionary), data = std::move(data), peer](BLEMessageOperator& op) mutable {
    op.receive(std::move(dictionary), data, peer);
  });
}

template <class Protocol>
void BLEMessageOperator<Protocol>::BLEdidDetectBackgroundAdvertising() {
  if (auto d = delegate()) d->messageOperatorDidDetectBackgroundPeer(shared_from_this());
}

// The template's members are defined in this source file, so both delegate types are instantiated
// here. Another delegate type would need its own line, or its users would fail to link.
template class BLEMessageOperator<BLEAutomaticManagerDelegate>;
template class BLEMessageOperator<BLEOnDemandManagerDelegate>;

// --- The two classes -------------------------------------------------------------------------

BLEAutomaticMessageOperator::BLEAutomaticMessageOperator(BLELinkManagerFactory factory)
    : BLEMessageOperator(0, factory ? std::move(factory) : automaticLinkManagerFactory()) {}

std::shared_ptr<BLEAutomaticMessageOperator> BLEAutomaticMessageOperator::create(BLELinkManagerFactory factory) {
  // Owned by a shared_ptr from the start, as self() and onQueue() require. An empty factory
  // selects the default one for the mode.
  return std::make_shared<BLEAutomaticMessageOperator>(std::move(factory));
}

BLEOnDemandMessageOperator::BLEOnDemandMessageOperator(BLELinkManagerFactory factory)
    : BLEMessageOperator(1, factory ? std::move(factory) : onDemandLinkManagerFactory()) {}

std::shared_ptr<BLEOnDemandMessageOperator> BLEOnDemandMessageOperator::create(BLELinkManagerFactory factory) {
  return std::make_shared<BLEOnDemandMessageOperator>(std::move(factory));
}

void BLEOnDemandMessageOperator::connectToPeerWithUUID(const std::string& uuid) {
  // Goes straight to the manager on the caller's thread, without the queue. While the operator is
  // closed, or its posted opening has not run yet, the call does nothing.
  if (auto m = manager()) m->connectToPeerWithUUID(uuid);
}

void BLEOnDemandMessageOperator::disconnectFromPeerWithUUID(const std::string& uuid) {
  if (auto m = manager()) m->disconnectFromPeerWithUUID(uuid);
}

// The base calls this after each failed connection. It reports only when the transmitter runs in
// on-demand mode and a record is given.
void BLEOnDemandMessageOperator::afterFailedConnect(const BLEPeerPtr& peer) {
  if (connectionMode() != ConnectionModeOnDemand || !peer) return;
  auto d = delegate();
  if (!d) return;
  std::string uuid;
  if (auto m = manager()) {
    std::lock_guard records(m->recordLock());
    uuid = peer->uuid;
  } else {
    // Without a manager there is no record lock to take, so the field is read directly.
    uuid = peer->uuid;
  }
  d->didFailConnectingToUser(uuid);
}

// Each of the two modes gets its single operator, newly made and not yet opened. Any other mode
// gets an empty list.
std::vector<MessageOperatorPtr> makeBluetoothOperators(ConnectionMode mode) {
  if (mode == ConnectionModeAutomatic) return {BLEAutomaticMessageOperator::create()};
  if (mode == ConnectionModeOnDemand) return {BLEOnDemandMessageOperator::create()};
  return {};
}

void installBluetoothComponents() {
  // Starts from the current defaults and replaces only the operator factory, so the other
  // components stay as they were.
  TransmitterComponents components = defaultTransmitterComponents();
  components.makeOperators = [](ConnectionMode mode) { return makeBluetoothOperators(mode); };
  setDefaultTransmitterComponents(std::move(components));
}

}  // namespace tw::ble
