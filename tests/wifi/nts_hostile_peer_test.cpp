// A peer that breaks the rules: what it sends changes nothing it should not, and it is dropped.

#include <gtest/gtest.h>

#include "foundation/StringUtils.h"
#include "tests/wifi/RawPeer.h"
#include "tests/wifi/WifiSimulation.h"

namespace tw {
namespace {

using namespace std::chrono_literals;
using wifitest::RawPeer;
using wifitest::WifiNode;
using wifitest::WifiOperatorSimulation;

const std::string kRawUser = "55555555-5555-4555-8555-555555555555";

// Each test begins with the raw peer connected to a but not yet having told its user, so the first
// thing it sends decides how the handshake goes.
class NTSHostilePeerTest : public ::testing::Test {
 protected:
  // Declared first and therefore destroyed last, after everything that runs on its world.
  WifiOperatorSimulation sim;
  WifiNode& a = sim.add("a", "66666666-6666-4666-8666-666666666666");
  platform::DeviceContext& rawDevice = sim.world().addDevice("raw");
  std::unique_ptr<RawPeer> raw;

  void SetUp() override {
    sim.net().attach(rawDevice);
    sim.open(a);
    raw = std::make_unique<RawPeer>(rawDevice, a.uuid);
    platform::DeviceScope scope(rawDevice);
    raw->start();
    sim.run(500ms);
    // Asserted here so that dropped() later means the connection was lost, not that it never came
    // about.
    ASSERT_TRUE(raw->connected());
    ASSERT_EQ(a.op->connectedPeers().size(), 1u);
  }
  // The raw peer is released while its own device is current and the simulation still exists.
  void TearDown() override {
    platform::DeviceScope scope(rawDevice);
    raw.reset();
  }
  // Only writes the frame; nothing reaches a until the test advances the simulation.
  void send(const Map& packet) {
    platform::DeviceScope scope(rawDevice);
    raw->writeFrame(packet);
  }
  void sendInfo(const std::string& user, const std::string& gid) {
    platform::DeviceScope scope(rawDevice);
    raw->sendInfo(user, gid);
  }
  bool dropped() const { return a.op->connectedPeers().empty(); }
};

TEST_F(NTSHostilePeerTest, TheAcceptingSideAsksFirst) {
  const auto packets = raw->packets();
  ASSERT_EQ(packets.size(), 1u);
  // One packet carries both parts: the request for the other side's information (rq 0) and the
  // operator's own information as rp.
  EXPECT_EQ(Value(packets[0]),
            Value(nts::packet(nts::EntityTypeHandshake,
                              makeMap({{"rq", 0}, {"rp", nts::infoResponse(a.uuid, a.op->serviceGroupId())}}))));
}

TEST_F(NTSHostilePeerTest, RefusedGeneralInformation) {
  struct Case {
    const char* what;
    Map response;
  };
  const std::string gid = a.op->serviceGroupId();
  auto info = [&](const std::string& user) { return nts::infoResponse(user, gid); };
  // Takes the map by value and replaces one field, so such a case differs from a valid response in
  // that field alone.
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
    // A refusal ends the connection, so every case needs its own simulation. The node reuses a's
    // UUID, which is what makes the "own user" case apply to it.
    WifiOperatorSimulation s;
    WifiNode& n = s.add("a", a.uuid);
    auto& d = s.world().addDevice("raw");
    s.net().attach(d);
    s.open(n);
    platform::DeviceScope scope(d);
    RawPeer r(d, n.uuid);
    r.start();
    s.run(500ms);
    r.writeFrame(nts::packet(nts::EntityTypeHandshake, makeMap({{"rp", c.response}})));
    s.run(500ms);
    EXPECT_TRUE(n.op->connectedPeers().empty());
    EXPECT_TRUE(r.ended());
    // The user was never announced, so the refusal must not surface as a disconnection either.
    EXPECT_TRUE(n.lines().empty()) << ::testing::PrintToString(n.lines());
  }
}

TEST_F(NTSHostilePeerTest, MessagesBeforeTheGeneralInformationAreRefused) {
  send(nts::packet(nts::EntityTypeMessage, makeMap({{"pld", makeMap({{"a", 1}})}, {"id", "x"}})));
  sim.run(300ms);
  EXPECT_TRUE(dropped());
  EXPECT_TRUE(a.lines().empty()) << ::testing::PrintToString(a.lines());
}

TEST_F(NTSHostilePeerTest, MeshBeforeTheGeneralInformationIsRefused) {
  // Naming a sender inside the mesh packet does not replace the general information.
  send(nts::packet(nts::EntityTypeMeshWifi, makeMap({{"mesh", Array{}}, {"sender", kRawUser}})));
  sim.run(300ms);
  EXPECT_TRUE(dropped());
  EXPECT_TRUE(a.lines().empty());
}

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
    // Confirms that the user was accepted first, so the drop that follows can only come from the
    // malformed packet.
    ASSERT_EQ(n.lines(), std::vector<std::string>{"connected " + kRawUser + " secure 0"});
    r.writeFrame(c.packet);
    s.run(300ms);
    EXPECT_TRUE(n.op->connectedPeers().empty());
    // Unlike a refusal during the handshake, this drop is reported, because the user had already
    // been announced.
    EXPECT_EQ(n.lines(), (std::vector<std::string>{"connected " + kRawUser + " secure 0", "disconnected " + kRawUser}));
  }
}

