// The relay under a steady load: 100 devices over a random graph, a message every 20 s (user packets
// and broadcasts), links flapping all along and many of them down for a while and then restored at
// once. Long after the forward lists have filled up, a packet a device has already seen must not be
// delivered or relayed again, so the cost per message stays flat, no restore sets off a storm and
// nobody hears a message twice.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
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
using test::MeshHost;
using test::MeshSimulation;

double peakResidentMegabytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

TEST(MeshLoadTest, HundredDevicesFlappingLinksStayFlatWithoutDuplicates) {
  constexpr std::uint64_t kSeed = 5;
  constexpr int kMessages = 70;  // one every 20 s: 23 virtual minutes
  constexpr int kOutageStart = 55, kOutageEnd = 62;
  MeshSimulation sim(kSeed);
  sim.world().setShuffleSeed(kSeed);
  sim.world().setMaxTasksPerRun(2'000'000);
  const auto hosts = sim.addMany(100, "d");
  const auto uuids = MeshSimulation::uuidsOf(hosts);
  sim.net().linkRandom(uuids, 0.02, kSeed);
  sim.run();
  const auto links = sim.linksAmong(uuids);
  sim.net().clearTrace();

  std::mt19937_64 random(kSeed);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  std::vector<std::pair<std::string, std::size_t>> userPackets;  // id, receiver
  std::vector<std::pair<std::string, std::size_t>> broadcasts;   // id, originator
  std::set<std::size_t> down;
  std::vector<std::size_t> contentsPerMessage;
  std::size_t peakWindow = 0;  // most contents in one 20 s window
  for (int m = 0; m < kMessages; ++m) {
    const std::size_t from = pick(hosts.size());
    if (m % 5 == 4) {
      broadcasts.emplace_back(sim.broadcast(*hosts[from]), from);
    } else {
      std::size_t to = pick(hosts.size() - 1);
      if (to >= from) ++to;
      userPackets.emplace_back(sim.sendMesh(*hosts[from], uuids[to]), to);
    }
    // A few links flap every step; during the outage a third of them are down.
    for (int k = 0; k < 3; ++k) {
      const std::size_t l = pick(links.size());
      sim.flap(links[l], l, down);
    }
    if (m == kOutageStart) {
      for (std::size_t l = 0; l < links.size(); l += 3) {
        if (down.insert(l).second) sim.net().unlink(links[l].first, links[l].second);
      }
    }
    if (m == kOutageEnd) {
      for (std::size_t l : down) sim.net().link(links[l].first, links[l].second);
      down.clear();
    }
    sim.run(20s);
    const std::size_t contents = sim.meshContentsSent();
    contentsPerMessage.push_back(contents);
    peakWindow = std::max(peakWindow, contents);
    sim.net().clearTrace();
  }
  for (std::size_t l : down) sim.net().link(links[l].first, links[l].second);
  sim.run(60s);

  std::size_t duplicates = 0, wrongReceiver = 0, missing = 0;
  for (const auto& [id, to] : userPackets) {
    const auto counts = sim.deliveryCounts(id);
    if (counts.empty()) ++missing;
    for (const auto& [uuid, n] : counts) {
      if (uuid != uuids[to]) ++wrongReceiver;
      duplicates += n - 1;
    }
  }
  std::size_t broadcastCopies = 0, broadcastExtra = 0;
  for (const auto& [id, from] : broadcasts) {
    for (const auto& [uuid, n] : sim.deliveryCounts(id)) {
      broadcastCopies += n;
      broadcastExtra += n - 1;
    }
  }
  auto average = [&](std::size_t first, std::size_t last) {
    std::size_t sum = 0;
    for (std::size_t i = first; i < last; ++i) sum += contentsPerMessage[i];
    return static_cast<double>(sum) / static_cast<double>(last - first);
  };
  const double early = average(0, 40), late = average(45, kOutageStart);
  const double afterRestore = average(kOutageEnd, kOutageEnd + 5);
  std::printf("mesh load: %zu devices, %zu links, %d messages (%zu user packets, %zu broadcasts)\n", hosts.size(),
              links.size(), kMessages, userPackets.size(), broadcasts.size());
  std::printf("  contents per message: %.0f (first 40), %.0f (messages 45-54, lists full), %.0f (after the restore "
              "of %zu links), %zu at most in one 20 s window\n",
              early, late, afterRestore, links.size() / 3, peakWindow);
  std::printf("  user packets delivered twice: %zu, to someone else: %zu, never: %zu; broadcast copies %zu, extra %zu\n",
              duplicates, wrongReceiver, missing, broadcastCopies, broadcastExtra);
  std::printf("  peak resident memory of the process: %.0f MiB\n", peakResidentMegabytes());

  EXPECT_EQ(duplicates, 0u);
  EXPECT_EQ(wrongReceiver, 0u);
  EXPECT_EQ(broadcastExtra, 0u);
  // Full lists do not make a message dearer, and a mass restore sets off no storm: what follows it
  // costs a few messages' worth (packets that waited behind the outage), not a flood.
  EXPECT_LT(late, 1.5 * early);
  EXPECT_LT(afterRestore, 2.5 * early);
  EXPECT_LT(static_cast<double>(peakWindow), 6 * early);
}

}  // namespace
}  // namespace tw
