// The mesh relay end to end: real transmitters and forwarders on simulated devices, joined by the
// in-memory transport.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "defaults/DefaultComponents.h"
#include "mesh/RelayStore.h"
#include "tests/mesh/MeshSimulation.h"

namespace tw {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using test::MeshHost;
using test::MeshSimulation;
using Kind = test::TraceEntry::Kind;

class MeshSimulationTest : public ::testing::Test {
 protected:
  // A packet as an originator writes it, made now on `device`'s clock.
  static Map packet(platform::DeviceContext& device, const std::string& id, const std::string& sender,
                    std::optional<std::string> receiver, std::int64_t hops = 99) {
    const auto now = device.clock().wallNow();
    Map p = makeMap({{"id", id},
                     {"sender", sender},
                     {"receiver_type", receiver ? 0 : 1},
                     {"hops", hops},
                     {"creation", std::floor(std::chrono::duration<double, std::milli>(now.time_since_epoch()).count())},
                     {"expiration", 86400},
                     {"profile", 0},
                     {"track", Array{Value(crc32(sender))}},
                     {"payload", makeMap({{"text", id}})}});
    if (receiver) p["receiver"] = *receiver;
    return p;
  }
  static Map content(const Array& packets, const std::string& sender) {
    return makeMap({{"mesh", packets}, {"sender", sender}});
  }
  // Sends `c` from `from`'s open operator to `to`, as if `from`'s forwarder had built it.
  void inject(const MeshHost& from, const MeshHost& to, const Map& c) {
    auto op = net_.openOperator(from.uuid);
    ASSERT_TRUE(op);
    platform::DeviceScope scope(*from.device);
    op->forwardMeshContentToUUID(c, to.uuid);
  }
  std::set<std::string> deliveredIDs(const MeshHost& h) const {
    std::set<std::string> ids;
    for (const auto& d : h.host->deliveries()) ids.insert(d.packetID);
    return ids;
  }

