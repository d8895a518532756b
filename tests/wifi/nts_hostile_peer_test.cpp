// A peer that breaks the rules: what it sends changes nothing it should not, and it is dropped.

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "foundation/StringUtils.h"
#include "tests/wifi/RawPeer.h"
#include "tests/wifi/WifiSimulation.h"

namespace tw {
namespace {

using namespace std::chrono_literals;
using wifitest::RawPeer;
using wifitest::WifiNode;
using wifitest::WifiOperatorSimulation;

// Written in canonical lower-case form, so a case that changes one character of it, such as the
// trailing upper-case A further down, is wrong for that reason alone.
const std::string kRawUser = "55555555-5555-4555-8555-555555555555";

// Each test starts with operator a open and one raw peer connected that has not yet told its user.
// Such a peer already counts in connectedPeers(), yet a has reported no "connected" line for it.
// That gap between being counted and being reported is what many of the tests below rest on.
class NTSHostilePeerTest : public ::testing::Test {
 protected:
  // Must stay ahead of the members below: a and rawDevice are references into it, taken while the
  // fixture is constructed.
  WifiOperatorSimulation sim;
  WifiNode& a = sim.add("a", "66666666-6666-4666-8666-666666666666");
  platform::DeviceContext& rawDevice = sim.world().addDevice("raw");
  std::unique_ptr<RawPeer> raw;

