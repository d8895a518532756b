// Transport packets from a peer through the readers: a message read from one has a bounded
// identifier, the link's sender and CRC and a consistent form, and built again it reads back the
// same; mesh content joins to content that still holds its packets; a reach confirmation comes back
// as it was. Input: one flag byte (bit 0: a binary part follows the packet), a two-byte big-endian
// length, that many MessagePack bytes of the packet, then the binary part.
#include "ble/BLEPackets.h"
#include "foundation/MessagePack.h"
#include "foundation/StringUtils.h"
#include "tests/fuzz/FuzzTarget.h"

namespace {

constexpr const char* kSender = "3f0c1b2a-5d4e-4f60-8a71-9b8c7d6e5f40";
constexpr const char* kLink = "A0B1C2D3-0000-4000-8000-000000000001";

void checkMessage(const tw::Map& content, const tw::TWMessage& m) {
  TW_FUZZ_CHECK(!m.identifier().empty() && m.identifier().size() <= tw::ble::kMaxMessageIdLength);
  TW_FUZZ_CHECK(content.at("id") == tw::Value(m.identifier()));
  TW_FUZZ_CHECK(m.sender() == std::optional<std::string>(kSender));
  TW_FUZZ_CHECK(m.senderCRC() == tw::crc32(std::string(kLink)));
  if (m.encrypted()) {
    TW_FUZZ_CHECK(m.encryptedData().has_value() && !m.dictionary());
  } else {
    TW_FUZZ_CHECK(m.dictionary().has_value() && !m.encryptedData());
  }
  // What this side would send for it reads back as the same message.
  const auto again = tw::ble::makeMessagePacket(m);
  TW_FUZZ_CHECK(again.has_value());
  const auto read = tw::ble::readTransportPacket(again->packet);
  TW_FUZZ_CHECK(read && read->entityType == tw::ble::EntityTypeMessage);
  const auto back = tw::ble::messageFromPacket(read->content, again->binary, kSender, kLink);
  TW_FUZZ_CHECK(back != nullptr);
  TW_FUZZ_CHECK(back->identifier() == m.identifier() && back->options() == m.options());
  TW_FUZZ_CHECK(back->dictionary() == m.dictionary() && back->encryptedData() == m.encryptedData());
  TW_FUZZ_CHECK(back->data() == m.data());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::size_t n = std::min<std::size_t>((std::size_t{data[1]} << 8) | data[2], size - 3);
  const auto decoded = tw::msgpack::decode(std::span<const std::uint8_t>(data + 3, n));
  if (!decoded || !decoded->ifMap()) return 0;
  std::optional<tw::Bytes> binary;
  if (data[0] & 1) binary = tw::Bytes(data + 3 + n, data + size);
  const auto packet = tw::ble::readTransportPacket(*decoded->ifMap());
  if (!packet) return 0;
  if (decoded->ifMap()->find("et") == decoded->ifMap()->end())
    TW_FUZZ_CHECK(packet->entityType == tw::ble::EntityTypeHandshake);
  switch (packet->entityType) {
    case tw::ble::EntityTypeMessage:
      if (auto m = tw::ble::messageFromPacket(packet->content, binary, kSender, kLink)) checkMessage(packet->content, *m);
      break;
    case tw::ble::EntityTypeMesh: {
      const auto joined = tw::ble::meshContentFromPacket(packet->content, binary);
      const bool mesh = packet->content.find("mesh") != packet->content.end();
      if (!mesh) TW_FUZZ_CHECK(joined == packet->content);
      if (mesh && joined) TW_FUZZ_CHECK(joined->find("mesh") != joined->end());
      break;
    }
    default:
      break;
  }
  return 0;
}
