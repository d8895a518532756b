/*
 * Checks how the mesh relay's lists are kept on disk and read back when a forwarder starts. The
 * codec tests work on bytes in memory. The restart tests let one forwarder save and a second one,
 * made by MeshForwarder::create, load. The damage tests write chosen bytes through files() first,
 * and these have to be in place before create runs, since that is where loading happens. The
 * simulated device supplies both the clock and the file store, so forwarders made within one test
 * see the same files.
 */
#include "mesh/RelayStore.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "foundation/MessagePack.h"
#include "mesh/MeshForwarder.h"
#include "platform/Files.h"
#include "platform/sim/SimWorld.h"
#include "transmitter/TWTransmitter.h"
#include "transmitter/TransmitterComponents.h"
#include "tests/mesh/MeshFakes.h"

namespace tw {
namespace {

using meshtest::makePacket;
using meshtest::PacketSpec;

class RelayStoreTest : public ::testing::Test {
 protected:
  std::filesystem::path docs() const { return sim.device.documentsDirectory(); }
  platform::sim::SimFiles& files() { return sim.world.files(sim.device); }
  std::filesystem::path forwardFile() const { return docs() / "forward_twk_0108.list"; }
  std::filesystem::path receivedFile() const { return docs() / "received_twk_0108.list"; }

  // A packet whose payload holds one value of every kind, nested.
  Map richPacket(const std::string& id) {
    // The entries catch a codec that keeps the number but loses its kind: 5 appears both signed
    // and unsigned, 2^63 does not fit a signed 64-bit integer, and 2.0 is a float with a whole
    // value. The empty array inside the list and the map inside the map make the codec recurse.
    Map payload = makeMap({{"neg", std::int64_t{-5}},
                           {"signed", std::int64_t{5}},
                           {"unsigned", std::uint64_t{5}},
                           {"big", std::uint64_t{1} << 63},
                           {"float", 2.0},
                           {"bool", true},
                           {"text", "x"},
                           {"bytes", Bytes{0, 255}},
                           {"null", nullptr},
                           {"list", Array{Value(1), Value("a"), Value(Array{})}},
                           {"map", makeMap({{"inner", 1.5}})}});
    Map p = makePacket(PacketSpec{.id = id}, sim.now());
    p["payload"] = payload;
    p["hops"] = std::int64_t{9};  // signed, as the originator writes it
    return p;
  }

  // Compares through the accessors. Value equality treats a signed 5 and an unsigned 5 as equal,
  // so a test that cares about kinds also has to call expectSameKinds.
  static void expectSameObject(const MeshObject& a, const MeshObject& b) {
    EXPECT_EQ(Value(a.forwardPacket()), Value(b.forwardPacket()));
    EXPECT_EQ(a.propagation(), b.propagation());
    EXPECT_EQ(a.added(), b.added());
    EXPECT_EQ(a.localID(), b.localID());
    EXPECT_EQ(a.cachedPayloadSize(), b.cachedPayloadSize());
  }

  // Every value of the tree has the same kind in both (structural equality lets Int equal UInt).
  static void expectSameKinds(const Value& a, const Value& b) {
    // A failed ASSERT returns from this call alone, so the siblings of a mismatched value are
    // still compared.
    ASSERT_EQ(a.type(), b.type()) << a.describe();
    if (a.isArray()) {
      // Walks by the size and keys of `a` and looks each one up in `b`, so both trees must have
      // the same shape. Callers compare them with expectSameObject first.
      for (std::size_t i = 0; i < a.ifArray()->size(); ++i) expectSameKinds((*a.ifArray())[i], (*b.ifArray())[i]);
    } else if (a.isMap()) {
      for (const auto& [k, v] : *a.ifMap()) expectSameKinds(v, *b.find(k));
    }
  }

