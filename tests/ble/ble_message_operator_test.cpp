// The Bluetooth operators over fake link managers: opening and closing, the handshake between two
// operators and against forged remotes, sends and their outcomes, mesh forwarding, what is dropped,
// and the on-demand differences.

#include "ble/BLEMessageOperator.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "ble/BLEHandshake.h"
#include "ble/BLEPackets.h"
#include "foundation/EncodedData.h"
#include "foundation/UuidUtils.h"
#include "platform/sim/SimWorld.h"
#include "security/TWEncryptionManager.h"
#include "tests/ble/FakeLinks.h"

namespace tw::ble::test {
namespace {

using platform::DeviceContext;
using platform::DeviceScope;
using platform::sim::SimWorld;

// Each node is given this same base, so nodes of one mode derive the same service and can meet.
// The tests derive their expected UUIDs from it as well, so its text can change without touching
// an assertion.
constexpr const char* kAppKey = "app-key-of-the-tests";
// The recorder writes user ids out as plain text, so the tests compare these strings exactly.
// Tests that add just a and b use kUserC as a user nobody is linked to, and kForger names the
// remotes that are played by injected packets.
constexpr const char* kUserA = "6a1c3e2f-0000-4000-8000-00000000000a";
constexpr const char* kUserB = "6a1c3e2f-0000-4000-8000-00000000000b";
constexpr const char* kUserC = "6a1c3e2f-0000-4000-8000-00000000000c";
constexpr const char* kForger = "6a1c3e2f-0000-4000-8000-0000000000ff";

// Builds one expected line of the recorder, such as "connected " plus a uuid. The prefix must
// bring its own trailing space, and the std::string is needed because two character pointers
// cannot be added.
std::string str(const char* prefix, const char* uuid) { return std::string(prefix) + uuid; }

bool contains(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }
std::size_t count(const std::vector<std::string>& v, const std::string& s) {
  return static_cast<std::size_t>(std::count(v.begin(), v.end(), s));
}

// One device with its operator and the delegate that records what it reports.
struct Node {
  // Points at the context that addDevice returned by reference. The node does not own it.
  DeviceContext* device = nullptr;
  std::string uuid;
  std::shared_ptr<MessageOperator> op;
  // Exists as soon as the node does, so addNode can hand it to the operator before anything is
  // reported. Tests clear it between phases because they compare the whole call list, and a
  // leftover line would fail the next comparison.
  std::shared_ptr<RecordingOperatorDelegate> delegate = std::make_shared<RecordingOperatorDelegate>();
  platform::QueuePtr transmitterQueue;
};

// Runs real operators in one simulated world, with fake link managers supplied by the factory in
// links. A test adds nodes, links them, calls run() so that queued work takes place, then compares
// two records: what the delegate was told and what the fake manager was asked to send. Asserting
// before run() would read a state in which posted work is still waiting.
class BLEOperatorTest : public ::testing::Test {
 protected:
  // Builds, configures and opens one operator, then runs the world, so the caller gets a node
  // whose manager exists. Everything is set before openTransactions() because the manager is
  // started with these values: the session UUID becomes its deviceUUID, and the base UUID yields
  // its service and characteristic.
  Node& addNode(const char* name, const char* uuid, ConnectionMode mode = ConnectionModeAutomatic) {
    auto& device = world.addDevice(name);
    // Nodes are held by pointer so that the references returned to earlier callers stay valid when
    // a later addNode makes the vector grow.
    nodes.push_back(std::make_unique<Node>());
    Node& n = *nodes.back();
    n.device = &device;
    n.uuid = uuid;
    // Makes this device the current one for the rest of the function.
    // TWEncryptionManager::shared() below depends on it, since each device has sessions of its
    // own.
    DeviceScope scope(device);
    if (mode == ConnectionModeOnDemand) {
      n.op = BLEOnDemandMessageOperator::create(links.factoryFor(device));
    } else {
      n.op = BLEAutomaticMessageOperator::create(links.factoryFor(device));
    }
    n.transmitterQueue = device.makeSerialQueue("transmitter");
    n.op->setDelegate(n.delegate);
    n.op->setEncryptionManager(&TWEncryptionManager::shared());
    n.op->setSessionUUID(uuid);
    n.op->setBaseUUID(kAppKey);
    n.op->setTransmitterQueue(n.transmitterQueue);
    n.op->setConnectionMode(mode);
    n.op->openTransactions();
    run();
    return n;
  }

