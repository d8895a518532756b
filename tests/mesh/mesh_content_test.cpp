#include "mesh/MeshContent.h"

#include <gtest/gtest.h>

#include "foundation/EncodedData.h"
#include "mesh/MeshForwarder.h"
#include "tests/mesh/MeshFakes.h"

namespace tw {
namespace {

using meshtest::makePacket;
using meshtest::PacketSpec;

class MeshContentTest : public ::testing::Test {
 protected:
  Map encPacket(const std::string& id, Bytes payload) {
    return makePacket(PacketSpec{.id = id, .encrypted = true, .encPayload = std::move(payload)}, sim.now());
  }
  Map plainPacket(const std::string& id) { return makePacket(PacketSpec{.id = id}, sim.now()); }
  // The sender and dump entries stand beside the packets so that tests can see them pass through
  // untouched. The mesh value may be a list, a single packet or something unsuitable.
  static Map content(Value mesh) { return makeMap({{"mesh", std::move(mesh)}, {"sender", "me"}, {"dump", true}}); }

  // Supplies the creation times. Its clock moves only when advanced, and no test here does so.
  meshtest::SimDevice sim;
};

TEST_F(MeshContentTest, SplitReplacesBytePayloadsByIndexesAndJoinRestoresThem) {
  const Map encA = encPacket("a", Bytes{1, 1});
  const Map plain = plainPacket("b");
  const Map encC = encPacket("c", Bytes{3, 3, 3});
  const Map original = content(Array{encA, plain, encC});

  MeshSplit split = splitBinariesFrom(original);
  ASSERT_TRUE(split.binary);
  const Array& packets = *split.content.at("mesh").ifArray();
  ASSERT_EQ(packets.size(), 3u);
  // The index counts byte payloads, not packets. The plain packet between the two takes no number,
  // so the third packet gets index 1.
  EXPECT_EQ(*packets[0].find("enc_payload"), Value(std::uint64_t{0}));
  EXPECT_EQ(packets[1], Value(plain));
  EXPECT_EQ(*packets[2].find("enc_payload"), Value(std::uint64_t{1}));
  // The container holds the payloads in packet order, which is what the indexes rely on.
  EXPECT_EQ(decodeTWData(*split.binary), (std::vector<Bytes>{{1, 1}, {3, 3, 3}}));
  EXPECT_EQ(split.content.at("sender"), Value("me"));
  EXPECT_EQ(split.content.at("dump"), Value(true));

  auto joined = joinBinaries(split.binary, split.content);
  ASSERT_TRUE(joined);
  // The round trip must restore the whole content, including the packet order and the untouched
  // plain packet.
  EXPECT_EQ(Value(*joined), Value(original));
}

TEST_F(MeshContentTest, OnePacketTravelsAsAMapAndContentsWithoutBytesPassUnchanged) {
  MeshSplit one = splitBinariesFrom(content(Array{encPacket("a", Bytes{9})}));
  // A list with a single packet leaves the split as the packet itself, without a list around it.
  ASSERT_TRUE(one.content.at("mesh").isMap());
  EXPECT_EQ(*one.content.at("mesh").find("enc_payload"), Value(std::uint64_t{0}));

  // None of these has a byte payload: an empty list, a content without packets, and a plain packet
  // both in a list and alone. The single plain packet in a list stays in its list, since nothing
  // had to be moved.
  const Map unchanged[] = {content(Array{}), makeMap({{"mesh_reach", "a"}}), content(Array{plainPacket("p")}),
                           content(Value(plainPacket("p")))};
  for (const Map& c : unchanged) {
    MeshSplit s = splitBinariesFrom(c);
    EXPECT_EQ(Value(s.content), Value(c));
    EXPECT_FALSE(s.binary);
    auto parts = splitBinariesFrom(c, kBluetoothBinaryLimit);
    // The variant with a limit still returns one part when there is nothing to move, so callers
    // need not handle an empty result.
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_FALSE(parts[0].binary);
  }
}

TEST_F(MeshContentTest, JoinChecksTheBinaryPartAndEachIndex) {
  const Bytes container = *createTWEncodedData(std::vector<Bytes>{{1}, {2}, {3}});
  auto indexed = [&](Value index, const std::string& id) {
    Map p = encPacket(id, {});
    p["enc_payload"] = std::move(index);
    return p;
  };
  // Three packets, three items: each gets its own bytes.
  auto joined = joinBinaries(container, content(Array{indexed(2, "x"), indexed(0, "y"), indexed(1, "z")}));
  ASSERT_TRUE(joined);
  const Array& three = *joined->at("mesh").ifArray();
  EXPECT_EQ(*three[0].find("enc_payload"), Value(Bytes{3}));
  EXPECT_EQ(*three[1].find("enc_payload"), Value(Bytes{1}));
  EXPECT_EQ(*three[2].find("enc_payload"), Value(Bytes{2}));
  // Two packets naming the same item both get it.
  joined = joinBinaries(container, content(Array{indexed(1, "a"), indexed(1, "b")}));
  ASSERT_TRUE(joined);
  for (const Value& p : *joined->at("mesh").ifArray()) EXPECT_EQ(*p.find("enc_payload"), Value(Bytes{2}));

  // An index past the items, negative or fractional leaves that packet out, not the others.
  joined = joinBinaries(container, content(Array{indexed(3, "past"), indexed(1, "ok"), indexed(-1, "neg"),
                                                 indexed(0.5, "half")}));
  ASSERT_TRUE(joined);
  ASSERT_TRUE(joined->at("mesh").isMap());
  EXPECT_EQ(*joined->at("mesh").find("id"), Value("ok"));

  joined = joinBinaries(container, content(Value(indexed(7, "only"))));
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->at("mesh"), Value(Array{}));
  EXPECT_EQ(joined->at("dump"), Value(true));