  // GoogleTest builds a new fixture for each test, so each one begins with its own device, clock
  // and files.
  meshtest::SimDevice sim;
};

TEST_F(RelayStoreTest, RoundTripKeepsEveryFieldAndKind) {
  // Gives the clock a fraction with nine digits, so a format that rounded `added` to milliseconds
  // would fail the comparison below.
  sim.advanceSeconds(0.123456789);
  auto a = std::make_shared<MeshObject>(richPacket("a"), 3, sim.now(), std::string("local-a"), 0);
  a->payloadSize();  // cached: written as the weight
  // Takes the other branch of several optional parts: encrypted, no local id, and payloadSize() is
  // not called, so no size has been computed by the test. Its time is one microsecond before the
  // first object's, so swapped or shared times would show.
  Map encrypted = makePacket(PacketSpec{.id = "b", .receiverType = 1, .encrypted = true}, sim.now());
  auto b = std::make_shared<MeshObject>(encrypted, 0, sim.now() - std::chrono::microseconds(1), std::nullopt, 0);

  auto decoded = decodeForwardList(encodeForwardList({a, b}));
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->size(), 2u);
  expectSameObject(*(*decoded)[0], *a);
  expectSameObject(*(*decoded)[1], *b);
  expectSameKinds(Value((*decoded)[0]->forwardPacket()), Value(a->forwardPacket()));
  expectSameKinds(Value((*decoded)[1]->forwardPacket()), Value(b->forwardPacket()));

  // Order matters here as well as content: the restart test shows that the newest id stands first.
  auto ids = decodeReceivedIds(encodeReceivedIds({"new", "old"}));
  EXPECT_EQ(ids, (std::vector<std::string>{"new", "old"}));
}

TEST_F(RelayStoreTest, RestartRestoresBothListsInOrder) {
  {
    auto forwarder = MeshForwarder::create("local-user");
    // Added as c, a, b so that insertion order differs from the id order expected after the
    // restart. Each add is followed by a quarter second, which gives each object its own `added`
    // time.
    for (const char* id : {"c", "a", "b"}) {
      auto o = MeshObject::fromForwardPacket(richPacket(id), sim.now());
      // Gives a distinct value per id: a is 0, b is 1, c is 2. A propagation attached to the wrong
      // packet after sorting would be noticed.
      o->setPropagation(id[0] - 'a');
      forwarder->addMeshObjectToList(o);
      sim.advanceSeconds(0.25);
    }
    forwarder->addReceivedMessageId("first");
    forwarder->addReceivedMessageId("second");
    forwarder->saveState();
  }
  auto restored = MeshForwarder::create("local-user");
  auto listed = restored->forwardListSnapshot();
  ASSERT_EQ(listed.size(), 3u);
  // Three steps of 250 ms have passed, so 750 ms back is the moment "c" was added. From there "a"
  // is at 0.25 s and "b" at 0.5 s.
  const WallTime start = sim.now() - std::chrono::milliseconds(750);
  const std::pair<const char*, double> expected[] = {{"a", 0.25}, {"b", 0.5}, {"c", 0.0}};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(listed[i].meshID(), expected[i].first);
    EXPECT_EQ(listed[i].propagation(), expected[i].first[0] - 'a');
    // 0.25 and 0.5 are exact in binary, so the cast from floating seconds brings in no rounding
    // and the times can be compared for equality.
    EXPECT_EQ(listed[i].added(), start + std::chrono::duration_cast<WallTime::duration>(
                                             std::chrono::duration<double>(expected[i].second)));
    // richPacket starts with 9 hops. Across taking the packet in, saving and reloading, exactly
    // one is counted off.
    EXPECT_EQ(listed[i].forwardPacket().at("hops"), Value(8));
  }
  // "second" was added last and comes first: the newest id leads, and the file keeps that order.
  EXPECT_EQ(restored->receivedPacketIDs(), (std::vector<std::string>{"second", "first"}));
}

