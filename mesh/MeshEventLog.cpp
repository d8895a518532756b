/*
 * Writes relay records for a device the caller names: each function makes that device current for
 * the length of the call, then uses logging functions that take no device argument.
 */
#include "mesh/MeshEventLog.h"

#include "foundation/TWLogger.h"

namespace tw::meshlog {

void event(platform::DeviceContext& device, std::uint32_t eventId, const std::optional<std::string>& messageId,
           const std::optional<std::string>& crc, const std::optional<Map>& packet,
           const std::optional<std::string>& comment) {
  platform::DeviceScope scope(device);
  LogMeshEvent(eventId, messageId, crc, packet, comment);
}

void errorEvent(platform::DeviceContext& device, std::uint32_t eventId, const std::vector<MeshObjectPtr>& objects,
                const std::optional<std::string>& error) {
  platform::DeviceScope scope(device);
  // Only ids reach the log; entries must not be null.
  std::vector<std::string> ids;
  ids.reserve(objects.size());
  for (const MeshObjectPtr& o : objects) ids.push_back(o->meshID());
  LogMeshErrorEvent(eventId, ids, error);
}

}  // namespace tw::meshlog