  void SetUp() override {
    sim.net().attach(rawDevice);
    sim.open(a);
    raw = std::make_unique<RawPeer>(rawDevice, a.uuid);
    // Starting, writing, closing and destroying a raw peer are done with its own device as the
    // current one, here and in the tests.
    platform::DeviceScope scope(rawDevice);
    raw->start();
    sim.run(500ms);
    // A fatal failure in SetUp skips the test body, so the tests need not check the connection
    // again.
    ASSERT_TRUE(raw->connected());
    ASSERT_EQ(a.op->connectedPeers().size(), 1u);
  }
  // Destroys the peer by hand because the implicit member destruction would run after this scope
  // has ended.
  void TearDown() override {
    platform::DeviceScope scope(rawDevice);
    raw.reset();
  }
  // The frame reaches a once the simulation runs, so callers follow with sim.run(). Several sends
  // before one run arrive in the order written.
  void send(const Map& packet) {
    platform::DeviceScope scope(rawDevice);
    raw->writeFrame(packet);
  }
  void sendInfo(const std::string& user, const std::string& gid) {
    platform::DeviceScope scope(rawDevice);
    raw->sendInfo(user, gid);
  }
  // True only when a has no peer at all, so it speaks for the raw peer just while that is the sole
  // one. Tests with more peers ask raw->ended() instead.
  bool dropped() const { return a.op->connectedPeers().empty(); }
};

// The raw peer has written nothing yet, so this packet is a's own first move. It carries the
// request for information and a's own information together, and the exact count shows that nothing
// else was sent meanwhile.
TEST_F(NTSHostilePeerTest, TheAcceptingSideAsksFirst) {
  const auto packets = raw->packets();
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(Value(packets[0]),
            Value(nts::packet(nts::EntityTypeHandshake,
                              makeMap({{"rq", 0}, {"rp", nts::infoResponse(a.uuid, a.op->serviceGroupId())}}))));
}

// A refusal ends the connection, so each case gets a simulation of its own; the fixture's node
// lends only its user and group id. The group id holds there too, because nodes added without a
// key of their own share one.
TEST_F(NTSHostilePeerTest, RefusedGeneralInformation) {
  struct Case {
    const char* what;
    Map response;
  };
  const std::string gid = a.op->serviceGroupId();
  auto info = [&](const std::string& user) { return nts::infoResponse(user, gid); };
  // Takes the map by value and replaces one field of the copy, so the rest of the response stays
  // valid and the refusal can be laid to that field.
  auto with = [](Map m, const std::string& key, Value v) {
    m[key] = std::move(v);
    return m;
  };
  const std::vector<Case> cases = {
      {"another group", nts::infoResponse(kRawUser, "00000000-0000-0000")},
      {"this device's own user", info(a.uuid)},
      {"a UUID that is not canonical", info("55555555-5555-4555-8555-55555555555A")},
      {"a user that is no UUID", info("somebody")},
      {"an old version", with(info(kRawUser), "v", "1.0.4")},
      {"a user that is no text", with(info(kRawUser), "uuid", 5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WifiOperatorSimulation s;
    // Has the same user as the fixture's a, which is what makes info(a.uuid) the node's own user
    // in the second case.
    WifiNode& n = s.add("a", a.uuid);
    auto& d = s.world().addDevice("raw");
    s.net().attach(d);
    s.open(n);
    // Declared before r, so r is destroyed while the scope still holds.
    platform::DeviceScope scope(d);
    RawPeer r(d, n.uuid);
    r.start();
    s.run(500ms);
    r.writeFrame(nts::packet(nts::EntityTypeHandshake, makeMap({{"rp", c.response}})));
    s.run(500ms);
    EXPECT_TRUE(n.op->connectedPeers().empty());
    EXPECT_TRUE(r.ended());
    // A peer refused before its user was accepted leaves no trace in the reports: neither
    // "connected" nor "disconnected".
    EXPECT_TRUE(n.lines().empty()) << ::testing::PrintToString(n.lines());
  }
}

TEST_F(NTSHostilePeerTest, MessagesBeforeTheGeneralInformationAreRefused) {
  send(nts::packet(nts::EntityTypeMessage, makeMap({{"pld", makeMap({{"a", 1}})}, {"id", "x"}})));
  sim.run(300ms);
  EXPECT_TRUE(dropped());
  // The message is not delivered, and the drop is not reported either, since no user was ever
  // announced for this peer.
  EXPECT_TRUE(a.lines().empty()) << ::testing::PrintToString(a.lines());
}

TEST_F(NTSHostilePeerTest, MeshBeforeTheGeneralInformationIsRefused) {
  send(nts::packet(nts::EntityTypeMeshWifi, makeMap({{"mesh", Array{}}, {"sender", kRawUser}})));
  sim.run(300ms);
  EXPECT_TRUE(dropped());
  EXPECT_TRUE(a.lines().empty());
}

// The counterpart of the refusals before the handshake: here the user is already known, so the
// drop must be reported, once, as "disconnected".
TEST_F(NTSHostilePeerTest, AfterTheHandshakeEveryFieldIsChecked) {
  struct Case {
    const char* what;
    Map packet;
  };
  const std::vector<Case> cases = {
      {"pld that is text", nts::packet(nts::EntityTypeMessage, makeMap({{"pld", "x"}, {"id", "x"}}))},
      {"content that is no map", nts::packet(nts::EntityTypeMessage, Value(Array{}))},
      {"mesh that is no list", nts::packet(nts::EntityTypeMeshWifi, makeMap({{"mesh", 1}}))},
      {"an unknown entity type", nts::packet(static_cast<nts::EntityType>(9), Map{})},
      {"a handshake request that is text", nts::packet(nts::EntityTypeHandshake, makeMap({{"rq", "0"}}))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WifiOperatorSimulation s;
    WifiNode& n = s.add("a", a.uuid);
    auto& d = s.world().addDevice("raw");
    s.net().attach(d);
    s.open(n);
    platform::DeviceScope scope(d);
    RawPeer r(d, n.uuid);
    r.start();
    s.run(500ms);
    r.sendInfo(kRawUser, n.op->serviceGroupId());
    s.run(300ms);
    // Proves the connection was in order first, so that the drop below can only come from the
    // packet of the case.
    ASSERT_EQ(n.lines(), std::vector<std::string>{"connected " + kRawUser + " secure 0"});
    r.writeFrame(c.packet);
    s.run(300ms);
    EXPECT_TRUE(n.op->connectedPeers().empty());
    EXPECT_EQ(n.lines(), (std::vector<std::string>{"connected " + kRawUser + " secure 0", "disconnected " + kRawUser}));
  }
}

// A key response that answers no request is ignored rather than punished. The peer stays
// connected, without a confirmed key; at(0) would throw if it had been dropped.
TEST_F(NTSHostilePeerTest, UnaskedKeyResponseChangesNothing) {
  sendInfo(kRawUser, a.op->serviceGroupId());
  send(nts::packet(nts::EntityTypeHandshake, makeMap({{"rp", nts::keyResponse("not a bundle")}})));
  sim.run(300ms);
  EXPECT_EQ(a.lines(), std::vector<std::string>{"connected " + kRawUser + " secure 0"});
  EXPECT_FALSE(a.op->connectedPeers().at(0)->confirmedKey);
}

// The second information is valid in itself but names another user. The peer is dropped, and both
// reports carry the first user; the second one never shows up.
TEST_F(NTSHostilePeerTest, AnAnnouncedUserIsNeverRewritten) {
  sendInfo(kRawUser, a.op->serviceGroupId());
  sim.run(300ms);
  sendInfo("77777777-7777-4777-8777-777777777777", a.op->serviceGroupId());
  sim.run(300ms);
  EXPECT_TRUE(dropped());
  EXPECT_EQ(a.lines(), (std::vector<std::string>{"connected " + kRawUser + " secure 0", "disconnected " + kRawUser}));
}

// Asking too often is not a reason to drop the peer: requests past the limit simply go unanswered.
// The 20 requests must be no fewer than the limit, or the equality below could not hold.
TEST_F(NTSHostilePeerTest, KeyRequestsAreBounded) {
  sendInfo(kRawUser, a.op->serviceGroupId());
  for (int i = 0; i < 20; ++i) send(nts::packet(nts::EntityTypeHandshake, makeMap({{"rq", 1}})));
  sim.run(1s);
  std::size_t keys = 0;
  for (const Map& p : raw->packets()) {
    const Value packet(p);
    // Packets without "ct" or without "rp" are passed over, and the "type" check leaves out the
    // information response that a sent on accepting.
    const Value* ct = packet.find("ct");
    const Value* rp = ct ? ct->find("rp") : nullptr;
    if (rp && rp->find("type") && rp->find("type")->toInt64() == 1) ++keys;
  }
  EXPECT_EQ(keys, static_cast<std::size_t>(kMaxKeyResponsesPerPeer));
  EXPECT_FALSE(dropped());
}

// The first packet is a's opening one. The answer to the refusal is a bare request, without a's
// own information repeated.
TEST_F(NTSHostilePeerTest, ARefusalResponseIsAnsweredWithAnInformationRequest) {
  sendInfo(kRawUser, a.op->serviceGroupId());
  send(nts::packet(nts::EntityTypeHandshake, makeMap({{"rp", makeMap({{"type", 2}})}})));
  sim.run(300ms);
  const auto packets = raw->packets();
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(Value(packets[1]), Value(nts::packet(nts::EntityTypeHandshake, makeMap({{"rq", 0}}))));
  EXPECT_FALSE(dropped());
}

// The newcomer is an ordinary unidentified peer until it tells its user. Only then is the older
// connection of that user closed, and "disconnected" comes before the second "connected", so a
// listener never sees one user connected twice.
TEST_F(NTSHostilePeerTest, ASecondConnectionOfOneUserReplacesAndClosesTheFirst) {
  sendInfo(kRawUser, a.op->serviceGroupId());
  sim.run(300ms);
  auto& secondDevice = sim.world().addDevice("raw2");
  sim.net().attach(secondDevice);
  platform::DeviceScope scope(secondDevice);
  RawPeer second(secondDevice, a.uuid);
  second.start();
  sim.run(300ms);
  second.sendInfo(kRawUser, a.op->serviceGroupId());
  sim.run(300ms);
  EXPECT_EQ(a.lines(), (std::vector<std::string>{"connected " + kRawUser + " secure 0", "disconnected " + kRawUser,
                                                 "connected " + kRawUser + " secure 0"}));
  EXPECT_EQ(a.op->connectedPeers().size(), 1u);
  EXPECT_TRUE(raw->ended()) << "the replaced connection is closed, not left open";
  EXPECT_FALSE(second.ended());
}

// The returned count and the actual recipients differ: b and the raw peer make 2, while the
// content itself arrives at b alone.
TEST_F(NTSHostilePeerTest, MeshGoesOnlyToPeersWhoseUserIsKnownButAllAreCounted) {
  WifiNode& b = sim.add("b", "11111111-1111-4111-8111-111111111111");
  sim.open(b);
  sim.run(1s);
  // Makes sure b is identified; the single "connected" line can only be b's, as the raw peer has
  // told nothing.
  ASSERT_EQ(a.linesStartingWith("connected").size(), 1u) << ::testing::PrintToString(a.lines());
  const Map content = makeMap({{"mesh", Array{}}, {"sender", a.uuid}});
  EXPECT_EQ(a.op->forwardMeshContent(content), 2) << "the raw peer has not told its user yet";
  sim.run(300ms);
  EXPECT_EQ(b.linesStartingWith("mesh " + a.uuid).size(), 1u);
  for (const Map& p : raw->packets()) EXPECT_NE(Value(p).find("et")->toInt64(), 2) << Value(p);
}

TEST_F(NTSHostilePeerTest, KilledMidFrameIsDroppedAndReportedOnce) {
  sendInfo(kRawUser, a.op->serviceGroupId());
  sim.run(300ms);
  // A transaction turns the packet into the bytes that go over the connection, which lets the test
  // cut the frame at a place of its choosing.
  NTSTransaction t;
  t.setDictionary(nts::packet(nts::EntityTypeMessage, makeMap({{"data", Bytes(4000, 3)}, {"id", "half"}})));
  const Bytes frame = *t.dataToSend();
  {
    platform::DeviceScope scope(rawDevice);
    raw->write(Bytes(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(frame.size() / 2)));
  }
  // Lets a read the first half before the end arrives, so the connection ends with an incomplete
  // frame in hand.
  sim.run(100ms);
  {
    platform::DeviceScope scope(rawDevice);
    raw->closeStreams();
  }
  sim.run(1s);
  EXPECT_EQ(a.lines(), (std::vector<std::string>{"connected " + kRawUser + " secure 0", "disconnected " + kRawUser}));
  EXPECT_TRUE(a.recorder->received().empty());
}

// A peer that ends its connection right after its last frame: the frame and the end arrive
// together, and the frame is still handled before the peer is dropped.
TEST_F(NTSHostilePeerTest, AFrameThatArrivesWithTheEndIsStillDelivered) {
  sendInfo(kRawUser, a.op->serviceGroupId());
  sim.run(300ms);
  send(nts::packet(nts::EntityTypeMessage, makeMap({{"pld", makeMap({{"text", "last"}})}, {"id", "last"}})));
  {
    // No run between the frame and the close: that is what makes both arrive together.
    platform::DeviceScope scope(rawDevice);
    raw->closeStreams();
  }
  sim.run(1s);
  // The order matters as much as the content: the delivery has to come before the disconnection.
  EXPECT_EQ(a.lines(), (std::vector<std::string>{"connected " + kRawUser + " secure 0",
                                                  "received last from " + kRawUser + " options 1",
                                                  "disconnected " + kRawUser}));
}

// Pings satisfy the silence rule, so the drop has to come from sends that make no progress. The
// sends left over must then be reported, not forgotten.
TEST_F(NTSHostilePeerTest, APeerThatPingsButNeverReadsIsDroppedAndItsSendsReported) {
  sendInfo(kRawUser, a.op->serviceGroupId());
  sim.run(300ms);
  {
    platform::DeviceScope scope(rawDevice);
    raw->setReading(false);
  }
  std::optional<Error> error;
  for (int i = 0; i < 8; ++i) {
    auto m = std::make_shared<TWMessage>("m" + std::to_string(i));
    m->setOptions(SendingOptionDirect);
    m->setReceiver(kRawUser);
    // Eight times 40000 bytes is 320000 bytes, and data that does not compress keeps them that
    // large, so they pile up behind a peer that reads nothing.
    m->setData(wifitest::incompressible(40000));
    ASSERT_TRUE(a.op->sendMessage(m, error));
  }
  // It keeps pinging, so silence alone would never catch it.
  for (int s = 0; s < 12; ++s) {
    platform::DeviceScope scope(rawDevice);
    raw->write(Bytes{kPingByte});
    sim.run(1s);
  }
  EXPECT_TRUE(dropped()) << ::testing::PrintToString(a.lines());
  EXPECT_EQ(a.linesStartingWith("disconnected").size(), 1u);
  // Sends that still fitted into the connection may count as sent; together with the failed ones
  // they must account for all 8.
  EXPECT_EQ(a.linesStartingWith("failed").size() + a.linesStartingWith("sent").size(), 8u)
      << ::testing::PrintToString(a.lines());
  EXPECT_GE(a.linesStartingWith("failed").size(), 1u);
}


// A raw peer of its own device on the simulation, connected to `to`.
struct RawDevice {
  // Not owned: the simulation's world keeps the device, so the simulation must outlive this.
  platform::DeviceContext* device = nullptr;
  std::unique_ptr<RawPeer> peer;
};

// Only starts the connection. It is up once the caller has run the simulation.
RawDevice connectRaw(WifiOperatorSimulation& sim, const std::string& name, const std::string& target) {
  RawDevice r;
  r.device = &sim.world().addDevice(name);
  sim.net().attach(*r.device);
  platform::DeviceScope scope(*r.device);
  r.peer = std::make_unique<RawPeer>(*r.device, target);
  r.peer->start();
  return r;
}

// Runs f with the peer's own device as the current one, which the tests with many raw devices need
// for each call.
void inScope(const RawDevice& r, const std::function<void(RawPeer&)>& f) {
  platform::DeviceScope scope(*r.device);
  f(*r.peer);
}

// Keeps the UUID canonical for i from 0 to 65535, which fills exactly four lower-case hex digits:
// 1 gives 55550001-5555-4555-8555-555555555555. A larger i would lengthen the first group.
std::string rawUser(int i) {
  char text[40];
  std::snprintf(text, sizeof text, "5555%04x-5555-4555-8555-555555555555", static_cast<unsigned>(i));
  return text;
}

TEST_F(NTSHostilePeerTest, APeerThatOnlyPingsIsDroppedAtTheFirstTickTenSecondsAfterItsConnection) {
  // A second peer that tells its user just before the deadline stays.
  RawDevice late = connectRaw(sim, "late", a.uuid);
  sim.run(500ms);
  ASSERT_EQ(a.op->connectedPeers().size(), 2u);
  // The fixture's peer connected first and is taken to be at index 0; its creation time is what
  // the deadline is measured from.
  const auto opened = a.op->connectedPeers().at(0)->createdAt();
  bool droppedEarly = false;
  std::optional<platform::Clock::MonoTime> droppedAt;
  // At most 26 steps of 500 ms, 13 s in all. Both peers ping in each step, so the silence rule
  // cannot be what drops either of them.
  for (int i = 0; i < 26 && !droppedAt; ++i) {
    {
      platform::DeviceScope scope(rawDevice);
      raw->write(Bytes{kPingByte});
    }
    inScope(late, [](RawPeer& r) { r.write(Bytes{kPingByte}); });
    // Step 16 comes 8 s into the loop, when the late peer is a little over 8 s old and so still
    // within its ten seconds.
    if (i == 16) inScope(late, [&](RawPeer& r) { r.sendInfo(kRawUser, a.op->serviceGroupId()); });
    sim.run(500ms);
    const auto now = a.device->clock().monotonicNow();
    if (raw->ended()) droppedAt = now;
    droppedEarly = droppedEarly || (raw->ended() && now - opened <= kHandshakeDeadline);
  }
  ASSERT_TRUE(droppedAt) << "the peer that never told its user is still connected";
  EXPECT_FALSE(droppedEarly);
  // The check runs on a periodic tick, so the drop may come up to one interval after the deadline,
  // and the loop notices it up to one 500 ms step later.
  EXPECT_LE(*droppedAt - opened, kHandshakeDeadline + kPeerActivityInterval + 500ms);
  EXPECT_FALSE(late.peer->ended());
  ASSERT_EQ(a.op->connectedPeers().size(), 1u);
  EXPECT_EQ(a.op->connectedPeers().at(0)->uuid(), kRawUser);
  EXPECT_EQ(a.lines(), std::vector<std::string>{"connected " + kRawUser + " secure 0"});
  // Another 20 s with nothing but pings, well past the handshake deadline counted from this peer's
  // connection.
  for (int i = 0; i < 20; ++i) {
    inScope(late, [](RawPeer& r) { r.write(Bytes{kPingByte}); });
    sim.run(1s);
  }
  EXPECT_FALSE(late.peer->ended()) << "a peer that told its user is held to the silence rule only";
}

// The limit covers only peers without a user; b is identified and stands outside it.
TEST_F(NTSHostilePeerTest, PeersThatHaveNotToldTheirUserAreBoundedAndNeverPushOutThoseThatHave) {
  WifiNode& b = sim.add("b", "11111111-1111-4111-8111-111111111111");
  sim.open(b);
  sim.run(1s);
  ASSERT_EQ(a.linesStartingWith("connected").size(), 1u) << ::testing::PrintToString(a.lines());
  // The fixture's raw peer holds one place already.
  std::vector<RawDevice> flood;
  for (int i = 0; i < 40; ++i) flood.push_back(connectRaw(sim, "flood" + std::to_string(i), a.uuid));
  sim.run(500ms);
  EXPECT_EQ(a.op->connectedPeers().size(), 1 + kMaxUnidentifiedPeers);
  const auto closed = std::count_if(flood.begin(), flood.end(), [](const RawDevice& r) { return r.peer->ended(); });
  // 41 connections compete for the places: the flood's 40 and the fixture's. With a limit of 8,
  // say, 33 of the flood would be closed. The sum works only if the fixture's peer kept its place,
  // so newcomers are turned away and earlier ones stay.
  EXPECT_EQ(static_cast<std::size_t>(closed), flood.size() + 1 - kMaxUnidentifiedPeers);
  EXPECT_EQ(a.linesStartingWith("disconnected").size(), 0u);

  // Telling the user frees a place; the next connection takes it.
  {
    platform::DeviceScope scope(rawDevice);
    raw->sendInfo(kRawUser, a.op->serviceGroupId());
  }
  sim.run(300ms);
  RawDevice next = connectRaw(sim, "next", a.uuid);
  sim.run(500ms);
  EXPECT_FALSE(next.peer->ended());
  // Now b and the fixture's peer are identified, and the unidentified places are full again.
  EXPECT_EQ(a.op->connectedPeers().size(), 2 + kMaxUnidentifiedPeers);
  // Uses a user other than kRawUser, which would replace the fixture's peer instead of adding a
  // third "connected" line.
  inScope(next, [&](RawPeer& r) { r.sendInfo(rawUser(1), a.op->serviceGroupId()); });
  sim.run(300ms);
  EXPECT_EQ(a.linesStartingWith("connected").size(), 3u) << ::testing::PrintToString(a.lines());
}

TEST_F(NTSHostilePeerTest, IncompleteFramesAcrossPeersAreBounded) {
  // Identified peers, each holding most of a large frame; the one whose bytes would pass the shared
  // limit is dropped, and the others still complete theirs.
  constexpr std::size_t kData = 7500 * 1024;
  std::vector<RawDevice> senders;
  std::vector<Bytes> frames;
  // How many such frames the shared limit can hold; the loops run to fit inclusive, one sender
  // more. If the limit were 16 MiB, fit would be 2 and three senders would take part.
  const std::size_t fit = kMaxIncomingFrameBytes / kData;
  for (std::size_t i = 0; i <= fit; ++i) {
    senders.push_back(connectRaw(sim, "sender" + std::to_string(i), a.uuid));
    sim.run(300ms);
    inScope(senders.back(), [&](RawPeer& r) { r.sendInfo(rawUser(static_cast<int>(i)), a.op->serviceGroupId()); });
    NTSTransaction t;
    // Data that does not compress keeps each frame close to kData, which the arithmetic on the
    // limit depends on.
    t.setDictionary(nts::packet(nts::EntityTypeMessage,
                                makeMap({{"data", wifitest::incompressible(kData)}, {"id", "f" + std::to_string(i)}})));
    frames.push_back(*t.dataToSend());
  }
  sim.run(300ms);
  ASSERT_EQ(a.linesStartingWith("connected").size(), fit + 1);
  for (std::size_t i = 0; i <= fit; ++i) {
    const Bytes& f = frames[i];
    // Holding back the last 1000 bytes keeps every frame incomplete, so its bytes stay counted
    // against the limit instead of being delivered and released.
    inScope(senders[i], [&](RawPeer& r) { r.write(Bytes(f.begin(), f.end() - 1000)); });
  }
  sim.run(2s);
  EXPECT_EQ(a.linesStartingWith("disconnected").size(), 1u) << ::testing::PrintToString(a.lines());
  EXPECT_EQ(a.op->connectedPeers().size(), fit + 1) << "the fixture's raw peer and all but one sender";
  for (std::size_t i = 0; i <= fit; ++i) {
    const Bytes& f = frames[i];
    // The dropped sender is written to as well, but its message can no longer arrive, hence fit
    // deliveries and not fit + 1.
    inScope(senders[i], [&](RawPeer& r) { r.write(Bytes(f.end() - 1000, f.end())); });
  }
  sim.run(1s);
  EXPECT_EQ(a.recorder->received().size(), fit) << ::testing::PrintToString(a.lines());
}

}  // namespace
}  // namespace tw