TEST_F(RelayStoreTest, MissingOrDamagedFilesGiveEmptyListsEachOnItsOwn) {
  // An absent optional means no file at all, while an engaged but empty Bytes means a file of zero
  // bytes. Both files are removed first so that nothing from the previous case is loaded.
  auto withFiles = [&](std::optional<Bytes> forward, std::optional<Bytes> received) {
    files().remove(forwardFile());
    files().remove(receivedFile());
    if (forward) {
      EXPECT_TRUE(files().write(forwardFile(), *forward));
    }
    if (received) {
      EXPECT_TRUE(files().write(receivedFile(), *received));
    }
    return MeshForwarder::create("local-user");
  };
  const Bytes goodForward = encodeForwardList({std::make_shared<MeshObject>(richPacket("a"), 0, sim.now(), std::nullopt, 0)});
  const Bytes goodReceived = encodeReceivedIds({"r1"});
  // Starts from a valid encoding and alters one field, so a refusal can be due to nothing but the
  // version. The map is copied out in the same expression because the decoded result is a
  // temporary.
  Map wrongVersion = *msgpack::decode(goodReceived)->ifMap();
  wrongVersion["version"] = 2;
  Bytes truncated(goodForward.begin(), goodForward.begin() + static_cast<std::ptrdiff_t>(goodForward.size() / 2));

  struct Case {
    const char* name;
    std::optional<Bytes> forward, received;
    std::size_t forwardCount, receivedCount;
  };
  // The counts are 1 where a list loads and 0 where it is refused. The mixed rows show that one
  // bad file does not empty the other list. In "files swapped" both files are well-formed, so each
  // loader has to notice that the content belongs to the other list.
  const Case cases[] = {
      {"neither file", std::nullopt, std::nullopt, 0, 0},
      {"both good", goodForward, goodReceived, 1, 1},
      {"damaged forward, good received", Bytes{0xde, 0xad, 0xbe, 0xef}, goodReceived, 0, 1},
      {"truncated forward", truncated, goodReceived, 0, 1},
      {"good forward, empty received", goodForward, Bytes{}, 1, 0},
      {"received of another version", goodForward, msgpack::encode(wrongVersion), 1, 0},
      {"files swapped", goodReceived, goodForward, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto forwarder = withFiles(c.forward, c.received);
    EXPECT_EQ(forwarder->forwardListSnapshot().size(), c.forwardCount);
    EXPECT_EQ(forwarder->receivedPacketIDs().size(), c.receivedCount);
  }
}

TEST_F(RelayStoreTest, LoadedListsAreCheckedSortedAndDeduplicated) {
  // Builds the object directly, so the file carries exactly the propagation given here, which
  // later tells the two "z" entries apart.
  auto entry = [&](const std::string& id, std::int64_t propagation) {
    return std::make_shared<MeshObject>(makePacket(PacketSpec{.id = id}, sim.now()), propagation, sim.now(), std::nullopt, 0);
  };
  // The encoder writes this packet as it is; the check on loading is what has to reject a `track`
  // that is not a list.
  Map malformed = makePacket(PacketSpec{.id = "bad"}, sim.now());
  malformed["track"] = "not a list";
  // Five entries go in and three come out: "bad" fails the check, the second "z" is a repeat, and
  // the rest are sorted to a, m, z.
  Bytes forward = encodeForwardList({entry("z", 1), entry("m", 2), entry("z", 3),
                                     std::make_shared<MeshObject>(malformed, 0, sim.now(), std::nullopt, 0),
                                     entry("a", 4)});
  ASSERT_TRUE(files().write(forwardFile(), forward));
  ASSERT_TRUE(files().write(receivedFile(), encodeReceivedIds({"x", "y", "x"})));

  auto forwarder = MeshForwarder::create("local-user");
  auto listed = forwarder->forwardListSnapshot();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].meshID(), "a");
  EXPECT_EQ(listed[1].meshID(), "m");
  EXPECT_EQ(listed[2].meshID(), "z");
  EXPECT_EQ(listed[2].propagation(), 1);  // the first of the repeated id
  EXPECT_EQ(forwarder->receivedPacketIDs(), (std::vector<std::string>{"x", "y"}));
}

