#pragma once
// The dictionaries the Wi-Fi operator exchanges and the names it publishes: packets {"et", "ct"},
// message content, handshake content and its version rule, and the service name with the CRC-32
// rule that decides who connects. Pure functions; any thread.
//
// Everything read here comes from another device: every field is type-checked, and a packet with a
// field of the wrong type is refused as a whole.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/Value.h"
#include "transmitter/TWMessage.h"

namespace tw::nts {

enum EntityType : std::int64_t { EntityTypeHandshake = 0, EntityTypeMessage = 1, EntityTypeMeshWifi = 2 };
enum HandshakeRequest : std::int64_t {
  HandshakeRequestInfo = 0,
  HandshakeRequestKey = 1,
  HandshakeRequestRefused = 2
};
enum HandshakeResponseType : std::int64_t { HandshakeResponseInfo = 0, HandshakeResponseKey = 1 };

inline constexpr char kServiceType[] = "_twkn._tcp.";
inline constexpr char kServiceDomain[] = "local.";
inline constexpr char kProtocolVersion[] = "1.0.5";
inline constexpr char kLastCompatibleVersion[] = "1.0.5";
// DNS-SD's limit for an instance name, in bytes.
inline constexpr std::size_t kMaxServiceNameLength = 63;
inline constexpr std::uint64_t kUnparsableCRC = ~std::uint64_t{0};

// --- Packets ---

Map packet(EntityType type, Value content);

// A received packet's entity type and content: "et" absent counts as 0; an "et" that is not an
// integer gives none. The content is whatever "ct" holds (null when absent).
struct ReceivedPacket {
  std::int64_t entityType = 0;
  Value content;
};
std::optional<ReceivedPacket> readPacket(const Map& packet);

// {"pld" or "enc", "id"} when the message has a dictionary or encrypted data, "data" with its binary
// data; a missing value is left out.
Map messageContent(const TWMessage& message);

// What received message content gives.
enum class ContentVerdict { Message, Ignore, Refuse };
struct ReceivedMessage {
  ContentVerdict verdict = ContentVerdict::Refuse;
  TWMessagePtr message;  // with Message
};
// The message received from user `sender`: options 1 with "pld" (a map), otherwise 5 with "enc"
// (bytes); "data" (bytes) as its binary data; "id" (text) as identifier, none without it. Content
// with none of "pld", "enc", "data" is ignored; content that is no map, or has a field of the wrong
// type, is refused.
ReceivedMessage readMessageContent(const Value& content, const std::string& sender);

// Mesh content over Wi-Fi: a map with "mesh" (a list of packets, or one packet as a map) is content, one with "mesh_reach" (text) a
// reach confirmation; anything else is refused.
enum class MeshKind { Content, ReachConfirmation, Refuse };
MeshKind classifyMeshContent(const Value& content);

// --- Handshake ---

// The general information response of this device.
Map infoResponse(const std::string& sessionUUID, const std::string& groupId);
Map keyResponse(const std::string& bundleText);

// Numeric comparison of dot-separated versions ("1.0.10" > "1.0.9"); missing parts count as 0.
// Answers <0, 0 or >0; none when either is not a version (digits and dots only).
std::optional<int> compareVersions(std::string_view a, std::string_view b);
// Compatible when v is this device's version, or when this version is not lower than lcv and v is
// not lower than this version. Missing or non-text values fail unless v matches exactly.
bool isLocalSDKVersionCompatibleWithVersion(const Value* v, const Value* lcv);

// --- Service names ---

// The group id: the first 18 characters of the canonical (upper-case) text of the UUID derived from
// the application key (mode 0, replacing bytes).
std::string serviceGroupIdForBaseUUID(std::string_view baseUUID);
// "<group id>|<user uuid>|<time>", the time part cut to what the 63-byte limit leaves: the time in
// tenths of a second since 2001, its last digits, so that every publication gets a new name.
std::string makeServiceName(const std::string& groupId, const std::string& userUUID, double secondsSince2001);
// (group id, user UUID) when the name has exactly three "|"-separated parts.
std::optional<std::pair<std::string, std::string>> extractIdentifiersFromServiceName(std::string_view name);
std::optional<std::string> extractUUIDFromServiceName(std::string_view name);
// CRC-32 of the name's user UUID, or all 64 bits set when the name does not parse.
std::uint64_t extractCRCFromServiceName(std::string_view name);
std::string extractCRCStringFromServiceName(std::string_view name);
// Whether this side connects to the found service: it does when its own CRC is greater (so two
// devices with equal CRCs never connect).
bool shouldConnect(std::string_view localServiceName, std::string_view foundServiceName);

}  // namespace tw::nts
