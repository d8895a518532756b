/*
 * Drives a MeshForwarder through its public calls, with fake operators, a fake delegate, a fake
 * source and a simulated clock standing in for the device. A test hands in a message, received
 * content, a dump, a confirmation or a cancelled send, then reads the result from three places:
 * the sends the operators recorded, the delegate's lists and the forwarder's own lists. Tests that
 * run several rows through the fixture's forwarder clear the source's operators and reset the
 * forwarder's data before each row, because the rows reuse packet ids and an id that was seen
 * before is dropped.
 */
#include "mesh/MeshForwarder.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <map>
#include <thread>

#include "foundation/Format.h"
#include "foundation/StringUtils.h"
#include "tests/mesh/MeshFakes.h"

namespace tw {
namespace {

using meshtest::FakeOperator;
using meshtest::makePacket;
using meshtest::PacketSpec;
using meshtest::SentContent;

const std::string kLocal = "local-user";

// GoogleTest builds a new fixture for each test, so the clock, source, delegate and forwarder
// start anew. The forwarder shares the source and delegate with the test, which is why tests can
// add operators or change the delegate's answer after SetUp.
class MeshForwarderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    forwarder = MeshForwarder::create(kLocal);
    forwarder->setMeshDelegate(delegate);
    forwarder->setMeshSource(source);
  }

  // The order of calls matters: operators are appended to the source, and the one added first gets
  // the first chance to reach a user. The returned pointer is the same object the source holds, so
  // the test can read its recorded sends later.
  std::shared_ptr<FakeOperator> addOperator(std::vector<std::string> contacts, std::uint64_t maxSize = 65536,
                                            bool enabled = true) {
    auto op = std::make_shared<FakeOperator>(std::move(contacts), maxSize);
    op->setEnabled(enabled);
    source->operators.push_back(op);
    return op;
  }

  // The payload size decides which operators can carry the message. A broadcast gets no receiver;
  // otherwise the receiver is a user that no operator here lists as a contact, so the message can
  // only travel through others.
  TWMessagePtr meshMessage(const std::string& id, std::size_t payloadBytes = 10, SendingOptions options = SendingOptionMesh) {
    auto m = std::make_shared<TWMessage>(id);
    m->setDictionary(makeMap({{"blob", std::string(payloadBytes, 'x')}}));
    m->setSender(kLocal);
    m->setOptions(options);
    if (!(options & SendingOptionBroadcast)) m->setReceiver(std::string("far-away"));
    return m;
  }

  Map packet(PacketSpec spec) { return makePacket(spec, sim.now()); }
  // Builds the array form of received content. The sender named here is separate from the link's
  // user that tests pass to receiveForwardedContent, and the two may differ.
  Map content(Array packets, std::string sender = "neighbour") {
    return makeMap({{"mesh", std::move(packets)}, {"sender", std::move(sender)}});
  }

  // Keeps the order and any repeats of the sends, so comparing with an expected list also checks
  // who was served first and that nobody was served twice.
  static std::vector<std::string> users(const std::vector<SentContent>& sent) {
    std::vector<std::string> out;
    for (const auto& s : sent) out.push_back(s.uuid);
    return out;
  }
  // Content without readable packets counts as an empty array, so a wrong send shows up as a
  // failed comparison instead of a dereferenced empty optional.
  static Array packetsOf(const Map& c) {
    return retrievePacketsArrayFrom(c).value_or(Array{});
  }
  // Requires a string "id" in each packet: both lookups are dereferenced without a check.
  static std::vector<std::string> packetIds(const Map& c) {
    std::vector<std::string> out;
    for (const Value& p : packetsOf(c)) out.push_back(*p.find("id")->ifString());
    return out;
  }
  // A track holds the CRC-32 of each user's UUID, not the UUID itself. The order is kept, and
  // since new points go to the front, callers name the latest user first.
  static Array trackOf(const std::vector<std::string>& us) {
    Array out;
    for (const auto& u : us) out.emplace_back(crc32(u));
    return out;
  }
  // The ids come in list order, which is ascending by id, so expected lists must be written that
  // way, such as "mine" before "theirs".
  std::vector<std::string> listedIds() {
    std::vector<std::string> out;
    for (const MeshObject& o : forwarder->forwardListSnapshot()) out.push_back(o.meshID());
    return out;
  }

  // Declared first, so it is constructed before the other members and destroyed after them.
  meshtest::SimDevice sim;
  std::shared_ptr<meshtest::FakeSource> source = std::make_shared<meshtest::FakeSource>();
  std::shared_ptr<meshtest::FakeDelegate> delegate = std::make_shared<meshtest::FakeDelegate>();
  std::shared_ptr<MeshForwarder> forwarder;
};

// --- Putting a message into the mesh ---

TEST_F(MeshForwarderTest, NewPacketGoesToEveryReachableUserWithAllTargetsInItsTrack) {
  auto op = addOperator({"A", "B"});
  forwarder->forwardMessage(meshMessage("m1"));

  ASSERT_EQ(users(op->sentToUser()), (std::vector<std::string>{"A", "B"}));
  for (const SentContent& s : op->sentToUser()) {
    EXPECT_EQ(s.content.at("sender"), Value(kLocal));
    // A new message travels as a single map under "mesh", not as an array of packets, so its
    // fields are read from it directly.
    ASSERT_TRUE(s.content.at("mesh").isMap());
    // The track starts with the local user, then A and B are put in front in turn, giving B, A,
    // local. Both copies carry the full track, so A can tell that B was served too and need not
    // relay to B.
    EXPECT_EQ(*s.content.at("mesh").find("track"), Value(trackOf({"B", "A", kLocal})));
    EXPECT_EQ(*s.content.at("mesh").find("hops"), Value(99));
  }
  auto listed = forwarder->listMeshObjectWithID("m1");
  ASSERT_TRUE(listed);
  // Propagation counts the users the packet was handed to, here A and B. The local user has a
  // track point but does not count.
  EXPECT_EQ(listed->propagation(), 2);
  EXPECT_EQ(listed->localID(), std::optional<std::string>("m1"));
  EXPECT_TRUE(delegate->rejected.empty());
}

