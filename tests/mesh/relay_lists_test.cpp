/*
 * Exercises the bounded relay lists first on their own and then through a forwarder that reports
 * to a fake delegate. The shared fixture owns a simulated device whose clock supplies the times,
 * so a test ages packets by advancing that clock or by shifting their `added` time. The first
 * tests fill a forward list to its 48 places and check which packet gives way, then sweep out
 * packets that have become invalid. The id records follow, with their own capacity and expiry
 * rules. The last tests repeat eviction and sweeping on the forwarder, where the propagation count
 * decides whether a dropped packet is reported.
 */
#include "mesh/RelayLists.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>

#include "mesh/MeshForwarder.h"
#include "mesh/RelayStore.h"
#include "platform/Files.h"
#include "tests/mesh/MeshFakes.h"

namespace tw {
namespace {

using meshtest::makePacket;
using meshtest::PacketSpec;
using std::chrono::seconds;

// Zero padding makes text order equal numeric order up to 999, which the id-ordered checks depend
// on: unpadded, "id-9" would sort after "id-10".
std::string idFor(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "id-%03d", i);
  return buf;
}

class RelayListsTest : public ::testing::Test {
 protected:
  // The packet itself is made with the current simulated time whatever `added` is, so shifting
  // `added` changes the age the list ranks by and not the packet's own times.
  MeshObjectPtr object(const std::string& id, WallTime added, std::int64_t propagation = 0) {
    return std::make_shared<MeshObject>(makePacket(PacketSpec{.id = id}, sim.now()), propagation, added, std::nullopt, 0);
  }
  std::vector<std::string> ids(const std::vector<MeshObjectPtr>& objects) {
    std::vector<std::string> out;
    for (const auto& o : objects) out.push_back(o->meshID());
    return out;
  }
  // A full list whose packet i was added i seconds after the start (ids inserted out of order).
  void fill(ForwardList& list, std::size_t count) {
    // Stepping by 7 visits each index once only while `count` is not a multiple of 7. With 47 the
    // order runs 0, 7, ... 42, 2, 9 and so on; with 49 it would repeat seven ids and leave the
    // list short.
    for (std::size_t k = 0; k < count; ++k) {
      const int i = static_cast<int>((k * 7) % count);
      list.add(object(idFor(i), sim.now() + seconds(i)));
    }
  }

