#include "mesh/RelayStore.h"

#include <chrono>

#include "foundation/Log.h"
#include "foundation/MessagePack.h"
#include "platform/Files.h"

namespace tw {

namespace {

constexpr char kForwardFormat[] = "tw.mesh.forward-list";
constexpr char kReceivedFormat[] = "tw.mesh.received-ids";
constexpr char kSeenFormat[] = "tw.mesh.seen-packets";
// A full record of identifier-sized ids takes well under a MiB.
constexpr std::size_t kMaxSeenFileSize = 8u << 20;
// One number serves all three formats, and readers accept only an exact match. Raising it makes
// existing files of every kind unreadable: both lists start empty and the seen-packet file is set
// aside.
constexpr std::uint64_t kVersion = 1;

// 48 packets of a few hundred KiB at most, in the typed form; anything larger is not ours.
constexpr std::size_t kMaxFileSize = 64u << 20;

DecodeLimits fileLimits() {
  DecodeLimits limits;
  limits.maxInputSize = kMaxFileSize;
  // The extra 8 leaves room for the levels around a packet: the root map, the packets array and
  // the entry map.
  limits.maxDepth = 2 * limits.maxDepth + 8;  // every level of a packet gains a tag level
  limits.maxElements = 1u << 23;
  return limits;
}

// 2^62 ns is about 4.6 billion seconds, or 146 years. It is half the signed 64-bit range, so a
// span of nearly the same length can still be added without overflow.
constexpr std::int64_t kLatestAddedNanoseconds = std::int64_t{1} << 62;

// The numbers go into the file (TagNull is 0, TagMap is 8). Reordering these or inserting one in
// the middle would change the meaning of stored packets, so a new kind belongs at the end.
enum Tag : std::uint64_t { TagNull, TagBool, TagInt, TagUInt, TagDouble, TagString, TagBytes, TagArray, TagMap };

Array tagged(Tag tag, Value v) { return Array{Value(static_cast<std::uint64_t>(tag)), std::move(v)}; }

// Checks the format name as well as the version, so a received-ids file is not taken for a forward
// list. The map is returned as a copy because the decoded root ends with this call.
std::optional<Map> decodeFile(ByteView data, const char* format) {
  auto root = msgpack::decode(data, fileLimits());
  if (!root || !root->isMap()) return std::nullopt;
  const Map& m = *root->ifMap();
  const Value* f = root->find("format");
  const Value* v = root->find("version");
  if (!f || !f->ifString() || *f->ifString() != format) return std::nullopt;
  if (!v || v->toUInt64() != kVersion) return std::nullopt;
  return m;
}

std::int64_t nanosecondsSinceEpoch(WallTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Where the system clock ticks more coarsely than a nanosecond, the cast drops the remainder; a
// time saved from the same clock has none, so it comes back unchanged.
WallTime fromNanoseconds(std::int64_t ns) {
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::nanoseconds(ns)));
}

}  // namespace

// Recursive: each value becomes an array of tag and content, so unsigned 5 becomes [3, 5] and
// signed 5 becomes [2, 5]. Null is the tag alone, [0]. Map keys stay untagged, since only the
// values can differ in kind.
Value typedValue(const Value& v) {
  switch (v.type()) {
    case Value::Type::Null:
      return Array{Value(static_cast<std::uint64_t>(TagNull))};
    case Value::Type::Bool:
      return tagged(TagBool, *v.ifBool());
    case Value::Type::Int:
      return tagged(TagInt, *v.toInt64());
    case Value::Type::UInt:
      return tagged(TagUInt, *v.toUInt64());
    case Value::Type::Double:
      return tagged(TagDouble, *v.toDouble());
    case Value::Type::String:
      return tagged(TagString, *v.ifString());
    case Value::Type::Bytes:
      return tagged(TagBytes, *v.ifBytes());
    case Value::Type::Array: {
      Array items;
      items.reserve(v.ifArray()->size());
      for (const Value& item : *v.ifArray()) items.push_back(typedValue(item));
      return tagged(TagArray, std::move(items));
    }
    case Value::Type::Map: {
      Map members;
      for (const auto& [key, item] : *v.ifMap()) members.emplace(key, typedValue(item));
      return tagged(TagMap, std::move(members));
    }
  }
  return Value();
}

