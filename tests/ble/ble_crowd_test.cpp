// Twenty devices in one room in automatic mode for ten virtual minutes, devices leaving and
// coming back: never two links for one pair, and in the end no record of a device that is gone.

#include <gtest/gtest.h>

#include <iostream>
#include <random>
#include <set>

#include "platform/ble/sim/SimRadio.h"
#include "platform/sim/SimWorld.h"
#include "tests/support/BleManagerProbes.h"

namespace {

using namespace std::chrono_literals;
using tw::platform::Duration;
using tw::test::AutomaticDevice;
namespace ble = tw::ble;
namespace sim = tw::platform::ble::sim;

// Simulates a room of AutomaticDevices on one SimWorld and one SimRadio, with departures played as
// pairs going out of range. The test advances the world second by second, moves devices through
// setAway and asks doubleLinks after each step whether two devices are each other's central. At
// the end settled decides when the records match the devices still present. Identifiers, the radio
// and the random choices all derive from one seed.
struct Crowd {
  explicit Crowd(std::uint64_t seed) : radio(config(seed)), rng(seed) {
    for (int i = 0; i < kDevices; ++i) {
      // Each device has its own generator, so its UUID depends only on the seed and its index:
      // seed 11 gives the generator seeds 11000 to 11019.
      std::mt19937_64 ids(seed * 1000 + static_cast<std::uint64_t>(i));
      devices.push_back(std::make_unique<AutomaticDevice>(world, "d" + std::to_string(i), tw::Uuid::random(ids).lowercaseString()));
      radio.attach(*devices.back()->context);
    }
    away.assign(kDevices, false);
  }
  static sim::SimRadioConfig config(std::uint64_t seed) {
    sim::SimRadioConfig c;
    c.seed = seed;
    c.traceCapacity = 1u << 16;
    return c;
  }

  void setAway(int i, bool isAway) {
    away[static_cast<std::size_t>(i)] = isAway;
    // Devices that are away are skipped, so a pair comes back into range only when both are
    // present. If 3 and 5 are away and 3 returns, the pair stays cut until 5 returns, and that
    // call finds 3 present and joins them.
    for (int j = 0; j < kDevices; ++j)
      if (j != i && !away[static_cast<std::size_t>(j)]) radio.setInRange(*devices[i]->context, *devices[j]->context, !isAway);
  }

  // Pairs where each side is the other's central.
  std::vector<std::string> doubleLinks() const {
    // Who each device writes to as central.
    std::vector<std::set<std::string>> centralOf(kDevices);
    // The connection type describes the remote end, so a record marked peripheral means this
    // device is the link's central.
    for (int i = 0; i < kDevices; ++i)
      for (const auto& p : devices[i]->manager->peers())
        if (p->connectionType() == ble::BLEConnectionTypePeripheral) centralOf[static_cast<std::size_t>(i)].insert(p->uuid);
    std::vector<std::string> out;
    // Starting j above i names a pair once, as d3-d7 and not again as d7-d3.
    for (int i = 0; i < kDevices; ++i)
      for (int j = i + 1; j < kDevices; ++j)
        if (centralOf[static_cast<std::size_t>(i)].count(devices[j]->uuid) &&
            centralOf[static_cast<std::size_t>(j)].count(devices[i]->uuid))
          out.push_back(devices[i]->context->name() + "-" + devices[j]->context->name());
    return out;
  }

  // Every present device linked once to every other present device, and holding no other record.
  bool settled() const {
    const auto present = static_cast<std::size_t>(std::count(away.begin(), away.end(), false));
    for (int i = 0; i < kDevices; ++i) {
      if (away[static_cast<std::size_t>(i)]) continue;
      const auto& d = *devices[i];
      // Counting both records and links catches leftovers as well as missing links: with 15
      // devices present, each needs 14 records, all linked. The subtraction cannot wrap, because a
      // device reaching this line is itself counted as present.
      if (d.manager->peers().size() != present - 1 || d.linked() != present - 1) return false;
    }
    return true;
  }