  // Belongs to the base fixture, so it is constructed before a derived fixture's members and
  // destroyed after them; a forwarder held there never outlives the device.
  meshtest::SimDevice sim;
};

TEST_F(RelayListsTest, ForwardListStaysInIdOrderWithoutRepeats) {
  ForwardList list;
  fill(list, 47);
  // A longer string sorts after its own prefix, so this id falls between "id-005" and "id-006".
  // Six ids (000 to 005) precede it, which gives index 6. It also takes the 48th and last place,
  // so nothing is evicted yet.
  auto added = list.add(object("id-005x", sim.now() + seconds(100)));
  EXPECT_TRUE(added.inserted);
  ASSERT_EQ(list.size(), 48u);
  EXPECT_TRUE(std::is_sorted(list.items().begin(), list.items().end(),
                             [](const MeshObjectPtr& a, const MeshObjectPtr& b) { return a->meshID() < b->meshID(); }));
  EXPECT_EQ(list.items()[6]->meshID(), "id-005x");

  // The repeat differs in both time and propagation, so the check on the listed propagation of 0
  // shows that a duplicate neither replaces nor updates the entry.
  auto again = list.add(object("id-005x", sim.now() + seconds(200), 3));
  EXPECT_TRUE(again.duplicate);
  EXPECT_EQ(list.find("id-005x")->propagation(), 0);  // the listed one stays
  EXPECT_EQ(list.size(), 48u);
}

// One row of the full-list test. Refusal needs the new packet to be no newer than the earliest
// listed one, so an equal `added` is refused just as an older one is.
struct EvictionCase {
  const char* name;
  int newAddedSeconds;                 // relative to the start; packet i of the full list has i
  std::vector<int> tiedWithOldest;     // packets whose `added` is moved to the earliest time
  bool allEqualToNew;                  // every listed packet has the new packet's `added`
  const char* evicted;                 // nullptr: the new packet is refused
};

TEST_F(RelayListsTest, FullListEvictsTheOldestOrRefusesTheNewPacket) {
  const EvictionCase cases[] = {
      {"newer packet evicts the earliest", 100, {}, false, "id-000"},
      {"tie on the earliest evicts the lower id", 100, {30}, false, "id-000"},
      {"all as old as the new one: refused", 0, {}, true, nullptr},
      {"new one older than every listed: refused", -5, {}, false, nullptr},
  };
  for (const EvictionCase& c : cases) {
    SCOPED_TRACE(c.name);
    ForwardList list;
    std::vector<MeshObjectPtr> objects;
    for (int i = 0; i < 48; ++i) {
      WallTime added = c.allEqualToNew ? sim.now() : sim.now() + seconds(i);
      objects.push_back(object(idFor(i), added));
    }
    // Replaces the object at its own index, keeping the id. For the row with 30, packets 0 and 30
    // then share the earliest time and the id decides between them.
    for (int i : c.tiedWithOldest) objects[static_cast<std::size_t>(i)] = object(idFor(i), sim.now());
    list.assign(objects);
    ASSERT_EQ(list.size(), 48u);

    auto fresh = object("id-new", sim.now() + seconds(c.newAddedSeconds));
    auto result = list.add(fresh);
    EXPECT_EQ(list.size(), 48u);
    if (c.evicted) {
      EXPECT_TRUE(result.inserted);
      ASSERT_TRUE(result.evicted);
      EXPECT_EQ(result.evicted->meshID(), c.evicted);
      EXPECT_FALSE(list.find(c.evicted));
      EXPECT_TRUE(list.find("id-new"));
    } else {
      // A refusal sets neither flag, which is how a caller tells it from a duplicate.
      EXPECT_FALSE(result.inserted);
      EXPECT_FALSE(result.duplicate);
      EXPECT_FALSE(list.find("id-new"));
    }
  }
}

// The earliest packets sit at places 9 and 20 while the first entry, "id-000", is ten seconds
// newer. Evicting whatever stands at the front would therefore fail here, although it would pass
// the tie row of the previous test.
TEST_F(RelayListsTest, TieOnTheEarliestEvictsTheLowerIdEvenWhenListedLater) {
  ForwardList list;
  std::vector<MeshObjectPtr> objects;
  for (int i = 0; i < 48; ++i) objects.push_back(object(idFor(i), sim.now() + seconds(10 + i)));
  objects[20] = object(idFor(20), sim.now());
  objects[9] = object(idFor(9), sim.now());
  list.assign(objects);
  auto result = list.add(object("id-new", sim.now() + seconds(500)));
  ASSERT_TRUE(result.evicted);
  EXPECT_EQ(result.evicted->meshID(), "id-009");
}

// A relay file may hold any number of entries; keeping the newest must not cost a scan per entry
// dropped (20 000 entries took seconds that way).
TEST_F(RelayListsTest, AssigningAHugeListKeepsTheNewestQuickly) {
  constexpr int kCount = 20000;
  std::vector<MeshObjectPtr> objects;
  objects.reserve(kCount);
  const Map shared = makePacket(PacketSpec{}, sim.now());
  // 7919 shares no factor with 20000, so the ids are a permutation without repeats and their order
  // is unrelated to age. The largest product, 19999 * 7919, is about 158 million and fits an int.
  auto idOf = [](int i) {
    char id[16];
    std::snprintf(id, sizeof id, "h-%05d", (i * 7919) % kCount);
    return std::string(id);
  };
  for (int i = 0; i < kCount; ++i) {
    Map p = shared;
    p["id"] = idOf(i);
    // Packets 0-9 of the newest 50 share one `added`: the lower ids among them go first.
    const int age = i >= kCount - 50 ? std::max(i, kCount - 41) : i;
    objects.push_back(std::make_shared<MeshObject>(std::move(p), 0, sim.now() + seconds(age), std::nullopt, 0));
  }
  // Of the 48 places, 40 go to packets 19960 to 19999, which have distinct times. Packets 19950 to
  // 19959 all have age 19959 and compete for the remaining 8, so the two lowest ids among them
  // drop out. The final sort matches the list's id order.
  std::vector<std::string> expected, tied;
  for (int i = kCount - 40; i < kCount; ++i) expected.push_back(idOf(i));
  for (int i = kCount - 50; i < kCount - 40; ++i) tied.push_back(idOf(i));
  std::sort(tied.begin(), tied.end());
  expected.insert(expected.end(), tied.begin() + 2, tied.end());
  std::sort(expected.begin(), expected.end());

  ForwardList list;
  const auto started = std::chrono::steady_clock::now();
  list.assign(std::move(objects));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(ids(list.items()), expected);
}

// The list takes invalid packets in; validity is judged when `removeInvalid` runs. Propagation 201
// fails and 200 passes, so the limit is inclusive. "f-kept-long" has a distant expiration but was
// added 14950 seconds before the start: it passes the first sweep and, at 15051 seconds, falls to
// the limit on time in the list.
TEST_F(RelayListsTest, SweepRemovesEveryInvalidPacketInListOrder) {
  ForwardList list;
  const WallTime start = sim.now();
  auto packetWith = [&](const std::string& id, PacketSpec spec) {
    spec.id = id;
    return makePacket(spec, start);
  };
  list.add(object("a-valid", start));
  list.add(std::make_shared<MeshObject>(packetWith("b-no-hops", {.hops = 0}), 0, start, std::nullopt, 0));
  list.add(std::make_shared<MeshObject>(packetWith("c-expires", {.expiration = 100}), 2, start, std::nullopt, 0));
  list.add(object("d-propagated", start, 201));
  list.add(object("e-valid", start, 200));
  list.add(std::make_shared<MeshObject>(packetWith("f-kept-long", {.expiration = 90000}), 0,
                                        start - seconds(15000 - 50), std::nullopt, 0));

  EXPECT_TRUE(list.removeInvalid(start).size() == 2u);  // hops and propagation fail at once
  sim.advanceSeconds(101);
  auto removed = list.removeInvalid(sim.now());
  EXPECT_EQ(ids(removed), (std::vector<std::string>{"c-expires", "f-kept-long"}));
  EXPECT_EQ(ids(list.items()), (std::vector<std::string>{"a-valid", "e-valid"}));
  EXPECT_TRUE(list.removeInvalid(sim.now()).empty());
}

// However the ids come in (delivered one by one, or read back from a file of any length), exactly the
// 50 newest stay, newest first: the 50th newest is still a duplicate, the 51st no longer is.
TEST_F(RelayListsTest, ReceivedIdsKeepTheFiftyNewest) {
  enum class Way { OneByOne, Assigned, FromTheFile };
  const std::pair<const char*, Way> ways[] = {
      {"delivered one by one", Way::OneByOne},
      {"assigned newest first", Way::Assigned},
      {"read back by a forwarder", Way::FromTheFile},
  };
  for (const int count : {49, 50, 51, 120}) {
    std::vector<std::string> newestFirst;
    for (int i = count - 1; i >= 0; --i) newestFirst.push_back(idFor(i));
    // With 120 ids, "id-119" down to "id-070" stay, and `newestFirst[50]`, "id-069", is the first
    // one forgotten. With 49 or 50 nothing is dropped.
    const std::vector<std::string> kept(newestFirst.begin(), newestFirst.begin() + std::min(count, 50));
    for (const auto& [name, way] : ways) {
      SCOPED_TRACE(std::string(name) + ", " + std::to_string(count) + " ids");
      std::vector<std::string> items;
      std::function<bool(const std::string&)> isDuplicate;
      ReceivedIds received;
      std::shared_ptr<MeshForwarder> forwarder;
      switch (way) {
        case Way::OneByOne:
          for (int i = 0; i < count; ++i) received.add(idFor(i));
          break;
        case Way::Assigned:
          received.assign(newestFirst);
          break;
        case Way::FromTheFile:
          // The file has to be in place before the forwarder is created, since the forwarder gets
          // its ids from there.
          ASSERT_TRUE(sim.world.files(sim.device).write(sim.device.documentsDirectory() / "received_twk_0108.list",
                                                     encodeReceivedIds(newestFirst)));
          forwarder = MeshForwarder::create("local-user");
          break;
      }
      if (forwarder) {
        items = forwarder->receivedPacketIDs();
        isDuplicate = [&](const std::string& id) { return forwarder->isDuplicatedMessageID(id); };
      } else {
        items = received.items();
        isDuplicate = [&](const std::string& id) { return received.contains(id); };
      }
      EXPECT_EQ(items, kept);
      EXPECT_TRUE(isDuplicate(kept.back()));
      if (count > 50) {
        EXPECT_FALSE(isDuplicate(newestFirst[50]));
      }
    }
  }

  ReceivedIds received;
  // The input is newest first, so of two equal ids the earlier position, the newer one, is kept.
  received.assign({"x", "y", "x", "z"});
  EXPECT_EQ(received.items(), (std::vector<std::string>{"x", "y", "z"}));
}

// The forwarder reports what the list evicts, refuses or sweeps.
// The seen record holds ids until their packets expire, the soonest-expiring making room when
// full, and keeps the later time for an id recorded twice.
TEST_F(RelayListsTest, SeenPacketsKeepIdsUntilTheirPacketsExpire) {
  // The arguments of `add` are the id, the time its packet expires and the current time. Adding
  // also drops what has expired by that current time, so the record shrinks without a separate
  // sweep.
  SeenPackets seen;
  seen.add("a", 100, 0);
  seen.add("b", 200, 0);
  seen.add("a", 50, 0);  // an earlier time does not shorten the record
  EXPECT_TRUE(seen.contains("a"));
  seen.add("c", 300, 150);  // "a" (100) has expired by 150
  EXPECT_FALSE(seen.contains("a"));
  EXPECT_TRUE(seen.contains("b"));
  seen.removeExpired(250);
  EXPECT_EQ(seen.items(), (std::vector<SeenPackets::Entry>{{"c", 300}}));

  seen.clear();
  // Expiry times rise with the index, which makes "id-0" at 1000 the single soonest to expire once
  // the record is full.
  for (std::size_t i = 0; i < SeenPackets::kCapacity; ++i) seen.add("id-" + std::to_string(i), 1000.0 + static_cast<double>(i), 0);
  seen.add("late", 5000, 0);
  EXPECT_EQ(seen.size(), SeenPackets::kCapacity);
  EXPECT_FALSE(seen.contains("id-0"));  // the one expiring first made room
  EXPECT_TRUE(seen.contains("late"));
  seen.add("early", 10, 0);  // would expire before everything recorded: not kept
  EXPECT_FALSE(seen.contains("early"));
  // A NaN compares false with every number, so it could neither be ordered among the expiry times
  // nor ever count as expired; such an id is not recorded.
  seen.add("nan", std::numeric_limits<double>::quiet_NaN(), 0);
  EXPECT_FALSE(seen.contains("nan"));
}

// Adds a forwarder and a delegate that collects reports: each inner vector in `notForwarded` holds
// the ids of one call. The forwarder is made in `SetUp`, when the simulated device already exists.
class ForwarderListReportsTest : public RelayListsTest {
 protected:
  void SetUp() override {
    forwarder = MeshForwarder::create("local-user");
    forwarder->setMeshDelegate(delegate);
  }
  std::shared_ptr<meshtest::FakeDelegate> delegate = std::make_shared<meshtest::FakeDelegate>();
  std::shared_ptr<MeshForwarder> forwarder;
};

TEST_F(ForwarderListReportsTest, EvictionReportsOnlyPacketsNeverGivenToAnyone) {
  struct Case {
    const char* name;
    std::int64_t oldestPropagation;
    bool allSameAsNew;
    std::vector<std::vector<std::string>> reports;
  };
  const Case cases[] = {
      {"never forwarded oldest is reported", 0, false, {{"id-000"}}},
      {"forwarded oldest goes silently", 4, false, {}},
      {"refused new packet is reported", 0, true, {{"id-new"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The forwarder is shared by the cases, so its list is emptied first. The delegate's record is
    // cleared afterwards, so that nothing from the reset counts towards the case.
    forwarder->resetForwardData();
    delegate->notForwarded.clear();
    for (int i = 0; i < 48; ++i) {
      WallTime added = c.allSameAsNew ? sim.now() : sim.now() - seconds(48 - i);
      // Apart from packet 0, the listed packets have propagation 1, meaning already given to
      // someone. Ages run from 48 seconds for packet 0 to 1 second for packet 47, so packet 0 is
      // the one evicted unless all times are equal.
      forwarder->addMeshObjectToList(object(idFor(i), added, i == 0 ? c.oldestPropagation : 1));
    }
    ASSERT_EQ(forwarder->forwardListSnapshot().size(), 48u);
    forwarder->addMeshObjectToList(object("id-new", sim.now()));
    EXPECT_EQ(delegate->notForwarded, c.reports);
    EXPECT_EQ(forwarder->forwardListSnapshot().size(), 48u);
  }
}

// "b" expires together with "a" and "c" but has propagation 3, so it leaves the list without being
// reported.
TEST_F(ForwarderListReportsTest, SweepReportsNeverForwardedPacketsInOneCall) {
  forwarder->addMeshObjectToList(object("a", sim.now(), 0));
  forwarder->addMeshObjectToList(object("b", sim.now(), 3));
  forwarder->addMeshObjectToList(object("c", sim.now(), 0));
  forwarder->addMeshObjectToList(std::make_shared<MeshObject>(
      makePacket(PacketSpec{.id = "keep", .expiration = 90000}, sim.now()), 0, sim.now(), std::nullopt, 0));
  forwarder->discardInvalidPackets();
  EXPECT_TRUE(delegate->notForwarded.empty());  // nothing invalid: nothing reported

  sim.advanceSeconds(3601);  // past the others' expiration
  forwarder->discardInvalidPackets();
  EXPECT_EQ(delegate->notForwarded, (std::vector<std::vector<std::string>>{{"a", "c"}}));
  ASSERT_EQ(forwarder->forwardListSnapshot().size(), 1u);
  EXPECT_EQ(forwarder->forwardListSnapshot()[0].meshID(), "keep");
}

TEST_F(ForwarderListReportsTest, InvalidOrListedPacketsAreIgnoredSilently) {
  forwarder->addMeshObjectToList(object("a", sim.now(), 1));
  forwarder->addMeshObjectToList(object("a", sim.now(), 7));
  // Unlike the bare list, the forwarder checks validity on adding: 500 is over the propagation
  // limit of 200, so the packet is never listed.
  forwarder->addMeshObjectToList(object("over", sim.now(), 500));
  auto listed = forwarder->forwardListSnapshot();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].propagation(), 1);
  EXPECT_TRUE(delegate->notForwarded.empty());

  // An id that matches no listed packet leaves the list as it was.
  forwarder->discardPacketsWithLocalIDs({"whatever"});
  EXPECT_EQ(forwarder->forwardListSnapshot().size(), 1u);
}

}  // namespace
}  // namespace tw
