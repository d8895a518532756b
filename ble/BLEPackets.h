#pragma once
// Transport packets of a Bluetooth link. Everything an operator sends over a link is one packet
// {"et": entity type, "ct": content} with an optional binary part beside it (the link manager
// encodes, seals and chunks both). Building here never fails on what the host gave; reading takes
// peer bytes and checks every field: a packet that does not fit its form is dropped on its own.
// Pure functions; any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ble/BLETransferCoding.h"
#include "foundation/Value.h"
#include "transmitter/TWMessage.h"

namespace tw::ble {

// Entity types ("et"). Plain integers, as they go into packets.
inline constexpr std::int64_t EntityTypeHandshake = 0;
inline constexpr std::int64_t EntityTypeMessage = 1;
inline constexpr std::int64_t EntityTypeMeshWifi = 2;  // Wi-Fi mesh content; never over Bluetooth
inline constexpr std::int64_t EntityTypeMesh = 3;      // mesh content with its payloads in the binary part

// A message identifier is a UUID text; anything much longer is not one of ours.
inline constexpr std::size_t kMaxMessageIdLength = 128;

struct TransportPacket {
  Map packet;
  std::optional<Bytes> binary;
};

// The packet of a direct message: plain {"pld": dictionary, "id"} or encrypted {"id"}, the
// encrypted payload and the data (gzip-compressed unless already in a compressed format) in the
// binary part's container. A plain message without dictionary (binary-only send) carries an empty
// "pld". None for an encrypted message without encrypted payload: there is nothing to decrypt, so
// the caller reports it undeliverable rather than sending what the receiver must drop.
std::optional<TransportPacket> makeMessagePacket(const TWMessage& message);

// One transfer of mesh content: the packet, its binary part and the split content it carries (the
// failure report names that content).
struct MeshTransfer {
  Map packet;
  std::optional<Bytes> binary;
  Map content;
  std::optional<EncodedTransfer> encoded;  // packet and binary encoded, when they go to several links
};

// Mesh content (or a reach confirmation) as it goes over one link: split so that every binary part
// fits the link's limit, one transfer per part, in order.
std::vector<MeshTransfer> makeMeshTransfers(const Map& content);

// A received packet's entity type and content. None when "et" is present but no integer, or "ct" is
// present but no map; an absent "et" is a handshake, an absent "ct" an empty content.
struct ReceivedPacket {
  std::int64_t entityType = EntityTypeHandshake;
  Map content;
};
std::optional<ReceivedPacket> readTransportPacket(Map packet);

// The message a received message content makes, with `sender` (the link's identified user) as
// sender and the CRC-32 of `linkUuid` as sender CRC. Null when the content cannot be used: "id" not a
// bounded text, "pld" present but no map, an encrypted form without a valid container, or data that
// claims gzip and does not inflate.
TWMessagePtr messageFromPacket(const Map& content, const std::optional<Bytes>& binary, const std::string& sender,
                               const std::string& linkUuid);

// Received mesh content with its payloads put back; none when the binary part does not fit it.
// Content without "mesh" is a reach confirmation and is returned as it is.
std::optional<Map> meshContentFromPacket(Map content, const std::optional<Bytes>& binary);

}  // namespace tw::ble