  // A binary part that is no container gives nothing; no binary part leaves the content as given.
  EXPECT_FALSE(joinBinaries(Bytes{0x17, 0, 0, 0, 0}, content(Array{indexed(0, "a")})));
  const Map asGiven = content(Array{indexed(0, "a")});
  EXPECT_EQ(Value(*joinBinaries(std::nullopt, asGiven)), Value(asGiven));
}

TEST_F(MeshContentTest, ContentBeyondTheBluetoothLimitIsSplitOverSeveralContents) {
  // Each item costs 5 header bytes in the container.
  const std::size_t big = 60000;
  Array packets;
  for (int i = 0; i < 5; ++i) packets.emplace_back(encPacket("p" + std::to_string(i), Bytes(big, static_cast<std::uint8_t>(i))));
  // Goes in after the second large packet, where the first part is already full of bytes. It needs
  // no room in the container, so it must not open a new part.
  packets.insert(packets.begin() + 2, Value(plainPacket("plain")));
  const Map original = content(packets);

  auto parts = splitBinariesFrom(original, kBluetoothBinaryLimit);
  // Two payloads take 120010 bytes and fit, while a third would make 180015 and exceed the limit.
  ASSERT_EQ(parts.size(), 3u);  // 2 + 2 + 1 payloads of 60005 bytes each
  Array rejoined;
  for (const MeshSplit& part : parts) {
    ASSERT_TRUE(part.binary);
    EXPECT_LE(part.binary->size(), kBluetoothBinaryLimit);
    // The entries beside the packets are repeated in every part, so each can be handled without
    // the others.
    EXPECT_EQ(part.content.at("sender"), Value("me"));
    EXPECT_EQ(part.content.at("dump"), Value(true));
    auto joined = joinBinaries(part.binary, part.content);
    ASSERT_TRUE(joined);
    // Gives a list even for the last part, whose single packet is stored as a map.
    const Array partPackets = retrievePacketsArrayFrom(*joined).value_or(Array{});
    rejoined.insert(rejoined.end(), partPackets.begin(), partPackets.end());
  }
  // Joining the parts one after another must give back all six packets in their first order.
  EXPECT_EQ(Value(rejoined), Value(packets));
  // Numbering starts again in each part: the second packet of the first part has index 1, the
  // first packet of the next has 0.
  EXPECT_EQ(*(*parts[0].content.at("mesh").ifArray())[1].find("enc_payload"), Value(std::uint64_t{1}));
  EXPECT_EQ(*(*parts[1].content.at("mesh").ifArray())[0].find("enc_payload"), Value(std::uint64_t{0}));
}

TEST_F(MeshContentTest, LimitIsInclusiveAndAnOversizedPayloadTravelsAlone) {
  struct Case {
    const char* name;
    std::vector<std::size_t> payloads;
    std::vector<std::size_t> partSizes;  // packets per part
  };
  // A small limit keeps the sums easy to follow; each payload counts with its 5 header bytes.
  const std::size_t limit = 100;
  // 45 and 45 make 50 + 50 = 100 and share a part, while 45 and 46 make 101 and do not. A payload
  // of 200 exceeds the limit by itself and still travels, alone in its part. Of seven payloads of
  // 10, six take 90 bytes and the seventh would make 105.
  const Case cases[] = {
      {"exactly at the limit", {45, 45}, {2}},   // 50 + 50
      {"one byte over", {45, 46}, {1, 1}},
      {"oversized first", {200, 10}, {1, 1}},
      {"oversized in the middle", {10, 200, 10}, {1, 1, 1}},
      {"many small", {10, 10, 10, 10, 10, 10, 10}, {6, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Array packets;
    for (std::size_t i = 0; i < c.payloads.size(); ++i) packets.emplace_back(encPacket(std::to_string(i), Bytes(c.payloads[i], 1)));
    auto parts = splitBinariesFrom(content(packets), limit);
    std::vector<std::size_t> sizes;
    // Counts through the list form, so a part that holds a single packet as a map counts as 1.
    for (const MeshSplit& p : parts) sizes.push_back(retrievePacketsArrayFrom(p.content)->size());
    EXPECT_EQ(sizes, c.partSizes);
  }
}

TEST_F(MeshContentTest, PacketListShapes) {
  EXPECT_FALSE(retrievePacketsArrayFrom(makeMap({{"mesh_reach", "x"}})));
  // An empty list counts as no packets, just like a content without a mesh entry or with text in
  // its place.
  EXPECT_FALSE(retrievePacketsArrayFrom(content(Array{})));
  EXPECT_FALSE(retrievePacketsArrayFrom(content("text")));
  EXPECT_EQ(retrievePacketsArrayFrom(content(Value(plainPacket("a"))))->size(), 1u);
  // The packets given replace the mesh entry of the base content: two become a list, one becomes a
  // map.
  Map two = buildMeshContentDictionaryWith(content(Array{}), Array{Value(plainPacket("a")), Value(plainPacket("b"))});
  EXPECT_TRUE(two.at("mesh").isArray());
  Map one = buildMeshContentDictionaryWith(content(Array{}), Array{Value(plainPacket("a"))});
  EXPECT_TRUE(one.at("mesh").isMap());
  // The forwarder offers the same operations.
  EXPECT_EQ(Value(MeshForwarder::splitBinariesFrom(one).content), Value(one));
}

}  // namespace
}  // namespace tw
