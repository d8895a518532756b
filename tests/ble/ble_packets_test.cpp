// Transport packets of a Bluetooth link: message forms and their data items, mesh content split to
// the link's limit and joined back, and the checks on what a peer sends.

#include "ble/BLEPackets.h"

#include <gtest/gtest.h>

#include "foundation/EncodedData.h"
#include "foundation/Gzip.h"
#include "foundation/MessagePack.h"
#include "mesh/MeshContent.h"

namespace tw::ble {
namespace {

// These tests build messages and mesh content, turn them into transport packets with an optional
// binary container, and turn them back. The message and mesh round trips pass the packet map
// through MessagePack before reading it, because the receiver works on decoded values rather than
// on the sender's own objects. The binary part is handed over beside the map, as it is not inside
// the packet. Table-driven cases then feed malformed packets and contents to the readers, which
// answer with an empty optional.
constexpr const char* kSender = "6a1c3e2f-0000-4000-8000-00000000000a";

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Starts with the eight PNG signature bytes, followed by filler that wraps at 256: i = 63 gives
// 441, stored as 185. It is no valid image, so a case using it depends on the signature alone
// being recognised.
Bytes pngData() {
  Bytes b = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  for (int i = 0; i < 64; ++i) b.push_back(static_cast<std::uint8_t>(i * 7));
  return b;
}

// The packet as the peer decodes it: through MessagePack, as the link carries it.
Map overTheWire(const Map& packet) {
  // A failed expectation does not stop the function, so the return falls back to an empty map
  // rather than dereference an empty optional.
  auto decoded = msgpack::decode(msgpack::encode(Value(packet)));
  EXPECT_TRUE(decoded && decoded->isMap());
  return decoded && decoded->isMap() ? *decoded->ifMap() : Map{};
}

TEST(BLEPackets, MessagesCrossInBothFormsWithTheirData) {
  // 409 bytes, nearly all the same letter, so compressing them pays off.
  const Bytes text = bytes(std::string(400, 'x') + "text data");
  const Bytes gz = gzipCompress(bytes("already gzip"));
  struct Case {
    const char* name;
    bool encrypted;
    std::optional<Bytes> data;
    // The ciphertext takes an item of its own, so an encrypted message with data has two, and a
    // plain one without data has no binary part.
    std::size_t items;         // in the binary part
    bool itemIsData;           // the data item travels as it is
  };
  const Case cases[] = {
      {"plain, no data", false, std::nullopt, 0, false},
      {"plain, png", false, pngData(), 1, true},
      {"plain, text", false, text, 1, false},
      {"plain, gzip data is compressed again", false, gz, 1, false},
      {"encrypted, no data", true, std::nullopt, 1, false},
      {"encrypted, text", true, text, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TWMessage m("id-1");
    m.setOptions(c.encrypted ? (SendingOptionDirect | SendingOptionEncrypted) : SendingOptionDirect);
    m.setDictionary(makeMap({{"k", "v"}}));
    // The ciphertext is set by hand and nothing is encrypted here. The dictionary stays set as
    // well, so the test can show that it does not travel with the encrypted form.
    if (c.encrypted) m.setEncryptedData(bytes("ciphertext"));
    m.setData(c.data);
    auto out = makeMessagePacket(m);
    ASSERT_TRUE(out);
    const Map& ct = *out->packet.at("ct").ifMap();
    EXPECT_EQ(out->packet.at("et"), Value(EntityTypeMessage));
    // The plain dictionary travels under "pld". Its absence marks the encrypted form for the
    // reader, which then needs the ciphertext from the container.
    EXPECT_EQ(ct.count("pld"), c.encrypted ? 0u : 1u);
    if (c.items == 0) {
      EXPECT_FALSE(out->binary);
    } else {
      ASSERT_TRUE(out->binary);
      auto items = decodeTWData(*out->binary);
      ASSERT_TRUE(items);
      ASSERT_EQ(items->size(), c.items);
      if (c.data) {
        // The data is the last item in both forms: first of one when plain, second of two behind
        // the ciphertext when encrypted.
        const Bytes& item = items->back();
        if (c.itemIsData) {
          EXPECT_EQ(item, *c.data);
        } else {
          EXPECT_TRUE(isGzip(item));
          // One decompression must give back the host's bytes. For the data that was already gzip
          // this yields the inner gzip stream; had it been sent unwrapped, the receiver's
          // inflation would have handed the host "already gzip" instead.
          EXPECT_EQ(gzipDecompress(item), *c.data);
        }
      }
    }

    // The message above was never given a sender, so the one checked below comes from these
    // arguments and not from the packet.
    auto received = messageFromPacket(*overTheWire(out->packet).at("ct").ifMap(), out->binary, kSender, kSender);
    ASSERT_TRUE(received);
    EXPECT_EQ(received->identifier(), "id-1");
    EXPECT_EQ(received->sender(), std::string(kSender));
    EXPECT_EQ(received->encrypted(), c.encrypted);
    EXPECT_TRUE(received->direct());
    EXPECT_EQ(received->data(), c.data) << "the host gets exactly the data that was sent";
    if (c.encrypted) {
      EXPECT_EQ(received->encryptedData(), bytes("ciphertext"));
      EXPECT_FALSE(received->dictionary());
    } else {
      EXPECT_EQ(received->dictionary(), makeMap({{"k", "v"}}));
    }
  }
}

// The two edges of building a packet: a plain message without a dictionary is still sendable,
// while one flagged as encrypted but lacking its ciphertext yields no packet at all.
TEST(BLEPackets, MessagesWithoutContentToFill) {
  TWMessage dataOnly("id-2");  // a binary-only send: no dictionary
  dataOnly.setOptions(SendingOptionDirect);
  dataOnly.setData(bytes("raw"));
  auto out = makeMessagePacket(dataOnly);
  ASSERT_TRUE(out);
  auto received = messageFromPacket(*out->packet.at("ct").ifMap(), out->binary, kSender, kSender);
  ASSERT_TRUE(received);
  EXPECT_EQ(received->data(), bytes("raw"));

  TWMessage noCiphertext("id-3");
  noCiphertext.setOptions(SendingOptionDirect | SendingOptionEncrypted);
  EXPECT_FALSE(makeMessagePacket(noCiphertext)) << "nothing the receiver could decrypt";
}

// The reader is strict about types but lenient about absence. A missing "et" counts as a handshake
// and a missing "ct" is accepted, yet either field with the wrong type drops the packet.
TEST(BLEPackets, TransportPacketFieldsAreChecked) {
  struct Case {
    const char* name;
    Map packet;
    std::optional<std::int64_t> entity;  // none: dropped
  };
  // The value 1 << 63 is one more than the largest signed 64-bit integer, so it must be refused
  // rather than wrap to a negative entity. A double is refused even when it is whole, as 1.0 is.
  const Case cases[] = {
      {"no et is a handshake", makeMap({{"ct", Map{}}}), EntityTypeHandshake},
      {"message", makeMap({{"et", 1}, {"ct", Map{}}}), EntityTypeMessage},
      {"wifi mesh type is read (and then ignored)", makeMap({{"et", 2}, {"ct", Map{}}}), EntityTypeMeshWifi},
      {"et as text", makeMap({{"et", "1"}, {"ct", Map{}}}), std::nullopt},
      {"et as double", makeMap({{"et", 1.0}, {"ct", Map{}}}), std::nullopt},
      {"et past the signed range", makeMap({{"et", std::uint64_t{1} << 63}, {"ct", Map{}}}), std::nullopt},
      {"ct not a map", makeMap({{"et", 1}, {"ct", Array{}}}), std::nullopt},
      {"no ct", makeMap({{"et", 0}}), EntityTypeHandshake},
  };
  for (const auto& c : cases) {
    auto read = readTransportPacket(c.packet);
    // Turning the result into an optional entity lets one comparison cover both outcomes, with an
    // empty value meaning that the packet was dropped.
    EXPECT_EQ(read ? std::optional(read->entityType) : std::nullopt, c.entity) << c.name;
  }
}

TEST(BLEPackets, UnusableMessageContentsAreDropped) {
  const Bytes container = *createTWEncodedData(std::vector<Bytes>{bytes("x")});
  // Half of the stream still carries the gzip magic at its start, so it is taken for gzip, but its
  // end is gone and inflating it fails.
  const Bytes badGzip = [] {
    Bytes g = gzipCompress(bytes(std::string(100, 'a')));
    g.resize(g.size() / 2);
    return g;
  }();
  struct Case {
    const char* name;
    Map content;
    std::optional<Bytes> binary;
  };
  const Case cases[] = {
      {"no id", makeMap({{"pld", Map{}}}), std::nullopt},
      {"id not text", makeMap({{"pld", Map{}}, {"id", 7}}), std::nullopt},
      {"empty id", makeMap({{"pld", Map{}}, {"id", ""}}), std::nullopt},
      {"id too long", makeMap({{"pld", Map{}}, {"id", std::string(kMaxMessageIdLength + 1, 'a')}}), std::nullopt},
      {"pld not a map", makeMap({{"pld", "text"}, {"id", "i"}}), std::nullopt},
      {"encrypted without container", makeMap({{"id", "i"}}), std::nullopt},
      {"encrypted with a bad container", makeMap({{"id", "i"}}), bytes("not a container")},
      {"data that claims gzip and does not inflate", makeMap({{"pld", Map{}}, {"id", "i"}}),
       *createTWEncodedData(std::vector<Bytes>{badGzip})},
  };
  for (const auto& c : cases) EXPECT_FALSE(messageFromPacket(c.content, c.binary, kSender, kSender)) << c.name;
  // The same content without a container was refused in the table, so the valid container is what
  // makes the difference here.
  EXPECT_TRUE(messageFromPacket(makeMap({{"id", "i"}}), container, kSender, kSender));
}

// With a payload the packet carries raw bytes under "enc_payload", which can move to the binary
// part. Without one it carries a small map under "payload", which stays in the packet.
Map meshPacket(const std::string& id, std::optional<Bytes> payload) {
  Map p = makeMap({{"id", id}, {"hops", 5}});
  if (payload) {
    p["enc_payload"] = *payload;
  } else {
    p["payload"] = makeMap({{"t", "plain"}});
  }
  return p;
}

TEST(BLEPackets, MeshContentIsSplitToTheLinkLimitAndJoinedByteIdentical) {
  Array packets;
  std::vector<Bytes> payloads;
  for (int i = 0; i < 4; ++i) {
    Bytes b(60000);
    // Adding i shifts the pattern for each packet, so payloads swapped between packets would not
    // compare equal.
    for (std::size_t k = 0; k < b.size(); ++k) b[k] = static_cast<std::uint8_t>(k * 31 + i);
    payloads.push_back(b);
    packets.push_back(meshPacket("p" + std::to_string(i), b));
  }
  // This packet has no bytes for a container, yet every transfer below must have a binary part, so
  // it has to share a transfer with one that does.
  packets.push_back(meshPacket("plain", std::nullopt));
  const Map content = makeMap({{"mesh", packets}, {"sender", kSender}, {"dump", true}});

  auto transfers = makeMeshTransfers(content);
  ASSERT_GT(transfers.size(), 1u) << "240 kB of payloads cannot cross in one transfer";
  // Keyed by packet id, so the order in which transfers carry the packets does not matter.
  std::map<std::string, Value> restored;
  for (const auto& t : transfers) {
    ASSERT_TRUE(t.binary);
    EXPECT_LE(t.binary->size(), kBluetoothBinaryLimit);
    EXPECT_EQ(t.packet.at("et"), Value(EntityTypeMesh));
    EXPECT_EQ(t.packet.at("ct"), Value(t.content)) << "the failure report names what was sent";
    auto joined = meshContentFromPacket(*overTheWire(t.packet).at("ct").ifMap(), t.binary);
    ASSERT_TRUE(joined);
    // The fields beside the packet list are needed in every transfer, as each one is read without
    // the others.
    EXPECT_EQ(joined->at("sender"), Value(kSender));
    const auto joinedPackets = retrievePacketsArrayFrom(*joined);
    ASSERT_TRUE(joinedPackets);
    for (const Value& p : *joinedPackets) restored[*p.find("id")->ifString()] = p;
  }
  ASSERT_EQ(restored.size(), 5u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(*restored.at("p" + std::to_string(i)).find("enc_payload"), Value(payloads[i]));
  }
  // A packet without a binary payload must come back unchanged, with no "enc_payload" added by the
  // split or the join.
  EXPECT_EQ(restored.at("plain"), Value(meshPacket("plain", std::nullopt)));
}

TEST(BLEPackets, ReachConfirmationsAndBadMeshParts) {
  // Content without a "mesh" entry has nothing to split: it makes one transfer with no binary
  // part, and the reader returns it as it came.
  const Map reach = makeMap({{"mesh_reach", "abc"}});
  auto transfers = makeMeshTransfers(reach);
  ASSERT_EQ(transfers.size(), 1u);
  EXPECT_FALSE(transfers[0].binary);
  EXPECT_EQ(meshContentFromPacket(reach, std::nullopt), reach);

  Map split = makeMap({{"mesh", meshPacket("p", std::nullopt)}});
  // A number stands where the payload bytes would be, so the packet depends on the container. As
  // that cannot be decoded, the whole content is refused instead of being passed on with the
  // number in it.
  split["mesh"]["enc_payload"] = 0;
  EXPECT_FALSE(meshContentFromPacket(split, bytes("not a container")));
}

}  // namespace
}  // namespace tw::ble