  // Advances simulated time by 200 ms, which is enough for the handshakes and sends in these tests
  // to finish.
  void run() { world.advance(std::chrono::milliseconds(200)); }

  // Dereferences the lookup unchecked, so the node's operator must have opened before. addNode
  // sees to that by running the world after the open.
  FakeLinkManager& managerOf(Node& n) { return *links.managerOf(*n.device); }

  // The receiver is only a starting value: the failure tests replace it with an unlinked user or
  // with none at all.
  TWMessagePtr message(const Node& to, std::optional<Map> dict = makeMap({{"text", "hello"}})) {
    auto m = std::make_shared<TWMessage>();
    m->setOptions(SendingOptionDirect);
    m->setReceiver(to.uuid);
    m->setDictionary(std::move(dict));
    return m;
  }

  // A true result means that the message was accepted, not that it went out. The outcome arrives
  // later through the delegate as "sent" or "failed", so callers run the world before they look.
  void send(Node& from, const TWMessagePtr& m) {
    std::optional<Error> error;
    EXPECT_TRUE(from.op->sendMessage(m, error));
    EXPECT_FALSE(error);
  }

  // The handshake packets a manager was asked to send, as their contents.
  static std::vector<Map> handshakesSent(const FakeLinkManager& m) {
    // The contents are copied, so a result is a snapshot: a size taken before an injection can be
    // compared with one taken after it.
    std::vector<Map> out;
    for (const auto& s : m.sent) {
      // The dereference relies on the ct of a handshake being a map, which holds for what the
      // operators build.
      if (s.packet.at("et") == Value(EntityTypeHandshake)) out.push_back(*s.packet.at("ct").ifMap());
    }
    return out;
  }

