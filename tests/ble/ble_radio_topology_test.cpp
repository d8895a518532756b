// The mesh relay over the simulated radio: a line of five devices (several hops, the one-hop reach
// confirmation, a broadcast) and a 10 x 10 grid of a hundred devices with a broadcast and fifty
// random mesh messages, whose statistics the test prints; a relay stopped while it hands a packet on.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "ble/BLEMessageOperator.h"
#include "foundation/StringUtils.h"
#include "mesh/MeshForwarder.h"
#include "tests/ble/BleSimulation.h"

namespace tw::ble::test {
namespace {

using namespace std::chrono_literals;

// Exercises mesh forwarding end to end with simulated devices whose time is virtual. The tests
// first build a topology and wait for the expected link counts, because a send made earlier would
// depend on links that may not exist yet. A send runs through sim.on on the sending device and
// yields an optional id, and that id is the key to every host's deliveries. After a wait succeeds
// the tests advance ten more seconds, so that a late second copy would be counted before the
// totals are compared.
bool has(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

// Lists the mesh IDs in the device's forward list. A forwarder of another type gives an empty
// result, the same as an empty list.
std::vector<std::string> listedIDs(BleDevice& d) {
  std::vector<std::string> ids;
  if (auto f = std::dynamic_pointer_cast<MeshForwarder>(d.transmitter->meshForwarder())) {
    for (const MeshObject& o : f->forwardListSnapshot()) ids.push_back(o.meshID());
  }
  return ids;
}

class BleMeshLine : public ::testing::TestWithParam<std::uint64_t> {};

// Each seed shuffles the ready global-queue work differently.
TEST_P(BleMeshLine, SeveralHopsOneHopConfirmationAndBroadcast) {
  BleSimulation sim(GetParam(), GetParam());
  std::vector<BleDevice*> line;
  for (std::size_t i = 0; i < 5; ++i) line.push_back(&sim.addDevice("d" + std::to_string(i), BleSimulation::uuidFor(i)));
  // Only adjacent devices hear each other, which makes four pairs: 0-1, 1-2, 2-3 and 3-4. A packet
  // from one end to the other has no shorter way than through all three devices between them.
  for (std::size_t i = 0; i + 1 < line.size(); ++i) sim.inRange(*line[i], *line[i + 1]);
  sim.startAll(ConnectionModeAutomatic);
  // The two ends have one neighbour each, the inner devices two.
  ASSERT_TRUE(sim.runUntilLinked({1, 2, 2, 2, 1}, 60s)) << sim.radio().traceText();

  BleDevice& first = *line.front();
  BleDevice& last = *line.back();
  auto id = sim.on(first, [&](TWTransmitter& t) { return t.sendDictionary(makeMap({{"to", "end"}}), last.uuid, SendingOptionMesh); });
  ASSERT_TRUE(id);
  ASSERT_TRUE(sim.runUntil([&] { return !last.host->deliveriesOf(*id).empty(); }, 60s)) << sim.radio().traceText();
  // The wait above ends at the first delivery; a duplicate on its way gets time to arrive before
  // the count is taken.
  sim.advance(10s);
  const auto got = last.host->deliveriesOf(*id);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].from, first.uuid);
  EXPECT_TRUE(got[0].mesh);
  // Hops count the links crossed, not the relays: d0 to d1, d2, d3 and d4 makes 4.
  EXPECT_EQ(got[0].hops, 4);
  // Relays carry the packet without handing it to their own host.
  for (std::size_t i = 1; i + 1 < line.size(); ++i) EXPECT_TRUE(line[i]->host->deliveriesOf(*id).empty());
  // The receiver confirms to its neighbour only: the last relay drops the packet, the originator hears nothing.
  EXPECT_FALSE(has(listedIDs(*line[3]), *id));
  EXPECT_FALSE(has(first.host->calls(), "reached " + *id));