TEST_F(NTSHostilePeerTest, UnaskedKeyResponseChangesNothing) {
  sendInfo(kRawUser, a.op->serviceGroupId());
  send(nts::packet(nts::EntityTypeHandshake, makeMap({{"rp", nts::keyResponse("not a bundle")}})));
  sim.run(300ms);
  // An unrequested key is ignored, not punished: there is no disconnection, and the peer's key
  // stays unconfirmed.
  EXPECT_EQ(a.lines(), std::vector<std::string>{"connected " + kRawUser + " secure 0"});
  EXPECT_FALSE(a.op->connectedPeers().at(0)->confirmedKey);
}

TEST_F(NTSHostilePeerTest, AnAnnouncedUserIsNeverRewritten) {
  sendInfo(kRawUser, a.op->serviceGroupId());
  sim.run(300ms);
  sendInfo("77777777-7777-4777-8777-777777777777", a.op->serviceGroupId());
  sim.run(300ms);
  EXPECT_TRUE(dropped());
  // The disconnection names the first user; the second name never appears in a report.
  EXPECT_EQ(a.lines(), (std::vector<std::string>{"connected " + kRawUser + " secure 0", "disconnected " + kRawUser}));
}

TEST_F(NTSHostilePeerTest, KeyRequestsAreBounded) {
  sendInfo(kRawUser, a.op->serviceGroupId());
  for (int i = 0; i < 20; ++i) send(nts::packet(nts::EntityTypeHandshake, makeMap({{"rq", 1}})));
  sim.run(1s);
  std::size_t keys = 0;
  for (const Map& p : raw->packets()) {
    // Packets that only ask have no rp, and the opening packet's rp is general information, so
    // each step is checked before the type is compared. Only responses of type 1 are counted.
    const Value packet(p);
    const Value* ct = packet.find("ct");
    const Value* rp = ct ? ct->find("rp") : nullptr;
    if (rp && rp->find("type") && rp->find("type")->toInt64() == 1) ++keys;
  }
  EXPECT_EQ(keys, static_cast<std::size_t>(kMaxKeyResponsesPerPeer));
  // Requests beyond the limit go unanswered, but they do not cost the peer its connection.
  EXPECT_FALSE(dropped());
}

TEST_F(NTSHostilePeerTest, ARefusalResponseIsAnsweredWithAnInformationRequest) {
  sendInfo(kRawUser, a.op->serviceGroupId());
  send(nts::packet(nts::EntityTypeHandshake, makeMap({{"rp", makeMap({{"type", 2}})}})));
  sim.run(300ms);
  const auto packets = raw->packets();
  // The first packet is the opening one from the handshake; the second is the answer to the type 2
  // response.
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(Value(packets[1]), Value(nts::packet(nts::EntityTypeHandshake, makeMap({{"rq", 0}}))));
  EXPECT_FALSE(dropped());
}

