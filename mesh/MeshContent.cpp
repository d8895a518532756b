#include "mesh/MeshContent.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "foundation/EncodedData.h"
#include "foundation/Log.h"
#include "mesh/MeshObject.h"

namespace tw {

namespace {

// The container header of one item: marker and four length bytes.
constexpr std::size_t kItemHeader = 5;

// The result points into the packet and is valid only as long as the packet is unchanged. A
// payload that is already an index gives null.
const Bytes* bytePayload(const Value& packet) {
  const Map* m = packet.ifMap();
  if (!m) return nullptr;
  auto it = m->find(meshkey::kEncPayload);
  return it == m->end() ? nullptr : it->second.ifBytes();
}

// The packet with "enc_payload" set to `payload`, copying every other field (never the old payload).
Value withPayload(const Map& packet, Value payload) {
  Map out;
  for (const auto& [key, value] : packet) {
    if (key != meshkey::kEncPayload) out.emplace_hint(out.end(), key, value);
  }
  out.emplace(meshkey::kEncPayload, std::move(payload));
  return Value(std::move(out));
}

// Replaces the byte payloads of `packets` by indexes from 0 and builds the content and container.
MeshSplit splitGroup(const Map& content, std::span<const Value* const> packets) {
  if (std::none_of(packets.begin(), packets.end(), [](const Value* p) { return bytePayload(*p) != nullptr; })) {
    return MeshSplit{content, std::nullopt};
  }
  Array out;
  out.reserve(packets.size());
  std::vector<ByteView> items;
  for (const Value* packet : packets) {
    const Bytes* payload = bytePayload(*packet);
    if (!payload) {
      out.push_back(*packet);
      continue;
    }
    out.push_back(withPayload(*packet->ifMap(), static_cast<std::uint64_t>(items.size())));
    items.emplace_back(*payload);
  }
  return MeshSplit{buildMeshContentDictionaryWith(content, std::move(out)), createTWEncodedData(items)};
}

}  // namespace

std::span<const Value> packetsIn(const Map& content) {
  auto it = content.find(meshkey::kMesh);
  if (it == content.end()) return {};
  if (const Array* list = it->second.ifArray()) return *list;
  if (it->second.isMap()) return std::span<const Value>(&it->second, 1);
  return {};
}

std::optional<Array> retrievePacketsArrayFrom(const Map& content) {
  const auto packets = packetsIn(content);
  if (packets.empty()) return std::nullopt;
  return Array(packets.begin(), packets.end());
}

Map buildMeshContentDictionaryWith(const Map& content, Array packets) {
  Map out;
  for (const auto& [key, value] : content) {
    if (key != meshkey::kMesh) out.emplace_hint(out.end(), key, value);
  }
  out.emplace(meshkey::kMesh, packets.size() == 1 ? std::move(packets.front()) : Value(std::move(packets)));
  return out;
}

MeshSplit splitBinariesFrom(const Map& content) {
  const auto packets = packetsIn(content);
  if (packets.empty()) return MeshSplit{content, std::nullopt};
  std::vector<const Value*> all;
  all.reserve(packets.size());
  for (const Value& packet : packets) all.push_back(&packet);
  return splitGroup(content, all);
}

std::vector<MeshSplit> splitBinariesFrom(const Map& content, std::size_t limit) {
  const auto packets = packetsIn(content);
  if (packets.empty()) return {MeshSplit{content, std::nullopt}};

  std::vector<std::vector<const Value*>> groups(1);
  std::size_t groupBytes = 0;
  for (const Value& packet : packets) {
    if (const Bytes* payload = bytePayload(packet)) {
      const std::size_t cost = kItemHeader + payload->size();
      if (groupBytes > 0 && (cost > limit || groupBytes > limit - cost)) {
        groups.emplace_back();
        groupBytes = 0;
      }
      groupBytes += cost;
    }
    groups.back().push_back(&packet);
  }

  std::vector<MeshSplit> parts;
  parts.reserve(groups.size());
  for (const auto& group : groups) parts.push_back(splitGroup(content, group));
  return parts;
}

std::optional<Map> joinBinaries(const std::optional<Bytes>& binary, const Map& content) {
  if (!binary) return content;
  auto items = decodeTWData(*binary);
  if (!items) return std::nullopt;
  const auto packets = packetsIn(content);
  if (packets.empty()) return content;

  Array out;
  out.reserve(packets.size());
  for (const Value& packet : packets) {
    const Map* m = packet.ifMap();
    auto enc = m ? m->find(meshkey::kEncPayload) : Map::const_iterator();
    if (!m || enc == m->end() || !enc->second.isNumber()) {
      out.push_back(packet);
      continue;
    }
    auto index = enc->second.toUInt64();
    if (!index || *index >= items->size()) {
      LogDebug("MESH: Dropped a packet whose payload index %@ is not in the binary part", enc->second);
      continue;
    }
    out.push_back(withPayload(*m, (*items)[static_cast<std::size_t>(*index)]));  // an index may repeat
  }
  if (out.empty()) {
    Map emptied = content;
    emptied[meshkey::kMesh] = Array{};
    return emptied;
  }
  return buildMeshContentDictionaryWith(content, std::move(out));
}

}  // namespace tw