  // Sent from the middle, the broadcast has to spread both ways, two links to each end.
  auto broadcast = sim.on(*line[2], [&](TWTransmitter& t) {
    return t.sendDictionary(makeMap({{"to", "all"}}), std::nullopt, SendingOptionBroadcast);
  });
  ASSERT_TRUE(broadcast);
  ASSERT_TRUE(sim.runUntil([&] {
    // The sender is left out of the wait since it gets no delivery of its own broadcast; the loop
    // below expects 0 for it and 1 for the others.
    return std::all_of(line.begin(), line.end(), [&](BleDevice* d) { return d == line[2] || !d->host->deliveriesOf(*broadcast).empty(); });
  }, 60s)) << sim.radio().traceText();
  sim.advance(10s);
  for (BleDevice* d : line) EXPECT_EQ(d->host->deliveriesOf(*broadcast).size(), d == line[2] ? 0u : 1u) << d->name;
}

INSTANTIATE_TEST_SUITE_P(Seeds, BleMeshLine, ::testing::Values(1u, 2u, 3u));

// A relay that stops while it hands a packet on ends that transfer without any report. After its
// restart the packet must still reach its receiver, once, whichever of the two dumps.
TEST(BleMeshRelay, PacketItCarriesAtStopArrivesOnceAfterTheRestart) {
  std::vector<std::string> byCrc = {BleSimulation::uuidFor(0), BleSimulation::uuidFor(1), BleSimulation::uuidFor(2)};
  // Ascending by CRC, so a holds the lowest in both rounds and its order towards b stays the same.
  // Only b and c swap: with relayDumps true b takes index 2 and c index 1, otherwise the reverse.
  std::sort(byCrc.begin(), byCrc.end(), [](const std::string& x, const std::string& y) { return crc32(x) < crc32(y); });
  for (const bool relayDumps : {true, false}) {
    SCOPED_TRACE(relayDumps ? "the relay dumps" : "the receiver dumps");
    BleSimulation sim;
    BleDevice& a = sim.addDevice("a", byCrc[0]);
    BleDevice& b = sim.addDevice("b", byCrc[relayDumps ? 2 : 1]);
    BleDevice& c = sim.addDevice("c", byCrc[relayDumps ? 1 : 2]);
    sim.inRange(a, b);
    sim.inRange(b, c);
    sim.startAll(ConnectionModeAutomatic);
    ASSERT_TRUE(sim.runUntilLinked({1, 2, 1}, 60s)) << sim.radio().traceText();
    sim.advance(5s);

    // Large enough that handing it on takes many chunks.
    Map big;
    for (int i = 0; i < 100; ++i) big["k" + std::to_string(i)] = std::string(100, static_cast<char>('a' + i % 26));
    // Taken before the send, so that mesh transfers b made earlier do not satisfy the wait below.
    const std::uint64_t relayTransfers = BleSimulation::meshTransfersSent(b);
    auto id = sim.on(a, [&](TWTransmitter& t) { return t.sendDictionary(big, c.uuid, SendingOptionMesh); });
    ASSERT_TRUE(id);
    // Returns once b's count has grown, while the packet is still on its way to c. If the whole
    // packet got through regardless, the check for no deliveries at c would end the test.
    ASSERT_TRUE(sim.world().runUntil([&] { return BleSimulation::meshTransfersSent(b) > relayTransfers; }, 30s)) << sim.radio().traceText();
    sim.on(b, [](TWTransmitter& t) { t.stop(); });
    sim.advance(10s);
    ASSERT_TRUE(c.host->deliveriesOf(*id).empty()) << "the transfer was not cut off by the stop";

    // Nothing is sent a second time, so whatever c receives from here on stems from the single
    // send above.
    sim.start(b, ConnectionModeAutomatic);
    ASSERT_TRUE(sim.runUntil([&] { return !c.host->deliveriesOf(*id).empty(); }, 60s)) << sim.radio().traceText();
    sim.advance(10s);
    const auto got = c.host->deliveriesOf(*id);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].dictionary, big);
    EXPECT_TRUE(b.host->deliveriesOf(*id).empty());
  }
}

TEST(BleMeshGrid, HundredDevicesBroadcastAndRandomMeshMessages) {
  constexpr std::size_t kSide = 10;
  BleSimulation sim(7);
  std::vector<BleDevice*> grid;
  for (std::size_t i = 0; i < kSide * kSide; ++i) grid.push_back(&sim.addDevice("g" + std::to_string(i), BleSimulation::uuidFor(i)));
  // The returned neighbour counts serve as the link counts to wait for, since corner, edge and
  // inner devices differ.
  const std::vector<std::size_t> neighbours = sim.placeGrid(grid, kSide);
  // Both clocks start before the devices do, so the printed times include linking up.
  const auto realStart = std::chrono::steady_clock::now();
  const auto virtualStart = sim.world().now();
  sim.startAll(ConnectionModeAutomatic);
  ASSERT_TRUE(sim.runUntilLinked(neighbours, 5min)) << "the grid did not link up";

  const auto sent = sim.sendGridLoad(grid);
  for (const auto& s : sent) ASSERT_TRUE(s.id) << "a send was refused";
  // The result is ignored on purpose: after a time-out the statistics are still printed, and the
  // comparison at the end reports the shortfall.
  sim.runUntil([&] { const auto t = BleSimulation::tally(sent); return t.delivered == t.expected; }, 5min);
  sim.advance(10s);
  const auto [deliveries, expected, duplicates] = BleSimulation::tally(sent);
  std::uint64_t transfers = 0;
  for (BleDevice* d : grid) transfers += BleSimulation::meshTransfersSent(*d);
  const double virtualSeconds = std::chrono::duration<double>(sim.world().now() - virtualStart).count();
  const double realSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - realStart).count();
  // The casts match %llu on platforms where std::uint64_t is another type, and the contents per
  // message print as 0 when nothing was delivered.
  std::printf("grid %zux%zu: delivered %llu of %llu (%.3f), %llu duplicates, %.2f mesh contents sent per delivered "
              "message, virtual %.1f s, real %.2f s (%.0fx)\n",
              kSide, kSide, static_cast<unsigned long long>(deliveries), static_cast<unsigned long long>(expected),
              static_cast<double>(deliveries) / static_cast<double>(expected), static_cast<unsigned long long>(duplicates),
              deliveries ? static_cast<double>(transfers) / static_cast<double>(deliveries) : 0.0, virtualSeconds,
              realSeconds, virtualSeconds / realSeconds);
  EXPECT_EQ(deliveries, expected) << "every device is within the hop limit";
  EXPECT_EQ(duplicates, 0u);
}

}  // namespace
}  // namespace tw::ble::test
