// The Wi-Fi operator on the simulated local network: publishing, browsing, the CRC rule, the
// handshake, messages and mesh content, keep-alive and silence, and peers that misbehave.

#include <gtest/gtest.h>

#include "foundation/StringUtils.h"
#include "tests/wifi/WifiSimulation.h"

namespace tw {
namespace {

using namespace std::chrono_literals;
using wifitest::incompressible;
using wifitest::WifiNode;
using wifitest::WifiOperatorSimulation;

// Builds a message without sending it. Tests that need a binary body call setData() on the result
// first.
TWMessagePtr directMessage(const std::string& to, const std::string& id, Map dictionary = makeMap({{"text", "hi"}})) {
  auto m = std::make_shared<TWMessage>(id);
  m->setOptions(SendingOptionDirect);
  m->setReceiver(to);
  m->setDictionary(std::move(dictionary));
  return m;
}

// Counts lines equal to the whole text, so an extra or altered word does not match; the
// linesStartingWith helpers of the node compare only the beginning.
std::size_t count(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

TEST(NTSOperatorContractTest, Answers) {
  WifiOperatorSimulation sim;
  WifiNode& a = sim.add("a", "11111111-1111-4111-8111-111111111111");
  // 12 is 4 + 8 and 3 is 1 + 2, so the table shows that bit 4 decides: it is enough beside bit 8,
  // while bit 8 alone or bits 1 and 2 together are not.
  for (auto [bits, works] : std::vector<std::pair<NetworkOptions, bool>>{{4, true}, {12, true}, {8, false}, {3, false}}) {
    EXPECT_EQ(a.op->worksUnderStatus(bits), works) << bits;
  }
  EXPECT_EQ(a.op->enableInterfaceError(), (Error{"TWTransmitter", 8, "The Wi-fi interface needs to be enabled."}));
  EXPECT_TRUE(a.op->availableForMesh());
  EXPECT_EQ(a.op->maximumMeshPayloadSize(), 65536u);
  std::optional<Error> error;
  // Nothing is open and no peer exists, so the send is turned down at once. The error stays empty,
  // which means callers have to look at the returned value and not at the error.
  EXPECT_FALSE(a.op->sendMessage(directMessage("22222222-2222-4222-8222-222222222222", "m"), error));
  EXPECT_FALSE(error.has_value());
  // Devices of one application key share the group id.
  WifiNode& b = sim.add("b", "22222222-2222-4222-8222-222222222222");
  EXPECT_EQ(a.op->serviceGroupId(), b.op->serviceGroupId());
  // Same shape as 00000000-0000-0000: 8 + 1 + 4 + 1 + 4 characters.
  EXPECT_EQ(a.op->serviceGroupId().size(), 18u);
}

// Two nodes whose roles are fixed by their CRCs, so a test knows beforehand which one connects.
// Both start closed: a test that changes the network sets that up before calling connect().
class NTSOperatorPairTest : public ::testing::Test {
 protected:
  WifiOperatorSimulation sim;
  // Must be declared before the two nodes, whose initializers read it.
  std::pair<std::string, std::string> users = wifitest::uuidsByCrc();
  WifiNode& big = sim.add("big", users.first);      // larger CRC: connects
  WifiNode& small = sim.add("small", users.second);  // accepts and starts the handshake

  // Opens both nodes and requires exactly one report on each side. The ASSERT_ macros need a void
  // function and leave only this helper, so after a failure here the calling test still runs on.
  void connect() {
    sim.open(big);
    sim.open(small);
    sim.run(1s);
    ASSERT_EQ(count(big.lines(), "connected " + small.uuid + " secure 0"), 1u) << ::testing::PrintToString(big.lines());
    ASSERT_EQ(count(small.lines(), "connected " + big.uuid + " secure 0"), 1u) << ::testing::PrintToString(small.lines());
  }
  // Null unless there is exactly one peer, so callers check the result before using it.
  NTSPeerPtr peerOf(WifiNode& n) {
    auto peers = n.op->connectedPeers();
    return peers.size() == 1 ? peers[0] : nullptr;
  }
};

// The order of opening decides who sees whom first, but must not decide who connects. Each order
// gets a simulation of its own, apart from the fixture's nodes.
TEST_F(NTSOperatorPairTest, ConnectByTheCrcRuleInEitherOpeningOrder) {
  for (bool bigFirst : {true, false}) {
    SCOPED_TRACE(bigFirst ? "larger CRC opens first" : "smaller CRC opens first");
    WifiOperatorSimulation s;
    WifiNode& b = s.add("big", users.first);
    WifiNode& m = s.add("small", users.second);
    s.open(bigFirst ? b : m);
    // Time for the first node to publish and browse before the second appears.
    s.run(300ms);
    s.open(bigFirst ? m : b);
    s.run(1s);
    EXPECT_EQ(count(b.lines(), "connected " + m.uuid + " secure 0"), 1u) << ::testing::PrintToString(b.lines());
    EXPECT_EQ(count(m.lines(), "connected " + b.uuid + " secure 0"), 1u) << ::testing::PrintToString(m.lines());
    // One connection for the pair, not one in each direction.
    EXPECT_EQ(s.net().connectionCount(*b.device, *m.device), 1u);
    ASSERT_EQ(b.op->connectedPeers().size(), 1u);
    ASSERT_EQ(m.op->connectedPeers().size(), 1u);
    EXPECT_FALSE(b.op->connectedPeers()[0]->masterDevice) << "the larger CRC connects";
    EXPECT_TRUE(m.op->connectedPeers()[0]->masterDevice) << "the smaller CRC accepts and starts the handshake";
    // Once connected, a user is listed as available and no longer as merely detected.
    EXPECT_EQ(b.op->availableContactsUUIDs(), std::vector<std::string>{m.uuid});
    EXPECT_TRUE(b.op->allDetectedContactsUUIDs().empty());
    // Many re-publications later it is still one connection, reported once.
    s.run(45s);
    EXPECT_EQ(s.net().connectionCount(*b.device, *m.device), 1u);
    EXPECT_EQ(b.linesStartingWithCount("connected"), 1u);
  }
}

// The side with the larger CRC connects, so with equal CRCs neither side does. The third node has
// another application key and therefore another group id, and is ignored whatever its CRC.
TEST(NTSOperatorCrcTest, EqualCrcsNeverConnectAndOtherGroupsAreIgnored) {
  WifiOperatorSimulation sim;
  WifiNode& x = sim.add("x", "9ef70b69-2531-4663-8a2f-da139eb6b43d");
  WifiNode& y = sim.add("y", "f827f5ee-413f-4ceb-bfb9-0cd24f4674f9");
  WifiNode& other = sim.add("other", "33333333-3333-4333-8333-333333333333", "another-app-key");
  // The premise of the test: these two different UUIDs must share one CRC, or it would show
  // nothing about a tie.
  ASSERT_EQ(crc32(x.uuid), crc32(y.uuid));
  for (WifiNode* n : {&x, &y, &other}) sim.open(*n);
  // Long enough for two re-publications, at 12 and 24 s, so later names do not bring a connection
  // about either.
  sim.run(30s);
  for (WifiNode* n : {&x, &y, &other}) {
    EXPECT_TRUE(n->lines().empty()) << ::testing::PrintToString(n->lines());
    EXPECT_TRUE(n->op->connectedPeers().empty());
  }
  EXPECT_EQ(sim.net().connectionCount(*x.device, *y.device), 0u);
  EXPECT_EQ(sim.net().connectionCount(*x.device, *other.device), 0u);
  EXPECT_EQ(sim.net().connectionCount(*y.device, *other.device), 0u);
}

// Covers a dictionary in one direction and binary data in the other. Each message has to show up
// twice: as "sent" at its sender and as "received" at the other side.
TEST_F(NTSOperatorPairTest, MessagesBothWays) {
  connect();
  std::optional<Error> error;
  ASSERT_TRUE(big.op->sendMessage(directMessage(small.uuid, "m1", makeMap({{"a", 1}})), error));
  auto withData = directMessage(big.uuid, "m2");
  withData->setData(Bytes(5000, 7));
  ASSERT_TRUE(small.op->sendMessage(withData, error));
  sim.run(500ms);
  EXPECT_EQ(count(big.lines(), "sent m1"), 1u);
  EXPECT_EQ(count(small.lines(), "sent m2"), 1u);
  EXPECT_EQ(count(small.lines(), "received m1 from " + big.uuid + " options 1"), 1u);
  EXPECT_EQ(count(big.lines(), "received m2 from " + small.uuid + " options 1"), 1u);
  ASSERT_EQ(small.recorder->received().size(), 1u);
  EXPECT_EQ(small.recorder->received()[0]->dictionary(), makeMap({{"a", 1}}));
  // The receiver sees the sender's CRC as computed from the UUID that the sender announced.
  EXPECT_EQ(small.recorder->received()[0]->senderCRC(), crc32(big.uuid));
  ASSERT_EQ(big.recorder->received().size(), 1u);
  EXPECT_EQ(big.recorder->received()[0]->data(), Bytes(5000, 7));
}

// The size is found out after sendMessage() has returned, so the call succeeds and the failure
// comes as a report. The connection survives, since nothing of the message may reach the stream.
TEST_F(NTSOperatorPairTest, AMessageOverTheFrameCapIsAcceptedThenFailsWith50001) {
  connect();
  auto m = directMessage(small.uuid, "huge");
  // One byte over the cap, of data that does not compress, so compression cannot bring it back
  // under.
  m->setData(incompressible(kMaxFramePayload + 1));
  std::optional<Error> error;
  EXPECT_TRUE(big.op->sendMessage(m, error));
  EXPECT_FALSE(error.has_value());
  sim.run(500ms);
  EXPECT_EQ(count(big.lines(), "failed huge 50001"), 1u) << ::testing::PrintToString(big.lines());
  EXPECT_EQ(big.linesStartingWithCount("disconnected"), 0u);
}

TEST_F(NTSOperatorPairTest, ShortWritesKeepTheStreamWhole) {
  // Set before connect(), so the handshake too goes out in small pieces. Uncompressed, one
  // 20000-byte blob would need at least 541 writes of 37 bytes.
  sim.net().setWriteLimit(*big.device, 37);
  sim.net().setWriteLimit(*small.device, 37);
  connect();
  std::optional<Error> error;
  Bytes blob(20000);
  // The value depends on the position, so a piece that is lost, doubled or shifted changes the
  // data: byte 10 is 310 + 1 = 311, stored as 55. The i / 7 term makes the pattern repeat after
  // 896 bytes instead of 256.
  for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<std::uint8_t>(i * 31 + i / 7);
  // Three messages in a row, so that the end of one frame and the start of the next also meet
  // within short writes.
  for (int i = 0; i < 3; ++i) {
    auto m = directMessage(small.uuid, "m" + std::to_string(i));
    m->setData(blob);
    ASSERT_TRUE(big.op->sendMessage(m, error));
  }
  sim.run(3s);
  ASSERT_EQ(small.recorder->received().size(), 3u) << ::testing::PrintToString(small.lines());
  for (const auto& m : small.recorder->received()) EXPECT_EQ(m->data(), blob);
  EXPECT_EQ(big.linesStartingWithCount("sent"), 3u);
  EXPECT_EQ(big.linesStartingWithCount("disconnected"), 0u);
}

TEST_F(NTSOperatorPairTest, MeshContentAndReachConfirmations) {
  connect();
  const Map content = makeMap({{"mesh", Array{makeMap({{"id", "p1"}})}}, {"sender", big.uuid}, {"dump", false}});
  // The returned number is the count of connected peers, here the one.
  EXPECT_EQ(big.op->forwardMeshContent(content), 1);
  // Goes to one named user, and the receiver reports it as "reach" and not as mesh content.
  big.op->forwardMeshContentToUUID(makeMap({{"mesh_reach", "p1"}}), small.uuid);
  sim.run(500ms);
  EXPECT_EQ(count(small.lines(), "mesh " + big.uuid), 1u) << ::testing::PrintToString(small.lines());
  EXPECT_EQ(count(small.lines(), "reach"), 1u);
  ASSERT_EQ(small.recorder->meshContents().size(), 1u);
  // The whole map arrives unchanged, including the false value of "dump".
  EXPECT_EQ(small.recorder->meshContents()[0], content);
  // A user without a peer gets the content back, never silence.
  big.op->forwardMeshContentToUUID(content, "44444444-4444-4444-8444-444444444444");
  sim.run(100ms);
  EXPECT_EQ(count(big.lines(), "notSent 44444444-4444-4444-8444-444444444444"), 1u);
}

TEST_F(NTSOperatorPairTest, IdlePeersStayConnectedAndASilentOneIsDroppedSixToEightSecondsAfterItsLastBytes) {
  connect();
  // Neither side sends a message for a minute. That both stay connected shows that the keep-alive
  // bytes alone satisfy the silence rule.
  sim.run(60s);
  EXPECT_EQ(big.linesStartingWithCount("disconnected"), 0u);
  EXPECT_EQ(small.linesStartingWithCount("disconnected"), 0u);
  NTSPeerPtr peer = peerOf(big);
  ASSERT_TRUE(peer);
  // Nothing is closed by this, so the other side gets no end of stream and can learn of the loss
  // from the silence alone.
  sim.net().setOnNetwork(*small.device, false);  // its connection carries nothing more
  const auto lastBytes = peer->lastReadActivity();
  sim.run(12s);
  const auto at = big.recorder->timeOf("disconnected " + small.uuid);
  ASSERT_TRUE(at) << ::testing::PrintToString(big.lines());
  // Silence has to exceed 6 s and is looked at on ticks 2 s apart, which gives the range up to 8
  // s. With the last bytes 1 s after a tick, the third tick from there sees 5 s and lets it pass,
  // and the fourth sees 7 s and drops the peer.
  EXPECT_GT(*at - lastBytes, 6s);
  EXPECT_LE(*at - lastBytes, 8s);
  EXPECT_EQ(big.linesStartingWithCount("disconnected"), 1u);
  EXPECT_TRUE(big.op->connectedPeers().empty());
}

TEST_F(NTSOperatorPairTest, PeerResetMidFrameIsDroppedAndReportedOnce) {
  connect();
  auto m = directMessage(small.uuid, "big");
  m->setData(incompressible(500000));  // far more than the connection holds at once
  std::optional<Error> error;
  ASSERT_TRUE(big.op->sendMessage(m, error));
  // Long enough for the send to begin and too short for it to finish, so the reset falls inside
  // the frame.
  sim.run(3ms);
  sim.net().resetConnections(*big.device, *small.device);
  sim.run(2s);
  EXPECT_EQ(count(big.lines(), "disconnected " + small.uuid), 1u) << ::testing::PrintToString(big.lines());
  EXPECT_EQ(count(small.lines(), "disconnected " + big.uuid), 1u) << ::testing::PrintToString(small.lines());
  // Here "big" is the id of the message. The interrupted send is reported as failed, and the
  // receiver delivers nothing of the partial frame.
  EXPECT_EQ(count(big.lines(), "failed big 50008"), 1u);
  EXPECT_EQ(big.linesStartingWithCount("sent"), 0u);
  EXPECT_TRUE(small.recorder->received().empty());
}

// A listener must learn the fate of its messages while the peer still counts as connected, so the
// failures come first, in the order of sending, and the disconnection last.
TEST_F(NTSOperatorPairTest, ClosingReportsQueuedSendsBeforeTheDisconnection) {
  connect();
  sim.net().setOnNetwork(*small.device, false);  // the connection carries nothing more
  std::optional<Error> error;
  auto filler = directMessage(small.uuid, "big");
  filler->setData(incompressible(200000));  // fills what the connection holds
  ASSERT_TRUE(big.op->sendMessage(filler, error));
  // q1 and q2 wait behind the filler, so at the close there is one send under way and two that
  // have not begun.
  ASSERT_TRUE(big.op->sendMessage(directMessage(small.uuid, "q1"), error));
  ASSERT_TRUE(big.op->sendMessage(directMessage(small.uuid, "q2"), error));
  sim.run(10ms);
  sim.close(big);
  sim.run(10ms);
  const auto lines = big.lines();
  // Needed before taking end() - 4, which would otherwise point before the beginning of a shorter
  // list.
  ASSERT_GE(lines.size(), 4u);
  std::vector<std::string> tail(lines.end() - 4, lines.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"failed big 50008", "failed q1 50008", "failed q2 50008",
                                            "disconnected " + small.uuid}));
}

TEST_F(NTSOperatorPairTest, SecureConnectionOnRequest) {
  connect();
  big.op->establishSecureConnectionWithUUID(small.uuid);
  sim.run(500ms);
  EXPECT_EQ(count(big.lines(), "secure " + small.uuid), 1u) << ::testing::PrintToString(big.lines());
  {
    // Makes big's device the current one while the shared encryption manager is asked about the
    // session.
    platform::DeviceScope scope(*big.device);
    EXPECT_TRUE(TWEncryptionManager::shared().existsSessionForUUID(small.uuid));
  }
  // Already confirmed: reported again at once.
  big.op->establishSecureConnectionWithUUID(small.uuid);
  sim.run(100ms);
  EXPECT_EQ(count(big.lines(), "secure " + small.uuid), 2u);
  // The second request adds a "secure" line but no new connection.
  EXPECT_EQ(big.linesStartingWithCount("connected"), 1u);
}

}  // namespace
}  // namespace tw