TEST_F(NTSHostilePeerTest, ASecondConnectionOfOneUserReplacesAndClosesTheFirst) {
  sendInfo(kRawUser, a.op->serviceGroupId());
  sim.run(300ms);
  auto& secondDevice = sim.world().addDevice("raw2");
  sim.net().attach(secondDevice);
  platform::DeviceScope scope(secondDevice);
  // Declared after the scope, so it is destroyed while its device is still current.
  RawPeer second(secondDevice, a.uuid);
  second.start();
  sim.run(300ms);
  second.sendInfo(kRawUser, a.op->serviceGroupId());
  sim.run(300ms);
  // The old connection's end is reported before the new one's start, so a listener never sees two
  // connections for one user.
  EXPECT_EQ(a.lines(), (std::vector<std::string>{"connected " + kRawUser + " secure 0", "disconnected " + kRawUser,
                                                 "connected " + kRawUser + " secure 0"}));
  EXPECT_EQ(a.op->connectedPeers().size(), 1u);
  EXPECT_TRUE(raw->ended()) << "the replaced connection is closed, not left open";
  EXPECT_FALSE(second.ended());
}

TEST_F(NTSHostilePeerTest, MeshGoesOnlyToPeersWhoseUserIsKnownButAllAreCounted) {
  WifiNode& b = sim.add("b", "11111111-1111-4111-8111-111111111111");
  sim.open(b);
  sim.run(1s);
  // Only b has been announced; the raw peer is connected but still silent about its user.
  ASSERT_EQ(a.linesStartingWith("connected").size(), 1u) << ::testing::PrintToString(a.lines());
  const Map content = makeMap({{"mesh", Array{}}, {"sender", a.uuid}});
  // The result counts both connections, although the content is written only to b.
  EXPECT_EQ(a.op->forwardMeshContent(content), 2) << "the raw peer has not told its user yet";
  sim.run(300ms);
  EXPECT_EQ(b.linesStartingWith("mesh " + a.uuid).size(), 1u);
  for (const Map& p : raw->packets()) EXPECT_NE(Value(p).find("et")->toInt64(), 2) << Value(p);
}

TEST_F(NTSHostilePeerTest, KilledMidFrameIsDroppedAndReportedOnce) {
  sendInfo(kRawUser, a.op->serviceGroupId());
  sim.run(300ms);
  NTSTransaction t;
  t.setDictionary(nts::packet(nts::EntityTypeMessage, makeMap({{"data", Bytes(4000, 3)}, {"id", "half"}})));
  const Bytes frame = *t.dataToSend();
  {
    platform::DeviceScope scope(rawDevice);
    // Half of a valid frame: the operator has to hold it as incomplete, and must not make a
    // message of it when the stream closes.
    raw->write(Bytes(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(frame.size() / 2)));
  }
  // Gives the half frame time to arrive before the streams close.
  sim.run(100ms);
  {
    platform::DeviceScope scope(rawDevice);
    raw->closeStreams();
  }
  sim.run(1s);
  EXPECT_EQ(a.lines(), (std::vector<std::string>{"connected " + kRawUser + " secure 0", "disconnected " + kRawUser}));
  EXPECT_TRUE(a.recorder->received().empty());
}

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
    // The data must not compress, or the eight frames could shrink enough to fit into the buffers
    // on the way and no write would stall.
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
  // How many messages leave before the buffers fill is not fixed, so only the sum is checked:
  // eight accepted sends must give eight outcomes.
  EXPECT_EQ(a.linesStartingWith("failed").size() + a.linesStartingWith("sent").size(), 8u)
      << ::testing::PrintToString(a.lines());
  EXPECT_GE(a.linesStartingWith("failed").size(), 1u);
}

}  // namespace
}  // namespace tw