  // Members are destroyed in reverse order: the nodes with their operators first, then the links,
  // and the world they all run in last. Keep this order when adding members.
  SimWorld world;
  FakeLinks links;
  std::vector<std::unique_ptr<Node>> nodes;
};

// Opening and closing take effect on a queue, so calls made without a run() between them pile up.
// The test checks that they are carried out in call order and that a repeated open or close has no
// effect.
TEST_F(BLEOperatorTest, OpensOneManagerWithTheModesServiceAndClosesInCallOrder) {
  Node& a = addNode("a", kUserA);
  Node& b = addNode("b", kUserB, ConnectionModeOnDemand);
  auto& ma = managerOf(a);
  EXPECT_TRUE(ma.started);
  EXPECT_EQ(ma.deviceUUID, kUserA);
  // The second argument separates the modes: 0 here for automatic and 1 below for on-demand, so
  // the same app key gives two different services.
  EXPECT_EQ(ma.serviceUUID, uuidFromString(kAppKey, 0, true));
  EXPECT_EQ(ma.characteristicUUID, uuidFromString(std::string(kAppKey) + "CHARACTERISTIC", 0, false));
  EXPECT_EQ(managerOf(b).serviceUUID, uuidFromString(kAppKey, 1, true)) << "the modes never meet";

  a.op->openTransactions();  // already open: nothing
  run();
  EXPECT_EQ(links.managersOf(*a.device).size(), 1u);

  // A quick close and open, then close and open and close: the last call wins, one manager at most.
  a.op->closeTransactions();
  a.op->openTransactions();
  run();
  // managersOf also lists stopped managers. Two entries are therefore the first one, now closed,
  // and the one made by the reopen.
  auto all = links.managersOf(*a.device);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_FALSE(all[0]->started);
  EXPECT_TRUE(all[1]->started);
  // All three calls are queued before the world runs. The loop below checks that no manager is
  // left started and leaves open how many were created on the way.
  a.op->closeTransactions();
  a.op->openTransactions();
  a.op->closeTransactions();
  run();
  for (const auto& m : links.managersOf(*a.device)) EXPECT_FALSE(m->started);
  EXPECT_TRUE(a.op->availableContactsUUIDs().empty());
  a.op->closeTransactions();  // closed: nothing
  run();

  // One matching bit is enough: the first mask holds Bluetooth beside Wi-Fi, while the second has
  // two options and neither is Bluetooth.
  EXPECT_TRUE(a.op->worksUnderStatus(NetworkOptionBluetooth | NetworkOptionWifi));
  EXPECT_FALSE(a.op->worksUnderStatus(NetworkOptionWifi | NetworkOptionInternet));
  EXPECT_EQ(a.op->enableInterfaceError(), bluetoothInterfaceError());
  EXPECT_TRUE(a.op->availableForMesh());
  EXPECT_EQ(a.op->maximumMeshPayloadSize(), 65536u);
}

TEST_F(BLEOperatorTest, LinkedOperatorsIdentifyEachOtherAndCarryMessages) {
  Node& a = addNode("a", kUserA);
  Node& b = addNode("b", kUserB);
  // The first device becomes the central, so a opens the handshake with an info request and b is
  // the one that answers.
  auto& link = links.link(*a.device, *b.device);
  run();
  EXPECT_EQ(a.delegate->calls(), (std::vector<std::string>{str("connected ", kUserB)}));
  EXPECT_EQ(b.delegate->calls(), (std::vector<std::string>{str("connected ", kUserA)}));
  EXPECT_EQ(a.op->availableContactsUUIDs(), (std::vector<std::string>{kUserB}));
  // The central spoke first; the peripheral only answered.
  ASSERT_EQ(handshakesSent(managerOf(a)).size(), 1u);
  EXPECT_EQ(handshakesSent(managerOf(a))[0].at("rq"), Value(HandshakeRequestInfo));
  ASSERT_EQ(handshakesSent(managerOf(b)).size(), 1u);
  // An answer without rq asks for nothing back, which is why the exchange ends after one packet
  // from each side.
  EXPECT_EQ(handshakesSent(managerOf(b))[0].count("rq"), 0u);
  {
    std::lock_guard lock(managerOf(b).recordLock());
    EXPECT_EQ(managerOf(a).sent[0].peer->deviceType, 2);
  }

  a.delegate->clear();
  b.delegate->clear();
  // The message carries a dictionary and binary data, so the checks on b show that both parts
  // arrive and end up in the same message.
  auto m = message(b);
  Bytes png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 1, 2, 3};
  m->setData(png);
  send(a, m);
  run();
  EXPECT_EQ(a.delegate->calls(), (std::vector<std::string>{"sent " + m->identifier()}));
  EXPECT_EQ(b.delegate->calls(), (std::vector<std::string>{"received " + m->identifier() + " from " + kUserA}));
  ASSERT_EQ(b.delegate->received.size(), 1u);
  EXPECT_EQ(b.delegate->received[0]->dictionary(), makeMap({{"text", "hello"}}));
  EXPECT_EQ(b.delegate->received[0]->data(), png);