// The sweep right after start subtracts `added` from now: times that would overflow it are dropped
// on load, the rest of the file is kept.
TEST_F(RelayStoreTest, AddedTimesOutOfRangeDropTheirEntryOnLoad) {
  auto at = [](std::int64_t ns) { return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::nanoseconds(ns))); };
  auto entry = [&](const std::string& id, WallTime added) {
    return std::make_shared<MeshObject>(makePacket(PacketSpec{.id = id}, sim.now()), 0, added, std::nullopt, 0);
  };
  // The good entry comes last in the file, so it is found only if loading continues past the three
  // refused ones.
  const Bytes forward = encodeForwardList({entry("a-smallest", at(std::numeric_limits<std::int64_t>::min())),
                                           entry("b-before-1970", at(-1)),
                                           entry("c-largest", at(std::numeric_limits<std::int64_t>::max())),
                                           entry("d-good", sim.now())});
  ASSERT_TRUE(files().write(forwardFile(), forward));

  auto forwarder = MeshForwarder::create("local-user");
  // Runs the sweep over what was loaded, so the result shows both that the bad times are gone and
  // that the good entry passes the sweep.
  forwarder->discardInvalidPackets();
  const auto listed = forwarder->forwardListSnapshot();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].meshID(), "d-good");
}

// The seen record lives in a third file of its own: it survives a restart, a reset empties it, and
// a damaged one is kept aside (mode 0600) while the record starts empty and the lists still load.
TEST_F(RelayStoreTest, SeenRecordHasItsOwnFileAndADamagedOneIsKeptAside) {
  const auto seenFile = docs() / "seen_twk_0108.list";
  const auto aside = docs() / "seen_twk_0108.list.damaged";
  {
    auto forwarder = MeshForwarder::create("local-user");
    // The packet is addressed to "other", not to this user, and passing through is enough to put
    // its id in the seen record.
    forwarder->receiveForwardedContent(
        makeMap({{"mesh", Array{Value(makePacket(PacketSpec{.id = "relayed", .receiver = "other"}, sim.now()))}},
                 {"sender", "n1"}}),
        std::string("n1"));
    forwarder->saveState();
  }
  ASSERT_TRUE(files().exists(seenFile));
  EXPECT_TRUE(MeshForwarder::create("local-user")->hasSeenPacket("relayed"));

  const Bytes damaged{0xde, 0xad};
  // Written without protection on purpose: the copy set aside is later expected to have Complete,
  // so it cannot simply keep the mode of the damaged file.
  ASSERT_TRUE(files().write(seenFile, damaged, platform::FileProtection::None));
  ASSERT_TRUE(files().write(receivedFile(), encodeReceivedIds({"r1"})));
  // Creating the forwarder is what moves the damaged record aside; no save is needed for it.
  auto forwarder = MeshForwarder::create("local-user");
  EXPECT_TRUE(forwarder->seenPackets().empty());
  EXPECT_EQ(forwarder->receivedPacketIDs(), std::vector<std::string>{"r1"});
  ASSERT_TRUE(files().exists(aside));
  EXPECT_EQ(files().read(aside, 1024), std::optional<Bytes>(damaged));
  EXPECT_EQ(files().protection(aside), platform::FileProtection::Complete);

  // Puts an id in the record again, so the empty record after the reset is not just the one left
  // by the damaged file.
  forwarder->receiveForwardedContent(
      makeMap({{"mesh", Array{Value(makePacket(PacketSpec{.id = "again", .receiver = "other"}, sim.now()))}}, {"sender", "n1"}}),
      std::string("n1"));
  forwarder->resetForwardData();
  EXPECT_TRUE(MeshForwarder::create("local-user")->seenPackets().empty());
  EXPECT_EQ(files().read(aside, 1024), std::optional<Bytes>(damaged));  // a good file is never set aside
}

TEST_F(RelayStoreTest, TypedFormRefusesWhatItDidNotWrite) {
  // Covers a bare value, an empty array, and pairs whose two elements do not fit together. The
  // sixth value wraps an array holding a bare 1, so the refusal of an inner element has to reach
  // the outermost call.
  const Value refused[] = {Value(5), Value(Array{}), Value(Array{Value(9), Value(1)}),
                           Value(Array{Value(2), Value("5")}), Value(Array{Value(4), Value(5)}),
                           Value(Array{Value(7), Value(Array{Value(1)})}), Value(Array{Value(0), Value(1)})};
  for (const Value& v : refused) EXPECT_FALSE(untypedValue(v)) << v.describe();
}

