/*
 * Turns outgoing messages and received packet maps into mesh objects, and answers questions about
 * a packet's life, route, size and addressee. A new message is first laid out as a packet map and
 * then takes the same path as a received packet, which costs it one hop. The object keeps that map
 * plus fields cached from it and, where possible, the track apart as plain 32-bit numbers, so the
 * cache has to be rebuilt whenever the map is replaced. Static functions work on bare maps, before
 * or without an object. The local user is shared state of the device, behind its own mutex.
 */
#include "mesh/MeshObject.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include "foundation/MessagePack.h"
#include "foundation/StringUtils.h"
#include "platform/DeviceContext.h"
#include "transmitter/ProfileValues.h"

namespace tw {

namespace {

// The local user UUID that packets are compared with; one per device.
struct MeshLocalUser {
  std::mutex mutex;
  std::string uuid;
};

WallTime deviceNow() { return platform::DeviceContext::current().clock().wallNow(); }

double secondsSinceEpoch(WallTime t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// Empty for a missing key, for a value that is not an integer and for one that does not fit the
// signed range, so callers that care about the difference look at the value themselves.
std::optional<std::int64_t> intAt(const Map& m, std::string_view key) {
  auto it = m.find(key);
  if (it == m.end() || !it->second.isInteger()) return std::nullopt;
  return it->second.toInt64();
}

std::optional<std::uint64_t> uintAt(const Map& m, std::string_view key) {
  auto it = m.find(key);
  if (it == m.end() || !it->second.isInteger()) return std::nullopt;
  return it->second.toUInt64();
}

std::optional<double> numberAt(const Map& m, std::string_view key) {
  auto it = m.find(key);
  if (it == m.end()) return std::nullopt;
  return it->second.toDouble();
}

// Points into the map: the result lasts only as long as that entry does. Null for a missing key or
// a value that is not text.
const std::string* textAt(const Map& m, std::string_view key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : it->second.ifString();
}

// A missing, non-integer or over-wide type counts as a user packet. An unknown number that fits 32
// bits is returned as it stands, and callers decide what to do with it.
std::int32_t receiverTypeOf(const Map& packet) {
  auto t = intAt(packet, meshkey::kReceiverType);
  if (!t || *t < std::numeric_limits<std::int32_t>::min() || *t > std::numeric_limits<std::int32_t>::max()) {
    return MeshReceiverTypeUser;
  }
  return static_cast<std::int32_t>(*t);
}

ProfileValues profileOf(const Map& packet) { return createProfileValues(uintAt(packet, meshkey::kProfile).value_or(0)); }

// The largest hop budget and lifetime any profile gives: a packet claiming more is not one of ours.
struct ProfileBounds {
  std::int64_t hopsLimit = 0;
  std::int64_t ttl = 0;
};
// The two maxima are taken separately, so they may come from different profiles.
ProfileBounds largestProfileBounds() {
  ProfileBounds b;
  for (std::uint64_t profile = 0; profile <= 3; ++profile) {
    const ProfileValues v = createProfileValues(profile);
    b.hopsLimit = std::max<std::int64_t>(b.hopsLimit, v.hopsLimit);
    b.ttl = std::max<std::int64_t>(b.ttl, v.ttl);
  }
  return b;
}
const ProfileBounds& bounds() {
  // Worked out once, on first use; the language makes this initialisation safe across threads.
  static const ProfileBounds b = largestProfileBounds();
  return b;
}

// How far ahead of this device's clock a creation time may lie (the originator's clock may run ahead).
constexpr double kClockSkewToleranceSeconds = 3600;

// The points of a track that holds only unsigned integers of 32 bits; none for any other track.
std::optional<std::vector<std::uint32_t>> compactPoints(const Value& track) {
  const Array* points = track.ifArray();
  if (!points) return std::nullopt;
  std::vector<std::uint32_t> out;
  out.reserve(points->size());
  for (const Value& point : *points) {
    // One unfitting point gives up the whole track, which then stays in the packet as it came.
    // Signed integers are refused too, because the compact form could not give back their kind. An
    // empty list does fit and yields an empty vector.
    if (point.type() != Value::Type::UInt || *point.toUInt64() > std::numeric_limits<std::uint32_t>::max()) {
      return std::nullopt;
    }
    out.push_back(static_cast<std::uint32_t>(*point.toUInt64()));
  }
  return out;
}

bool expiredAt(double creation, double expiration, WallTime now) {
  // Creation is in milliseconds, expiration in seconds. With creation 1000000 and expiration 600
  // the packet lives up to second 1600 inclusive: at 1601 the age is 601 and it has expired.
  const double age = secondsSinceEpoch(now) - creation / 1000.0;
  // A creation time far in the future would keep the packet alive for ever.
  if (!(age >= -kClockSkewToleranceSeconds)) return true;
  return !(age <= expiration);  // NaN counts as expired
}

}  // namespace

// --- Construction ---

MeshObjectPtr MeshObject::fromMessage(const TWMessage& message) { return fromMessage(message, currentUUID(), deviceNow()); }

// Null when the message has nothing to carry or its profile gives no hops. Broadcast wins over
// gateway when both are set. The object returned holds one hop less than the profile's limit,
// because the map goes through fromForwardPacket at the end.
MeshObjectPtr MeshObject::fromMessage(const TWMessage& message, const std::string& localUser, WallTime now) {
  if (!message.dictionary() && !message.encryptedData()) return nullptr;
  const ProfileValues values = createProfileValues(message.profile());
  std::int32_t type = MeshReceiverTypeUser;
  if (message.broadcast()) {
    type = MeshReceiverTypeBroadcast;
  } else if (message.gateway()) {
    type = MeshReceiverTypeGateway;
  }

  Map packet;
  packet[meshkey::kHops] = static_cast<std::int64_t>(values.hopsLimit);
  packet[meshkey::kCreation] = std::floor(secondsSinceEpoch(now) * 1000.0);
  packet[meshkey::kId] = message.identifier();
  packet[meshkey::kExpiration] = static_cast<std::int64_t>(values.ttl);
  // The originator is the first track point, so containsTrackPoint already answers true for it on
  // a new packet.
  packet[meshkey::kTrack] = Array{Value(meshHash(localUser))};
  packet[meshkey::kReceiverType] = static_cast<std::uint64_t>(type);
  // An absent sender becomes empty text, because isWellFormedPacket refuses a packet whose sender
  // is not text.
  packet[meshkey::kSender] = message.sender().value_or(std::string());
  packet[meshkey::kProfile] = message.profile();
  // A message marked encrypted, or one for the gateway, skips this branch even if it still holds
  // its dictionary, so its plaintext never enters the packet.
  if (type != MeshReceiverTypeGateway && !message.encrypted() && message.dictionary()) {
    packet[meshkey::kPayload] = *message.dictionary();
  } else if (message.encryptedData()) {
    packet[meshkey::kEncPayload] = *message.encryptedData();
  } else {
    // An encrypted or gateway message that never got its ciphertext: nothing can be carried.
    return nullptr;
  }
  if (type == MeshReceiverTypeUser) {
    packet[meshkey::kReceiver] = message.receiver().value_or(std::string());
  } else if (type == MeshReceiverTypeGateway) {
    packet[meshkey::kNif] = message.gatewayOptions();
  }
  return fromForwardPacket(packet, now);
}

MeshObjectPtr MeshObject::fromForwardPacket(const Map& packet) { return fromForwardPacket(packet, deviceNow()); }

// Takes one hop off on entry. Hops 5 is stored as 4; hops 1 is stored as 0, which gives an object
// that isValid then refuses; hops 0 or less gives null. Only the hops are checked here, the other
// fields are taken as they come.
MeshObjectPtr MeshObject::fromForwardPacket(const Map& packet, WallTime now) {
  auto it = packet.find(meshkey::kHops);
  if (it == packet.end() || !it->second.isInteger()) return nullptr;
  auto hops = it->second.toInt64();
  if (!hops) {
    // An unsigned value beyond the signed range: positive, and far from running out.
    if (!it->second.toUInt64()) return nullptr;
  } else if (*hops <= 0) {
    return nullptr;
  }
  auto object = std::shared_ptr<MeshObject>(new MeshObject());
  // Everything but the track, whose points are read straight from the packet when they can be kept
  // compact.
  for (const auto& entry : packet) {
    if (entry.first != meshkey::kTrack) object->packet_.emplace_hint(object->packet_.end(), entry);
  }
  if (auto track = packet.find(meshkey::kTrack); track != packet.end()) {
    if (auto points = compactPoints(track->second)) {
      object->compactTrack_ = true;
      object->trackPoints_ = std::move(*points);
    } else {
      // A track that cannot be compact stays in the map unchanged and compactTrack_ stays false.
      // The track is in one of the two places, never in both.
      object->packet_.emplace(*track);
    }
  }
  // One hop less, in the integer kind the value came with.
  Value& stored = object->packet_[meshkey::kHops];
  // Keeping the unsigned kind also matters for values beyond the signed range, which the other
  // branch could not read.
  if (stored.type() == Value::Type::UInt) {
    stored = *stored.toUInt64() - 1;
  } else {
    stored = *stored.toInt64() - 1;
  }
  // The sharing time in isValid counts from this moment on this device, not from the packet's
  // creation.
  object->added_ = now;
  // Has to come after the hop is taken off, since the cached hop flag is read from the stored
  // value.
  object->cacheFields();
  return object;
}

// Takes a packet as it stands, without taking off a hop, together with its earlier counters. A
// cached size of 0 means not known yet, and payloadSize() then works it out.
MeshObject::MeshObject(Map packet, std::int64_t propagation, WallTime added, std::optional<std::string> localID,
                       std::uint64_t cachedPayloadSize)
    : payloadSize_(cachedPayloadSize),
      packet_(std::move(packet)),
      propagation_(propagation),
      added_(added),
      localID_(std::move(localID)) {
  cacheFields();
  compactTrack();
}

// Goes through the assignment because a memberwise copy would leave id_ pointing into the other
// object's map.
MeshObject::MeshObject(const MeshObject& other) { *this = other; }

MeshObject& MeshObject::operator=(const MeshObject& other) {
  if (this == &other) return *this;
  payloadSize_ = other.payloadSize_;
  packet_ = other.packet_;
  propagation_ = other.propagation_;
  added_ = other.added_;
  localID_ = other.localID_;
  compactTrack_ = other.compactTrack_;
  trackPoints_ = other.trackPoints_;
  // Points id_ at the text in this object's own map; the other cached fields follow from the same
  // packet.
  cacheFields();
  return *this;
}

// Moves a fitting track out of the map. id_ points into that map, so this relies on the erase
// leaving the other entries where they are.
void MeshObject::compactTrack() {
  auto track = packet_.find(meshkey::kTrack);
  if (track == packet_.end()) return;
  auto points = compactPoints(track->second);
  if (!points) return;
  packet_.erase(track);
  compactTrack_ = true;
  trackPoints_ = std::move(*points);
}

// Puts a compact track back under its key, so the result is a complete packet again. It is a copy:
// later track points do not show in it.
Map MeshObject::forwardPacket() const {
  Map packet = packet_;
  if (compactTrack_) packet.emplace(meshkey::kTrack, trackArray());
  return packet;
}

Array MeshObject::trackArray() const {
  Array points;
  points.reserve(trackPoints_.size());
  for (std::uint32_t point : trackPoints_) points.emplace_back(point);
  return points;
}

// Must run again whenever packet_ is replaced or its hops, times, id or profile change, as the
// accessors and isValid read the cache and not the map. A missing creation or expiration counts as
// 0.
void MeshObject::cacheFields() {
  id_ = textAt(packet_, meshkey::kId);
  auto hopsValue = packet_.find(meshkey::kHops);
  hopsLeft_ = false;
  if (hopsValue != packet_.end() && hopsValue->second.isInteger()) {
    auto hops = hopsValue->second.toInt64();
    hopsLeft_ = !hops || *hops >= 1;  // an unsigned value beyond int64 is plenty of hops
  }
  creation_ = numberAt(packet_, meshkey::kCreation).value_or(0.0);
  expiration_ = numberAt(packet_, meshkey::kExpiration).value_or(0.0);
  profile_ = profileOf(packet_);
}

// --- Accessors ---

const std::string& MeshObject::meshID() const {
  // The accessor returns a reference, so an object without an id needs an empty text that outlives
  // the call.
  static const std::string kNone;
  return id_ ? *id_ : kNone;
}

std::optional<std::string> MeshObject::sender() const {
  const std::string* s = textAt(packet_, meshkey::kSender);
  return s ? std::optional<std::string>(*s) : std::nullopt;
}

std::optional<std::string> MeshObject::receiver() const {
  const std::string* s = textAt(packet_, meshkey::kReceiver);
  return s ? std::optional<std::string>(*s) : std::nullopt;
}

std::int32_t MeshObject::receiverType() const { return receiverTypeOf(packet_); }

// A compact track is built anew as a list on each call. Empty when the packet has no track or one
// that is not a list.
std::optional<Array> MeshObject::track() const {
  if (compactTrack_) return trackArray();
  auto it = packet_.find(meshkey::kTrack);
  if (it == packet_.end() || !it->second.isArray()) return std::nullopt;
  return *it->second.ifArray();
}

// --- Validity ---

bool MeshObject::isValid() const { return isValid(deviceNow()); }

// All four limits must hold: hops left, the packet's own lifetime, the time kept on this device
// and the number of propagations. The limits themselves still pass: with maxPropagation 3, a count
// of 3 is valid and 4 is not.
bool MeshObject::isValid(WallTime now) const {
  if (!hopsLeft_) return false;
  if (expiredAt(creation_, expiration_, now)) return false;
  const double kept = std::chrono::duration<double>(now - added_).count();
  if (kept > static_cast<double>(profile_.sharingTime)) return false;
  if (propagation_ > static_cast<std::int64_t>(profile_.maxPropagation)) return false;
  return true;
}

// For packets without an object. Missing times read as 0, which places creation in 1970 with no
// lifetime, so such a packet counts as expired.
bool MeshObject::isExpired(const Map& packet, WallTime now) {
  return expiredAt(numberAt(packet, meshkey::kCreation).value_or(0.0),
                   numberAt(packet, meshkey::kExpiration).value_or(0.0), now);
}

// In seconds since the epoch: creation 5000 and expiration 60 give 5 + 60 = 65.
double MeshObject::expirationTime() const { return creation_ / 1000.0 + expiration_; }

double MeshObject::expirationTime(const Map& packet) {
  return numberAt(packet, meshkey::kCreation).value_or(0.0) / 1000.0 + numberAt(packet, meshkey::kExpiration).value_or(0.0);
}

// --- Track ---

std::uint32_t MeshObject::meshHash(const std::string& user) { return crc32(user); }

// Compares hashes, not names: two users with the same CRC-32 cannot be told apart, and the second
// then counts as already in the track.
bool MeshObject::containsTrackPoint(const std::string& user) const {
  if (compactTrack_) return std::find(trackPoints_.begin(), trackPoints_.end(), meshHash(user)) != trackPoints_.end();
  auto it = packet_.find(meshkey::kTrack);
  if (it == packet_.end() || !it->second.isArray()) return false;
  const Value point(meshHash(user));
  const Array& points = *it->second.ifArray();
  return std::any_of(points.begin(), points.end(), [&](const Value& v) { return v == point; });
}

namespace {

// The oldest points go first, so a full track takes the new one in the room they leave: grown by
// one, its storage would double, in every packet every device holds.
template <class Points, class Point>
void putFirst(Points& points, Point point, int tracklistLimit) {
  // At least 1, so that limit - 1 below cannot wrap around to a huge size.
  const auto limit = static_cast<std::size_t>(std::max(tracklistLimit, 1));
  // With a limit of 4, a track of 4 or of 6 points is cut to the 3 newest, and the insert brings
  // it to 4. Points are kept newest first, so the cut falls on the oldest.
  if (points.size() >= limit) points.resize(limit - 1);
  points.insert(points.begin(), std::move(point));
}

}  // namespace

void MeshObject::addTrackPoint(const std::string& user) {
  // A user already present keeps the old position; being added again does not make the point
  // newer.
  if (containsTrackPoint(user)) return;
  if (!compactTrack_) {
    if (auto it = packet_.find(meshkey::kTrack); it != packet_.end() && it->second.isArray()) {
      putFirst(*it->second.ifArray(), Value(meshHash(user)), profile_.tracklistLimit);
      return;
    }
    // No list: a new one, of this system's points only.
    packet_.erase(meshkey::kTrack);
    compactTrack_ = true;
    trackPoints_.clear();
  }
  putFirst(trackPoints_, meshHash(user), profile_.tracklistLimit);
}

// Removes every point equal to the user's hash. An older point that addTrackPoint pushed out of a
// full track does not come back.
void MeshObject::removeTrackPoint(const std::string& user) {
  if (compactTrack_) {
    std::erase(trackPoints_, meshHash(user));
    return;
  }
  auto it = packet_.find(meshkey::kTrack);
  if (it == packet_.end() || !it->second.isArray()) return;
  Array& points = *it->second.ifArray();
  const Value point(meshHash(user));
  std::erase_if(points, [&](const Value& v) { return v == point; });
}

std::size_t MeshObject::trackStorage() const {
  // The room held, not the number of points: removing points leaves it unchanged.
  if (compactTrack_) return trackPoints_.capacity();
  auto it = packet_.find(meshkey::kTrack);
  return (it != packet_.end() && it->second.isArray()) ? it->second.ifArray()->capacity() : 0;
}

// --- Size ---

std::uint64_t MeshObject::payloadSize() const {
  // 0 stands for not computed, so a packet without a usable payload is measured again on each
  // call. The result is stored from a const method, so readers on several threads need a common
  // lock.
  if (payloadSize_ != 0) return payloadSize_;
  std::uint64_t size = 0;
  if (auto it = packet_.find(meshkey::kPayload); it != packet_.end()) {
    // A plain payload counts with its MessagePack encoding, an encrypted one with its bare byte
    // count.
    size = msgpack::encode(it->second).size();
  } else if (auto enc = packet_.find(meshkey::kEncPayload); enc != packet_.end() && enc->second.isBytes()) {
    size = enc->second.ifBytes()->size();
  }
  payloadSize_ = size;
  return size;
}

// --- Class operations ---

void MeshObject::setCurrentUUID(const std::string& uuid) {
  // The state belongs to the device current at the time of the call, so setting and reading must
  // happen under the same device.
  auto& state = platform::DeviceContext::current().state<MeshLocalUser>();
  std::lock_guard lock(state.mutex);
  state.uuid = uuid;
}

std::string MeshObject::currentUUID() {
  auto& state = platform::DeviceContext::current().state<MeshLocalUser>();
  std::lock_guard lock(state.mutex);
  return state.uuid;
}

std::optional<std::string> MeshObject::identifierForPacket(const Map& packet) {
  const std::string* id = textAt(packet, meshkey::kId);
  return id ? std::optional<std::string>(*id) : std::nullopt;
}

bool MeshObject::belongsLocalDevice(const Map& packet) { return belongsLocalDevice(packet, currentUUID()); }

// Gateway packets are never for this device, and a user packet needs a receiver equal to the local
// user. Broadcasts, and types unknown here, are for everyone.
bool MeshObject::belongsLocalDevice(const Map& packet, const std::string& localUser) {
  switch (receiverTypeOf(packet)) {
    case MeshReceiverTypeGateway:
      return false;
    case MeshReceiverTypeUser: {
      const std::string* receiver = textAt(packet, meshkey::kReceiver);
      return receiver && *receiver == localUser;
    }
    default:
      return true;
  }
}

// A broadcast answers true both here and in belongsLocalDevice; a user packet for the local user
// answers true only there.
bool MeshObject::shouldKeepForwarding(const Map& packet) {
  return receiverTypeOf(packet) == MeshReceiverTypeBroadcast;
}

bool MeshObject::isGatewayMessage(const Map& packet) { return receiverTypeOf(packet) == MeshReceiverTypeGateway; }

// A missing option reads as 0 and cannot be told from a stored 0.
std::uint64_t MeshObject::gatewayDeliverOption(const Map& packet) { return uintAt(packet, meshkey::kNif).value_or(0); }

TWMessagePtr MeshObject::exportPacketToTWMessage(const Map& packet) {
  auto message = std::make_shared<TWMessage>(identifierForPacket(packet).value_or(std::string()));
  if (const std::string* s = textAt(packet, meshkey::kSender)) message->setSender(*s);
  if (const std::string* r = textAt(packet, meshkey::kReceiver)) message->setReceiver(*r);

  SendingOptions options = SendingOptionMesh;
  auto payload = packet.find(meshkey::kPayload);
  if (payload != packet.end() && payload->second.isMap()) {
    message->setDictionary(*payload->second.ifMap());
  } else {
    // Anything without a payload map is marked encrypted, even when there are no encrypted bytes
    // to set.
    options |= SendingOptionEncrypted;
    auto enc = packet.find(meshkey::kEncPayload);
    if (enc != packet.end() && enc->second.isBytes()) message->setEncryptedData(*enc->second.ifBytes());
  }
  // Gateway packets get the broadcast option as well, since only the user type is left out.
  if (receiverTypeOf(packet) != MeshReceiverTypeUser) options |= SendingOptionBroadcast;
  message->setOptions(options);

  const ProfileValues values = profileOf(packet);
  const std::int64_t hops = intAt(packet, meshkey::kHops).value_or(0);
  Map info;
  // Hops used so far, from the limit of the packet's own profile: a limit of 10 with 7 left gives
  // 3. Missing hops count as 0 left, which gives the full limit.
  info["hops"] = static_cast<std::int64_t>(values.hopsLimit) - hops;
  auto track = packet.find(meshkey::kTrack);
  info["track"] = (track != packet.end() && track->second.isArray()) ? track->second : Value(Array{});
  message->setPrivateInfo(std::move(info));
  return message;
}

// The id goes out as bytes, not text. A missing creation or encrypted payload is simply left out,
// and a plain payload is not carried over.
Map MeshObject::exportPacketToGatewayMessage(const Map& packet) {
  Map out;
  const std::string id = identifierForPacket(packet).value_or(std::string());
  out["id"] = Bytes(id.begin(), id.end());
  if (auto c = packet.find(meshkey::kCreation); c != packet.end()) out["date"] = c->second;
  if (auto e = packet.find(meshkey::kEncPayload); e != packet.end()) out["payload"] = e->second;
  return out;
}

// Stops at the first rule broken and, if `why` is given, stores the reason there; on success `why`
// is left untouched. Receiver, receiver type, profile and nif may be missing but must have the
// right kind when present.
bool MeshObject::isWellFormedPacket(const Value& value, std::string* why) {
  auto refuse = [why](const char* reason) {
    if (why) *why = reason;
    return false;
  };
  const Map* packet = value.ifMap();
  if (!packet) return refuse("not a map");
  const std::string* id = textAt(*packet, meshkey::kId);
  if (!id || id->empty()) return refuse("\"id\" is not text");
  if (id->size() > kMaxPacketIdLength) return refuse("\"id\" is longer than any identifier");
  if (!textAt(*packet, meshkey::kSender)) return refuse("\"sender\" is not text");
  if (auto it = packet->find(meshkey::kHops); it == packet->end() || !it->second.isInteger()) {
    return refuse("\"hops\" is not an integer");
  }
  // No device hands on more hops than the largest profile's budget.
  if (auto hops = intAt(*packet, meshkey::kHops); !hops || *hops < 0 || *hops > bounds().hopsLimit) {
    return refuse("\"hops\" is out of range");
  }
  const auto creation = numberAt(*packet, meshkey::kCreation);
  if (!creation) return refuse("\"creation\" is not a number");
  if (!std::isfinite(*creation) || *creation < 0) return refuse("\"creation\" is out of range");
  const auto expiration = numberAt(*packet, meshkey::kExpiration);
  if (!expiration) return refuse("\"expiration\" is not a number");
  // Written as a negated range so that NaN, which fails both comparisons, is refused too.
  if (!(*expiration >= 0 && *expiration <= static_cast<double>(bounds().ttl))) {
    return refuse("\"expiration\" is out of range");
  }
  auto track = packet->find(meshkey::kTrack);
  if (track == packet->end() || !track->second.isArray()) return refuse("\"track\" is not a list");
  for (const Value& point : *track->second.ifArray()) {
    auto n = point.isInteger() ? point.toUInt64() : std::nullopt;
    if (!n || *n > std::numeric_limits<std::uint32_t>::max()) return refuse("\"track\" holds a non-number");
  }
  if (packet->count(meshkey::kReceiver) && !textAt(*packet, meshkey::kReceiver)) {
    return refuse("\"receiver\" is not text");
  }
  if (packet->count(meshkey::kReceiverType)) {
    auto t = uintAt(*packet, meshkey::kReceiverType);
    if (!t || *t > MeshReceiverTypeGateway) return refuse("\"receiver_type\" is out of range");
  }
  for (auto key : {meshkey::kProfile, meshkey::kNif}) {
    if (packet->count(key) && !uintAt(*packet, key)) return refuse("\"profile\" or \"nif\" is not an unsigned integer");
  }
  auto payload = packet->find(meshkey::kPayload);
  auto enc = packet->find(meshkey::kEncPayload);
  const bool hasPayload = payload != packet->end();
  const bool hasEnc = enc != packet->end();
  // Equal flags mean both payloads are present or neither is; either way the packet is refused.
  if (hasPayload == hasEnc) return refuse("not exactly one of \"payload\" and \"enc_payload\"");
  if (hasPayload && !payload->second.isMap()) return refuse("\"payload\" is not a map");
  if (hasEnc && !enc->second.isBytes()) return refuse("\"enc_payload\" is not bytes");
  return true;
}

}  // namespace tw
