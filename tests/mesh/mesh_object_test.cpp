/*
 * Pins how a relay packet is built, accepted, aged, tracked and handed over. A message of this
 * device becomes a packet through `fromMessage`, and a packet from a neighbour goes through
 * `fromForwardPacket`, which spends one hop. The plain constructor takes a packet as it stands, so
 * tests use it to set the propagation count and the time of arrival directly. The static functions
 * work on bare maps: they judge form, age and addressee and turn a packet into what the host or a
 * gateway gets. Time is passed in by the caller, so limits are tested by choosing a moment instead
 * of waiting.
 */
#include "mesh/MeshObject.h"

#include <gtest/gtest.h>

#include <limits>

#include "foundation/MessagePack.h"
#include "foundation/StringUtils.h"
#include "mesh/RelayStore.h"
#include "tests/mesh/MeshFakes.h"

namespace tw {
namespace {

using meshtest::makePacket;
using meshtest::PacketSpec;

// Serves as the sender of built messages, as the first track point and as the user whose packets
// belong to this device.
const std::string kLocal = "local-user";

// googletest builds a new fixture for every test, so no test sees another's device. The tests do
// not run its clock, and the exact comparisons with `sim.now()` rely on two readings being equal.
class MeshObjectTest : public ::testing::Test {
 protected:
  meshtest::SimDevice sim;
};

// Sets a receiver unless the broadcast bit is given, because the receiver type of the packet
// follows from the message. The dictionary is present in both cases; a test that wants ciphertext
// adds it on top.
TWMessage messageWith(SendingOptions options, std::uint64_t profile = 0) {
  TWMessage m("msg-1");
  m.setDictionary(makeMap({{"k", "v"}}));
  m.setSender(kLocal);
  m.setOptions(options);
  if (!(options & SendingOptionBroadcast)) m.setReceiver(std::string("bob"));
  m.setProfile(profile);
  return m;
}

// A message of profile 1 starts with 49 hops and a lifetime of 3600 s. The sender's CRC-32 is
// already in the track, so the originator counts as a device that has the packet.
TEST_F(MeshObjectTest, PacketFromMessageOfProfileOne) {
  auto o = MeshObject::fromMessage(messageWith(SendingOptionMesh, 1), kLocal, sim.now());
  ASSERT_TRUE(o);
  const Map& p = o->forwardPacket();
  EXPECT_EQ(p.at("hops"), Value(49));
  EXPECT_EQ(p.at("expiration"), Value(3600));
  EXPECT_EQ(p.at("track"), Value(Array{Value(crc32(kLocal))}));
  EXPECT_EQ(p.at("id"), Value("msg-1"));
  EXPECT_EQ(p.at("sender"), Value(kLocal));
  EXPECT_EQ(p.at("receiver"), Value("bob"));
  EXPECT_EQ(p.at("receiver_type"), Value(0));
  EXPECT_EQ(p.at("profile"), Value(1));
  EXPECT_EQ(p.at("payload"), Value(makeMap({{"k", "v"}})));
  EXPECT_FALSE(p.count("enc_payload"));
  // The kind is pinned apart from the number: the creation time is kept as a double count of
  // milliseconds, not as an integer.
  EXPECT_EQ(p.at("creation").type(), Value::Type::Double);
  EXPECT_EQ(p.at("creation"), Value(meshtest::millisecondsAt(sim.now())));
  EXPECT_EQ(o->propagation(), 0);
  EXPECT_EQ(o->added(), sim.now());
  EXPECT_TRUE(o->isValid(sim.now()));
}

TEST_F(MeshObjectTest, ReceiverTypeAndPayloadFormFollowTheMessage) {
  TWMessage broadcast = messageWith(SendingOptionBroadcast);
  auto b = MeshObject::fromMessage(broadcast, kLocal, sim.now());
  ASSERT_TRUE(b);
  EXPECT_EQ(b->receiverType(), MeshReceiverTypeBroadcast);
  EXPECT_FALSE(b->forwardPacket().count("receiver"));
  EXPECT_TRUE(b->forwardPacket().count("payload"));

  // This message holds both a dictionary and encrypted data. Only the encrypted form may enter the
  // packet, or relays could read the plain text beside it.
  TWMessage encrypted = messageWith(SendingOptionMesh | SendingOptionEncrypted);
  encrypted.setEncryptedData(Bytes{9, 9});
  auto e = MeshObject::fromMessage(encrypted, kLocal, sim.now());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->forwardPacket().at("enc_payload"), Value(Bytes{9, 9}));
  EXPECT_FALSE(e->forwardPacket().count("payload"));