namespace tw {
namespace {

TEST(NTSOperatorLifecycleTest, PublishingFollowsOpenCloseBackgroundAndTheRestartSchedule) {
  using namespace std::chrono_literals;
  wifitest::WifiOperatorSimulation sim;
  wifitest::WifiNode& a = sim.add("a", "11111111-1111-4111-8111-111111111111");
  a.op->applicationDidEnterBackground();  // before the first open: nothing to do it on
  EXPECT_EQ(a.op->servicesLoop(), nullptr);

  sim.open(a);
  sim.run(100ms);
  // Kept for the comparison at the end, where the reopened operator must still use this very loop.
  const auto loop = a.op->servicesLoop();
  ASSERT_TRUE(loop);
  EXPECT_TRUE(a.op->isServerStarted());
  const auto first = a.op->localServiceName();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), nts::kMaxServiceNameLength);
  // 18 characters of group id, a bar, 36 of UUID and another bar make 56. That part stays the same
  // for the device, so successive names differ in what follows it.
  EXPECT_EQ(first->substr(0, 56), a.op->serviceGroupId() + "|" + a.uuid + "|");

  // Ticks at 2, 4, ... s: the first more than 10 s after opening (12 s) publishes a new name.
  sim.run(11s);
  EXPECT_EQ(a.op->localServiceName(), first);
  sim.run(1s);
  const auto second = a.op->localServiceName();
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);

  // An activation without a background entry changes nothing; a background entry stops publishing,
  // and the next restart publishes again all the same.
  a.op->applicationDidbecomeActive();
  sim.run(100ms);
  EXPECT_EQ(a.op->localServiceName(), second);
  a.op->applicationDidEnterBackground();
  sim.run(100ms);
  EXPECT_TRUE(a.op->appDidEnterBackground());
  EXPECT_FALSE(a.op->localServiceName().has_value());
  // The background entry withdraws the name only; the server keeps running.
  EXPECT_TRUE(a.op->isServerStarted());
  // From 12.3 s to 24.3 s, just past the restart. The operator still counts as in the background
  // then, so the name returns without an activation.
  sim.run(12s);  // the restart after the one at 12 s comes at 24 s
  EXPECT_TRUE(a.op->localServiceName().has_value());
  a.op->applicationDidbecomeActive();
  sim.run(100ms);
  EXPECT_FALSE(a.op->appDidEnterBackground());

  // Close, open: the same services loop, a new service name.
  const auto beforeClose = a.op->localServiceName();
  sim.close(a);
  sim.run(100ms);
  EXPECT_FALSE(a.op->isServerStarted());
  EXPECT_FALSE(a.op->localServiceName().has_value());
  // A pause while closed, so that the reopening is separate from the close and not one step with
  // it.
  sim.run(1s);
  sim.open(a);
  sim.run(100ms);
  EXPECT_EQ(a.op->servicesLoop(), loop);
  EXPECT_TRUE(a.op->isServerStarted());
  ASSERT_TRUE(a.op->localServiceName());
  EXPECT_NE(a.op->localServiceName(), beforeClose);
}

}  // namespace
}  // namespace tw