// Inverse of typedValue. The array must have exactly the length its tag calls for: one element for
// null, two for everything else.
std::optional<Value> untypedValue(const Value& typed) {
  const Array* pair = typed.ifArray();
  if (!pair || pair->empty() || pair->size() > 2) return std::nullopt;
  auto tag = (*pair)[0].toUInt64();
  if (!tag) return std::nullopt;
  if (*tag == TagNull) return pair->size() == 1 ? std::optional<Value>(Value()) : std::nullopt;
  if (pair->size() != 2) return std::nullopt;
  const Value& v = (*pair)[1];
  switch (*tag) {
    case TagBool:
      if (!v.isBool()) return std::nullopt;
      return v;
    case TagInt:
      // The decoder may report a small positive number as either integer kind, so both are
      // accepted and the tag alone decides the signedness of the result. A number that does not
      // fit the tagged kind is refused.
      if (auto n = v.isInteger() ? v.toInt64() : std::nullopt) return Value(*n);
      return std::nullopt;
    case TagUInt:
      if (auto n = v.isInteger() ? v.toUInt64() : std::nullopt) return Value(*n);
      return std::nullopt;
    case TagDouble:
      // An integer under this tag is refused rather than converted, as the writer stores a double
      // here.
      if (v.type() != Value::Type::Double) return std::nullopt;
      return v;
    case TagString:
      if (!v.isString()) return std::nullopt;
      return v;
    case TagBytes:
      if (!v.isBytes()) return std::nullopt;
      return v;
    case TagArray: {
      if (!v.isArray()) return std::nullopt;
      Array items;
      items.reserve(v.ifArray()->size());
      for (const Value& item : *v.ifArray()) {
        auto u = untypedValue(item);
        // One unreadable element refuses the whole value, at any depth; a packet is restored
        // complete or not at all.
        if (!u) return std::nullopt;
        items.push_back(std::move(*u));
      }
      return Value(std::move(items));
    }
    case TagMap: {
      if (!v.isMap()) return std::nullopt;
      Map members;
      for (const auto& [key, item] : *v.ifMap()) {
        auto u = untypedValue(item);
        if (!u) return std::nullopt;
        members.emplace(key, std::move(*u));
      }
      return Value(std::move(members));
    }
    default:
      return std::nullopt;
  }
}

// --- Forward list ---

Bytes encodeForwardList(const std::vector<MeshObjectPtr>& objects) {
  Array entries;
  entries.reserve(objects.size());
  for (const MeshObjectPtr& o : objects) {
    Map entry;
    entry["packet"] = typedValue(o->forwardPacket());
    entry["propagation"] = o->propagation();
    entry["added_ns"] = nanosecondsSinceEpoch(o->added());
    // The key is left out when there is no local id, because the reader drops an entry whose
    // localID is present but not a string.
    if (o->localID()) entry["localID"] = *o->localID();
    // A size of 0 is not written; the reader then has nothing to compare and accepts the entry
    // without that check.
    if (o->cachedPayloadSize() != 0) entry["weight"] = o->cachedPayloadSize();
    entries.emplace_back(std::move(entry));
  }
  Map root;
  root["format"] = kForwardFormat;
  root["version"] = kVersion;
  root["packets"] = std::move(entries);
  return msgpack::encode(root);
}

// Only a wrong header or a missing packets array fails the whole file; an unusable entry is
// skipped and the others survive. The result is in file order and may repeat ids or exceed the
// capacity until ForwardList::assign puts it right.
std::optional<std::vector<MeshObjectPtr>> decodeForwardList(ByteView data) {
  auto root = decodeFile(data, kForwardFormat);
  if (!root) return std::nullopt;
  auto packets = root->find("packets");
  if (packets == root->end() || !packets->second.isArray()) return std::nullopt;

  std::vector<MeshObjectPtr> objects;
  for (const Value& entry : *packets->second.ifArray()) {
    const Value* typed = entry.find("packet");
    const Value* propagation = entry.find("propagation");
    const Value* added = entry.find("added_ns");
    const Value* localID = entry.find("localID");
    if (!typed || !propagation || !added) continue;
    auto packet = untypedValue(*typed);
    if (!packet || !MeshObject::isWellFormedPacket(*packet)) continue;
    auto p = propagation->isInteger() ? propagation->toInt64() : std::nullopt;
    auto a = added->isInteger() ? added->toInt64() : std::nullopt;
    // Times outside 1970 to about 2116 would overflow the sweep's arithmetic on nanoseconds.
    if (!p || *p < 0 || !a || *a < 0 || *a > kLatestAddedNanoseconds) continue;
    if (localID && !localID->isString()) continue;
    auto object = std::make_shared<MeshObject>(*packet->ifMap(), *p, fromNanoseconds(*a),
                                               localID ? std::optional<std::string>(*localID->ifString()) : std::nullopt, 0);
    // The cached size is recomputed rather than trusted; a stored one must agree with it.
    if (const Value* weight = entry.find("weight"); weight && weight->toUInt64() != object->payloadSize()) continue;
    objects.push_back(std::move(object));
  }
  return objects;
}

// --- Received ids ---

Bytes encodeReceivedIds(const std::vector<std::string>& ids) {
  Array list(ids.begin(), ids.end());
  Map root;
  root["format"] = kReceivedFormat;
  root["version"] = kVersion;
  root["ids"] = std::move(list);
  return msgpack::encode(root);
}