  std::size_t records() const {
    std::size_t n = 0;
    for (const auto& d : devices) n += d->manager->peers().size();
    return n;
  }
  std::size_t links() const {
    std::size_t n = 0;  // counted at the centrals
    // A link has a record at both ends; adding only those at the central counts it once.
    for (const auto& d : devices)
      for (const auto& p : d->manager->peers()) n += p->connectionType() == ble::BLEConnectionTypePeripheral;
    return n;
  }

  static constexpr int kDevices = 20;
  // Members are destroyed in reverse order, so the devices go before the radio and the world they
  // run on.
  tw::platform::sim::SimWorld world;
  sim::SimRadio radio;
  std::mt19937_64 rng;
  std::vector<std::unique_ptr<AutomaticDevice>> devices;
  std::vector<bool> away;
};

TEST(BleCrowd, TwentyDevicesForTenMinutesWithDevicesLeavingAndComingBack) {
  Crowd crowd(11);
  // Ten minutes of twenty devices run a great many tasks, so the world's limit per run is raised
  // far above what that needs.
  crowd.world.setMaxTasksPerRun(std::size_t{1} << 32);
  for (auto& d : crowd.devices) ASSERT_TRUE(d->start());

  // The maximum duration means that no return is due.
  std::vector<Duration> returnAt(Crowd::kDevices, Duration::max());
  std::uniform_int_distribution<int> pick(0, Crowd::kDevices - 1);
  std::uniform_int_distribution<int> stay(5, 40);
  std::size_t worstDouble = 0;
  for (int second = 0; second < 600; ++second) {
    crowd.world.advance(1s);
    const Duration now = crowd.world.now();
    // Returns come before the departure of the same second, so a device that has just come back
    // can be picked to leave again.
    for (int i = 0; i < Crowd::kDevices; ++i) {
      if (crowd.away[static_cast<std::size_t>(i)] && now >= returnAt[static_cast<std::size_t>(i)]) {
        crowd.setAway(i, false);
        returnAt[static_cast<std::size_t>(i)] = Duration::max();
      }
    }
    // Departures are tried at seconds 3, 10, 17 and so on up to 598. A pick that is already away
    // is passed over, which keeps its planned return.
    if (second % 7 == 3) {
      const int i = pick(crowd.rng);
      if (!crowd.away[static_cast<std::size_t>(i)]) {
        crowd.setAway(i, true);
        returnAt[static_cast<std::size_t>(i)] = now + std::chrono::seconds(stay(crowd.rng));
      }
    }
    const auto doubles = crowd.doubleLinks();
    worstDouble = std::max(worstDouble, doubles.size());
    ASSERT_TRUE(doubles.empty()) << "at " << second << " s: " << ::testing::PrintToString(doubles);
  }

  // The end: everyone back, then five leave for good.
  for (int i = 0; i < Crowd::kDevices; ++i)
    if (crowd.away[static_cast<std::size_t>(i)]) crowd.setAway(i, false);
  // Devices 0, 4, 8, 12 and 16 leave, so 15 remain.
  for (int i = 0; i < 5; ++i) crowd.setAway(i * 4, true);
  const Duration cut = crowd.world.now();
  ASSERT_TRUE(crowd.world.runUntil([&] { return crowd.settled(); }, 120s)) << "links " << crowd.links();
  const Duration settle = crowd.world.now() - cut;
  for (int i = 0; i < Crowd::kDevices; ++i) {
    if (crowd.away[static_cast<std::size_t>(i)]) continue;
    // The totals in settled could match with a wrong record in place of a right one; this looks
    // for the departed users by UUID.
    for (int g = 0; g < 5; ++g) EXPECT_FALSE(crowd.devices[i]->peerFor(crowd.devices[g * 4]->uuid));
  }
  EXPECT_TRUE(crowd.doubleLinks().empty());
  std::cout << "20 devices, 600 s with departures, then 5 gone: " << crowd.links() << " links, " << crowd.records()
            << " records, settled in " << std::chrono::duration<double>(settle).count() << " s virtual\n";
}

}  // namespace