namespace tw {
namespace {

// The rule is more than ten seconds, and ticks come every two: at 10 s exactly ten have passed,
// which is not enough, so 12 s is the first that qualifies. Counting starts again from each
// restart, which makes the steps 12 s long and not 10.
TEST(NTSOperatorLifecycleTest, EachRestartComesAtTheFirstTickMoreThanTenSecondsAfterTheLastOne) {
  using namespace std::chrono_literals;
  wifitest::WifiOperatorSimulation sim;
  wifitest::WifiNode& a = sim.add("a", "11111111-1111-4111-8111-111111111111");
  sim.open(a);
  // Looked at half-way between ticks (2 s apart): a restart at the tick of n s shows at n + 0.5 s.
  sim.run(500ms);
  auto name = a.op->localServiceName();
  ASSERT_TRUE(name);
  std::vector<int> changedAt;
  for (int s = 1; s <= 50; ++s) {
    sim.run(1s);
    const auto now = a.op->localServiceName();
    // A name must be there at every look, so a restart replaces it and leaves no lasting gap.
    ASSERT_TRUE(now) << "at " << s << " s";
    if (*now != *name) changedAt.push_back(s);
    // Compares with the previous look and not with the first name, so one restart is recorded
    // once.
    name = now;
  }
  // The looks end at 50 s, short of the next restart at 60 s.
  EXPECT_EQ(changedAt, (std::vector<int>{12, 24, 36, 48}));
}

}  // namespace
}  // namespace tw
