// Many simulated devices advertising and scanning: speed and reproducibility of the radio.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <iostream>
#include <map>

#include "foundation/Uuid.h"
#include "platform/ble/sim/SimRadio.h"
#include "platform/sim/SimWorld.h"

namespace {

using namespace std::chrono_literals;
namespace ble = tw::platform::ble;

const ble::BleUuid kService = *tw::Uuid::parse("BA7822FF-8F01-CFEA-4141-40DE5DAE22FF");
const ble::BleUuid kCharacteristic = *tw::Uuid::parse("BA7816BF-8F01-CFEA-4141-40DE5DAE22FF");

// Advertises and scans, and counts what it hears per remote object. With `talk` set it also
// connects to every device it hears, subscribes, writes once and expects a notification back.
class Node : public ble::CentralManagerDelegate,
             public ble::PeripheralManagerDelegate,
             public ble::PeripheralDelegate {
 public:
  Node(tw::platform::DeviceContext& device, bool talk)
      : talk_(talk),
        central_(ble::CentralManager::create(device, this)),
        peripheral_(ble::PeripheralManager::create(device, this)) {}

  void centralManagerDidUpdateState(ble::CentralManager& c) override {
    if (c.state() == ble::ManagerState::PoweredOn) c.scanForPeripherals(std::vector{kService}, {true});
  }
  void peripheralManagerDidUpdateState(ble::PeripheralManager& p) override {
    if (p.state() != ble::ManagerState::PoweredOn) return;
    characteristic_ = std::make_shared<ble::MutableCharacteristic>(kCharacteristic, 0x1A, std::nullopt, 0x03);
    auto service = std::make_shared<ble::MutableService>(kService, true);
    service->setCharacteristics({characteristic_});
    p.addService(service);
    ble::AdvertisementData ad;
    ad.serviceUuids = {kService};
    ad.localName = "node";
    p.startAdvertising(ad);
  }
  void didDiscoverPeripheral(ble::CentralManager& c, const ble::PeripheralPtr& p, const ble::AdvertisementData&,
                             int) override {
    if (heard[p.get()]++ == 0 && talk_) c.connect(p);
  }
  void didConnectPeripheral(ble::CentralManager&, const ble::PeripheralPtr& p) override {
    p->setDelegate(this);
    p->discoverServices(std::vector{kService});
  }
  void didDiscoverServices(ble::Peripheral& p, const std::optional<ble::BleError>& e) override {
    if (!e && !p.services().empty()) p.discoverCharacteristics(std::nullopt, p.services().front());
  }
  void didDiscoverCharacteristicsForService(ble::Peripheral& p, const ble::ServicePtr& s,
                                            const std::optional<ble::BleError>& e) override {
    if (!e && !s->characteristics().empty()) p.setNotifyValue(true, s->characteristics().front());
  }
  void didUpdateNotificationStateForCharacteristic(ble::Peripheral& p, const ble::CharacteristicPtr& ch,
                                                   const std::optional<ble::BleError>& e) override {
    if (!e) p.writeValue({1, 2, 3}, ch, ble::WriteType::WithResponse);
  }
  void didWriteValueForCharacteristic(ble::Peripheral&, const ble::CharacteristicPtr&,
                                      const std::optional<ble::BleError>& e) override {
    if (!e) ++written;
  }
  void didUpdateValueForCharacteristic(ble::Peripheral&, const ble::CharacteristicPtr& ch,
                                       const std::optional<ble::BleError>& e) override {
    if (!e && ch->value() == ble::Bytes{4, 5}) ++notified;
  }
  void didReceiveWriteRequests(ble::PeripheralManager& p, const std::vector<ble::AttRequestPtr>& rs) override {
    for (const auto& r : rs) {
      p.respondToRequest(r, ble::AttResult::Success);
      p.updateValue({4, 5}, characteristic_, std::vector{r->central()});
    }
  }

  std::map<const ble::Peripheral*, std::size_t> heard;
  int written = 0;
  int notified = 0;

 private:
  bool talk_;
  ble::MutableCharacteristicPtr characteristic_;
  std::unique_ptr<ble::CentralManager> central_;
  std::unique_ptr<ble::PeripheralManager> peripheral_;
};

struct RunResult {
  std::vector<ble::sim::TraceEvent> trace;
  std::size_t traceDropped = 0;
  std::vector<std::map<const ble::Peripheral*, std::size_t>> heard;
  std::vector<std::pair<int, int>> exchanges;  // writes answered, notifications received, per node
  double seconds = 0;
};

double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

using Placement = std::function<void(ble::sim::SimRadio&, const std::vector<tw::platform::DeviceContext*>&)>;

RunResult simulate(std::uint64_t seed, int devices, std::chrono::seconds virtualTime, bool talk,
                   std::size_t traceCapacity = ble::sim::SimRadioConfig{}.traceCapacity,
                   bool inRangeByDefault = true, const Placement& place = {}) {
  tw::platform::sim::SimWorld world;
  std::vector<tw::platform::DeviceContext*> contexts;
  for (int i = 0; i < devices; ++i) contexts.push_back(&world.addDevice("d" + std::to_string(i)));
  ble::sim::SimRadioConfig config;
  config.seed = seed;
  config.traceCapacity = traceCapacity;
  config.inRangeByDefault = inRangeByDefault;
  ble::sim::SimRadio radio(config);
  radio.attach(world);
  if (place) place(radio, contexts);
  std::vector<std::unique_ptr<Node>> nodes;
  for (auto* c : contexts) nodes.push_back(std::make_unique<Node>(*c, talk));
  world.setMaxTasksPerRun(std::size_t{1} << 40);
  // CPU time of this thread (the simulation runs on it alone): what the run costs, whatever else
  // the machine is doing at the same time.
  const double start = threadCpuSeconds();
  world.advance(virtualTime);
  RunResult r;
  r.seconds = threadCpuSeconds() - start;
  r.trace = radio.trace();
  r.traceDropped = radio.traceDropped();
  for (const auto& n : nodes) {
    r.heard.push_back(n->heard);
    r.exchanges.emplace_back(n->written, n->notified);
  }
  nodes.clear();
  return r;
}

TEST(RadioScale, FiftyDevicesAdvertiseAndScanForTenMinutesQuickly) {
  constexpr int kDevices = 50;
  auto run = simulate(7, kDevices, 600s, false);
  std::cout << "50 devices, 600 s virtual: " << run.seconds << " s CPU, " << run.trace.size()
            << " advertisements\n";
  ::testing::Test::RecordProperty("cpu_seconds", std::to_string(run.seconds));
  // Generous bound: sanitizer builds are many times slower than Release (about 0.25 s).
  EXPECT_LT(run.seconds, 20.0);
  for (const auto& heard : run.heard) {
    ASSERT_EQ(heard.size(), static_cast<std::size_t>(kDevices - 1)) << "every other device, one object each";
    for (const auto& [peripheral, count] : heard) {
      // One advertisement per 1 s interval plus up to 100 ms of jitter.
      EXPECT_GE(count, 540u);
      EXPECT_LE(count, 600u);
    }
  }
}

TEST(RadioScale, SameSeedGivesTheSameTrace) {
  constexpr int kDevices = 12;
  auto first = simulate(7, kDevices, 60s, true);
  for (const auto& [written, notified] : first.exchanges) {
    EXPECT_EQ(written, kDevices - 1);
    EXPECT_EQ(notified, kDevices - 1);
  }
  auto again = simulate(7, kDevices, 60s, true);
  EXPECT_TRUE(again.trace == first.trace) << "same seed, same trace";
  auto other = simulate(8, kDevices, 60s, true);
  EXPECT_FALSE(other.trace == first.trace) << "another seed, another schedule";
  if (HasFailure()) std::cout << ble::sim::formatTrace(first.trace);
}

// A long run must not grow without bound: past its capacity the trace counts instead of keeping,
// and a capacity of 0 turns it off. Neither changes the run.
TEST(RadioScale, TheTraceKeepsItsFirstEventsUpToItsCapacityAndCountsTheRest) {
  constexpr int kDevices = 12;
  auto full = simulate(7, kDevices, 60s, true);
  ASSERT_GT(full.trace.size(), 1000u);
  EXPECT_EQ(full.traceDropped, 0u);
  for (std::size_t capacity : {std::size_t{1000}, std::size_t{0}}) {
    SCOPED_TRACE(capacity);
    auto capped = simulate(7, kDevices, 60s, true, capacity);
    ASSERT_EQ(capped.trace.size(), capacity);
    EXPECT_EQ(capped.traceDropped, full.trace.size() - capacity);
    EXPECT_TRUE(std::equal(capped.trace.begin(), capped.trace.end(), full.trace.begin()));
    EXPECT_EQ(capped.exchanges, full.exchanges);
  }
}

// Out of range by default, only the pairs placed in range are recorded. A line placed that way
// and the same line placed pair by pair on a medium where everyone is in range run the same,
// links lost and made again included: the radio's indexes of neighbours and links give what a
// walk over every device gave.
TEST(RadioScale, ALinePlacedByItsNeighboursRunsAsOnePlacedPairByPair) {
  constexpr int kDevices = 8;
  auto line = [](bool neighboursOnly) -> Placement {
    return [neighboursOnly](ble::sim::SimRadio& radio, const std::vector<tw::platform::DeviceContext*>& c) {
      for (std::size_t i = 0; i < c.size(); ++i) {
        for (std::size_t j = i + 1; j < c.size(); ++j) {
          const bool adjacent = j == i + 1;
          if (adjacent == neighboursOnly) radio.setInRange(*c[i], *c[j], adjacent);
        }
      }
      // The middle pair parts and meets again while they talk.
      auto& a = *c[3];
      auto& b = *c[4];
      a.mainQueue().asyncAfter(20s, [&radio, &a, &b] { radio.setInRange(a, b, false); });
      a.mainQueue().asyncAfter(35s, [&radio, &a, &b] { radio.setInRange(a, b, true); });
    };
  };
  auto byNeighbours = simulate(7, kDevices, 60s, true, ble::sim::SimRadioConfig{}.traceCapacity, false, line(true));
  auto pairByPair = simulate(7, kDevices, 60s, true, ble::sim::SimRadioConfig{}.traceCapacity, true, line(false));
  auto withoutPlacement = [](std::vector<ble::sim::TraceEvent> trace) {
    std::erase_if(trace, [](const ble::sim::TraceEvent& e) { return e.kind == ble::sim::TraceKind::Range; });
    return trace;
  };
  const auto events = withoutPlacement(byNeighbours.trace);
  EXPECT_TRUE(events == withoutPlacement(pairByPair.trace)) << "the same run";
  EXPECT_EQ(byNeighbours.exchanges, pairByPair.exchanges);
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const auto& e) {
    return e.kind == ble::sim::TraceKind::Disconnected && e.from == "d3" && e.to == "d4";
  })) << "the middle link was lost";
  for (int i = 0; i < kDevices; ++i) {
    SCOPED_TRACE(i);
    const std::size_t neighbours = i == 0 || i == kDevices - 1 ? 1 : 2;
    EXPECT_EQ(byNeighbours.heard[static_cast<std::size_t>(i)].size(), neighbours) << "only its neighbours";
    EXPECT_GE(byNeighbours.exchanges[static_cast<std::size_t>(i)].first, static_cast<int>(neighbours));
  }
  if (HasFailure()) std::cout << ble::sim::formatTrace(byNeighbours.trace);
}

