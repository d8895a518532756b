/*
 * Turns messages and mesh content into a packet with a binary part, and received packets back into
 * messages and mesh content. On receipt readTransportPacket opens the outer form, and the content
 * it yields is what messageFromPacket and meshContentFromPacket take. Both directions must agree
 * on the order of items in the binary container and on what the presence of "pld" means. No state
 * is kept between calls.
 */
#include "ble/BLEPackets.h"

#include <utility>

#include "foundation/DataUtils.h"
#include "foundation/EncodedData.h"
#include "foundation/Gzip.h"
#include "foundation/StringUtils.h"
#include "mesh/MeshContent.h"

namespace tw::ble {

namespace {

// Whatever is gzipped here is recognised by its format in messageFromPacket and inflated there.
Bytes dataItem(const Bytes& data) { return hasCompresedFormat(data) ? data : gzipCompress(data); }

}  // namespace

std::optional<TransportPacket> makeMessagePacket(const TWMessage& message) {
  std::vector<Bytes> items;
  Map content = makeMap({{"id", message.identifier()}});
  if (message.encrypted()) {
    if (!message.encryptedData()) return std::nullopt;
    // Must be the first item, as the receiver takes item 0 for the encrypted payload and item 1
    // for the data. In a plain message the data itself is item 0.
    items.push_back(*message.encryptedData());
  } else {
    // Written even when empty: the receiver takes a message without "pld" for an encrypted one.
    content["pld"] = message.dictionary().value_or(Map{});
  }
  if (message.data()) items.push_back(dataItem(*message.data()));
  TransportPacket out;
  out.packet = makeMap({{"et", EntityTypeMessage}, {"ct", std::move(content)}});
  out.binary = createTWEncodedData(items);
  return out;
}

std::vector<MeshTransfer> makeMeshTransfers(const Map& content) {
  std::vector<MeshTransfer> out;
  for (MeshSplit& part : splitBinariesFrom(content, kBluetoothBinaryLimit)) {
    MeshTransfer t;
    t.packet.emplace("et", EntityTypeMesh);
    // Copied here, because the same content is moved into the transfer afterwards.
    t.packet.emplace("ct", part.content);
    t.binary = std::move(part.binary);
    t.content = std::move(part.content);
    out.push_back(std::move(t));
  }
  return out;
}

std::optional<ReceivedPacket> readTransportPacket(Map packet) {
  ReceivedPacket out;
  if (auto et = packet.find("et"); et != packet.end()) {
    if (!et->second.isInteger()) return std::nullopt;
    const auto type = et->second.toInt64();
    if (!type) return std::nullopt;  // an unsigned value past the signed range: no type of ours
    out.entityType = *type;
  }
  if (auto ct = packet.find("ct"); ct != packet.end()) {
    Map* content = ct->second.ifMap();
    if (!content) return std::nullopt;
    // The packet was passed by value, so its content can be moved out without touching the
    // caller's map.
    out.content = std::move(*content);
  }
  return out;
}

TWMessagePtr messageFromPacket(const Map& content, const std::optional<Bytes>& binary, const std::string& sender,
                               const std::string& linkUuid) {
  const Value* id = [&]() -> const Value* {
    auto it = content.find("id");
    return it == content.end() ? nullptr : &it->second;
  }();
  const std::string* identifier = id ? id->ifString() : nullptr;
  // A missing id, one that is no string and an empty one all end here. 128 bytes still pass, 129
  // do not.
  if (!identifier || identifier->empty() || identifier->size() > kMaxMessageIdLength) return nullptr;

  std::vector<Bytes> items;
  if (binary) {
    // A container that does not decode counts as no items: a plain message is then delivered
    // without data, an encrypted one is dropped below.
    if (auto decoded = decodeTWData(*binary)) items = std::move(*decoded);
  }
  auto message = std::make_shared<TWMessage>(*identifier);
  if (auto pld = content.find("pld"); pld != content.end()) {
    const Map* dictionary = pld->second.ifMap();
    if (!dictionary) return nullptr;
    message->setOptions(SendingOptionDirect);
    message->setDictionary(*dictionary);
    if (!items.empty()) message->setData(std::move(items[0]));
  } else {
    if (items.empty()) return nullptr;
    message->setOptions(SendingOptionDirect | SendingOptionEncrypted);
    message->setEncryptedData(std::move(items[0]));
    if (items.size() > 1) message->setData(std::move(items[1]));
  }
  message->setSender(sender);
  message->setSenderCRC(crc32(linkUuid));
  if (message->data() && isGzip(*message->data())) {
    auto inflated = gzipDecompress(*message->data());
    if (!inflated) return nullptr;  // corrupt: delivering it would hand the host bytes it was never sent
    message->setData(std::move(*inflated));
  }
  return message;
}

std::optional<Map> meshContentFromPacket(Map content, const std::optional<Bytes>& binary) {
  // Mesh content that came without a binary part also passes through unchanged.
  if (!binary || content.find("mesh") == content.end()) return content;
  return joinBinaries(binary, content);
}

}  // namespace tw::ble