std::optional<std::vector<std::string>> decodeReceivedIds(ByteView data) {
  auto root = decodeFile(data, kReceivedFormat);
  if (!root) return std::nullopt;
  auto list = root->find("ids");
  if (list == root->end() || !list->second.isArray()) return std::nullopt;
  std::vector<std::string> ids;
  for (const Value& id : *list->second.ifArray()) {
    // Unusable ids are skipped one by one. File order must be kept: it is newest first, and
    // ReceivedIds::assign cuts from the end.
    if (const std::string* s = id.ifString(); s && !s->empty()) ids.push_back(*s);
  }
  return ids;
}

// --- Seen packets ---

Bytes encodeSeenPackets(const std::vector<SeenPackets::Entry>& entries) {
  Array list;
  list.reserve(entries.size());
  for (const SeenPackets::Entry& e : entries) list.emplace_back(Array{Value(e.id), Value(e.expiresAt)});
  Map root;
  root["format"] = kSeenFormat;
  root["version"] = kVersion;
  root["packets"] = std::move(list);
  return msgpack::encode(root);
}

std::optional<std::vector<SeenPackets::Entry>> decodeSeenPackets(ByteView data) {
  DecodeLimits limits;
  limits.maxInputSize = kMaxSeenFileSize;
  // A full record has 8192 entries of three values each (pair, id, time), 24576 in all, which fits
  // the 32784 allowed here. Far tighter than the limit for packets, so a malformed file is refused
  // early.
  limits.maxElements = 4 * SeenPackets::kCapacity + 16;
  auto root = msgpack::decode(data, limits);
  if (!root || !root->isMap()) return std::nullopt;
  const Value* f = root->find("format");
  const Value* v = root->find("version");
  const Value* list = root->find("packets");
  if (!f || !f->ifString() || *f->ifString() != kSeenFormat) return std::nullopt;
  if (!v || v->toUInt64() != kVersion) return std::nullopt;
  if (!list || !list->isArray()) return std::nullopt;
  std::vector<SeenPackets::Entry> entries;
  for (const Value& item : *list->ifArray()) {
    const Array* pair = item.ifArray();
    // Unlike the two lists, one bad entry rejects everything, which makes loadSeenPackets set the
    // file aside instead of quietly forgetting some ids. The time must be a double, the kind the
    // encoder writes.
    if (!pair || pair->size() != 2 || !(*pair)[0].ifString() || (*pair)[1].type() != Value::Type::Double ||
        (*pair)[0].ifString()->empty() || (*pair)[0].ifString()->size() > kMaxPacketIdLength) {
      return std::nullopt;
    }
    entries.push_back({*(*pair)[0].ifString(), *(*pair)[1].toDouble()});
  }
  return entries;
}

void loadSeenPackets(platform::DeviceContext& device, SeenPackets& seen) {
  seen.clear();
  auto& files = device.files();
  const std::filesystem::path path = device.documentsDirectory() / kSeenListFileName;
  if (!files.exists(path)) return;
  if (auto bytes = files.read(path, kMaxSeenFileSize)) {
    if (auto entries = decodeSeenPackets(*bytes)) {
      seen.assign(*entries);
      return;
    }
  }
  // Kept for a look later; the next save writes a fresh record in its place.
  std::filesystem::path aside = path;
  aside += ".damaged";
  files.rename(path, aside, platform::FileProtection::Complete);
  LogInfo("MESH: The seen-packet file was damaged; it is kept as %@ and the record starts empty.",
          aside.filename().string());
}

// A list that did not change since it was written costs a read, not another durable write.
bool saveSeenPackets(platform::DeviceContext& device, const SeenPackets& seen) {
  return device.files().writeIfChanged(device.documentsDirectory() / kSeenListFileName,
                                       encodeSeenPackets(seen.items()));
}

// --- Files ---

void loadRelayLists(platform::DeviceContext& device, ForwardList& forward, ReceivedIds& received) {
  forward.clear();
  received.clear();
  auto& files = device.files();
  if (auto bytes = files.read(device.documentsDirectory() / kForwardListFileName, kMaxFileSize)) {
    if (auto objects = decodeForwardList(*bytes)) forward.assign(std::move(*objects));
  }
  if (auto bytes = files.read(device.documentsDirectory() / kReceivedListFileName, kMaxFileSize)) {
    if (auto ids = decodeReceivedIds(*bytes)) received.assign(*ids);
  }
}

bool saveRelayLists(platform::DeviceContext& device, const ForwardList& forward, const ReceivedIds& received) {
  auto& files = device.files();
  const auto& documents = device.documentsDirectory();
  const bool forwardSaved = files.writeIfChanged(documents / kForwardListFileName, encodeForwardList(forward.items()));
  const bool receivedSaved = files.writeIfChanged(documents / kReceivedListFileName, encodeReceivedIds(received.items()));
  return forwardSaved && receivedSaved;
}

}  // namespace tw