// Listing and rejection depend on size, not on whether anything was sent: a message stays listed
// as long as some operator, even a disabled one, is large enough for it, and is rejected when none
// is.
struct CarrierCase {
  const char* name;
  std::size_t payloadBytes;
  std::vector<std::pair<std::uint64_t, bool>> operators;  // max size, enabled; contacts "A" and "B<index>"
  std::vector<std::vector<std::string>> sentPerOperator;
  bool listed;
  bool rejected;
};

// User A is a contact of every operator in a row, while B0, B1 belong to one each. With two large
// operators the first serves A and B0, and the second finds A already in the track and serves only
// B1. An operator that is too small leaves A open for the next one.
TEST_F(MeshForwarderTest, OperatorsCarryANewPacketByTheirSizeAndTheFirstReachingAUserWins) {
  const CarrierCase cases[] = {
      {"two operators share user A", 10, {{65536, true}, {65536, true}}, {{"A", "B0"}, {"B1"}}, true, false},
      {"too large for the first", 2000, {{1000, true}, {65536, true}}, {{}, {"A", "B1"}}, true, false},
      {"only a disabled operator can carry it", 2000, {{1000, true}, {65536, false}}, {{}, {}}, true, false},
      {"too large for every operator", 2000, {{1000, true}, {1000, false}}, {{}, {}}, false, true},
      {"no operator at all", 10, {}, {}, false, true},
  };
  for (const CarrierCase& c : cases) {
    SCOPED_TRACE(c.name);
    source->operators.clear();
    // Each row sends a message with the same id "m", so the list and the record of seen packets
    // must be emptied first.
    forwarder->resetForwardData();
    delegate->rejected.clear();
    std::vector<std::shared_ptr<FakeOperator>> ops;
    for (std::size_t i = 0; i < c.operators.size(); ++i) {
      ops.push_back(addOperator({"A", "B" + std::to_string(i)}, c.operators[i].first, c.operators[i].second));
    }
    forwarder->forwardMessage(meshMessage("m", c.payloadBytes));
    for (std::size_t i = 0; i < ops.size(); ++i) EXPECT_EQ(users(ops[i]->sentToUser()), c.sentPerOperator[i]) << i;
    auto listed = forwarder->listMeshObjectWithID("m");
    EXPECT_EQ(static_cast<bool>(listed), c.listed);
    EXPECT_EQ(delegate->rejected.size(), c.rejected ? 1u : 0u);
    if (listed) {
      // Only users that were really handed the packet are in its track.
      std::size_t sent = 0;
      for (const auto& op : ops) sent += op->sentToUser().size();
      // The 1 is the local user's own track point. In the first row three users are served, so the
      // track has four points and the propagation is 3; in the row with the disabled operator they
      // are 1 and 0.
      EXPECT_EQ(listed->track()->size(), 1 + sent);
      EXPECT_EQ(listed->propagation(), static_cast<std::int64_t>(sent));
    }
  }
}