  MeshSimulation sim_;
  test::InMemoryNetwork& net_ = sim_.net();
};

// A user no device is logged in as.
const std::string kAbsentUser = "0f0f0f0f-0000-4000-8000-0000000000ff";

// --- Delivery over one and two hops ---

TEST_F(MeshSimulationTest, NeighbourGetsThePacketOnceAndTheSenderHearsOfTheDelivery) {
  const auto hosts = sim_.addLine({"A", "B"});
  MeshHost& a = *hosts[0];
  MeshHost& b = *hosts[1];

  const std::string id = sim_.sendMesh(a, b.uuid, makeMap({{"k", "v"}}));
  sim_.run();

  const auto got = b.host->deliveriesOf(id);
  ASSERT_EQ(got.size(), 1u) << net_;
  EXPECT_EQ(got[0].from, a.uuid);
  EXPECT_EQ(got[0].hops(), 1);
  EXPECT_TRUE(got[0].mesh);
  EXPECT_FALSE(got[0].broadcast);
  EXPECT_EQ(Value(*got[0].dictionary), Value(makeMap({{"k", "v"}})));
  EXPECT_THAT(a.host->reports(), ElementsAre("meshAdded " + id, "reached " + id));
  EXPECT_EQ(net_.count(b.uuid, Kind::ReachSent), 1u);
  EXPECT_THAT(a.listedIDs(), IsEmpty());
  EXPECT_THAT(b.listedIDs(), IsEmpty());
  EXPECT_THAT(b.forwarder()->receivedPacketIDs(), ElementsAre(id));
}

TEST_F(MeshSimulationTest, TwoHopsDeliverAndTheRelayPurgesAfterTheConfirmation) {
  const auto hosts = sim_.addLine({"A", "B", "C"});
  MeshHost& a = *hosts[0];
  MeshHost& b = *hosts[1];
  MeshHost& c = *hosts[2];

  const std::string id = sim_.sendMesh(a, c.uuid);
  // Before C's confirmation is back at B, B lists the packet it relayed.
  ASSERT_TRUE(sim_.world().runUntil([&] { return net_.count(c.uuid, Kind::MeshReceived) > 0; }, 1s));
  EXPECT_THAT(b.listedIDs(), ElementsAre(id));
  sim_.run();

  const auto got = c.host->deliveriesOf(id);
  ASSERT_EQ(got.size(), 1u) << net_;
  EXPECT_EQ(got[0].hops(), 2);
  EXPECT_EQ(got[0].from, a.uuid);
  EXPECT_THAT(b.host->deliveries(), IsEmpty());
  EXPECT_THAT(b.listedIDs(), IsEmpty());
  // The confirmation goes to direct neighbours only: the originator keeps its copy and hears nothing.
  EXPECT_THAT(a.listedIDs(), ElementsAre(id));
  EXPECT_THAT(a.host->reportsStartingWith("reached"), IsEmpty());
  EXPECT_EQ(net_.count(a.uuid, Kind::ReachReceived), 0u);
}

TEST_F(MeshSimulationTest, EncryptedPacketIsRelayedUnreadAndDecryptedByItsReceiver) {
  MeshHost& a = sim_.add("A");
  MeshHost& b = sim_.add("B");
  MeshHost& c = sim_.add("C");
  // A and C meet first and build their session, then only B joins them.
  a.host->answerSecure = true;
  net_.link(a.uuid, c.uuid);
  sim_.run();
  ASSERT_THAT(a.host->reports(), ::testing::Contains("secure " + c.uuid)) << net_;
  net_.unlink(a.uuid, c.uuid);
  net_.linkLine({a.uuid, b.uuid, c.uuid});
  sim_.run();

  const auto id = sim_.send(a, makeMap({{"secret", "s"}}), c.uuid, SendingOptionMesh | SendingOptionEncrypted);
  ASSERT_TRUE(id);
  ASSERT_TRUE(sim_.world().runUntil([&] { return !b.listedIDs().empty(); }, 1s));
  const MeshObject relayed = b.forwarder()->forwardListSnapshot().at(0);
  EXPECT_EQ(relayed.forwardPacket().count("payload"), 0u);
  EXPECT_EQ(relayed.forwardPacket().count("enc_payload"), 1u);
  sim_.run();

  const auto got = c.host->deliveriesOf(*id);
  ASSERT_EQ(got.size(), 1u) << net_;
  EXPECT_EQ(Value(*got[0].dictionary), Value(makeMap({{"secret", "s"}})));
  EXPECT_EQ(got[0].hops(), 2);
  EXPECT_THAT(b.host->deliveries(), IsEmpty());
  EXPECT_THAT(b.listedIDs(), IsEmpty());
}

// The host's side of the mesh road: a direct message that finds no link goes through the mesh, a
// broadcast passes a host that does not take broadcasts, and a message too large is refused.
TEST_F(MeshSimulationTest, HostCallsOfTheMeshRoad) {
  const auto hosts = sim_.addLine({"A", "B", "C"});
  MeshHost& a = *hosts[0];
  MeshHost& b = *hosts[1];
  MeshHost& c = *hosts[2];

  const auto direct = sim_.send(a, makeMap({{"k", "d"}}), c.uuid, SendingOptionDirect | SendingOptionMesh);
  ASSERT_TRUE(direct);
  sim_.run();
  ASSERT_EQ(c.host->deliveriesOf(*direct).size(), 1u) << net_;
  EXPECT_TRUE(c.host->deliveriesOf(*direct)[0].mesh);
  EXPECT_THAT(a.host->reports(), ElementsAre("failed " + *direct + " 50004"));

  b.transmitter->setBroadcastReceptionEnabled(false);
  const std::string all = sim_.broadcast(a);
  sim_.run();
  EXPECT_THAT(b.host->deliveriesOf(all), IsEmpty());
  EXPECT_EQ(c.host->deliveriesOf(all).size(), 1u);

  net_.setNodeSettings(a.uuid, {.requiredStatus = 0, .maximumMeshPayloadSize = 64});
  a.host->clear();
  const std::string large = sim_.sendMesh(a, c.uuid, makeMap({{"text", std::string(200, 'x')}}));
  sim_.run();
  // Too large for the mesh: the rejection is the one report, no "added" before it.
  EXPECT_THAT(a.host->reports(), ElementsAre("rejected " + large));
  EXPECT_THAT(a.listedIDs(), ::testing::Not(::testing::Contains(large)));
  EXPECT_THAT(c.host->deliveriesOf(large), IsEmpty());
}

// --- Store and forward ---

// B holds A's packet for C when C comes into range. Whichever of B and C has the greater CRC-32
// starts the exchange: B's initial dump carries the packet, or C's empty dump is answered with it.
// A failed send takes the packet back so that the next dump offers it again.
TEST_F(MeshSimulationTest, ListedPacketReachesAUserThatComesIntoRange) {
  const auto byCrc = MeshSimulation::uuidsByCrc(3);
  struct Case {
    const char* name;
    std::size_t b, c;  // ranks by CRC-32
    bool firstSendFails;
  };
  const Case cases[] = {
      {"B dumps", 1, 0, false},
      {"C dumps, B answers", 0, 1, false},
      {"B dumps, the dump fails", 1, 0, true},
      {"C dumps, the answer fails", 0, 1, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    MeshSimulation sim;
    auto& net = sim.net();
    MeshHost& a = sim.add("A", 0, byCrc[2]);
    MeshHost& b = sim.add("B", 0, byCrc[k.b]);
    MeshHost& c = sim.add("C", 0, byCrc[k.c]);
    net.link(a.uuid, b.uuid);
    sim.run();
    const std::string id = sim.sendMesh(a, c.uuid);
    sim.run();
    ASSERT_THAT(b.listedIDs(), ElementsAre(id));

    if (k.firstSendFails) {
      net.faultNextSends(b.uuid, c.uuid, test::Fault::failLater(), 1);
      net.link(b.uuid, c.uuid);
      sim.run();
      EXPECT_THAT(c.host->deliveries(), IsEmpty());
      EXPECT_EQ(net.count(b.uuid, Kind::MeshFailed), 1u);
      const MeshObject back = b.forwarder()->forwardListSnapshot().at(0);
      EXPECT_FALSE(back.containsTrackPoint(c.uuid));
      EXPECT_EQ(back.propagation(), 0);
      net.unlink(b.uuid, c.uuid);
      sim.run();
    }
    const std::size_t cSentBefore = net.count(c.uuid, Kind::MeshSent);
    net.link(b.uuid, c.uuid);
    sim.run();

    const auto got = c.host->deliveriesOf(id);
    ASSERT_EQ(got.size(), 1u) << net;
    EXPECT_EQ(got[0].hops(), 2);
    EXPECT_EQ(got[0].from, a.uuid);
    // C sends mesh content only when it is the one that dumps (its dump is empty).
    EXPECT_EQ(net.count(c.uuid, Kind::MeshSent) - cSentBefore, k.c > k.b ? 1u : 0u) << net;
    EXPECT_THAT(b.listedIDs(), IsEmpty());
    EXPECT_THAT(a.listedIDs(), ElementsAre(id));
  }
}

// A stop ends what the operator still carries without a report, whether the packet is the stopping
// device's own or one it relays. It must not stay marked as given to the neighbour it never reached:
// after the restart it is offered again, whichever of the two dumps, and arrives once.
TEST_F(MeshSimulationTest, PacketInFlightAtStopIsOfferedAgainAfterTheRestart) {
  const auto byCrc = MeshSimulation::uuidsByCrc(3);
  struct Case {
    const char* name;
    bool relayStops;      // B, relaying A's packet to C, stops; else A, sending to B
    std::size_t a, b, c;  // ranks by CRC-32: the higher one of a pair dumps
  };
  const Case cases[] = {
      {"the originator stops and dumps", false, 2, 1, 0},
      {"the originator stops, the neighbour dumps", false, 0, 1, 2},
      {"the relay stops and dumps", true, 0, 2, 1},
      {"the relay stops, the receiver dumps", true, 0, 1, 2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    MeshSimulation sim;
    auto& net = sim.net();
    MeshHost& a = sim.add("A", 0, byCrc[k.a]);
    MeshHost& b = sim.add("B", 0, byCrc[k.b]);
    MeshHost& c = sim.add("C", 0, byCrc[k.c]);
    net.link(a.uuid, b.uuid);
    net.link(b.uuid, c.uuid);
    sim.run();
    net.clearTrace();
    MeshHost& stopping = k.relayStops ? b : a;
    MeshHost& next = k.relayStops ? c : b;

    const std::string id = sim.sendMesh(a, c.uuid);
    ASSERT_TRUE(sim.world().runUntil([&] { return net.count(stopping.uuid, Kind::MeshSent) > 0; }, 50ms)) << net;
    sim.stop(stopping);
    sim.run();
    ASSERT_EQ(net.count(next.uuid, Kind::MeshReceived), 0u) << net;
    EXPECT_EQ(net.count(stopping.uuid, Kind::MeshFailed), 0u) << net;
    sim.start(stopping);
    sim.run();

    EXPECT_EQ(c.host->deliveriesOf(id).size(), 1u) << net;
    EXPECT_EQ(sim.deliveryCounts(id).size(), 1u) << net;
  }
}

// --- Persistence ---

TEST_F(MeshSimulationTest, RelayListsSurviveARestartWithEveryField) {
  const auto hosts = sim_.addLine({"A", "B", "C"});
  MeshHost& a = *hosts[0];
  MeshHost& b = *hosts[1];
  MeshHost& c = *hosts[2];
  sim_.sendMesh(a, kAbsentUser);  // relayed by B to C: listed at B with propagation 1
  const std::string forB = sim_.sendMesh(a, b.uuid);
  sim_.run();
  net_.unlinkAll();
  sim_.run();
  sim_.sendMesh(b, kAbsentUser);  // B's own, never given to anyone, with its local id
  sim_.run();

  const std::vector<MeshObject> before = b.forwarder()->forwardListSnapshot();
  const std::vector<std::string> received = b.forwarder()->receivedPacketIDs();
  ASSERT_EQ(before.size(), 2u);
  ASSERT_THAT(received, ElementsAre(forB));
  sim_.stop(b);
  sim_.run(30s);
  EXPECT_FALSE(b.forwarder());
  sim_.start(b);
  sim_.run();

  const std::vector<MeshObject> after = b.forwarder()->forwardListSnapshot();
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < after.size(); ++i) {
    SCOPED_TRACE(before[i].meshID());
    // The stop takes back what B handed out in the session (C's track point), nothing else.
    MeshObject expected = before[i];
    expected.removeTrackPoint(c.uuid);
    EXPECT_EQ(Value(after[i].forwardPacket()), Value(expected.forwardPacket()));
    EXPECT_EQ(after[i].propagation(), before[i].propagation());
    EXPECT_EQ(after[i].added(), before[i].added());
    EXPECT_EQ(after[i].localID(), before[i].localID());
  }
  std::set<std::int64_t> propagations;
  std::set<bool> ownPackets;
  for (const MeshObject& o : after) {
    propagations.insert(o.propagation());
    ownPackets.insert(o.localID().has_value());
  }
  EXPECT_EQ(propagations, (std::set<std::int64_t>{0, 1}));
  EXPECT_EQ(ownPackets, (std::set<bool>{false, true}));
  EXPECT_EQ(b.forwarder()->receivedPacketIDs(), received);
  // Delivered before the restart, so not again.
  net_.link(a.uuid, b.uuid);
  sim_.run();
  EXPECT_EQ(b.host->deliveriesOf(forB).size(), 1u);
}

TEST_F(MeshSimulationTest, DamagedRelayFileLoadsAsAnEmptyListOnItsOwn) {
  struct Case {
    const char* name;
    const char* file;
    bool forwardKept, receivedKept;
  };
  const Case cases[] = {
      {"forward list damaged", kForwardListFileName, false, true},
      {"received ids damaged", kReceivedListFileName, true, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    MeshSimulation sim;
    MeshHost& a = sim.add("A");
    MeshHost& b = sim.add("B");
    sim.net().link(a.uuid, b.uuid);
    sim.run();
    const std::string forB = sim.sendMesh(a, b.uuid);
    sim.run();
    sim.net().unlinkAll();
    const std::string own = sim.sendMesh(b, kAbsentUser);
    sim.run();
    sim.stop(b);
    sim.run();
    {
      std::ofstream damage(b.device->documentsDirectory() / k.file, std::ios::binary | std::ios::trunc);
      damage << "\x93\xa4junk not a relay list";
    }
    sim.start(b);
    sim.run();
    ASSERT_TRUE(b.forwarder());
    EXPECT_EQ(b.listedIDs(), k.forwardKept ? std::vector<std::string>{own} : std::vector<std::string>{});
    EXPECT_EQ(b.forwarder()->receivedPacketIDs(),
              k.receivedKept ? std::vector<std::string>{forB} : std::vector<std::string>{});
    // The relay goes on working.
    const std::string next = sim.sendMesh(b, a.uuid);
    sim.net().link(a.uuid, b.uuid);
    sim.run();
    EXPECT_EQ(a.host->deliveriesOf(next).size(), 1u);
  }
}

// --- Bounds of the forward list, as the host hears them ---

TEST_F(MeshSimulationTest, FullForwardListMakesRoomOrRefusesAndTellsTheHost) {
  struct Case {
    const char* name;
    bool withNeighbour;    // every packet was given to someone
    platform::Duration gap;  // between two sends
    bool newestRefused;    // else the oldest is evicted
    bool reported;
  };
  const Case cases[] = {
      {"alone, all at one moment", false, 0ms, true, true},
      {"alone, one after the other", false, 1ms, false, true},
      {"given away, one after the other", true, 1ms, false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    MeshSimulation sim;
    MeshHost& a = sim.add("A");
    MeshHost& b = sim.add("B");
    if (k.withNeighbour) sim.net().link(a.uuid, b.uuid);
    sim.run();
    std::vector<std::string> ids;
    for (int i = 0; i < 49; ++i) {
      ids.push_back(sim.sendMesh(a, kAbsentUser));
      if (k.gap > 0ms) sim.run(k.gap);
    }
    sim.run();
    const std::string gone = k.newestRefused ? ids.back() : ids.front();
    std::set<std::string> expected(ids.begin(), ids.end());
    expected.erase(gone);
    const auto listed = a.listedIDs();
    EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), expected);
    EXPECT_EQ(a.host->reportsStartingWith("discarded"),
              k.reported ? std::vector<std::string>{"discarded " + gone} : std::vector<std::string>{});
  }
}

// Packets past their lifetime or sharing time leave the list at the next sweep (here: the start);
// the host hears of those this device never gave to anyone.
TEST_F(MeshSimulationTest, SweepAtStartDropsWornOutPackets) {
  struct Case {
    const char* name;
    std::uint64_t profile;
    platform::Duration kept;
    bool givenAway;
    bool dropped;
  };
  const Case cases[] = {
      {"profile 1 past its lifetime", 1, 3601s, false, true},
      {"profile 1 within its lifetime", 1, 3590s, false, false},
      {"default past its sharing time", 0, 15001s, false, true},
      {"profile 1 past its lifetime, given away", 1, 3601s, true, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    MeshSimulation sim;
    MeshHost& a = sim.add("A", k.profile);
    MeshHost& b = sim.add("B", k.profile);
    if (k.givenAway) sim.net().link(a.uuid, b.uuid);
    sim.run();
    const std::string id = sim.sendMesh(a, kAbsentUser);
    sim.run();
    sim.net().unlinkAll();
    sim.stop(a);
    sim.run(k.kept);
    a.host->clear();
    sim.start(a, k.profile);
    sim.run();
    EXPECT_EQ(a.listedIDs(), k.dropped ? std::vector<std::string>{} : std::vector<std::string>{id});
    EXPECT_EQ(a.host->reportsStartingWith("discarded"),
              k.dropped && !k.givenAway ? std::vector<std::string>{"discarded " + id} : std::vector<std::string>{});
  }
}

// --- Received content that must not be taken as it comes ---

TEST_F(MeshSimulationTest, DuplicateInAContentSkipsOnlyThatPacket) {
  const auto hosts = sim_.addLine({"B", "C"});
  MeshHost& b = *hosts[0];
  MeshHost& c = *hosts[1];
  auto& dc = *c.device;
  inject(b, c, content({packet(dc, "p2", b.uuid, c.uuid)}, b.uuid));
  sim_.run();
  ASSERT_EQ(deliveredIDs(c), (std::set<std::string>{"p2"}));
  inject(b, c,
         content({packet(dc, "p1", b.uuid, c.uuid), packet(dc, "p2", b.uuid, c.uuid), packet(dc, "p3", b.uuid, c.uuid)},
                 b.uuid));
  sim_.run();
  EXPECT_EQ(deliveredIDs(c), (std::set<std::string>{"p1", "p2", "p3"}));
  EXPECT_EQ(c.host->deliveriesOf("p2").size(), 1u);
  EXPECT_EQ(net_.count(c.uuid, Kind::ReachSent), 3u);
}

TEST_F(MeshSimulationTest, ExpiredPacketIsNeitherDeliveredNorRelayed) {
  const auto hosts = sim_.addLine({"B", "C", "D"});
  MeshHost& b = *hosts[0];
  MeshHost& c = *hosts[1];
  MeshHost& d = *hosts[2];
  Array packets;
  for (auto [id, receiver] : {std::pair<std::string, std::optional<std::string>>{"for-c", c.uuid},
                              {"for-d", d.uuid}, {"for-all", std::nullopt}}) {
    Map p = packet(*c.device, id, b.uuid, receiver);
    p["creation"] = p["creation"].toDouble().value() - 3601'000.0;
    p["expiration"] = 3600;
    packets.push_back(p);
  }
  inject(b, c, content(packets, b.uuid));
  sim_.run();
  EXPECT_THAT(c.host->deliveries(), IsEmpty());
  EXPECT_THAT(c.listedIDs(), IsEmpty());
  EXPECT_EQ(net_.count(d.uuid, Kind::MeshReceived), 0u);
  EXPECT_EQ(net_.count(c.uuid, Kind::ReachSent), 0u);
}

TEST_F(MeshSimulationTest, PacketThatDoesNotDecryptIsDroppedWithoutConfirmation) {
  const auto hosts = sim_.addLine({"B", "C"});
  MeshHost& b = *hosts[0];
  MeshHost& c = *hosts[1];
  Map p = packet(*c.device, "forged", b.uuid, c.uuid);
  p.erase("payload");
  p["enc_payload"] = Bytes(64, 0x42);
  inject(b, c, content({p}, b.uuid));
  sim_.run();
  EXPECT_THAT(c.host->deliveries(), IsEmpty());
  EXPECT_EQ(net_.count(c.uuid, Kind::ReachSent), 0u);
  EXPECT_THAT(c.forwarder()->receivedPacketIDs(), IsEmpty());
}

TEST_F(MeshSimulationTest, PacketClaimingTheReceiversOwnUserIsNotDelivered) {
  const auto hosts = sim_.addLine({"B", "C"});
  MeshHost& b = *hosts[0];
  MeshHost& c = *hosts[1];
  inject(b, c, content({packet(*c.device, "to-self", c.uuid, c.uuid), packet(*c.device, "all-from-self", c.uuid, std::nullopt)},
                       b.uuid));
  sim_.run();
  EXPECT_THAT(c.host->deliveries(), IsEmpty());
  EXPECT_EQ(net_.count(c.uuid, Kind::ReachSent), 0u);
}

// A dump is answered to the user at the other end of the link, whatever user the content names.
TEST_F(MeshSimulationTest, DumpIsAnsweredToTheLinksUser) {
  MeshHost& b = sim_.add("B");
  MeshHost& c = sim_.add("C");
  sim_.run();
  const std::string id = sim_.sendMesh(c, kAbsentUser);
  sim_.run();
  // The first exchange of the new link fails, so B still lacks C's packet.
  net_.faultNextSends(c.uuid, b.uuid, test::Fault::failLater(), 1);
  net_.link(b.uuid, c.uuid);
  sim_.run();
  ASSERT_THAT(b.listedIDs(), IsEmpty()) << net_;

  Map dump = content(Array{}, kAbsentUser);
  dump["dump"] = true;
  inject(b, c, dump);
  sim_.run();
  EXPECT_THAT(b.listedIDs(), ElementsAre(id)) << net_;
}

// --- Production wiring ---

// A transmitter built without a mesh hook takes the device's defaults: none until the host installs
// them, then the real forwarder and the reset of the relay files on a session change.
TEST_F(MeshSimulationTest, DeviceDefaultsGiveTransmittersTheMeshRelay) {
  auto makeOnDevice = [&](const std::string& name, bool install) {
    const std::string uuid = net_.addDevice(name, {.requiredStatus = 0});
    platform::DeviceScope scope(net_.device(uuid));
    if (install) installDefaultComponents();
    TransmitterComponents components;
    components.makeOperators = net_.operatorFactory(uuid);
    auto t = TWTransmitter::create("mesh-simulation-app-key", nullptr, components);
    EXPECT_TRUE(t->generateTarnwickSessionWithUUID(uuid));
    t->start();
    return std::make_pair(uuid, t);
  };
  auto [bare, bareTransmitter] = makeOnDevice("bare", false);
  auto [a, at] = makeOnDevice("A", true);
  auto [b, bt] = makeOnDevice("B", true);
  auto receiver = std::make_shared<test::MeshHostRecorder>();
  bt->setDelegate(receiver);
  sim_.run();
  EXPECT_FALSE(bareTransmitter->meshForwarder());
  ASSERT_TRUE(std::dynamic_pointer_cast<MeshForwarder>(at->meshForwarder()));

  net_.link(a, b);
  sim_.run();
  std::optional<std::string> id;
  {
    platform::DeviceScope scope(net_.device(a));
    id = at->sendDictionary(makeMap({{"k", 1}}), b, SendingOptionMesh);
  }
  sim_.run();
  ASSERT_TRUE(id);
  EXPECT_EQ(receiver->deliveriesOf(*id).size(), 1u);

  // A new identity while stopped must not inherit the old one's relay lists.
  net_.unlinkAll();
  {
    platform::DeviceScope scope(net_.device(a));
    at->sendDictionary(makeMap({{"k", 2}}), kAbsentUser, SendingOptionMesh);
  }
  sim_.run();
  ASSERT_EQ(std::dynamic_pointer_cast<MeshForwarder>(at->meshForwarder())->forwardListSnapshot().size(), 1u);
  {
    platform::DeviceScope scope(net_.device(a));
    at->stop();
    sim_.run();
    ASSERT_TRUE(at->generateTarnwickSessionWithUUID("11111111-2222-4333-8444-555555555555"));
    at->start();
  }
  sim_.run();
  ASSERT_TRUE(at->meshForwarder());
  EXPECT_THAT(std::dynamic_pointer_cast<MeshForwarder>(at->meshForwarder())->forwardListSnapshot(), IsEmpty());
  bareTransmitter.reset();
  at.reset();
  bt.reset();
}

}  // namespace
}  // namespace tw
