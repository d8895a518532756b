/*
 * Moves the encrypted payloads of mesh packets out of a content dictionary into one binary
 * container, and puts them back. Splitting leaves an index where each payload was; joinBinaries
 * looks that index up in the decoded container. Both directions read the packets through
 * retrievePacketsArrayFrom and write them with buildMeshContentDictionaryWith, so a lone packet
 * and a list are handled alike.
 */
#include "mesh/MeshContent.h"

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

// Replaces the byte payloads of `packets` by indexes from 0 and builds the content and container.
MeshSplit splitGroup(const Map& content, const Array& packets) {
  Array out;
  out.reserve(packets.size());
  std::vector<ByteView> items;
  for (const Value& packet : packets) {
    const Bytes* payload = bytePayload(packet);
    if (!payload) {
      out.push_back(packet);
      continue;
    }
    // The index goes into a copy, while the view below refers to the original's bytes, which must
    // last until the container is built. Payloads P, none, Q yield indexes 0 and 1, with the
    // middle packet unchanged.
    Value copy = packet;
    (*copy.ifMap())[meshkey::kEncPayload] = static_cast<std::uint64_t>(items.size());
    items.emplace_back(*payload);
    out.push_back(std::move(copy));
  }
  if (items.empty()) return MeshSplit{content, std::nullopt};
  return MeshSplit{buildMeshContentDictionaryWith(content, out), createTWEncodedData(items)};
}

}  // namespace

std::optional<Array> retrievePacketsArrayFrom(const Map& content) {
  auto it = content.find(meshkey::kMesh);
  if (it == content.end()) return std::nullopt;
  if (const Array* list = it->second.ifArray()) {
    if (list->empty()) return std::nullopt;
    return *list;
  }
  if (it->second.isMap()) return Array{it->second};
  return std::nullopt;
}

Map buildMeshContentDictionaryWith(const Map& content, const Array& packets) {
  Map out = content;
  // A single packet is stored bare, not as a list of one.
  out[meshkey::kMesh] = packets.size() == 1 ? packets.front() : Value(packets);
  return out;
}

MeshSplit splitBinariesFrom(const Map& content) {
  auto packets = retrievePacketsArrayFrom(content);
  if (!packets) return MeshSplit{content, std::nullopt};
  return splitGroup(content, *packets);
}

std::vector<MeshSplit> splitBinariesFrom(const Map& content, std::size_t limit) {
  auto packets = retrievePacketsArrayFrom(content);
  if (!packets) return {MeshSplit{content, std::nullopt}};

  // Fills groups in packet order. With limit 100 and payloads of 50, 40 and 30 bytes the costs are
  // 55, 45 and 35: the first two make exactly 100, the third opens a new group.
  std::vector<Array> groups(1);
  std::size_t groupBytes = 0;
  for (const Value& packet : *packets) {
    if (const Bytes* payload = bytePayload(packet)) {
      const std::size_t cost = kItemHeader + payload->size();
      // Testing cost > limit first keeps the unsigned subtraction from wrapping. A payload over
      // the limit is not refused; it goes into a group without other payloads.
      if (groupBytes > 0 && (cost > limit || groupBytes > limit - cost)) {
        groups.emplace_back();
        groupBytes = 0;
      }
      groupBytes += cost;
    }
    groups.back().push_back(packet);
  }

  std::vector<MeshSplit> parts;
  parts.reserve(groups.size());
  for (const Array& group : groups) parts.push_back(splitGroup(content, group));
  return parts;
}

std::optional<Map> joinBinaries(const std::optional<Bytes>& binary, const Map& content) {
  if (!binary) return content;
  auto items = decodeTWData(*binary);
  // A container that cannot be decoded fails the whole join, whereas a bad index below costs just
  // its packet.
  if (!items) return std::nullopt;
  auto packets = retrievePacketsArrayFrom(content);
  if (!packets) return content;

  Array out;
  out.reserve(packets->size());
  for (const Value& packet : *packets) {
    const Map* m = packet.ifMap();
    auto enc = m ? m->find(meshkey::kEncPayload) : Map::const_iterator();
    // !m must come first, since the iterator is not usable without a map. Packets without a
    // numeric payload pass unchanged.
    if (!m || enc == m->end() || !enc->second.isNumber()) {
      out.push_back(packet);
      continue;
    }
    auto index = enc->second.toUInt64();
    // With two items, index 2 is already out of range.
    if (!index || *index >= items->size()) {
      LogDebug("MESH: Dropped a packet whose payload index %@ is not in the binary part", enc->second);
      continue;
    }
    Value copy = packet;
    (*copy.ifMap())[meshkey::kEncPayload] = (*items)[static_cast<std::size_t>(*index)];
    out.push_back(std::move(copy));
  }
  // Reached when every packet was dropped; the empty list left behind reads as no packets.
  if (out.empty()) {
    Map emptied = content;
    emptied[meshkey::kMesh] = Array{};
    return emptied;
  }
  return buildMeshContentDictionaryWith(content, out);
}

}  // namespace tw
