// The mesh relay over larger topologies: the hop limit along a line, a broadcast flooding a grid,
// and user packets over a random graph whose links come and go.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/mesh/MeshSimulation.h"

namespace tw {
namespace {

using namespace std::chrono_literals;
using ::testing::IsEmpty;
using test::MeshHost;
using test::MeshSimulation;
using Kind = test::TraceEntry::Kind;

// Profile 1 gives a packet 50 hops. The originator lists it with 49 (its own take-up counts), so the
// device at distance d receives it with 50 - d. A device passes a packet on only while the value it
// received is positive, and delivery needs no hop left: the device at distance 50 receives "hops" 0
// and delivers it, the one at distance 51 never receives it.
TEST(MeshTopologyTest, ProfileOneReachesFiftyHopsAndNoFurther) {
  MeshSimulation sim;
  const auto line = sim.addMany(52, "n", /*profile=*/1);
  sim.net().linkLine(MeshSimulation::uuidsOf(line));
  sim.run();

  const std::string atLimit = sim.sendMesh(*line[0], line[50]->uuid);
  const std::string beyond = sim.sendMesh(*line[0], line[51]->uuid);
  sim.run(5s);

  const auto got = line[50]->host->deliveriesOf(atLimit);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].hops(), 50);
  EXPECT_THAT(line[51]->host->deliveries(), IsEmpty());
  EXPECT_EQ(sim.net().count(line[51]->uuid, Kind::MeshReceived), 0u);
  // The packet for distance 51 made it to distance 50, which did not pass it on.
  EXPECT_THAT(line[50]->listedIDs(), IsEmpty());
  for (std::size_t d = 1; d < 50; ++d) {
    EXPECT_THAT(line[d]->host->deliveries(), IsEmpty()) << "device " << d;
  }
}

TEST(MeshTopologyTest, BroadcastReachesEveryDeviceOfAGridOnce) {
  MeshSimulation sim;
  const auto grid = sim.addMany(100, "g");
  sim.net().linkGrid(MeshSimulation::uuidsOf(grid), 10);
  sim.run();
  const std::size_t before = sim.meshContentsSent();

  const std::string id = sim.broadcast(*grid[0]);
  sim.run(5s);

  std::size_t delivered = 0;
  for (std::size_t i = 0; i < grid.size(); ++i) {
    const auto got = grid[i]->host->deliveriesOf(id);
    if (i == 0) {
      EXPECT_THAT(got, IsEmpty()) << "the originator";
      continue;
    }
    ASSERT_EQ(got.size(), 1u) << "device " << i;
    EXPECT_TRUE(got[0].broadcast);
    EXPECT_EQ(got[0].hops(), static_cast<std::int64_t>(i / 10 + i % 10)) << "device " << i;
    ++delivered;
  }
  const std::size_t contents = sim.meshContentsSent() - before;
  std::printf("grid 10 x 10 broadcast: %zu mesh contents sent for %zu delivered devices (%.2f per device)\n", contents,
              delivered, static_cast<double>(contents) / static_cast<double>(delivered));
  EXPECT_EQ(sim.net().counters(grid[0]->uuid).reachSent, 0u);
}

// Links torn down and restored and transmitters restarting while user packets and broadcasts
// travel: no packet is delivered twice or to anyone but its receivers, and once every link is back
// each one has arrived.
TEST(MeshTopologyTest, PacketsOverFlappingLinksAndRestartsArriveExactlyOnce) {
  for (const std::uint64_t seed : {11u, 23u, 47u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    MeshSimulation sim(seed);
    // Reports that arrive at one moment run in a seeded order, as on a concurrent queue.
    sim.world().setShuffleSeed(seed);
    const auto hosts = sim.addMany(20, "r");
    const auto uuids = MeshSimulation::uuidsOf(hosts);
    sim.net().linkRandom(uuids, 0.1, seed);
    sim.run();
    std::vector<std::pair<std::string, std::string>> links;
    for (const auto& u : uuids) {
      for (const auto& v : sim.net().neighbours(u)) {
        if (u < v) links.emplace_back(u, v);
      }
    }

    std::mt19937_64 random(seed);
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    std::vector<std::pair<std::string, std::size_t>> sent;  // packet id, receiver index
    std::vector<std::pair<std::string, std::size_t>> broadcasts;  // packet id, originator index
    std::set<std::size_t> down;
    for (int step = 0; step < 40; ++step) {
      const std::size_t from = pick(hosts.size());
      if (step % 5 == 4) {
        broadcasts.emplace_back(sim.broadcast(*hosts[from]), from);
      } else {
        std::size_t to = pick(hosts.size() - 1);
        if (to >= from) ++to;
        sent.emplace_back(sim.sendMesh(*hosts[from], uuids[to]), to);
      }
      const std::size_t l = pick(links.size());
      if (down.count(l)) {
        sim.net().link(links[l].first, links[l].second);
        down.erase(l);
      } else {
        sim.net().unlink(links[l].first, links[l].second);
        down.insert(l);
      }
      if (step % 8 == 7) {
        // A transmitter restarts: its links drop and come back, its relay lists go through the files.
        // It waits for the transfers in flight to land: a stop ends what its operator still carries
        // without a report, and mesh content has no acknowledgement, so those packets would stay
        // marked as given to their neighbours.
        ASSERT_TRUE(sim.world().runUntil([&] { return sim.net().inFlight() == 0; }, 1s));
        MeshHost& h = *hosts[pick(hosts.size())];
        sim.stop(h);
        sim.start(h);
      }
      sim.run(std::chrono::milliseconds(5 + pick(40)));
    }
    for (std::size_t l : down) sim.net().link(links[l].first, links[l].second);
    sim.run(10s);

    for (const auto& [id, to] : sent) {
      const auto counts = sim.deliveryCounts(id);
      ASSERT_LE(counts.size(), 1u) << "packet " << id << " reached more than its receiver";
      ASSERT_EQ(counts.size(), 1u) << "packet " << id << " to " << hosts[to]->name << " never arrived";
      EXPECT_EQ(counts.begin()->first, uuids[to]);
      EXPECT_EQ(counts.begin()->second, 1u) << "packet " << id << " delivered more than once";
    }
    for (const auto& [id, from] : broadcasts) {
      const auto counts = sim.deliveryCounts(id);
      EXPECT_EQ(counts.size(), hosts.size() - 1) << "broadcast " << id << " from " << hosts[from]->name;
      EXPECT_EQ(counts.count(uuids[from]), 0u) << "broadcast " << id << " back at its originator";
      for (const auto& [uuid, n] : counts) EXPECT_EQ(n, 1u) << "broadcast " << id << " at " << sim.host(uuid).name;
    }
  }
}

}  // namespace
}  // namespace tw