TEST_F(RelayStoreTest, ResetWritesEmptyListsWithOrWithoutAForwarder) {
  {
    auto forwarder = MeshForwarder::create("local-user");
    forwarder->addMeshObjectToList(MeshObject::fromForwardPacket(richPacket("a"), sim.now()));
    forwarder->addReceivedMessageId("r");
    forwarder->resetForwardData();
    EXPECT_TRUE(forwarder->forwardListSnapshot().empty());
  }
  // Decodes the files directly instead of creating a forwarder, because a forwarder also shows
  // empty lists when a file is missing or damaged.
  auto check = [&] {
    auto f = files().read(forwardFile(), 1 << 20);
    auto r = files().read(receivedFile(), 1 << 20);
    ASSERT_TRUE(f && r);
    // If decoding fails, the fallback is a list with one null pointer. Its size of 1 fails the
    // check, so an unreadable file cannot pass for an empty list.
    EXPECT_EQ(decodeForwardList(*f).value_or(std::vector<MeshObjectPtr>{MeshObjectPtr()}).size(), 0u);
    EXPECT_EQ(decodeReceivedIds(*r), std::vector<std::string>{});
  };
  check();

  auto forwarder = MeshForwarder::create("local-user");
  forwarder->addMeshObjectToList(MeshObject::fromForwardPacket(richPacket("b"), sim.now()));
  forwarder->addReceivedMessageId("r");
  forwarder->saveState();
  // The saved file now holds "b" and "r" and no forwarder from this test is left, so the hook
  // below has to write the empty lists by itself.
  forwarder.reset();
  // The transmitter's hook for a session change while no forwarder exists.
  installMeshComponents();
  TransmitterComponents components = defaultTransmitterComponents();
  ASSERT_TRUE(components.resetMeshRelayFiles && components.makeMeshForwarder);
  components.resetMeshRelayFiles();
  check();
  EXPECT_TRUE(components.makeMeshForwarder("local-user"));
}

TEST_F(RelayStoreTest, FailedWriteKeepsTheListsInMemory) {
  auto forwarder = MeshForwarder::create("local-user");
  forwarder->addReceivedMessageId("r");
  // The count starts from this call, so the first write of the save succeeds and the second fails.
  files().failWrite(2);  // the forward list goes first, then the received ids
  forwarder->saveState();
  EXPECT_EQ(forwarder->receivedPacketIDs(), std::vector<std::string>{"r"});
  EXPECT_FALSE(files().exists(receivedFile()));
  // Fails the very next write, to show that saveRelayLists reports it through its return value.
  files().failWrite(1);
  EXPECT_FALSE(saveRelayLists(sim.device, ForwardList{}, ReceivedIds{}));
}

// A device that never relays anything writes its three empty files once: the transmitter's first
// session at creation, another one adopted, a start and a stop change nothing in them.
TEST_F(RelayStoreTest, AnIdleTransmitterWritesItsEmptyFilesOnce) {
  // Has to come before the transmitter is created, so that it can build its mesh forwarder, which
  // is checked below.
  installMeshComponents();
  auto transmitter = TWTransmitter::create("relay-store-test");
  ASSERT_TRUE(transmitter->generateTarnwickSessionWithUUID("6a1c3e2f-0000-4000-8000-000000000001"));
  transmitter->startWithProfile(0);
  sim.advanceSeconds(2);
  ASSERT_TRUE(transmitter->meshForwarder());
  transmitter->stop();
  sim.advanceSeconds(2);
  // One write for each of the three files. A start, stop or session change that rewrote unchanged
  // lists would raise this number.
  EXPECT_EQ(files().writes(), 3u);
  for (const char* name : {kForwardListFileName, kReceivedListFileName, kSeenListFileName}) {
    EXPECT_TRUE(files().exists(docs() / name)) << name;
  }
  // Something to keep: the next save writes it.
  auto forwarder = MeshForwarder::create("local-user");
  forwarder->addReceivedMessageId("r");
  forwarder->saveState();
  // One more than before, not three: the received list changed, and the two files whose content
  // stayed the same are skipped.
  EXPECT_EQ(files().writes(), 4u);
  EXPECT_EQ(MeshForwarder::create("local-user")->receivedPacketIDs(), std::vector<std::string>{"r"});
}

}  // namespace
}  // namespace tw