  // The gateway options alone make this a gateway packet, with no sending option set. They travel
  // as "nif", and the encrypted data again wins over the dictionary.
  TWMessage gateway("gw-1");
  gateway.setDictionary(makeMap({{"k", "v"}}));
  gateway.setEncryptedData(Bytes{7});
  gateway.setGatewayOptions(3);
  auto g = MeshObject::fromMessage(gateway, kLocal, sim.now());
  ASSERT_TRUE(g);
  EXPECT_EQ(g->receiverType(), MeshReceiverTypeGateway);
  EXPECT_EQ(g->forwardPacket().at("nif"), Value(3));
  EXPECT_EQ(g->forwardPacket().at("enc_payload"), Value(Bytes{7}));
  EXPECT_FALSE(g->forwardPacket().count("receiver"));

  // With neither a dictionary nor encrypted data there is nothing to carry, so no object comes
  // back and callers have to test the result.
  TWMessage empty("e");
  empty.setOptions(SendingOptionMesh);
  EXPECT_FALSE(MeshObject::fromMessage(empty, kLocal, sim.now()));
}

// A null `hops` stands for a packet without the field. `storedHops` is compared by kind as well as
// by number, and is not read when `wrapped` is false.
struct HopsCase {
  const char* name;
  Value hops;
  bool wrapped;
  Value storedHops;
};

// The hop is taken on arrival: 2 becomes 1, and 1 becomes 0, which is still wrapped. With 0 there
// is no hop left to take, and a negative, textual or absent count is refused the same way.
TEST_F(MeshObjectTest, WrappingAReceivedPacketTakesOneHopInTheSameIntegerKind) {
  const HopsCase cases[] = {
      {"unsigned 2", Value(std::uint64_t{2}), true, Value(std::uint64_t{1})},
      {"signed 2", Value(std::int64_t{2}), true, Value(std::int64_t{1})},
      {"one", Value(std::uint64_t{1}), true, Value(std::uint64_t{0})},
      {"zero", Value(std::uint64_t{0}), false, Value()},
      {"negative", Value(std::int64_t{-3}), false, Value()},
      {"text", Value("5"), false, Value()},
      {"missing", Value(), false, Value()},
  };
  for (const HopsCase& c : cases) {
    SCOPED_TRACE(c.name);
    Map packet = makePacket(PacketSpec{}, sim.now());
    if (c.hops.isNull()) {
      packet.erase("hops");
    } else {
      packet["hops"] = c.hops;
    }
    auto o = MeshObject::fromForwardPacket(packet, sim.now());
    ASSERT_EQ(static_cast<bool>(o), c.wrapped);
    if (!o) continue;
    EXPECT_EQ(o->forwardPacket().at("hops").type(), c.storedHops.type());
    EXPECT_EQ(o->forwardPacket().at("hops"), c.storedHops);
    // Putting the old hop count back must give the received packet again, which shows that
    // wrapping changes no other field.
    Map rest = o->forwardPacket();
    rest["hops"] = packet["hops"];
    EXPECT_EQ(Value(rest), Value(packet));
  }
  // A packet wrapped with "hops" 0 is not valid any more.
  Map last = makePacket(PacketSpec{.hops = 1}, sim.now());
  // Dereferenced without a check, since the row "one" above has already required that a packet
  // with one hop is wrapped.
  EXPECT_FALSE(MeshObject::fromForwardPacket(last, sim.now())->isValid(sim.now()));
}

// Two independent spans are tested: the age of the packet since its creation anywhere, and the
// time this device has held it. Either one can end its validity, as can the propagation count.
struct ValidityCase {
  const char* name;
  std::uint64_t profile;
  double ageSeconds;      // of the packet, from "creation"
  double keptSeconds;     // on this device, from `added`
  std::int64_t propagation;
  bool valid;
};

// Sharing time and propagation limit depend on the profile: 15000 s and 200 for profile 0, 10000 s
// and 50 for profile 1. The lifetime is read from the packet. Rows come in pairs, one at the limit
// and one a step past it.
TEST_F(MeshObjectTest, ValidityLimitsAreInclusive) {
  const ValidityCase cases[] = {
      {"fresh", 0, 0, 0, 0, true},
      {"age at expiration", 1, 3600, 0, 0, true},
      {"age past expiration", 1, 3601, 0, 0, false},
      {"kept for the default sharing time", 0, 0, 15000, 0, true},
      {"kept past the default sharing time", 0, 0, 15001, 0, false},
      {"kept for profile 1 sharing time", 1, 0, 10000, 0, true},
      {"kept past profile 1 sharing time", 1, 0, 10001, 0, false},
      {"default propagation limit", 0, 0, 0, 200, true},
      {"past default propagation", 0, 0, 0, 201, false},
      {"profile 1 propagation limit", 1, 0, 0, 50, true},
      {"past profile 1 propagation", 1, 0, 0, 51, false},
  };
  for (const ValidityCase& c : cases) {
    SCOPED_TRACE(c.name);
    const WallTime start = sim.now();
    const auto kept = std::chrono::duration_cast<WallTime::duration>(std::chrono::duration<double>(c.keptSeconds));
    const auto age = std::chrono::duration_cast<WallTime::duration>(std::chrono::duration<double>(c.ageSeconds));
    // `now` lies `kept` after the arrival, and the creation time is counted back from `now`, not
    // from the arrival. So a packet kept for 10000 s with age 0 was created at `now`, and its
    // lifetime of 3600 s does not spoil the row about the sharing time.
    const WallTime now = start + kept;
    PacketSpec spec{.expiration = c.profile == 1 ? 3600 : 86400, .profile = c.profile};
    spec.creationMs = meshtest::millisecondsAt(now - age);
    Map packet = makePacket(spec, start);
    // Built with the constructor because the propagation count and the arrival time have to be
    // chosen; it also leaves the hop count alone.
    MeshObject o(packet, c.propagation, start, std::nullopt, 0);
    EXPECT_EQ(o.isValid(now), c.valid);
  }
}

// A copy answers from its own packet, also once the original is gone or after an assignment.
TEST_F(MeshObjectTest, CopiesKeepTheirOwnIdAndLimits) {
  const WallTime start = sim.now();
  // 12000 s lies between the sharing times of 10000 s and 15000 s, so the answer of `isValid`
  // tells which packet's limits were used.
  const WallTime later = start + std::chrono::seconds(12000);  // past profile 1's sharing time only
  auto first = std::make_unique<MeshObject>(makePacket(PacketSpec{.id = "first", .profile = 1}, start), 0, start,
                                            std::nullopt, 0);
  MeshObject copy(*first);
  // The original is destroyed before the copy is asked. A copy that still pointed into the
  // original's packet would read freed memory here.
  first.reset();
  EXPECT_EQ(copy.meshID(), "first");
  EXPECT_FALSE(copy.isValid(later));

  auto second = std::make_unique<MeshObject>(
      makePacket(PacketSpec{.id = "second", .expiration = 86400, .profile = 0}, start), 0, start, std::nullopt, 0);
  // The target has already answered for "first", so anything it keeps from that packet must be
  // replaced. At the same moment `later` the answer has to turn from invalid to valid.
  copy = *second;
  second.reset();
  EXPECT_EQ(copy.meshID(), "second");
  EXPECT_TRUE(copy.isValid(later));
}

TEST_F(MeshObjectTest, TrackKeepsNewestFirstUpToFifty) {
  // Starts with an empty track, so the fifty points added next fill it exactly and their order is
  // known: user-49 in front, user-0 at the back.
  auto o = MeshObject::fromForwardPacket(makePacket(PacketSpec{.trackUsers = {}}, sim.now()), sim.now());
  for (int i = 0; i < 50; ++i) o->addTrackPoint("user-" + std::to_string(i));
  ASSERT_EQ(o->track()->size(), 50u);
  EXPECT_EQ(o->track()->back(), Value(crc32("user-0")));

  o->addTrackPoint("user-7");  // already present: keeps its place
  EXPECT_EQ(o->track()->size(), 50u);
  EXPECT_EQ(o->track()->front(), Value(crc32("user-49")));

  // One point beyond fifty pushes out the oldest: user-0 goes and user-1 becomes the last.
  o->addTrackPoint("user-50");
  ASSERT_EQ(o->track()->size(), 50u);
  EXPECT_EQ(o->track()->front(), Value(crc32("user-50")));
  EXPECT_EQ(o->track()->back(), Value(crc32("user-1")));
  EXPECT_FALSE(o->containsTrackPoint("user-0"));

  o->removeTrackPoint("user-50");
  EXPECT_FALSE(o->containsTrackPoint("user-50"));
  EXPECT_EQ(o->track()->size(), 49u);

  // A full track as it arrives takes a point without growing: a relayed packet keeps no slack
  // (every device holds dozens of them).
  std::vector<std::string> fifty;
  for (int i = 0; i < 50; ++i) fifty.push_back("peer-" + std::to_string(i));
  auto arrived = MeshObject::fromForwardPacket(makePacket(PacketSpec{.trackUsers = fifty}, sim.now()), sim.now());
  // Measured before the point is added. The track is already full, so the new point should take
  // the room of the one that drops out.
  const std::size_t held = arrived->trackStorage();
  arrived->addTrackPoint("relay");
  EXPECT_EQ(arrived->track()->size(), 50u);
  EXPECT_EQ(arrived->track()->front(), Value(crc32("relay")));
  EXPECT_LE(arrived->trackStorage(), held);
}

// However the track is held, the packet goes out and is saved with the points and integer kinds it
// came with; a point added and taken back leaves it as it was.
TEST_F(MeshObjectTest, TrackKeepsItsPointsAndKinds) {
  // Points are CRC-32 values of user ids, and one added on this device is stored as an unsigned
  // integer, even beside signed ones.
  const std::uint64_t local = crc32("local");
  // Tracks that differ in how they could be stored: plain 32-bit unsigned values, a signed value
  // among them, one too wide for 32 bits, and none at all.
  const struct {
    const char* name;
    Value track;
  } cases[] = {
      {"unsigned points", Array{Value(std::uint64_t{1}), Value(std::uint64_t{0xFFFFFFFF})}},
      {"a signed point", Array{Value(std::uint64_t{1}), Value(std::int64_t{2})}},
      {"a point beyond 32 bits", Array{Value(std::uint64_t{1} << 40)}},
      {"empty", Array{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Map packet = makePacket(PacketSpec{}, sim.now());
    packet["track"] = c.track;
    Map sent = packet;
    // One hop less than `makePacket` writes by default. `arrived` gets there by spending a hop,
    // `restored` is built from the lowered packet as it would be after loading, so both must equal
    // `sent`.
    sent["hops"] = std::uint64_t{9};
    auto arrived = MeshObject::fromForwardPacket(packet, sim.now());
    const MeshObject restored(sent, 0, sim.now(), std::nullopt, 0);
    // The cast gives both elements the same pointer type, without which the type of the braced
    // list cannot be deduced.
    for (const MeshObject* o : {static_cast<const MeshObject*>(arrived.get()), &restored}) {
      EXPECT_EQ(typedValue(o->forwardPacket()), typedValue(sent));
      EXPECT_EQ(typedValue(*o->track()), typedValue(c.track));
    }
    arrived->addTrackPoint("local");
    Array withLocal = *c.track.ifArray();
    withLocal.insert(withLocal.begin(), Value(local));
    EXPECT_EQ(typedValue(arrived->forwardPacket().at("track")), typedValue(withLocal));
    EXPECT_TRUE(MeshObject(*arrived).containsTrackPoint("local"));
    // Taking the point back must restore the exact track, kinds included. For the row "empty" this
    // means the list stays in the packet with no points.
    arrived->removeTrackPoint("local");
    EXPECT_EQ(typedValue(arrived->forwardPacket()), typedValue(sent));
  }

  // A packet without a list gets one of its own points.
  Map packet = makePacket(PacketSpec{}, sim.now());
  // A missing track is not the same as an empty one: `track()` yields nothing until the first
  // point creates the list.
  packet.erase("track");
  MeshObject bare(packet, 0, sim.now(), std::nullopt, 0);
  EXPECT_FALSE(bare.track());
  bare.addTrackPoint("local");
  EXPECT_EQ(typedValue(bare.forwardPacket().at("track")), typedValue(Array{Value(local)}));
}

// Type 0 compares the receiver with the given user, type 1 belongs to whoever gets it, and type 2
// is for a gateway and so for no local user.
TEST_F(MeshObjectTest, BelongsLocalDeviceByReceiverType) {
  struct Case {
    std::int64_t type;
    std::string receiver;
    bool belongs;
  };
  const Case cases[] = {
      {0, kLocal, true}, {0, "someone-else", false}, {1, "", true}, {2, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    Map p = makePacket(PacketSpec{.receiverType = c.type, .receiver = c.receiver}, sim.now());
    EXPECT_EQ(MeshObject::belongsLocalDevice(p, kLocal), c.belongs);
  }
  // Without a type the packet is treated as one for a user, so the receiver decides.
  Map noType = makePacket(PacketSpec{.receiver = kLocal}, sim.now());
  noType.erase("receiver_type");
  EXPECT_TRUE(MeshObject::belongsLocalDevice(noType, kLocal));
  EXPECT_FALSE(MeshObject::belongsLocalDevice(noType, "other"));

  // The overload without a user compares with the id set here, so that id has to be set before the
  // call.
  MeshObject::setCurrentUUID(kLocal);
  EXPECT_TRUE(MeshObject::belongsLocalDevice(noType));
}

// The host learns the hops used, not the hops left: limit 100 minus 97 gives 3, and an untouched
// 100 gives 0. The options are rebuilt from the packet: 2 for a plain user packet, 14 for an
// encrypted broadcast.
TEST_F(MeshObjectTest, ExportForDelivery) {
  Map encBroadcast = makePacket(PacketSpec{.receiverType = 1, .hops = 97, .encrypted = true}, sim.now());
  TWMessagePtr m = MeshObject::exportPacketToTWMessage(encBroadcast);
  EXPECT_EQ(m->options(), 14u);
  EXPECT_EQ(m->encryptedData(), Bytes({1, 2, 3}));
  EXPECT_FALSE(m->receiver());
  EXPECT_EQ(m->privateInfo()->at("hops"), Value(3));  // default limit 100, 97 left

  Map plainUser = makePacket(PacketSpec{.hops = 100}, sim.now());
  m = MeshObject::exportPacketToTWMessage(plainUser);
  EXPECT_EQ(m->options(), 2u);
  EXPECT_EQ(m->identifier(), "p1");
  EXPECT_EQ(m->sender(), std::optional<std::string>("sender-user"));
  EXPECT_EQ(m->receiver(), std::optional<std::string>("receiver-user"));
  ASSERT_TRUE(m->dictionary());
  EXPECT_EQ(Value(*m->dictionary()), plainUser.at("payload"));
  EXPECT_EQ(m->privateInfo()->at("track"), plainUser.at("track"));
  EXPECT_EQ(m->privateInfo()->at("hops"), Value(0));
}

// The id changes from text to its bytes and the encrypted payload moves to "payload", while the
// creation time stays the same number under "date".
TEST_F(MeshObjectTest, GatewayFormKeepsTheCreationNumberAndGivesIdBytes) {
  Map p = makePacket(PacketSpec{.id = "gw", .receiverType = 2, .creationMs = 1234567.0}, sim.now());
  Map g = MeshObject::exportPacketToGatewayMessage(p);
  EXPECT_EQ(g.at("id"), Value(Bytes{'g', 'w'}));
  EXPECT_EQ(g.at("date"), Value(1234567.0));
  EXPECT_EQ(g.at("payload"), Value(Bytes{1, 2, 3}));
  EXPECT_EQ(MeshObject::gatewayDeliverOption(p), 1u);
  EXPECT_TRUE(MeshObject::isGatewayMessage(p));
  // A gateway packet without "nif" gives the option 0 instead of failing.
  p.erase("nif");
  EXPECT_EQ(MeshObject::gatewayDeliverOption(p), 0u);
}

TEST_F(MeshObjectTest, PayloadSizeIsTheEncodedPayloadAndIsCached) {
  Map plain = makePacket(PacketSpec{}, sim.now());
  MeshObject a(plain, 0, sim.now(), std::nullopt, 0);
  // Counts the MessagePack form of the payload alone, without the rest of the packet. This first
  // call also fills the cached size that is read next.
  EXPECT_EQ(a.payloadSize(), msgpack::encode(plain.at("payload")).size());
  EXPECT_EQ(a.cachedPayloadSize(), a.payloadSize());

  MeshObject b(makePacket(PacketSpec{.encrypted = true, .encPayload = Bytes(300, 1)}, sim.now()), 0, sim.now(),
               std::nullopt, 0);
  // Encrypted data counts by its own length: 300, not the 303 bytes it would take with
  // MessagePack's three-byte header.
  EXPECT_EQ(b.payloadSize(), 300u);
}

// Each row spoils one field of a good packet, so a refusal can be put down to that field.
TEST_F(MeshObjectTest, WellFormedPacketsAreCheckedFieldByField) {
  struct Case {
    const char* name;
    std::function<void(Map&)> change;
  };
  // Some rows guard the arithmetic done later: the smallest integer cannot lose a hop without
  // overflow, and 2^63 does not fit a signed 64-bit integer. Others sit one step past a limit, as
  // 604801 s does against the accepted 604800 s.
  const Case bad[] = {
      {"id missing", [](Map& p) { p.erase("id"); }},
      {"id a number", [](Map& p) { p["id"] = 5; }},
      {"id empty", [](Map& p) { p["id"] = ""; }},
      {"sender bytes", [](Map& p) { p["sender"] = Bytes{1}; }},
      {"hops text", [](Map& p) { p["hops"] = "3"; }},
      {"creation text", [](Map& p) { p["creation"] = "now"; }},
      {"track a number", [](Map& p) { p["track"] = 5; }},
      {"track with text", [](Map& p) { p["track"] = Array{Value(1), Value("x")}; }},
      {"track with negative", [](Map& p) { p["track"] = Array{Value(-1)}; }},
      {"track beyond 32 bits", [](Map& p) { p["track"] = Array{Value(std::uint64_t{1} << 33)}; }},
      {"receiver a map", [](Map& p) { p["receiver"] = Map{}; }},
      {"receiver_type 3", [](Map& p) { p["receiver_type"] = 3; }},
      {"profile negative", [](Map& p) { p["profile"] = -1; }},
      {"both payloads", [](Map& p) { p["enc_payload"] = Bytes{1}; }},
      {"no payload", [](Map& p) { p.erase("payload"); }},
      {"payload a list", [](Map& p) { p["payload"] = Array{}; }},
      {"enc_payload an index", [](Map& p) { p.erase("payload"); p["enc_payload"] = 0; }},
      {"hops negative", [](Map& p) { p["hops"] = -1; }},
      {"hops the smallest integer", [](Map& p) { p["hops"] = std::numeric_limits<std::int64_t>::min(); }},
      {"hops beyond the largest budget", [](Map& p) { p["hops"] = 251; }},
      {"hops 2^63", [](Map& p) { p["hops"] = std::uint64_t{1} << 63; }},
      {"creation negative", [](Map& p) { p["creation"] = -1.0; }},
      {"creation infinite", [](Map& p) { p["creation"] = std::numeric_limits<double>::infinity(); }},
      {"expiration negative", [](Map& p) { p["expiration"] = -1; }},
      {"expiration beyond the longest lifetime", [](Map& p) { p["expiration"] = 604801; }},
  };
  // Being well formed is weaker than being accepted: 0 hops passes here, though
  // `fromForwardPacket` refuses to wrap such a packet.
  const Case goodEdges[] = {
      {"hops 0", [](Map& p) { p["hops"] = 0; }},
      {"hops of a profile-3 packet", [](Map& p) { p["hops"] = 249; }},
      {"expiration of profile 3", [](Map& p) { p["expiration"] = 604800; }},
  };
  Map good = makePacket(PacketSpec{}, sim.now());
  // The unchanged packet must pass first. Otherwise all the bad rows could be refused for a reason
  // that has nothing to do with their change.
  EXPECT_TRUE(MeshObject::isWellFormedPacket(good));
  EXPECT_FALSE(MeshObject::isWellFormedPacket(Value("not a map")));
  for (const Case& c : bad) {
    SCOPED_TRACE(c.name);
    // A new copy for every row keeps the changes from adding up.
    Map p = good;
    c.change(p);
    // A refusal has to give a reason. The pointer is optional, and the other calls leave it out.
    std::string why;
    EXPECT_FALSE(MeshObject::isWellFormedPacket(p, &why));
    EXPECT_FALSE(why.empty());
  }
  for (const Case& c : goodEdges) {
    SCOPED_TRACE(c.name);
    Map p = good;
    c.change(p);
    EXPECT_TRUE(MeshObject::isWellFormedPacket(p));
  }
}

// A creation time ahead of this clock by more than an hour never ages, so it counts as expired.
TEST_F(MeshObjectTest, CreationFarInTheFutureCountsAsExpired) {
  const double nowMs = meshtest::millisecondsAt(sim.now());
  // Exactly one hour ahead is still accepted, which leaves room for clocks that disagree; one
  // second more is not.
  EXPECT_FALSE(MeshObject::isExpired(makePacket({.creationMs = nowMs + 3600e3}, sim.now()), sim.now()));
  EXPECT_TRUE(MeshObject::isExpired(makePacket({.creationMs = nowMs + 3601e3}, sim.now()), sim.now()));
  // No 64-bit count of clock ticks can hold 1e300 ms, so this row fails if the time is converted
  // to such a count before it is compared.
  EXPECT_TRUE(MeshObject::isExpired(makePacket({.creationMs = 1e300}, sim.now()), sim.now()));
}

}  // namespace
}  // namespace tw