TEST_F(MeshForwarderTest, AFastFailureFromAnotherThreadFindsThePacketListed) {
  auto op = addOperator({"A"});
  std::vector<std::thread> failures;
  // Runs inside forwardMessage, while the packet is still being handed out. The thread gets its
  // own copy of the sent content because the reference need not outlive this call. A cancel that
  // found no listed packet would have no effect, and A would stay in the track with a propagation
  // of 1.
  op->onSendToUser([&](const SentContent& s) {
    failures.emplace_back([this, s] { forwarder->cancelContentTransfer(s.content, s.uuid); });
    // Give the failure every chance to run before the packet is listed.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  });
  forwarder->forwardMessage(meshMessage("m1"));
  // Joining first makes sure the cancel has finished before the list is read; destroying a thread
  // that is still joinable would also end the whole program.
  for (auto& t : failures) t.join();
  auto listed = forwarder->listMeshObjectWithID("m1");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->propagation(), 0);
  EXPECT_FALSE(listed->containsTrackPoint("A"));
}

// --- Receiving ---

struct ReceiveCase {
  const char* name;
  PacketSpec spec;
  // Taken off the simulated time to get the packet's creation time; 3601 puts a packet past its
  // lifetime.
  double ageSeconds;
  bool accept;          // what the delegate answers
  bool delivered;       // offered to the delegate
  bool recorded;        // id in the received list
  bool confirmed;       // reach confirmation sent
  std::vector<std::string> relayedTo;
};

// A packet for this device is delivered and confirmed, a broadcast is delivered and relayed
// without a confirmation, and one for another user is only relayed. If the delegate refuses a
// packet, its id is not recorded and no confirmation goes out, so a later copy can be offered
// again. The device's own packets coming back and expired ones have no effect.
TEST_F(MeshForwarderTest, ReceivedPacketRules) {
  const ReceiveCase cases[] = {
      {"for this device", {.receiver = kLocal}, 0, true, true, true, true, {}},
      {"for this device, does not decrypt", {.receiver = kLocal, .encrypted = true}, 0, false, true, false, false, {}},
      {"broadcast", {.receiverType = 1}, 0, true, true, true, false, {"n1", "n2"}},
      {"broadcast already past n1", {.receiverType = 1, .trackUsers = {"sender-user", "n1"}}, 0, true, true, true, false, {"n2"}},
      {"for another user", {.receiver = "other"}, 0, true, false, false, false, {"n1", "n2"}},
      {"for this device, expired", {.receiver = kLocal}, 3601, true, false, false, false, {}},
      {"for another user, expired", {.receiver = "other"}, 3601, true, false, false, false, {}},
      {"own broadcast coming back", {.sender = kLocal, .receiverType = 1, .trackUsers = {kLocal}}, 0, true, false, false, false, {}},
      {"own packet to itself", {.sender = kLocal, .receiver = kLocal}, 0, true, false, false, false, {}},
      {"last hop: relayed, not listed", {.receiver = "other", .hops = 1}, 0, true, false, false, false, {"n1", "n2"}},
      {"no hop left: delivered, not relayed", {.receiverType = 1, .hops = 0}, 0, true, true, true, false, {}},
  };
  for (const ReceiveCase& c : cases) {
    SCOPED_TRACE(c.name);
    source->operators.clear();
    forwarder->resetForwardData();
    delegate->received.clear();
    delegate->accept = c.accept;
    auto op = addOperator({"n1", "n2"});
    PacketSpec spec = c.spec;
    // Creation times are in milliseconds, so an age of 3601 seconds moves the creation back by
    // 3,601,000.
    spec.creationMs = meshtest::millisecondsAt(sim.now()) - c.ageSeconds * 1000;
    const Map p = packet(spec);

    // The packet arrives over the link of n1, yet several rows expect it to be relayed to n1 as
    // well: the targets are chosen by the packet's track, not by the link it came in on.
    forwarder->receiveForwardedContent(content(Array{p}), std::string("n1"));

    EXPECT_EQ(delegate->received.size(), c.delivered ? 1u : 0u);
    EXPECT_EQ(forwarder->isDuplicatedMessageID("p1"), c.recorded);
    // A confirmation goes out to all users of the operator at once, so it is recorded apart from
    // the relayed packets, which go to single users.
    EXPECT_EQ(op->sentToAll().size(), c.confirmed ? 1u : 0u);
    if (c.confirmed) {
      EXPECT_EQ(Value(op->sentToAll()[0]), Value(makeMap({{"mesh_reach", "p1"}})));
    }
    EXPECT_EQ(users(op->sentToUser()), c.relayedTo);
    for (const SentContent& s : op->sentToUser()) {
      const Array relayedPackets = packetsOf(s.content);
      ASSERT_EQ(relayedPackets.size(), 1u);
      const Value& relayed = relayedPackets[0];
      // Relaying uses up one hop: a packet that came with 1 leaves with 0.
      EXPECT_EQ(*relayed.find("hops"), Value(spec.hops - 1));
      // The relayed map is read back as a MeshObject to look into its track. Each copy must name
      // all users served in this round, not only the one it was sent to.
      for (const std::string& u : c.relayedTo) EXPECT_TRUE(MeshObject(*relayed.ifMap(), 0, sim.now(), {}, 0).containsTrackPoint(u));
    }
    // With one hop left the packet is still relayed, but the copy has none left, so there is
    // nothing to keep for users met later. It must have come with at least 2 hops to be listed.
    const bool shouldBeListed = !c.relayedTo.empty() && spec.hops > 1;
    EXPECT_EQ(forwarder->listMeshObjectWithID("p1").has_value(), shouldBeListed);
  }
}

// Hop counts and times no profile gives come only from a broken or hostile peer: such a packet is
// neither delivered nor relayed nor listed (a hop count near the smallest integer used to overflow
// the delivered hop count, one of 2^63 or more to pass the hop limit).
TEST_F(MeshForwarderTest, OutOfRangeHopsAndTimesDropThePacket) {
  struct Case {
    const char* name;
    std::string receiver;
    std::function<void(Map&)> change;
  };
  const double nowMs = meshtest::millisecondsAt(sim.now());
  const Case cases[] = {
      {"smallest hops, for this device", kLocal, [](Map& p) { p["hops"] = std::numeric_limits<std::int64_t>::min(); }},
      {"hops 2^63, for another user", "other", [](Map& p) { p["hops"] = std::uint64_t{1} << 63; }},
      {"hops beyond every profile", "other", [](Map& p) { p["hops"] = 251; }},
      {"negative hops, for this device", kLocal, [](Map& p) { p["hops"] = -5; }},
      {"creation a day ahead", "other", [nowMs](Map& p) { p["creation"] = nowMs + 86400e3; }},
      {"creation a day ahead, for this device", kLocal, [nowMs](Map& p) { p["creation"] = nowMs + 86400e3; }},
      {"lifetime of years", "other", [](Map& p) { p["expiration"] = std::int64_t{1} << 40; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    source->operators.clear();
    forwarder->resetForwardData();
    delegate->received.clear();
    auto op = addOperator({"n1", "n2"});
    // Starts from a packet that would be accepted and changes one field, so a drop can only come
    // from that field.
    Map p = packet({.receiver = c.receiver});
    c.change(p);
    forwarder->receiveForwardedContent(content(Array{p}), std::string("n1"));
    EXPECT_TRUE(delegate->received.empty());
    EXPECT_TRUE(op->sentToUser().empty());
    // The rows addressed to this device would show up here, since an accepted packet for it sends
    // a confirmation.
    EXPECT_TRUE(op->sentToAll().empty());
    EXPECT_TRUE(listedIds().empty());
  }
}

TEST_F(MeshForwarderTest, DeliveredMessageCarriesTheMeshDetails) {
  addOperator({});
  // The link's user is unknown here, which does not keep a packet from being delivered.
  forwarder->receiveForwardedContent(content(Array{packet({.receiver = kLocal, .hops = 97})}), std::nullopt);
  ASSERT_EQ(delegate->received.size(), 1u);
  const TWMessagePtr& m = delegate->received[0];
  EXPECT_EQ(m->identifier(), "p1");
  EXPECT_EQ(m->options(), SendingOptionMesh);
  EXPECT_EQ(m->sender(), std::optional<std::string>("sender-user"));
  // The packet counts the hops it has left, while the delivered message tells how many it has
  // taken: 97 left out of 100 gives 3.
  EXPECT_EQ(m->privateInfo()->at("hops"), Value(3));
}

TEST_F(MeshForwarderTest, ADuplicateOrBadPacketSkipsOnlyItself) {
  auto op = addOperator({"n1"});
  forwarder->addReceivedMessageId("dup");
  Map malformed = packet({.id = "bad", .receiver = kLocal});
  malformed["track"] = Array{Value("not a number")};
  // The good packets stand before, between and after the bad ones, so giving up on the batch at
  // the first bad entry would lose "third" and "relay".
  const Array packets{Value(packet({.id = "first", .receiver = kLocal})), Value(packet({.id = "dup", .receiver = kLocal})),
                      Value(malformed), Value("not even a map"), Value(packet({.id = "third", .receiver = kLocal})),
                      Value(packet({.id = "relay", .receiver = "other"}))};
  forwarder->receiveForwardedContent(content(packets), std::string("n1"));

  std::vector<std::string> delivered;
  for (const auto& m : delegate->received) delivered.push_back(m->identifier());
  EXPECT_EQ(delivered, (std::vector<std::string>{"first", "third"}));
  EXPECT_EQ(op->sentToAll().size(), 2u);  // one confirmation each
  // Packets delivered to this device alone do not enter the forward list; only the one for another
  // user does.
  EXPECT_EQ(listedIds(), std::vector<std::string>{"relay"});
}

// The short lists forget: a reach confirmation or an eviction takes a packet out of the forward
// list, and the received ids keep only 50. A packet this device already took up must still be
// neither delivered nor relayed when it comes back within its lifetime.
TEST_F(MeshForwarderTest, APacketSeenBeforeIsNeitherDeliveredNorRelayedAgain) {
  struct Case {
    const char* name;
    PacketSpec spec;
    bool deliveredFirst;
  };
  const Case cases[] = {
      {"relayed for another user", {.id = "p1", .receiver = "other"}, false},
      {"broadcast", {.id = "p1", .receiverType = 1}, true},
      {"for this device, received ids rolled over", {.id = "p1", .receiver = kLocal}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    source->operators.clear();
    forwarder->resetForwardData();
    delegate->received.clear();
    auto op = addOperator({"n1", "n2"});
    // The same map is received twice, so the second arrival has the same id and creation time and
    // is still within its lifetime.
    const Map p = packet(c.spec);
    forwarder->receiveForwardedContent(content(Array{p}), std::string("n1"));
    ASSERT_EQ(delegate->received.size(), c.deliveredFirst ? 1u : 0u);

    // Out of both short lists.
    forwarder->notifyReachedContent(makeMap({{"mesh_reach", "p1"}}));
    // The received list holds 50 ids, so 50 new ones push "p1" out.
    for (int i = 0; i < 50; ++i) forwarder->addReceivedMessageId("other-" + std::to_string(i));
    // Without these two checks the test could pass for the wrong reason, with one of the short
    // lists still catching the repeat.
    ASSERT_FALSE(forwarder->listMeshObjectWithID("p1"));
    ASSERT_FALSE(forwarder->isDuplicatedMessageID("p1"));
    op->clearSent();

    // The repeat comes over the link of another user, which must make no difference.
    forwarder->receiveForwardedContent(content(Array{p}), std::string("n2"));
    EXPECT_EQ(delegate->received.size(), c.deliveredFirst ? 1u : 0u);
    EXPECT_TRUE(op->sentToUser().empty());
    EXPECT_TRUE(op->sentToAll().empty());
    EXPECT_FALSE(forwarder->listMeshObjectWithID("p1"));
  }

  // This device's own packet, back after its confirmation removed it.
  source->operators.clear();
  forwarder->resetForwardData();
  auto op = addOperator({"n1"});
  ASSERT_TRUE(forwarder->forwardMessage(meshMessage("own")));
  forwarder->notifyReachedContent(makeMap({{"mesh_reach", "own"}}));
  op->clearSent();
  // The sender is the local user, as in a copy that others have relayed back to this device.
  Map back = packet({.id = "own", .sender = kLocal, .receiver = "far-away"});
  forwarder->receiveForwardedContent(content(Array{back}), std::string("n1"));
  EXPECT_TRUE(op->sentToUser().empty());
  EXPECT_FALSE(forwarder->listMeshObjectWithID("own"));

  // The record ends with the packet's own lifetime.
  forwarder->resetForwardData();
  forwarder->receiveForwardedContent(content(Array{packet({.id = "short", .receiver = "other", .expiration = 100})}),
                                     std::string("n1"));
  EXPECT_TRUE(forwarder->hasSeenPacket("short"));
  sim.advanceSeconds(101);
  // The clock now stands 101 seconds after a packet with a lifetime of 100. Another packet is
  // taken in before the check, so the forwarder has handled new content after the lifetime ended.
  forwarder->receiveForwardedContent(content(Array{packet({.id = "later", .receiver = "other"})}), std::string("n1"));
  EXPECT_FALSE(forwarder->hasSeenPacket("short"));
}

TEST_F(MeshForwarderTest, SingleDictionaryContentIsOnePacketAndRepeatsAreNotDeliveredTwice) {
  addOperator({});
  const Map single = makeMap({{"mesh", packet({.receiverType = 1})}, {"sender", "n1"}});
  forwarder->receiveForwardedContent(single, std::string("n1"));
  forwarder->receiveForwardedContent(single, std::string("n1"));
  EXPECT_EQ(delegate->received.size(), 1u);
  // A message that failed to decrypt is offered again when it comes again.
  delegate->accept = false;
  const Map encrypted = content(Array{packet({.id = "e", .receiver = kLocal, .encrypted = true})});
  forwarder->receiveForwardedContent(encrypted, std::nullopt);
  forwarder->receiveForwardedContent(encrypted, std::nullopt);
  // One broadcast plus two offers of "e": the fake delegate records an offer even when it answers
  // no.
  EXPECT_EQ(delegate->received.size(), 3u);
}

TEST_F(MeshForwarderTest, RelayingSkipsListedPacketsAndUsesALargerOperatorForWhatDoesNotFit) {
  auto small = addOperator({"A", "B"}, 1000);
  auto large = addOperator({"A", "C"}, 65536);
  // The payload of 5000 bytes is over the first operator's limit of 1000 and well within the
  // second's 65536.
  const Array batch{Value(packet({.id = "big", .receiver = "other", .encrypted = true, .encPayload = Bytes(5000, 1)}))};
  forwarder->forwardPackages(batch);

  // Nobody got it through the first operator, so A stays open for the second.
  EXPECT_TRUE(small->sentToUser().empty());
  ASSERT_EQ(users(large->sentToUser()), (std::vector<std::string>{"A", "C"}));
  for (const SentContent& s : large->sentToUser()) {
    EXPECT_EQ(packetIds(s.content), std::vector<std::string>{"big"});
    // The packet came with the sender's point; A and then C were put in front of it. B is missing
    // because only the small operator could have reached it.
    EXPECT_EQ(*packetsOf(s.content)[0].find("track"), Value(trackOf({"C", "A", "sender-user"})));
  }
  EXPECT_EQ(forwarder->listMeshObjectWithID("big")->propagation(), 2);

  large->clearSent();
  // The packet is listed by now, so the same batch is skipped as a whole and neither operator
  // sends anything.
  forwarder->forwardPackages(batch);
  EXPECT_TRUE(small->sentToUser().empty());
  EXPECT_TRUE(large->sentToUser().empty());
}

// --- Gateway hand-off ---

// A packet no operator can carry would sit in the list and in its file for nothing (and a list of
// such packets can outgrow what the file reader accepts): it is neither sent nor listed.
TEST_F(MeshForwarderTest, RelayedPacketsLargerThanEveryOperatorCarriesAreNotListed) {
  auto small = addOperator({"A"}, 1000);
  // A disabled operator sends nothing, but its limit still counts for listing, as it may carry the
  // packet once it is enabled. With 2000 as the largest limit, the payload of 1500 is kept and the
  // one of 2001 is not.
  auto disabled = addOperator({}, 2000, /*enabled=*/false);
  Map padded = packet({.id = "padded", .receiver = "other"});
  padded["padding"] = std::string(100000, 'x');  // beyond the payload: the packet as a whole counts
  const Array batch{Value(packet({.id = "fits-disabled", .receiver = "other", .encrypted = true, .encPayload = Bytes(1500, 1)})),
                    Value(packet({.id = "too-big", .receiver = "other", .encrypted = true, .encPayload = Bytes(2001, 1)})),
                    Value(padded)};
  forwarder->forwardPackages(batch);
  EXPECT_TRUE(small->sentToUser().empty());
  EXPECT_EQ(listedIds(), std::vector<std::string>{"fits-disabled"});
}

TEST_F(MeshForwarderTest, GatewayPacketsArePostedWhereTheGatewayCanElseRelayed) {
  auto op = addOperator({"n2"});
  source->gateway = std::make_shared<meshtest::FakeGateway>();
  const Map gw = packet({.id = "gw", .receiverType = 2});

  // The gateway is asked even when it cannot send, and its refusal turns the packet into an
  // ordinary relayed one at once.
  source->gateway->canSend = false;
  forwarder->receiveForwardedContent(content(Array{gw}), std::string("n1"));
  EXPECT_EQ(source->gateway->requests.size(), 1u);
  EXPECT_EQ(users(op->sentToUser()), std::vector<std::string>{"n2"});
  EXPECT_TRUE(forwarder->listMeshObjectWithID("gw"));
  EXPECT_TRUE(delegate->received.empty());
  op->clearSent();
  // The next step receives the same packet again, which would be dropped as already seen without
  // this reset.
  forwarder->resetForwardData();

  source->gateway->canSend = true;
  forwarder->receiveForwardedContent(content(Array{gw}), std::string("n1"));
  // While the gateway holds the packet it is neither relayed nor listed; what happens next depends
  // on the completion.
  EXPECT_TRUE(op->sentToUser().empty());
  EXPECT_FALSE(forwarder->listMeshObjectWithID("gw"));
  source->gateway->complete(true);
  ASSERT_EQ(op->sentToAll().size(), 1u);
  // A successful post counts as arrival, so the mesh gets the same confirmation as for a packet
  // delivered to its receiver.
  EXPECT_EQ(Value(op->sentToAll()[0]), Value(makeMap({{"mesh_reach", "gw"}})));

  // The same packet again has been seen: it is not posted twice.
  forwarder->receiveForwardedContent(content(Array{gw}), std::string("n1"));
  // Two requests in all: the refused one and the accepted one. The third arrival adds none.
  EXPECT_EQ(source->gateway->requests.size(), 2u);

  forwarder->receiveForwardedContent(content(Array{packet({.id = "gw-2", .receiverType = 2})}), std::string("n1"));
  source->gateway->complete(false);
  // A failed post falls back to relaying. No user had been sent anything since the last clear, so
  // this one send belongs to "gw-2".
  EXPECT_EQ(users(op->sentToUser()), std::vector<std::string>{"n2"});
}

TEST_F(MeshForwarderTest, GatewayCompletionOutlivesTheTransmittersReference) {
  auto op = addOperator({"n2"});
  source->gateway = std::make_shared<meshtest::FakeGateway>();
  forwarder->receiveForwardedContent(content(Array{packet({.id = "gw", .receiverType = 2})}), std::nullopt);
  // Drops the fixture's reference while the post is still open. The confirmation must go out all
  // the same, so the completion cannot rely on anyone else keeping the forwarder alive.
  forwarder.reset();
  source->gateway->complete(true);
  EXPECT_EQ(op->sentToAll().size(), 1u);
}

// --- Dumps ---

// Two user UUIDs whose CRC-32 values lie on either side of the top bit.
std::pair<std::string, std::string> highAndLowUsers() {
  std::string high, low;
  // Runs until both halves have a user; a later name may replace an earlier one of the same half.
  // Values on both sides of the top bit matter because a signed 32-bit comparison would take the
  // high one as negative and turn the result round.
  for (int i = 0; high.empty() || low.empty(); ++i) {
    std::string u = "user-" + std::to_string(i);
    (crc32(u) >= 0x80000000u ? high : low) = u;
  }
  return {high, low};
}

TEST_F(MeshForwarderTest, TheUserWithTheGreaterCrcDumps) {
  const auto [high, low] = highAndLowUsers();
  struct Case {
    std::string local, peer;
    bool dumps;
  };
  // Of two different users exactly one starts the dump, whichever side looks at it. Equal values
  // start none, as the comparison is strict.
  const Case cases[] = {{high, low, true}, {low, high, false}, {high, high, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.local + " vs " + c.peer);
    // The local user is fixed when a forwarder is created, so each row needs its own instead of
    // the fixture's.
    auto f = MeshForwarder::create(c.local);
    f->setMeshSource(source);
    source->operators.clear();
    auto op = addOperator({c.peer});
    auto unrelated = addOperator({"someone"});
    EXPECT_EQ(f->checkForForwardCacheToUUID(c.peer), c.dumps);
    ASSERT_EQ(op->sentToUser().size(), c.dumps ? 1u : 0u);
    EXPECT_TRUE(unrelated->sentToUser().empty());
    if (c.dumps) {
      // The opening dump is sent even with nothing to give, because its flag asks the peer for
      // what it holds. An answer with no packets is not sent at all.
      EXPECT_EQ(Value(op->sentToUser()[0].content),
                Value(makeMap({{"mesh", Array{}}, {"dump", true}, {"sender", c.local}})));
    }
  }
}

TEST_F(MeshForwarderTest, DumpGivesOnlyWhatAnOperatorListingTheUserCanCarry) {
  auto small = addOperator({"peer"}, 1000);
  auto other = addOperator({"someone"}, 65536);
  // Each packet stands for one outcome: "a" fits and is new to the peer, "big" is over the limit
  // of the only operator that lists the peer, and "c" already has the peer in its track.
  const Map listed[] = {packet({.id = "a", .receiver = "x"}),
                        packet({.id = "big", .receiver = "x", .encrypted = true, .encPayload = Bytes(5000, 1)}),
                        packet({.id = "c", .receiver = "x", .trackUsers = {"peer"}})};
  // Puts the packets into the list without sending them, so their propagation starts at 0.
  for (const Map& p : listed) forwarder->addMeshObjectToList(MeshObject::fromForwardPacket(p, sim.now()));

  forwarder->forwardCacheToUUID("peer", true);
  ASSERT_EQ(small->sentToUser().size(), 1u);
  const Map dump = small->sentToUser()[0].content;
  EXPECT_EQ(packetIds(dump), std::vector<std::string>{"a"});
  EXPECT_EQ(dump.at("dump"), Value(true));
  EXPECT_EQ(dump.at("sender"), Value(kLocal));
  EXPECT_TRUE(other->sentToUser().empty());

  auto a = forwarder->listMeshObjectWithID("a");
  EXPECT_TRUE(a->containsTrackPoint("peer"));
  EXPECT_EQ(a->propagation(), 1);
  auto big = forwarder->listMeshObjectWithID("big");
  EXPECT_FALSE(big->containsTrackPoint("peer"));  // never sent, so never marked
  EXPECT_EQ(big->propagation(), 0);

  // The answer to a dump sends nothing when the user has had everything it can carry.
  small->clearSent();
  forwarder->forwardCacheToUUID("peer", false);
  EXPECT_TRUE(small->sentToUser().empty());
}

TEST_F(MeshForwarderTest, AReceivedDumpIsAnsweredToTheLinksUserBeforeItsPacketsAreHandled) {
  auto op = addOperator({"link-user", "named-sender"});
  forwarder->addMeshObjectToList(MeshObject::fromForwardPacket(packet({.id = "mine", .receiver = "x"}), sim.now()));
  // The packet already has the link's user and this device in its track, which leaves
  // "named-sender" as the only user to relay it to.
  Map dump = content(Array{packet({.id = "theirs", .receiver = "x", .trackUsers = {"link-user", kLocal}})},
                     "named-sender");
  dump["dump"] = true;
  forwarder->receiveForwardedContent(dump, std::string("link-user"));

  auto answers = op->sentTo("link-user");
  ASSERT_GE(answers.size(), 1u);
  // The answer carries a false flag, which keeps two devices from answering each other without
  // end.
  EXPECT_EQ(answers[0].content.at("dump"), Value(false));
  EXPECT_EQ(packetIds(answers[0].content), std::vector<std::string>{"mine"});
  // What the named sender gets is an ordinary relay. A dump flag there would mean the answer went
  // to the user named in the content instead of the one on the link.
  for (const SentContent& s : op->sentTo("named-sender")) EXPECT_FALSE(s.content.count("dump"));
  // The received packet is relayed on, not put into the answer.
  EXPECT_EQ(listedIds(), (std::vector<std::string>{"mine", "theirs"}));

  // An answer is not answered; a dump over a link without a known user is not answered either.
  op->clearSent();
  dump["dump"] = false;
  forwarder->receiveForwardedContent(dump, std::string("link-user"));
  dump["dump"] = true;
  forwarder->receiveForwardedContent(dump, std::nullopt);
  EXPECT_TRUE(op->sentToUser().empty());
}

// --- Reach confirmations and cancelled sends ---

TEST_F(MeshForwarderTest, ReachConfirmationReportsOwnPacketsOnceAndRemovesAny) {
  // The operator has no contacts, so the message is listed but goes to nobody; a confirmation must
  // work all the same.
  addOperator({});
  forwarder->forwardMessage(meshMessage("own"));
  forwarder->addMeshObjectToList(MeshObject::fromForwardPacket(packet({.id = "relayed", .receiver = "x"}), sim.now()));

  forwarder->notifyReachedContent(makeMap({{"mesh_reach", "own"}}));
  // The first confirmation removed the packet, so the second finds nothing to report.
  forwarder->notifyReachedContent(makeMap({{"mesh_reach", "own"}}));
  ASSERT_EQ(delegate->delivered.size(), 1u);
  EXPECT_EQ(delegate->delivered[0]->identifier(), "own");

  // An id that is not a string is ignored.
  forwarder->notifyReachedContent(makeMap({{"mesh_reach", 5}}));
  // A relayed packet leaves the list like an own one, but the delegate hears nothing of it, since
  // no local message belongs to it.
  forwarder->notifyReachedContent(makeMap({{"mesh_reach", "relayed"}}));
  EXPECT_EQ(delegate->delivered.size(), 1u);
  EXPECT_TRUE(listedIds().empty());
}

TEST_F(MeshForwarderTest, CancelledSendTakesBackTheTrackPointAndOnePropagation) {
  auto op = addOperator({"A", "B"});
  forwarder->forwardMessage(meshMessage("m1"));
  ASSERT_EQ(forwarder->listMeshObjectWithID("m1")->propagation(), 2);

  const Map sent = op->sentTo("A")[0].content;  // "mesh" holds a single packet here
  forwarder->cancelContentTransfer(sent, "A");
  auto m1 = forwarder->listMeshObjectWithID("m1");
  EXPECT_EQ(m1->propagation(), 1);
  EXPECT_FALSE(m1->containsTrackPoint("A"));
  EXPECT_TRUE(m1->containsTrackPoint("B"));

  forwarder->cancelContentTransfer(content(Array{sent.at("mesh")}), "B");
  // The propagation went from 2 to 1 with A and to 0 with the first cancel for B. This repeat
  // finds no point of B left and must not count down again.
  forwarder->cancelContentTransfer(content(Array{sent.at("mesh")}), "B");
  EXPECT_EQ(forwarder->listMeshObjectWithID("m1")->propagation(), 0);  // never below 0
  // A confirmation carries no packets, so cancelling its transfer has nothing to take back,
  // although it names a listed id.
  forwarder->cancelContentTransfer(makeMap({{"mesh_reach", "m1"}}), "B");

  // Taken back, the packet goes to A again at the next dump.
  op->clearSent();
  forwarder->forwardCacheToUUID("A", false);
  // An answer goes out only when there is something new for the user, so this send shows that the
  // track point of A is really gone.
  EXPECT_EQ(op->sentTo("A").size(), 1u);
}

// A stop ends what the operators still carry without a report. Every packet handed out in the
// session, whichever way, loses the track points of those users so that it is offered to them again;
// its propagation stays (the send may have landed). Track points from before the session stay.
TEST_F(MeshForwarderTest, StopTakesBackTheSessionsSendsButNotTheirPropagation) {
  const auto relayed = [&](const std::string& id) { return Value(packet({.id = id, .receiver = "other"})); };
  struct Case {
    const char* name;
    std::function<void()> hand;  // hands listed packets to A and B
  };
  const Case cases[] = {
      {"own message", [&] { addOperator({"A", "B"}); forwarder->forwardMessage(meshMessage("m1")); }},
      {"relayed packet", [&] { addOperator({"A", "B"}); forwarder->forwardPackages(Array{relayed("r1")}); }},
      {"dumped packet",
       [&] {
         // With no contacts at first, the packet is listed unsent. Users A and B then get it only
         // by dumps, one by each value of the dump flag.
         addOperator({});
         forwarder->forwardPackages(Array{relayed("r1")});
         addOperator({"A", "B"});
         forwarder->forwardCacheToUUID("A", true);
         forwarder->forwardCacheToUUID("B", false);
       }},
      {"one send failed already",
       [&] {
         auto op = addOperator({"A", "B"});
         forwarder->forwardMessage(meshMessage("m1"));
         // Leaves B as the only open send, with a propagation of 1, which the stop must not lower
         // a second time.
         forwarder->cancelContentTransfer(op->sentTo("A").at(0).content, "A");
       }},
      {"a batch larger than the list",
       [&] {
         addOperator({"A", "B"});
         Array batch;
         // With 120 packets some are pushed out of the list while the batch is handled, and the
         // sends of those still listed must be taken back all the same. Three digits keep the
         // order of the ids the same as that of the numbers.
         for (int i = 0; i < 120; ++i) batch.push_back(relayed(format("r%03d", i)));
         forwarder->forwardPackages(batch);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    source->operators.clear();
    forwarder->resetForwardData();
    c.hand();
    std::map<std::string, std::int64_t> propagation;
    for (const MeshObject& o : forwarder->forwardListSnapshot()) {
      // Makes sure the row really handed out each listed packet. Only B is checked, because in one
      // row the send to A has been cancelled already.
      ASSERT_TRUE(o.containsTrackPoint("B")) << o.meshID();
      propagation[o.meshID()] = o.propagation();
    }
    ASSERT_FALSE(propagation.empty());

    forwarder->cancelUnacknowledgedSends();
    std::map<std::string, std::int64_t> after;
    for (const MeshObject& o : forwarder->forwardListSnapshot()) {
      EXPECT_FALSE(o.containsTrackPoint("A")) << o.meshID();
      EXPECT_FALSE(o.containsTrackPoint("B")) << o.meshID();
      // The sender's own point was there before the session's sends, so it must survive the stop.
      EXPECT_TRUE(o.containsTrackPoint(o.sender().value_or(""))) << o.meshID();
      after[o.meshID()] = o.propagation();
    }
    // Compares ids as well as counts, so a packet that the stop removed from the list would also
    // fail here.
    EXPECT_EQ(after, propagation);
  }
}

// Four threads work on one forwarder: one receives, one cancels sends, one dumps and confirms, and
// one sends own messages and saves. What is sent depends on timing, so only rules that hold for
// any order are checked at the end.
TEST_F(MeshForwarderTest, ConcurrentCallersKeepTheListsConsistent) {
  auto op = addOperator({"A", "B", "C"});
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < 150; ++i) {
      // The "r" ids are new in each round, while the "b" ids start over after 60, so 150 rounds
      // also bring repeats: b0 to b29 come three times, the others twice.
      forwarder->receiveForwardedContent(content(Array{packet({.id = "r" + std::to_string(i), .receiver = "x"}),
                                                       packet({.id = "b" + std::to_string(i % 60), .receiverType = 1})}),
                                         std::string("A"));
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 150; ++i) {
      // Goes through all sends recorded so far in each round, so the same send is cancelled again
      // and again, which must not push a propagation below 0.
      for (const SentContent& s : op->sentToUser()) forwarder->cancelContentTransfer(s.content, s.uuid);
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 150; ++i) {
      forwarder->forwardCacheToUUID("C", i % 2 == 0);
      // Halving the index confirms each of r0 to r74 twice, at times perhaps before the packet has
      // arrived.
      forwarder->notifyReachedContent(makeMap({{"mesh_reach", "r" + std::to_string(i / 2)}}));
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 20; ++i) {
      forwarder->forwardMessage(meshMessage("own" + std::to_string(i)));
      forwarder->saveState();
    }
  });
  for (auto& t : threads) t.join();

  const auto listed = forwarder->forwardListSnapshot();
  EXPECT_LE(listed.size(), ForwardList::kCapacity);
  // The list must stay sorted by id, also after packets were added and removed from several
  // threads.
  EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end(),
                             [](const MeshObject& x, const MeshObject& y) { return x.meshID() < y.meshID(); }));
  for (const MeshObject& o : listed) EXPECT_GE(o.propagation(), 0);
  EXPECT_LE(forwarder->receivedPacketIDs().size(), ReceivedIds::kCapacity);
  // Created for the same user after the saves, so a list read back from storage has to keep to the
  // capacity too.
  auto reloaded = MeshForwarder::create(kLocal);
  EXPECT_LE(reloaded->forwardListSnapshot().size(), ForwardList::kCapacity);
}

}  // namespace
}  // namespace tw
