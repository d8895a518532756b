#pragma once
// The files that carry the relay lists across restarts, in the device's documents directory:
// "forward_twk_0108.list" (the forward list) and "received_twk_0108.list" (the received ids).
//
// Format (ours, versioned): a MessagePack map {"format": <name>, "version": 1, ...}. Packet values are
// written in a typed form (every value tagged with its kind), so that integers keep their
// signedness, floats stay floats and bytes stay apart from text exactly as they arrived; `added` is
// kept in nanoseconds. Files are written atomically (temporary file, then rename) with complete
// protection, and only when their bytes change: saving what the file already holds writes nothing.
//
// Reading checks everything: a missing, unreadable or damaged file, or one of another format or
// version, gives an empty list, each file on its own. Entries that do not hold a well-formed packet
// are left out; the forward list comes back sorted by id without repeated ids and within its
// capacity, the received ids without repeats, newest first, within theirs.
//
// Pure functions and the device's files; any thread (the forwarder calls them under its list lock).

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "foundation/EncodedData.h"
#include "mesh/MeshObject.h"
#include "mesh/RelayLists.h"
#include "platform/DeviceContext.h"

namespace tw {

inline constexpr char kForwardListFileName[] = "forward_twk_0108.list";
inline constexpr char kReceivedListFileName[] = "received_twk_0108.list";
// The seen-packet record, in a file of its own so that the two list files keep their format. A
// damaged one is renamed to this name plus ".damaged" (mode 0600) before anything replaces it.
inline constexpr char kSeenListFileName[] = "seen_twk_0108.list";

Bytes encodeForwardList(const std::vector<MeshObjectPtr>& objects);
// None when the bytes are not a forward list file of this version.
std::optional<std::vector<MeshObjectPtr>> decodeForwardList(ByteView data);

Bytes encodeReceivedIds(const std::vector<std::string>& ids);
std::optional<std::vector<std::string>> decodeReceivedIds(ByteView data);

Bytes encodeSeenPackets(const std::vector<SeenPackets::Entry>& entries);
std::optional<std::vector<SeenPackets::Entry>> decodeSeenPackets(ByteView data);

// The files are the device's (its file store, in its documents directory).
// Reads both list files into the lists (each empty when its file gives nothing).
void loadRelayLists(platform::DeviceContext& device, ForwardList& forward, ReceivedIds& received);
// Writes both files; false when either write failed.
bool saveRelayLists(platform::DeviceContext& device, const ForwardList& forward, const ReceivedIds& received);

// The seen-packet record: an empty one when the file is missing; a damaged or oversized file is
// set aside first (and logged).
void loadSeenPackets(platform::DeviceContext& device, SeenPackets& seen);
bool saveSeenPackets(platform::DeviceContext& device, const SeenPackets& seen);

// The typed form of a value and back (exposed for tests). Reading refuses anything it did not write.
Value typedValue(const Value& v);
std::optional<Value> untypedValue(const Value& typed);

}  // namespace tw
