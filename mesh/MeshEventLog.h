#pragma once
// The mesh relay's records in the structured event log, written for a given device (the forwarder
// may run on a thread that has no current device). Any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Value.h"
#include "mesh/MeshObject.h"
#include "platform/DeviceContext.h"

namespace tw::meshlog {

// A mesh event: event id, message id, peer CRC text (none: the log's last mesh peer), the packet
// (none: {}) and a comment.
void event(platform::DeviceContext& device, std::uint32_t eventId, const std::optional<std::string>& messageId,
           const std::optional<std::string>& crc, const std::optional<Map>& packet,
           const std::optional<std::string>& comment);

// A mesh error event over a list of packets (their ids) with an error text.
void errorEvent(platform::DeviceContext& device, std::uint32_t eventId, const std::vector<MeshObjectPtr>& objects,
                const std::optional<std::string>& error);

}  // namespace tw::meshlog
