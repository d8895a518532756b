#pragma once
// Mesh content as it crosses a Bluetooth link: the encrypted payloads of its packets travel in the
// transfer's binary part (an encoded-data container) and each packet carries the index of its
// payload instead. The Bluetooth operators split before sending and join after receiving; the Wi-Fi
// operator sends content whole. Pure functions; any thread.

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "foundation/Value.h"

namespace tw {

// The largest binary part a Bluetooth transfer takes (the link manager refuses more).
inline constexpr std::size_t kBluetoothBinaryLimit = 143360;

// The content's packets as a list: none when "mesh" is missing, an empty list or neither a list nor
// a map; a single packet map as a one-element list.
std::optional<Array> retrievePacketsArrayFrom(const Map& content);
// The same packets where they stand in `content` (no copy); empty where the above gives none.
std::span<const Value> packetsIn(const Map& content);

// A copy of `content` whose "mesh" is the only packet when `packets` has one, else the list.
Map buildMeshContentDictionaryWith(const Map& content, Array packets);

struct MeshSplit {
  Map content;                 // the content with each byte payload replaced by its index
  std::optional<Bytes> binary; // the container of those payloads in index order; none without any
};

// The split form of one content. Content without byte payloads (packets with "payload", reach
// confirmations, empty dumps) comes back unchanged and without a binary part.
MeshSplit splitBinariesFrom(const Map& content);

// The split form cut into as many contents as it takes for no binary part to exceed `limit`
// bytes; each part numbers its payloads from 0 and keeps the content's other keys. A single payload
// that alone exceeds the limit travels in a part of its own. One part for content that fits.
std::vector<MeshSplit> splitBinariesFrom(const Map& content, std::size_t limit);

// The received content with its payloads put back. Without a binary part the content is returned
// as given. None when the binary part is not a valid container. A packet whose index is not an
// integer in range of the container's items is left out; the rest of the content is kept (an
// empty "mesh" list when none remains).
std::optional<Map> joinBinaries(const std::optional<Bytes>& binary, const Map& content);

}  // namespace tw
