/*
 * Builds and reads the maps and service names that devices exchange, keeping no state. Outgoing
 * content is wrapped by packet; on the way in, readPacket splits a map into type and content,
 * which readMessageContent or classifyMeshContent can then judge. Bad input comes back as an empty
 * optional or a Refuse verdict, and acting on it is left to the caller. Service names are made and
 * parsed here too, and the CRC of their user part decides which side connects.
 */
#include "wifi/NTSPackets.h"

#include <cmath>
#include <cstdio>

#include "foundation/StringUtils.h"
#include "foundation/Uuid.h"
#include "foundation/UuidUtils.h"

namespace tw::nts {

Map packet(EntityType type, Value content) { return makeMap({{"et", static_cast<std::int64_t>(type)}, {"ct", std::move(content)}}); }

std::optional<ReceivedPacket> readPacket(const Map& p) {
  ReceivedPacket out;
  if (auto it = p.find("et"); it != p.end()) {
    auto et = it->second.isInteger() ? it->second.toInt64() : std::nullopt;
    if (!et) return std::nullopt;
    out.entityType = *et;
  }
  if (auto it = p.find("ct"); it != p.end()) out.content = it->second;
  return out;
}

Map messageContent(const TWMessage& m) {
  Map content;
  if (m.dictionary() || m.encryptedData()) {
    if (m.encrypted()) {
      // An encrypted message without its encrypted bytes does not fall back to the plain
      // dictionary: only the id goes out, with the binary data if there is any.
      if (m.encryptedData()) content["enc"] = *m.encryptedData();
    } else if (m.dictionary()) {
      content["pld"] = *m.dictionary();
    }
    content["id"] = m.identifier();
  }
  if (m.data()) content["data"] = *m.data();
  return content;
}

ReceivedMessage readMessageContent(const Value& content, const std::string& sender) {
  ReceivedMessage out;
  const Map* c = content.ifMap();
  if (!c) return out;
  const Value* pld = content.find("pld");
  const Value* enc = content.find("enc");
  const Value* data = content.find("data");
  const Value* id = content.find("id");
  // All four types are checked before any field is used, since the dereferences further down do
  // not test for null. The verdict is still the default Refuse here.
  if ((pld && !pld->isMap()) || (enc && !enc->isBytes()) || (data && !data->isBytes()) || (id && !id->isString())) {
    return out;
  }
  if (!pld && !enc && !data) {
    out.verdict = ContentVerdict::Ignore;
    return out;
  }
  auto m = std::make_shared<TWMessage>(id ? *id->ifString() : std::string());
  m->setOptions(SendingOptionDirect);
  // The dictionary wins when both forms are present, and the encrypted bytes are then dropped.
  if (pld) {
    m->setDictionary(*pld->ifMap());
  } else if (enc) {
    m->setOptions(SendingOptionDirect | SendingOptionEncrypted);
    m->setEncryptedData(*enc->ifBytes());
  }
  if (data) m->setData(*data->ifBytes());
  m->setSender(sender);
  m->setSenderCRC(crc32(sender));
  out.verdict = ContentVerdict::Message;
  out.message = std::move(m);
  return out;
}

MeshKind classifyMeshContent(const Value& content) {
  if (!content.isMap()) return MeshKind::Refuse;
  // One packet travels as a map, several as a list; the forwarder checks each packet itself.
  if (const Value* mesh = content.find("mesh")) {
    // When "mesh" is present it decides alone: one of the wrong type is refused even if a valid
    // "mesh_reach" stands beside it.
    return mesh->isArray() || mesh->isMap() ? MeshKind::Content : MeshKind::Refuse;
  }
  if (const Value* reach = content.find("mesh_reach")) {
    return reach->isString() ? MeshKind::ReachConfirmation : MeshKind::Refuse;
  }
  return MeshKind::Refuse;
}

Map infoResponse(const std::string& sessionUUID, const std::string& groupId) {
  return makeMap({{"type", static_cast<std::int64_t>(HandshakeResponseInfo)},
                  {"uuid", sessionUUID},
                  {"v", kProtocolVersion},
                  {"lcv", kLastCompatibleVersion},
                  {"gid", groupId}});
}

Map keyResponse(const std::string& bundleText) {
  return makeMap({{"type", static_cast<std::int64_t>(HandshakeResponseKey)}, {"key", bundleText}});
}

namespace {

// The dot-separated numbers of a version; none when it holds anything else or a number is too long.
std::optional<std::vector<std::uint64_t>> versionParts(std::string_view v) {
  std::vector<std::uint64_t> parts;
  if (v.empty() || v.size() > 64) return std::nullopt;
  std::uint64_t current = 0;
  std::size_t digits = 0;
  for (char ch : v) {
    if (ch == '.') {
      // An empty part is refused, as in ".5" or "1..5"; the check after the loop does the same for
      // a trailing dot.
      if (digits == 0) return std::nullopt;
      parts.push_back(current);
      current = 0;
      digits = 0;
    } else if (ch >= '0' && ch <= '9') {
      // Eighteen digits stay below 10^18, which fits in 64 bits, so the multiplication cannot
      // overflow.
      if (++digits > 18) return std::nullopt;
      current = current * 10 + static_cast<std::uint64_t>(ch - '0');
    } else {
      return std::nullopt;
    }
  }
  if (digits == 0) return std::nullopt;
  parts.push_back(current);
  return parts;
}

}  // namespace

std::optional<int> compareVersions(std::string_view a, std::string_view b) {
  auto pa = versionParts(a);
  auto pb = versionParts(b);
  if (!pa || !pb) return std::nullopt;
  const std::size_t n = std::max(pa->size(), pb->size());
  for (std::size_t i = 0; i < n; ++i) {
    // "1.0" against "1.0.5" compares 1 with 1, 0 with 0, then the filled-in 0 with 5, and gives
    // -1.
    const std::uint64_t x = i < pa->size() ? (*pa)[i] : 0;
    const std::uint64_t y = i < pb->size() ? (*pb)[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

bool isLocalSDKVersionCompatibleWithVersion(const Value* v, const Value* lcv) {
  const std::string* version = v ? v->ifString() : nullptr;
  const std::string* last = lcv ? lcv->ifString() : nullptr;
  if (version && *version == kProtocolVersion) return true;
  if (!version || !last) return false;
  auto localVsLast = compareVersions(kProtocolVersion, *last);
  auto remoteVsLocal = compareVersions(*version, kProtocolVersion);
  // With 1.0.5 here, a peer at 1.0.6 whose lcv is 1.0.4 passes both tests, while one at 1.0.4
  // fails whatever its lcv. Text that does not parse leaves an empty optional and fails too.
  return localVsLast && remoteVsLocal && *localVsLast >= 0 && *remoteVsLocal >= 0;
}

std::string serviceGroupIdForBaseUUID(std::string_view baseUUID) {
  return uuidFromString(baseUUID, 0, true).uuidString().substr(0, 18);
}

std::string makeServiceName(const std::string& groupId, const std::string& userUUID, double secondsSince2001) {
  std::string name = groupId + "|" + userUUID + "|";
  // With an 18-character group and a 36-character UUID the prefix takes 56 bytes, so 7 digits of
  // time are left, which repeat after 10^7 tenths, about 11.6 days. A prefix of 63 bytes or more
  // gets no digits and is not shortened.
  const std::size_t room = kMaxServiceNameLength > name.size() ? kMaxServiceNameLength - name.size() : 0;
  const double tenths = std::floor(std::max(0.0, secondsSince2001) * 10.0);
  char digits[32];
  // fmod keeps the number within 20 digits, so it fits the buffer and the padded text has a fixed
  // length.
  std::snprintf(digits, sizeof digits, "%020.0f", std::fmod(tenths, 1e20));
  const std::string all(digits);
  name += all.substr(all.size() - std::min(room, all.size()));
  return name;
}

std::optional<std::pair<std::string, std::string>> extractIdentifiersFromServiceName(std::string_view name) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t bar = name.find('|', start);
    parts.push_back(name.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
    if (parts.size() > 3) return std::nullopt;
  }
  if (parts.size() != 3) return std::nullopt;
  return std::pair{std::string(parts[0]), std::string(parts[1])};
}

std::optional<std::string> extractUUIDFromServiceName(std::string_view name) {
  auto ids = extractIdentifiersFromServiceName(name);
  if (!ids) return std::nullopt;
  return ids->second;
}

std::uint64_t extractCRCFromServiceName(std::string_view name) {
  auto uuid = extractUUIDFromServiceName(name);
  return uuid ? std::uint64_t{crc32(*uuid)} : kUnparsableCRC;
}

std::string extractCRCStringFromServiceName(std::string_view name) {
  return std::to_string(extractCRCFromServiceName(name));
}

bool shouldConnect(std::string_view localServiceName, std::string_view foundServiceName) {
  // A found name that does not parse counts as the largest 64-bit value, above any CRC-32, so the
  // strict comparison never picks it.
  return extractCRCFromServiceName(localServiceName) > extractCRCFromServiceName(foundServiceName);
}

}  // namespace tw::nts