  // The link goes: each side reports the user it knew.
  a.delegate->clear();
  b.delegate->clear();
  links.unlink(link);
  run();
  EXPECT_EQ(a.delegate->calls(), (std::vector<std::string>{str("disconnected ", kUserB)}));
  EXPECT_EQ(b.delegate->calls(), (std::vector<std::string>{str("disconnected ", kUserA)}));
  EXPECT_TRUE(a.op->availableContactsUUIDs().empty());
}

// Security is reported to the side that asked. The request from a gives a its session, while b
// hears nothing until it makes a request of its own.
TEST_F(BLEOperatorTest, SecureConnectionAfterTheKeyExchangeIsReportedOncePerSide) {
  Node& a = addNode("a", kUserA);
  Node& b = addNode("b", kUserB);
  links.link(*a.device, *b.device);
  run();
  a.delegate->clear();
  b.delegate->clear();

  a.op->establishSecureConnectionWithUUID(kUserB);
  run();
  EXPECT_EQ(a.delegate->calls(), (std::vector<std::string>{str("secured ", kUserB)}));
  EXPECT_TRUE(b.delegate->calls().empty()) << "the answering side has no session yet";
  {
    // shared() answers for the current device, so the scope is what makes this a question about
    // a's sessions.
    DeviceScope scope(*a.device);
    EXPECT_TRUE(TWEncryptionManager::shared().existsSessionForUUID(kUserB));
  }
  b.op->establishSecureConnectionWithUUID(kUserA);
  run();
  EXPECT_EQ(b.delegate->calls(), (std::vector<std::string>{str("secured ", kUserA)}));

  // Confirmed already: reported on every call, nothing sent.
  const auto sentBefore = managerOf(a).sent.size();
  a.op->establishSecureConnectionWithUUID(kUserB);
  a.op->establishSecureConnectionWithUUID(kUserB);
  a.op->establishSecureConnectionWithUUID(kUserC);  // no such user: nothing
  run();
  // Three reports are one from the exchange above and one for each of the two repeated calls. The
  // call for kUserC adds none, which the total of 3 on the next line confirms.
  EXPECT_EQ(count(a.delegate->calls(), str("secured ", kUserB)), 3u);
  EXPECT_EQ(a.delegate->calls().size(), 3u);
  EXPECT_EQ(managerOf(a).sent.size(), sentBefore);
}

TEST_F(BLEOperatorTest, OneKeyRequestInFlightReleasedByAFailedSend) {
  Node& a = addNode("a", kUserA);
  Node& b = addNode("b", kUserB);
  links.link(*a.device, *b.device);
  run();
  // Counts key requests alone, because the info request of the initial handshake also has an rq.
  // The comparison adds 0 or 1 for each packet.
  auto keyRequests = [&] {
    std::size_t n = 0;
    for (const Map& ct : handshakesSent(managerOf(a))) n += ct.count("rq") && ct.at("rq") == Value(HandshakeRequestKey);
    return n;
  };

  // The first request fails to go out: a new one may follow.
  managerOf(a).refuseSends = Error{"BLEManager", 302, "Peer is not ready yet"};
  a.op->establishSecureConnectionWithUUID(kUserB);
  run();
  managerOf(a).refuseSends.reset();
  // Answers are lost: however often the host asks, one request stays out.
  links.dropIf = [](const Map& packet) { return packet.at("ct").find("rp") != nullptr; };
  a.op->establishSecureConnectionWithUUID(kUserB);
  a.op->establishSecureConnectionWithUUID(kUserB);
  run();
  // One request was refused and one went out for the two later calls: 1 + 1 = 2. A result of 3
  // would mean that a second request had been sent while the first was still waiting.
  EXPECT_EQ(keyRequests(), 2u);
  EXPECT_FALSE(contains(a.delegate->calls(), str("secured ", kUserB)));
  {
    DeviceScope scope(*b.device);
    EXPECT_EQ(TWEncryptionManager::shared().existsSessionForUUID(kUserA), false);
  }
}

// A remote that is no operator of ours, speaking through inject().
struct Scripted {
  FakeLinks::Link* link;
  BLEPeerPtr peer;  // the record on the node's side
};

// Puts a scripted remote in place of the second operator, so a test can send packets that an
// operator would not build. scripted() makes the link and returns the node's record of the remote,
// inject() delivers a packet on that record, and the static helpers build well-formed contents for
// tests to alter.
class BLEOperatorInputTest : public BLEOperatorTest {
 protected:
  // The type describes the remote as the node sees it. With BLEConnectionTypePeripheral the node
  // is the central, so its record is the one at atCentral. The run lets a central node send its
  // opening request before the test takes any counts.
  Scripted scripted(Node& n, BLEConnectionType type, std::optional<std::string> advertised = std::nullopt) {
    auto& l = links.linkToScripted(*n.device, type, std::move(advertised));
    run();
    return {&l, type == BLEConnectionTypePeripheral ? l.atCentral : l.atPeripheral};
  }
  // Runs the world after each packet. Tests that need two packets to arrive back to back call
  // links.inject directly instead.
  void inject(Node& n, const Scripted& s, const Map& packet, std::optional<Bytes> data = std::nullopt) {
    links.inject(managerOf(n), s.peer, packet, std::move(data));
    run();
  }
  static Map handshake(Map content) { return makeMap({{"et", EntityTypeHandshake}, {"ct", std::move(content)}}); }
  // Starts from the regular response and overwrites the two version fields. The defaults are the
  // current versions, so a case that passes none is compatible.
  static Map info(const char* uuid, const char* v = kHandshakeVersion, const char* lcv = kHandshakeLastCompatibleVersion) {
    Map i = informationResponse(uuid);
    i["v"] = v;
    i["lcv"] = lcv;
    return i;
  }
  // The pld entry holds the content in readable form, so the packet can be delivered without a
  // session. Without it the message counts as encrypted and needs a container.
  static Map messagePacket(const std::string& id) {
    return makeMap({{"et", EntityTypeMessage}, {"ct", makeMap({{"id", id}, {"pld", makeMap({{"k", 1}})}})}});
  }
};

TEST_F(BLEOperatorInputTest, RefusedHandshakesReportNoConnection) {
  struct Case {
    const char* name;
    BLEConnectionType side;  // of the node's record
    Map content;             // what the remote sends
    // An empty value means that the node must stay silent. The peripheral case expects a refusal
    // and the node's own information in one packet, because the remote asked for information in
    // the packet being refused.
    std::optional<Map> reply;  // what the node answers (after any initial packet)
  };
  const Case cases[] = {
      // Advertised versions passed; the handshake's do not.
      {"central hears incompatible versions", BLEConnectionTypePeripheral,
       makeMap({{"rp", info(kForger, "0.0.9", "0.0.9")}}), makeMap({{"rq", HandshakeRequestRefused}})},
      {"peripheral hears incompatible versions", BLEConnectionTypeCentral,
       makeMap({{"rq", HandshakeRequestInfo}, {"rp", info(kForger, "0.0.1", "0.0.1")}}),
       makeMap({{"rq", HandshakeRequestRefused}, {"rp", informationResponse(kUserB)}})},
      {"refusal beside a compatible response", BLEConnectionTypeCentral,
       makeMap({{"rq", HandshakeRequestRefused}, {"rp", info(kForger)}}), std::nullopt},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "n" + std::to_string(i++);
    Node& n = addNode(name.c_str(), kUserB);
    // A central gets the same user in the advertisement as in the handshake. A different one would
    // be refused for that reason alone and hide the version check.
    auto s = scripted(n, c.side, c.side == BLEConnectionTypePeripheral ? std::optional<std::string>(kForger) : std::nullopt);
    // A node acting as central has already sent its info request, so the reply is measured against
    // this count and not against zero.
    const auto before = handshakesSent(managerOf(n)).size();
    inject(n, s, handshake(c.content));
    auto sent = handshakesSent(managerOf(n));
    if (c.reply) {
      ASSERT_EQ(sent.size(), before + 1);
      EXPECT_EQ(sent.back(), *c.reply);
    } else {
      EXPECT_EQ(sent.size(), before);
    }
    // The user was not accepted before the refusal, so the disconnect is reported without a name.
    EXPECT_EQ(n.delegate->calls(), (std::vector<std::string>{"disconnected (none)"}));
    EXPECT_TRUE(n.op->availableContactsUUIDs().empty());
    // The link stays, but carries nothing for anyone.
    inject(n, s, messagePacket("after-refusal"));
    EXPECT_EQ(n.delegate->calls().size(), 1u);
  }
}

// The same kinds of packet are sent before and after the remote identifies itself, with malformed
// ones in between. The exact call list at the end shows that each bad packet was dropped without
// harming the link or the packets behind it.
TEST_F(BLEOperatorInputTest, OnlyIdentifiedLinksDeliverAndBadPacketsAreDroppedOnTheirOwn) {
  Node& b = addNode("b", kUserB);
  auto s = scripted(b, BLEConnectionTypeCentral);
  inject(b, s, messagePacket("too-early"));
  inject(b, s, makeMap({{"et", EntityTypeMesh}, {"ct", makeMap({{"mesh_reach", "x"}})}}));
  EXPECT_TRUE(b.delegate->calls().empty()) << "nothing without a sender";

  inject(b, s, handshake(makeMap({{"rq", HandshakeRequestInfo}, {"rp", info(kForger)}})));
  EXPECT_EQ(b.delegate->calls(), (std::vector<std::string>{str("connected ", kForger)}));
  b.delegate->clear();

  // In the split form enc_payload is the number 0 and the payload bytes travel as the packet's
  // data. The entry below pairs it with three bytes that yield no mesh content.
  Map splitMesh = makeMap({{"mesh", makeMap({{"id", "p"}, {"enc_payload", 0}})}});
  // Among the faults are an et given as text, a ct that is an array, a numeric id and a missing
  // pld. The last entry is a well-formed handshake in which the identified remote claims to be
  // kUserC.
  const std::pair<Map, std::optional<Bytes>> bad[] = {
      {makeMap({{"et", "1"}, {"ct", makeMap({{"id", "x"}, {"pld", Map{}}})}}), std::nullopt},
      {makeMap({{"et", 1}, {"ct", Array{}}}), std::nullopt},
      {makeMap({{"et", 1}, {"ct", makeMap({{"id", 5}, {"pld", Map{}}})}}), std::nullopt},
      {makeMap({{"et", 1}, {"ct", makeMap({{"id", "x"}})}}), std::nullopt},  // encrypted, no container
      {makeMap({{"et", EntityTypeMeshWifi}, {"ct", makeMap({{"mesh", Array{}}})}}), std::nullopt},
      {makeMap({{"et", EntityTypeMesh}, {"ct", splitMesh}}), Bytes{1, 2, 3}},
      {makeMap({{"et", 0}, {"ct", makeMap({{"rp", makeMap({{"type", 0}, {"uuid", kUserC}})}})}}), std::nullopt},
  };
  for (const auto& [packet, data] : bad) inject(b, s, packet, data);
  inject(b, s, messagePacket("good"));
  inject(b, s, makeMap({{"et", EntityTypeMesh}, {"ct", makeMap({{"mesh_reach", "abc"}})}}));
  EXPECT_EQ(b.delegate->calls(),
            (std::vector<std::string>{str("received good from ", kForger), "reach \"abc\""}));
  EXPECT_EQ(b.op->availableContactsUUIDs(), (std::vector<std::string>{kForger})) << "a rename was refused";
}

// Uses links.inject twice with a single run(), so both packets are waiting together. If the
// message were handled first it would have no sender and be dropped, and its line would be missing
// from the list.
TEST_F(BLEOperatorInputTest, PacketsOfALinkAreProcessedInArrivalOrder) {
  Node& b = addNode("b", kUserB);
  auto s = scripted(b, BLEConnectionTypeCentral);
  // The identifying handshake and a message arrive in one go; the message must not overtake it.
  links.inject(managerOf(b), s.peer, handshake(makeMap({{"rq", HandshakeRequestInfo}, {"rp", info(kForger)}})));
  links.inject(managerOf(b), s.peer, messagePacket("right-behind"));
  run();
  EXPECT_EQ(b.delegate->calls(),
            (std::vector<std::string>{str("connected ", kForger), str("received right-behind from ", kForger)}));
}

// The versions are compatible here, so the refusal can come only from the handshake naming kUserC
// where the advertisement named kForger.
TEST_F(BLEOperatorInputTest, AnAdvertisedUserThatHandshakesAsAnotherLosesTheLink) {
  Node& a = addNode("a", kUserA);
  auto s = scripted(a, BLEConnectionTypePeripheral, std::string(kForger));
  inject(a, s, handshake(makeMap({{"rp", info(kUserC)}})));
  EXPECT_EQ(a.delegate->calls(), (std::vector<std::string>{"disconnected (none)"}));
  inject(a, s, messagePacket("m"));
  EXPECT_EQ(a.delegate->calls().size(), 1u);
}

TEST_F(BLEOperatorInputTest, SendFailuresReachTheTransmitter) {
  // Not opened yet: accepted, then failed with 10.
  auto& device = world.addDevice("closed");
  auto delegate = std::make_shared<RecordingOperatorDelegate>();
  std::shared_ptr<MessageOperator> closed;
  {
    DeviceScope scope(device);
    // Built by hand because addNode would open the operator.
    closed = BLEAutomaticMessageOperator::create(links.factoryFor(device));
  }
  closed->setDelegate(delegate);
  Node& b = addNode("b", kUserB);
  auto m = message(b);
  std::optional<Error> error;
  // A closed operator still returns true and sets no error. The caller learns of the failure
  // through the delegate, with code 10.
  EXPECT_TRUE(closed->sendMessage(m, error));
  run();
  EXPECT_EQ(delegate->calls(), (std::vector<std::string>{"failed " + m->identifier() + " 10"}));

  Node& a = addNode("a", kUserA);
  links.link(*a.device, *b.device);
  run();
  a.delegate->clear();
  auto unknown = message(b);
  unknown->setReceiver(kUserC);
  auto noReceiver = message(b);
  noReceiver->setReceiver(std::nullopt);
  auto refused = message(b);
  send(a, unknown);
  send(a, noReceiver);
  run();
  // Set after the first two messages have failed, so their code 10 comes from the missing receiver
  // and 302 from the manager's refusal, passed on unchanged.
  managerOf(a).refuseSends = Error{"BLEManager", 302, "Peer is not ready yet"};
  send(a, refused);
  run();
  EXPECT_EQ(a.delegate->calls(), (std::vector<std::string>{"failed " + unknown->identifier() + " 10",
                                                           "failed " + noReceiver->identifier() + " 10",
                                                           "failed " + refused->identifier() + " 302"}));

  // A mesh content that does not go out comes back as the content that was sent to that user.
  a.delegate->clear();
  const Map content = makeMap({{"mesh", makeMap({{"id", "p1"}, {"enc_payload", Bytes{9, 9}}})}});
  // The manager is still refusing sends. The result of 1 counts the user the content was meant
  // for, not a successful send.
  EXPECT_EQ(a.op->forwardMeshContent(content), 1);
  run();
  EXPECT_EQ(a.delegate->calls(), (std::vector<std::string>{str("mesh-not-sent ", kUserB)}));
  ASSERT_EQ(a.delegate->notSent.size(), 1u);
  EXPECT_EQ(a.delegate->notSent[0].at("mesh").find("enc_payload")->toInt64(), 0) << "the split form";
}

TEST_F(BLEOperatorTest, MeshContentGoesToIdentifiedUsersAndArrivesJoined) {
  Node& a = addNode("a", kUserA);
  Node& b = addNode("b", kUserB);
  Node& c = addNode("c", kUserC);
  links.link(*a.device, *b.device);
  links.link(*a.device, *c.device);
  // Stays linked but unidentified, so it is missing from the two available contacts and yet counts
  // in the result of forwardMeshContent.
  links.linkToScripted(*a.device, BLEConnectionTypePeripheral, std::string(kForger));  // never answers
  run();
  ASSERT_EQ(a.op->availableContactsUUIDs().size(), 2u);

  Bytes payload(5000);
  // The cast keeps the low byte: index 20 gives 260, stored as 4. Within any 256 consecutive bytes
  // no value repeats, so shifted data shows in the comparison.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 13);
  // Mixes a binary enc_payload with a plain payload map, so the join has to put the bytes back
  // into the right element and leave the other one alone.
  const Map content = makeMap({{"mesh", Array{makeMap({{"id", "p1"}, {"enc_payload", payload}}),
                                              makeMap({{"id", "p2"}, {"payload", makeMap({{"t", 1}})}})}},
                               {"sender", kUserA}});
  // The three are b, c and the silent remote.
  EXPECT_EQ(a.op->forwardMeshContent(content), 3) << "every user counts, identified or not";
  a.op->forwardMeshContentToUUID(makeMap({{"mesh_reach", "p0"}}), kUserC);
  a.op->forwardMeshContentToUUID(makeMap({{"mesh_reach", "p0"}}), kForger);  // not identified: nothing
  run();
  for (Node* n : {&b, &c}) {
    ASSERT_EQ(n->delegate->mesh.size(), 1u);
    EXPECT_EQ(n->delegate->mesh[0], content) << "byte-identical after the join";
    EXPECT_TRUE(contains(n->delegate->calls(), str("mesh from ", kUserA)));
  }
  EXPECT_TRUE(contains(c.delegate->calls(), "reach \"p0\""));
  EXPECT_FALSE(contains(b.delegate->calls(), "reach \"p0\""));
}

TEST_F(BLEOperatorInputTest, OnDemandPassesConnectsAndReportsFailedOnes) {
  Node& a = addNode("a", kUserA, ConnectionModeOnDemand);
  // An automatic operator gets the same events as a, to show that it reports the user's removal
  // but not the failed connects.
  Node& z = addNode("z", kUserC);  // automatic
  a.op->connectToPeerWithUUID(kUserB);
  a.op->disconnectFromPeerWithUUID(kUserB);
  // Checked without a run(): both calls reach the manager directly, even for a user who is not
  // linked.
  EXPECT_EQ(managerOf(a).calls, (std::vector<std::string>{str("connect ", kUserB), str("disconnect ", kUserB)}));

  for (Node* n : {&a, &z}) {
    auto s = scripted(*n, BLEConnectionTypePeripheral, std::string(kForger));
    // The callback may run after this statement, so the lambda captures its own shared pointer,
    // which keeps the record alive until then.
    auto peer = s.peer;
    n->delegate->clear();
    links.report(managerOf(*n), [peer](BLEManagerDelegate& d) {
      d.BLEFailedConnectingToPeer(peer, Error{"BLEManager", 205, "Initial connection not completed"});
    });
    // A connect that failed before any link record had a user.
    auto lone = std::make_shared<BLEPeer>(std::chrono::steady_clock::time_point{});
    lone->uuid = kUserB;
    links.report(managerOf(*n), [lone](BLEManagerDelegate& d) { d.BLEFailedConnectingToPeer(lone, std::nullopt); });
    run();
    if (n == &a) {
      // The failed connects are reported as they come; the user's removal follows on the operator's queue.
      EXPECT_EQ(n->delegate->calls(), (std::vector<std::string>{str("connect-failed ", kForger),
                                                               str("connect-failed ", kUserB), "disconnected (none)"}));
    } else {
      EXPECT_EQ(n->delegate->calls(), (std::vector<std::string>{"disconnected (none)"}));
    }
    EXPECT_TRUE(n->op->availableContactsUUIDs().empty());
  }

  // Nearby sightings and background detection pass straight through.
  a.delegate->clear();
  auto nearby = std::make_shared<BLENearbyPeer>();
  nearby->UUID = kUserB;
  // All three events are reported in one callback, so the list below also checks that they are
  // passed on in order.
  links.report(managerOf(a), [nearby](BLEManagerDelegate& d) {
    d.BLENewNearbyPeerDetected(nearby);
    d.BLENearbyPeerGotLost(nearby);
    d.BLEdidDetectBackgroundAdvertising();
  });
  run();
  EXPECT_EQ(a.delegate->calls(), (std::vector<std::string>{str("nearby ", kUserB), str("lost ", kUserB), "background"}));
}

}  // namespace
}  // namespace tw::ble::test