// The ways a run can end. Whatever the order, nothing of the radio may stay behind: under the
// leak checker a reference cycle between a link and its remote objects, or a task that keeps one
// alive, fails the test binary.
enum class Teardown { ManagersFirst, RadioFirst, RelaunchEveryDevice, WorldFirst };

struct TeardownCase {
  const char* name;
  Teardown order;
};

class RadioTeardown : public ::testing::TestWithParam<TeardownCase> {};

TEST_P(RadioTeardown, FiftyTalkingDevicesLeaveNothingBehindMidExchange) {
  constexpr int kDevices = 50;
  auto world = std::make_unique<tw::platform::sim::SimWorld>();
  std::vector<tw::platform::DeviceContext*> contexts;
  for (int i = 0; i < kDevices; ++i) contexts.push_back(&world->addDevice("d" + std::to_string(i)));
  auto radio = std::make_unique<ble::sim::SimRadio>();
  radio->attach(*world);
  std::vector<std::unique_ptr<Node>> nodes;
  for (auto* c : contexts) nodes.push_back(std::make_unique<Node>(*c, true));
  world->setMaxTasksPerRun(std::size_t{1} << 40);
  // Stops while connects are pending, requests and notifications are in flight and ends of links
  // are still on their way.
  world->advance(1500ms);
  radio->dropLinks(*contexts[0], *contexts[1]);
  radio->setPowered(*contexts[2], false);
  world->advance(1234ms);
  int written = 0;
  for (const auto& n : nodes) written += n->written;
  EXPECT_GT(written, 0) << "the run stopped before any exchange";
  switch (GetParam().order) {
    case Teardown::ManagersFirst:
      nodes.clear();
      radio.reset();
      world.reset();
      break;
    case Teardown::RadioFirst:
      radio.reset();
      world->advance(1s);  // what was queued finds the radio gone
      nodes.clear();
      world.reset();
      break;
    case Teardown::RelaunchEveryDevice:
      for (auto* c : contexts) world->relaunch(*c);
      world->advance(1s);
      nodes.clear();
      radio.reset();
      world.reset();
      break;
    case Teardown::WorldFirst:
      // Queued work goes with the world's queues; the managers must still go before their devices.
      nodes.clear();
      world.reset();
      radio.reset();
      break;
  }
}

const TeardownCase kTeardownCases[] = {
    {"ManagersFirst", Teardown::ManagersFirst},
    {"RadioFirst", Teardown::RadioFirst},
    {"RelaunchEveryDevice", Teardown::RelaunchEveryDevice},
    {"WorldFirst", Teardown::WorldFirst},
};

INSTANTIATE_TEST_SUITE_P(Radio, RadioTeardown, ::testing::ValuesIn(kTeardownCases),
                         [](const ::testing::TestParamInfo<TeardownCase>& i) { return std::string(i.param.name); });

}  // namespace
