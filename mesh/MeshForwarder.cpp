#include "mesh/MeshForwarder.h"

#include <algorithm>

#include "foundation/Log.h"
#include "foundation/MessagePack.h"
#include "foundation/StringUtils.h"
#include "mesh/MeshEventLog.h"
#include "mesh/RelayStore.h"
#include "transmitter/TransmitterComponents.h"

namespace tw {

namespace {

// Room for a packet's own fields (ids, times, a full track) beyond its payload.
constexpr std::uint64_t kPacketFieldsAllowance = 4096;

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

std::vector<std::string> without(const std::vector<std::string>& users, const std::vector<std::string>& exclude) {
  std::vector<std::string> out;
  for (const std::string& u : users) {
    if (!contains(exclude, u)) out.push_back(u);
  }
  return out;
}

// `packets` may be one packet map or a list of them: a new message goes out as a single map,
// relays and dumps as a list, and contentPackets reads both.
Map meshContent(Value packets, const std::string& sender) {
  Map content;
  content[meshkey::kMesh] = std::move(packets);
  content[meshkey::kSender] = sender;
  return content;
}

// Each packet is built at the moment of this call, so track points added later are missing from
// it. Callers finish their selection first.
Array packetsOf(const std::vector<MeshObjectPtr>& objects) {
  Array packets;
  packets.reserve(objects.size());
  for (const MeshObjectPtr& o : objects) packets.emplace_back(o->forwardPacket());
  return packets;
}

// Null when the id is missing or not a string. The pointer leads into `packet`, so it holds only
// while that value stays alive and unchanged.
const std::string* idOf(const Value& packet) {
  const Value* id = packet.find(meshkey::kId);
  return id ? id->ifString() : nullptr;
}

// The packets of mesh content: a list as it stands, a single packet as a one-element list.
std::span<const Value> contentPackets(const Map& content) { return packetsIn(content); }

void wrapPacket(const Value& packet, WallTime at, std::vector<MeshObjectPtr>& objects) {
  const Map* m = packet.ifMap();
  if (!m) return;
  if (MeshObjectPtr o = MeshObject::fromForwardPacket(*m, at)) objects.push_back(std::move(o));
}

}  // namespace

// --- Construction and references ---

std::shared_ptr<MeshForwarder> MeshForwarder::create(const std::string& userUUID) {
  return create(userUUID, platform::DeviceContext::current());
}

std::shared_ptr<MeshForwarder> MeshForwarder::create(const std::string& userUUID, platform::DeviceContext& device) {
  platform::DeviceScope scope(device);
  // Set before loading, so that the local user is already known when stored packets are read back.
  MeshObject::setCurrentUUID(userUUID);
  // The constructor is private, which rules out std::make_shared here.
  std::shared_ptr<MeshForwarder> forwarder(new MeshForwarder(userUUID, device));
  forwarder->loadForwardData();
  return forwarder;
}

MeshForwarder::MeshForwarder(std::string userUUID, platform::DeviceContext& device)
    : device_(device), userUUID_(std::move(userUUID)) {}

bool MeshForwarder::resetRelayFiles(platform::DeviceContext& device) {
  const bool lists = saveRelayLists(device, ForwardList{}, ReceivedIds{});
  const bool seen = saveSeenPackets(device, SeenPackets{});
  if (lists && seen) return true;
  LogInfo("MESH: Forward list could not be saved.");
  return false;
}

void MeshForwarder::setMeshDelegate(std::weak_ptr<MeshForwarderDelegate> delegate) {
  std::lock_guard lock(refsMutex_);
  delegate_ = std::move(delegate);
}

void MeshForwarder::setMeshSource(std::weak_ptr<MeshForwarderSource> source) {
  std::lock_guard lock(refsMutex_);
  source_ = std::move(source);
}

void MeshForwarder::setTransmitterProfile(std::uint64_t profile) {
  std::lock_guard lock(refsMutex_);
  transmitterProfile_ = profile;
}

std::uint64_t MeshForwarder::transmitterProfile() const {
  std::lock_guard lock(refsMutex_);
  return transmitterProfile_;
}

// The returned pointer keeps the source alive while the caller uses it, and the mutex is released
// before any call into it. The same holds for delegate().
std::shared_ptr<MeshForwarderSource> MeshForwarder::source() const {
  std::lock_guard lock(refsMutex_);
  return source_.lock();
}

std::shared_ptr<MeshForwarderDelegate> MeshForwarder::delegate() const {
  std::lock_guard lock(refsMutex_);
  return delegate_.lock();
}

WallTime MeshForwarder::now() const { return device_.clock().wallNow(); }

double MeshForwarder::nowSeconds() const { return std::chrono::duration<double>(now().time_since_epoch()).count(); }

// A packet without a usable id is passed over silently.
void MeshForwarder::markSeen(const Map& packet) {
  if (auto id = MeshObject::identifierForPacket(packet)) seen_.add(*id, MeshObject::expirationTime(packet), nowSeconds());
}

bool MeshForwarder::hasSeenPacket(const std::string& id) const {
  std::lock_guard lock(listLock_);
  return seen_.contains(id);
}

std::vector<SeenPackets::Entry> MeshForwarder::seenPackets() const {
  std::lock_guard lock(listLock_);
  return seen_.items();
}

std::vector<MessageOperatorPtr> MeshForwarder::availableOperators() const {
  auto src = source();
  return src ? src->meshForwarderAvailableOpertators() : std::vector<MessageOperatorPtr>{};
}

// Disabled operators count too, because a packet may wait in the list until one of them is
// enabled. Without a source the answer is 0, and forwardPackages then keeps only packets with an
// empty payload.
std::uint64_t MeshForwarder::largestCarriableSize() const {
  auto src = source();
  if (!src) return 0;
  std::uint64_t largest = 0;
  for (const auto& ops : {src->meshForwarderAvailableOpertators(), src->meshForwarderDisabledOpertators()}) {
    for (const MessageOperatorPtr& op : ops) largest = std::max(largest, op->maximumMeshPayloadSize());
  }
  return largest;
}

void MeshForwarder::reportNotForwarded(const std::vector<std::string>& ids) const {
  if (auto d = delegate()) d->meshDidNotForwardMeshIDs(ids);
}

// --- Lists ---

void MeshForwarder::addMeshObjectToList(const MeshObjectPtr& object) {
  if (!object || !object->isValid(now())) return;
  std::lock_guard lock(listLock_);
  if (forwardList_.find(object->meshID())) return;
  // Sweeping before the insertion frees the places of invalid packets, so that a still valid one
  // is not pushed out for them. This call locks again on the same thread, which is one reason the
  // list lock is recursive.
  discardInvalidPackets();
  const ForwardList::AddResult result = forwardList_.add(object);
  if (result.evicted) {
    // An evicted packet that was given to at least one neighbour may still arrive, so the delegate
    // hears only of those with propagation 0. The error log gets both kinds.
    if (result.evicted->propagation() == 0) reportNotForwarded({result.evicted->meshID()});
    meshlog::errorEvent(device_, 0, {result.evicted}, std::string("old message"));
  }
  // Neither flag set means that the full list refused the new packet.
  if (!result.inserted && !result.duplicate) {
    meshlog::errorEvent(device_, 0, {object}, std::string("new message"));
    reportNotForwarded({object->meshID()});
  }
}

void MeshForwarder::discardInvalidPackets() {
  std::lock_guard lock(listLock_);
  const std::vector<MeshObjectPtr> removed = forwardList_.removeInvalid(now());
  meshlog::errorEvent(device_, 1, removed, std::nullopt);
  std::vector<std::string> neverForwarded;
  for (const MeshObjectPtr& o : removed) {
    // As with eviction, only packets nobody was given count as not forwarded; the rest may still
    // be on their way through neighbours.
    if (o->propagation() == 0) neverForwarded.push_back(o->meshID());
  }
  if (!neverForwarded.empty()) reportNotForwarded(neverForwarded);
}

// The objects themselves are copied, not just the pointers, because track and propagation of a
// listed packet may change as soon as the lock is released.
std::vector<MeshObject> MeshForwarder::forwardListSnapshot() const {
  std::lock_guard lock(listLock_);
  std::vector<MeshObject> copies;
  copies.reserve(forwardList_.size());
  for (const MeshObjectPtr& o : forwardList_.items()) copies.push_back(*o);
  return copies;
}

std::vector<std::string> MeshForwarder::receivedPacketIDs() const {
  std::lock_guard lock(listLock_);
  return receivedIds_.items();
}

std::optional<MeshObject> MeshForwarder::listMeshObjectWithID(const std::string& id) const {
  std::lock_guard lock(listLock_);
  if (MeshObjectPtr o = forwardList_.find(id)) return *o;
  return std::nullopt;
}

// Nothing is reported to the delegate here. Entries left in ownSends_ do no harm:
// cancelUnacknowledgedSends skips ids that are no longer listed.
void MeshForwarder::discardPacketsWithLocalIDs(const std::vector<std::string>& localIDs) {
  std::lock_guard lock(listLock_);
  forwardList_.removeLocalIDs(localIDs);
}

bool MeshForwarder::isDuplicatedMessageID(const std::string& id) const {
  std::lock_guard lock(listLock_);
  return receivedIds_.contains(id);
}

void MeshForwarder::addReceivedMessageId(const std::string& id) {
  std::lock_guard lock(listLock_);
  receivedIds_.add(id);
}

// --- Persistence ---

void MeshForwarder::loadForwardData() {
  std::lock_guard lock(listLock_);
  loadRelayLists(device_, forwardList_, receivedIds_);
  loadSeenPackets(device_, seen_);
  seen_.removeExpired(nowSeconds());
}

void MeshForwarder::saveStateLocked() {
  const bool lists = saveRelayLists(device_, forwardList_, receivedIds_);
  seen_.removeExpired(nowSeconds());
  const bool seen = saveSeenPackets(device_, seen_);
  if (!lists || !seen) LogInfo("MESH: Forward list could not be saved.");
}

void MeshForwarder::saveState() {
  std::lock_guard lock(listLock_);
  saveStateLocked();
}

void MeshForwarder::recordSend(const MeshObjectPtr& object, const std::string& user) {
  sessionSends_[object->meshID()].insert(user);
}

void MeshForwarder::pruneSessionSends() {
  // Packets that left the list need nothing taken back. Not while sending: relayed packets are
  // listed only after their sends.
  if (sessionSends_.size() > 2 * ForwardList::kCapacity) {
    std::erase_if(sessionSends_, [&](const auto& entry) { return !forwardList_.find(entry.first); });
  }
}

void MeshForwarder::cancelUnacknowledgedSends() {
  std::lock_guard lock(listLock_);
  for (const auto& [id, users] : sessionSends_) {
    MeshObjectPtr object = forwardList_.find(id);
    if (!object) continue;
    // Only the track point goes: the send may well have landed, so the packet still counts as given
    // away (propagation), and a neighbour that has it already drops the second copy as seen.
    for (const std::string& user : users) object->removeTrackPoint(user);
  }
  sessionSends_.clear();
}

void MeshForwarder::resetForwardData() {
  std::lock_guard lock(listLock_);
  sessionSends_.clear();
  forwardList_.clear();
  receivedIds_.clear();
  seen_.clear();
  saveStateLocked();
}

// --- Helpers ---

std::vector<std::string> MeshForwarder::mergeArray(const std::vector<std::string>& first,
                                                   const std::vector<std::string>& second) {
  std::vector<std::string> out;
  out.reserve(first.size() + second.size());
  // Repeats inside one list collapse as well: {a, a, b} and {b, c} give {a, b, c}, in order of
  // first appearance.
  for (const auto* list : {&first, &second}) {
    for (const std::string& item : *list) {
      if (!contains(out, item)) out.push_back(item);
    }
  }
  return out;
}

std::vector<MeshObjectPtr> MeshForwarder::createMeshObjectsFromPackages(const Array& packets, WallTime at) {
  std::vector<MeshObjectPtr> objects;
  for (const Value& packet : packets) wrapPacket(packet, at, objects);
  return objects;
}

std::vector<MeshObjectPtr> MeshForwarder::resolveMeshMessages(const std::vector<MeshObjectPtr>& objects,
                                                              const std::string& uuid,
                                                              std::optional<std::uint64_t> sizeLimit) {
  // Selecting changes the objects: a second call for the same user no longer returns them. Whoever
  // calls this has to send the result, or the user counts as served without having got anything.
  std::vector<MeshObjectPtr> selected;
  for (const MeshObjectPtr& o : objects) {
    if (o->containsTrackPoint(uuid)) continue;
    // Tested before the track point is added, so a packet too large for this operator stays open
    // for another one with a higher limit.
    if (sizeLimit && o->payloadSize() > *sizeLimit) continue;
    o->addTrackPoint(uuid);
    o->increasePropagation();
    selected.push_back(o);
  }
  return selected;
}

// --- Forwarding a new message ---

bool MeshForwarder::forwardMessage(const TWMessagePtr& message) {
  if (!message) return false;
  MeshObjectPtr object = MeshObject::fromMessage(*message, userUUID_, now());
  if (!object) return false;
  object->setLocalID(message->identifier());

  auto src = source();
  const auto available = src ? src->meshForwarderAvailableOpertators() : std::vector<MessageOperatorPtr>{};
  const auto disabled = src ? src->meshForwarderDisabledOpertators() : std::vector<MessageOperatorPtr>{};
  const std::uint64_t size = object->payloadSize();
  std::vector<MessageOperatorPtr> carriers;
  for (const MessageOperatorPtr& op : available) {
    if (op->maximumMeshPayloadSize() >= size) carriers.push_back(op);
  }
  const bool carriable = !carriers.empty() || std::any_of(disabled.begin(), disabled.end(), [&](const MessageOperatorPtr& op) {
                           return op->maximumMeshPayloadSize() >= size;
                         });
  if (!carriable) {
    if (auto d = delegate()) d->meshDidRejectMessageBySize(message);
    return true;
  }

  std::lock_guard lock(listLock_);
  pruneSessionSends();
  seen_.add(object->meshID(), object->expirationTime(), nowSeconds());  // a message's id is always text
  std::vector<std::string> exclude;
  for (const MessageOperatorPtr& op : carriers) exclude = mergeArray(exclude, forwardMeshObject(object, exclude, op));
  addMeshObjectToList(object);
  meshlog::event(device_, 0, message->identifier(), std::nullopt, object->forwardPacket(), std::nullopt);
  return true;
}

std::vector<std::string> MeshForwarder::forwardMeshObject(const MeshObjectPtr& object,
                                                          const std::vector<std::string>& exclude,
                                                          const MessageOperatorPtr& op) {
  const std::vector<std::string> reachable = without(op->availableContactsUUIDs(), exclude);
  std::vector<std::string> targets;
  for (const std::string& user : reachable) {
    if (object->containsTrackPoint(user)) continue;
    object->addTrackPoint(user);
    targets.push_back(user);
  }
  if (!targets.empty()) {
    object->setPropagation(object->propagation() + static_cast<std::int64_t>(targets.size()));
    const Map content = meshContent(object->forwardPacket(), userUUID_);
    for (const std::string& user : targets) {
      recordSend(object, user);
      op->forwardMeshContentToUUID(content, user);
    }
  }
  return reachable;
}

// --- Relaying ---

void MeshForwarder::forwardPackages(const Array& packets) {
  std::vector<const Value*> sorted;
  for (const Value& p : packets) {
    if (idOf(p)) sorted.push_back(&p);
  }
  std::stable_sort(sorted.begin(), sorted.end(), [](const Value* a, const Value* b) { return *idOf(*a) < *idOf(*b); });

  std::lock_guard lock(listLock_);
  // One walk over the sorted batch and the id-ordered forward list finds the packets not listed.
  const WallTime at = now();
  std::vector<MeshObjectPtr> wrapped;
  const auto& listed = forwardList_.items();
  std::size_t li = 0;
  const std::string* previous = nullptr;
  for (const Value* p : sorted) {
    const std::string& id = *idOf(*p);
    if (previous && *previous == id) continue;  // the first of repeated ids in one batch
    previous = &id;
    while (li < listed.size() && listed[li]->meshID() < id) ++li;
    if (li < listed.size() && listed[li]->meshID() == id) continue;
    wrapPacket(*p, at, wrapped);
  }
  if (wrapped.empty()) return;

  // What no operator can carry is neither sent nor listed, so the saved list always loads again.
  const std::uint64_t largest = largestCarriableSize();
  std::erase_if(wrapped, [&](const MeshObjectPtr& o) {
    if (o->payloadSize() <= largest && msgpack::encode(o->forwardPacket()).size() <= largest + kPacketFieldsAllowance) {
      return false;
    }
    LogDebug("MESH: Dropped the mesh packet %@: larger than any operator carries", o->meshID());
    return true;
  });
  if (wrapped.empty()) return;
  pruneSessionSends();
  std::vector<std::string> exclude;
  for (const MessageOperatorPtr& op : availableOperators()) {
    exclude = mergeArray(exclude, forwardMeshObjects(wrapped, exclude, op));
  }
  for (const MeshObjectPtr& o : wrapped) addMeshObjectToList(o);
}

std::vector<std::string> MeshForwarder::forwardMeshObjects(const std::vector<MeshObjectPtr>& objects,
                                                           const std::vector<std::string>& exclude,
                                                           const MessageOperatorPtr& op) {
  const std::vector<std::string> reachable = without(op->availableContactsUUIDs(), exclude);
  const std::uint64_t limit = op->maximumMeshPayloadSize();
  // Every selection first, so that each copy sent carries all users of this step in its track.
  std::vector<std::pair<std::string, std::vector<MeshObjectPtr>>> selections;
  for (const std::string& user : reachable) {
    auto selected = resolveMeshMessages(objects, user, limit);
    if (!selected.empty()) selections.emplace_back(user, std::move(selected));
  }
  std::vector<std::string> served;
  for (const auto& [user, selected] : selections) {
    for (const MeshObjectPtr& o : selected) recordSend(o, user);
    op->forwardMeshContentToUUID(meshContent(packetsOf(selected), userUUID_), user);
    served.push_back(user);
  }
  return served;
}

// --- Receiving ---

void MeshForwarder::receiveForwardedContent(const Map& content, const std::optional<std::string>& fromUser) {
  // Checking for a duplicate, delivering and noting the id are separate steps. Without this lock,
  // the same packet arriving through two operators at once could be delivered twice.
  std::lock_guard lock(receptionLock_);
  receiveForwardedContentInternal(content, fromUser);
}

void MeshForwarder::receiveForwardedContentInternal(const Map& content, const std::optional<std::string>& fromUser) {
  auto dump = content.find(meshkey::kDump);
  if (dump != content.end() && dump->second.ifBool() && *dump->second.ifBool()) {
    LogDebug("MESH: Initial mesh dump replied.");
    // The answer goes to the user at the other end of the link, whatever the content names.
    if (fromUser && !fromUser->empty()) forwardCacheToUUID(*fromUser, false);
  }

  if (content.find(meshkey::kMesh) == content.end()) return;
  const auto packets = contentPackets(content);
  LogDebug("MESH: Mesh packets received: %lu", packets.size());

  const WallTime at = now();
  Array relay;
  std::vector<Map> gateway;
  for (const Value& value : packets) {
    std::string why;
    if (!MeshObject::isWellFormedPacket(value, &why)) {
      LogDebug("MESH: Dropped a malformed mesh packet: %@", why);
      continue;
    }
    const Map& packet = *value.ifMap();
    const std::string& id = *idOf(value);
    if (MeshObject::isExpired(packet, at)) {
      LogDebug("MESH: Dropped the expired mesh packet %@", id);
      continue;
    }

    if (MeshObject::belongsLocalDevice(packet, userUUID_)) {
      // This device's own packet coming back is never delivered to its own host.
      if (packet.find(meshkey::kSender)->second == Value(userUUID_)) continue;
      if (isDuplicatedMessageID(id)) {
        meshlog::event(device_, 2, id, std::nullopt, packet, std::nullopt);
        continue;
      }
      if (hasSeenPacket(id)) {
        LogDebug("MESH: Skipped the mesh packet %@: seen before", id);
        continue;
      }
      TWMessagePtr message = MeshObject::exportPacketToTWMessage(packet);
      auto d = delegate();
      const bool delivered = d && d->meshDidReceiveMessage(message);
      if (delivered) {
        addReceivedMessageId(message->identifier());
        meshlog::event(device_, 3, id, std::nullopt, packet, std::nullopt);
      }
      const bool relayed = MeshObject::shouldKeepForwarding(packet);
      if (delivered || relayed) {
        // One that did not decrypt stays unseen: it is offered again when it comes again.
        std::lock_guard lock(listLock_);
        markSeen(packet);
      }
      if (relayed) {
        relay.push_back(value);
      } else if (delivered) {
        sendReachedContentNotificationForPackage(packet);
      }
    } else {
      {
        std::lock_guard lock(listLock_);
        if (seen_.contains(id)) {
          LogDebug("MESH: Skipped the mesh packet %@: seen before", id);
          continue;
        }
        markSeen(packet);
      }
      if (MeshObject::isGatewayMessage(packet)) {
        gateway.push_back(packet);
      } else {
        meshlog::event(device_, 1, id, std::nullopt, packet, std::nullopt);
        relay.push_back(value);
      }
    }
  }

  if (!gateway.empty()) handToGateway(gateway, relay);
  if (!relay.empty()) forwardPackages(relay);
}

void MeshForwarder::handToGateway(const std::vector<Map>& packets, Array& relay) {
  auto src = source();
  // The cast also gives null when the operator does not implement the gateway interface; all
  // packets then go to the neighbours.
  auto gatewayOperator = src ? std::dynamic_pointer_cast<GatewayOperatorInterface>(src->gatewayOperator()) : nullptr;
  if (!gatewayOperator) {
    relay.insert(relay.end(), packets.begin(), packets.end());
    return;
  }
  // The completion keeps the forwarder alive until it has run, possibly after the transmitter let
  // it go.
  auto self = shared_from_this();
  // A packet can take three ways: returned here at once, it joins the current relay; posted with
  // success, it is confirmed to the neighbours; posted without success, it is relayed from the
  // completion.
  const std::vector<Map> notNow =
      gatewayOperator->sendMeshPackets(packets, [self](bool success, std::vector<Map> posted) {
        if (success) {
          for (const Map& p : posted) self->sendReachedContentNotificationForPackage(p);
        } else if (!posted.empty()) {
          self->forwardPackages(Array(posted.begin(), posted.end()));
        }
      });
  relay.insert(relay.end(), notNow.begin(), notNow.end());
}

// --- Dumps, confirmations, cancellations ---

bool MeshForwarder::checkForForwardCacheToUUID(const std::string& uuid) {
  // Both ends compare the same two checksums, so at most one of them starts: with 10 here and 7
  // there, this device sends the dump and the other waits for it. With equal checksums neither
  // starts.
  if (!(crc32(userUUID_) > crc32(uuid))) return false;
  LogDebug("MESH: Mesh initial dump for: %@", uuid);
  forwardCacheToUUID(uuid, true);
  return true;
}

void MeshForwarder::forwardCacheToUUID(const std::string& uuid, bool initialTransfer) {
  std::lock_guard lock(listLock_);
  discardInvalidPackets();
  pruneSessionSends();
  const std::vector<MeshObjectPtr> listed = forwardList_.items();
  bool sent = false;
  // A packet is marked as given to the user only by an operator that lists the user and carries it.
  for (const MessageOperatorPtr& op : availableOperators()) {
    if (!contains(op->availableContactsUUIDs(), uuid)) continue;
    const auto selected = resolveMeshMessages(listed, uuid, op->maximumMeshPayloadSize());
    if (selected.empty() && !initialTransfer) continue;
    for (const MeshObjectPtr& o : selected) recordSend(o, uuid);
    Map content = meshContent(packetsOf(selected), userUUID_);
    content[meshkey::kDump] = initialTransfer;
    op->forwardMeshContentToUUID(content, uuid);
    sent = true;
  }
  if (!sent && !initialTransfer) return;
  meshlog::event(device_, 5, std::nullopt, crc32String(uuid), std::nullopt,
                 format("%lu dumped packets", forwardList_.size()));
}

void MeshForwarder::sendReachedContentNotificationForPackage(const Map& packet) {
  auto id = MeshObject::identifierForPacket(packet);
  if (!id) return;
  Map confirmation;
  confirmation[meshkey::kMeshReach] = *id;
  for (const MessageOperatorPtr& op : availableOperators()) op->forwardMeshContent(confirmation);
}

void MeshForwarder::notifyReachedContent(const Map& confirmation) {
  auto it = confirmation.find(meshkey::kMeshReach);
  if (it == confirmation.end() || !it->second.isString()) return;
  std::lock_guard lock(listLock_);
  MeshObjectPtr object = forwardList_.find(*it->second.ifString());
  if (!object) return;
  if (object->sender() == userUUID_) {
    if (auto d = delegate()) d->meshDidDeliverMessage(MeshObject::exportPacketToTWMessage(object->forwardPacket()));
  }
  sessionSends_.erase(object->meshID());
  forwardList_.remove(object->meshID());
}

void MeshForwarder::cancelContentTransfer(const Map& content, const std::string& uuid) {
  std::lock_guard lock(listLock_);
  for (const Value& packet : contentPackets(content)) {
    const std::string* id = idOf(packet);
    if (!id) continue;
    if (MeshObjectPtr object = forwardList_.find(*id)) {
      object->decreasePropagation();
      object->removeTrackPoint(uuid);
    }
    if (auto sent = sessionSends_.find(*id); sent != sessionSends_.end()) sent->second.erase(uuid);
  }
}

void installMeshComponents() {
  TransmitterComponents components = defaultTransmitterComponents();
  // The device is looked up when the function runs, not now, so each forwarder belongs to the
  // device that is current at that moment. The reset below works the same way.
  components.makeMeshForwarder = [](const std::string& uuid) -> MeshForwarderPtr { return MeshForwarder::create(uuid); };
  components.resetMeshRelayFiles = [] { MeshForwarder::resetRelayFiles(platform::DeviceContext::current()); };
  setDefaultTransmitterComponents(std::move(components));
}

}  // namespace tw
