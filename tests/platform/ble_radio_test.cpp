// The simulated Bluetooth LE radio, through the platform interfaces the link managers use.

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <iostream>
#include <thread>

#include "foundation/Uuid.h"
#include "platform/AppState.h"
#include "platform/ble/BleBackend.h"
#include "platform/ble/sim/SimRadio.h"
#include "platform/real/RealBackend.h"
#include "platform/sim/SimWorld.h"
#include "tests/support/BleProbes.h"
#include "tests/support/TempDir.h"

namespace {

using namespace std::chrono_literals;
namespace ble = tw::platform::ble;
using tw::platform::Duration;
using tw::test::CentralProbe;
using tw::test::PeripheralProbe;

// Turns a case's `name` field into the suffix of its test. It works for a case struct whose `name`
// converts to std::string. gtest wants such suffixes unique within a suite and free of spaces and
// punctuation, so the tables below must keep to names like "PowerOffA".
template <class T>
std::string caseName(const ::testing::TestParamInfo<T>& i) {
  return i.param.name;
}

// A characteristic's service is gone, or marked invalid, once the remote took it away.
bool serviceValid(const ble::CharacteristicPtr& ch) {
  // `service()` hands back a pointer that can be null, so it is taken once and tested before
  // `isValid()` is asked. Null and "present but invalid" count as the same answer: the
  // characteristic can no longer be used.
  auto s = ch->service();
  return s && s->isValid();
}

// The parse result is dereferenced without a check, so `text` has to be a well-formed UUID. It is
// meant for literals such as the constants below, not for text made at run time.
ble::BleUuid uuid(const char* text) { return *tw::Uuid::parse(text); }

const ble::BleUuid kService = uuid("BA7822FF-8F01-CFEA-4141-40DE5DAE22FF");
// Stands for a service that a scan or a lookup for `kService` must not match. The two differ in a
// few digits only, so a comparison of just the leading bytes would take them for the same.
const ble::BleUuid kOtherService = uuid("BA7822EE-8F01-CFEA-4141-40DE5DAE22EE");
const ble::BleUuid kCharacteristic = uuid("BA7816BF-8F01-CFEA-4141-40DE5DAE22FF");

// Two devices on one simulated radio, driven in virtual time from the test's own thread. Tests
// create their probes as locals, so the managers are gone before the fixture's members are. A
// device added inside a test is not on the air until the test attaches it, as the tests with a
// device "C" do.
class RadioTest : public ::testing::Test {
 protected:
  // `a` and `b` are set up by their member initialisers before this body runs, so attaching the
  // world here puts both on the air. Without it their managers would get the unsupported backend
  // that DeviceWithoutRadioGetsTheUnsupportedBackend shows.
  RadioTest() { radio.attach(world); }
  ~RadioTest() override {
    if (HasFailure()) std::cout << "radio trace:\n" << radio.traceText();
  }

  void run(Duration d) { world.advance(d); }
  // Stops as soon as `done` holds and returns whether it did. `limit` is virtual time, so a
  // generous value costs nothing when the condition comes early. The callers test the result,
  // since a time-out alone does not fail a test.
  bool runUntil(const std::function<bool()>& done, Duration limit = 10s) { return world.runUntil(done, limit); }

  // Advertises on `pp` and answers the first peripheral `c` hears.
  ble::PeripheralPtr sight(CentralProbe& c, PeripheralProbe& pp) {
    // A new manager is in state Unknown and ignores advertising until its PoweredOn report has
    // come off the queue. Without this short run the next call would be lost.
    run(5ms);  // first state reports
    pp.advertise(kService, "adv");
    c.manager->scanForPeripherals(std::vector{kService}, {});
    // EXPECT and not ASSERT, because gtest's fatal assertions can be used only in functions that
    // return void. On failure the helper goes on and returns null, which is why every caller tests
    // the pointer before using it.
    EXPECT_TRUE(runUntil([&] { return !c.seen.empty(); }));
    return c.seen.empty() ? nullptr : c.seen.front();
  }

  // Publishes on `pp`, then connects `c` to it.
  ble::PeripheralPtr connect(CentralProbe& c, PeripheralProbe& pp) {
    run(5ms);
    // Publishes before advertising starts, so that the service is already there when the central
    // connects and discovers it. A peripheral that only went through `sight()` has nothing
    // published to discover.
    pp.publish(kService, kCharacteristic);
    auto p = sight(c, pp);
    if (!p) return nullptr;
    c.manager->connect(p);
    // `has` looks through the whole log, so this wait suits the first connection of a probe. On a
    // second one the old entry would satisfy it at once; tests that reconnect wait on
    // `count("connected")` instead.
    EXPECT_TRUE(runUntil([&] { return c.has("connected"); }));
    return p;
  }

  // Walks the two discovery steps in the order they depend on: characteristics can be asked for
  // only through a service object that the first step delivered. Returns null if either step
  // yields nothing. Like `connect()`, it waits on log entries that must not be there yet from an
  // earlier discovery.
  ble::CharacteristicPtr discover(CentralProbe& c, const ble::PeripheralPtr& p) {
    p->discoverServices(std::vector{kService});
    EXPECT_TRUE(runUntil([&] { return c.has("services ok"); }));
    if (p->services().empty()) return nullptr;
    auto s = p->services().front();
    p->discoverCharacteristics(std::vector{kCharacteristic}, s);
    EXPECT_TRUE(runUntil([&] { return c.has("characteristics ok"); }));
    if (s->characteristics().empty()) return nullptr;
    return s->characteristics().front();
  }

  ble::CharacteristicPtr subscribe(CentralProbe& c, PeripheralProbe& pp, const ble::PeripheralPtr& p) {
    auto ch = discover(c, p);
    if (!ch) return nullptr;
    p->setNotifyValue(true, ch);
    // Waits for both ends. The central's confirmation and the server's "subscribed" are separate
    // events on different devices, and a test that sends a notification next needs the server to
    // know its subscriber already.
    EXPECT_TRUE(runUntil([&] { return c.has("notifying on ok") && pp.has("subscribed"); }));
    return ch;
  }

  enum class Stage { Discovered, Subscribed };
  // What `linkUp()` reached. If the connection failed both pointers are null, and if a later step
  // failed only `ch` is, so tests check `p && ch` before going on.
  struct Linked {
    ble::PeripheralPtr p;
    ble::CharacteristicPtr ch;
  };
  // A connected peripheral with its characteristic discovered (and subscribed to).
  Linked linkUp(CentralProbe& c, PeripheralProbe& pp, Stage stage) {
    // Subscribing includes the discovery, so each stage makes a single call and no step runs
    // twice. Tests that must install a handler before the subscription happens ask for
    // Stage::Discovered and subscribe on their own.
    auto p = connect(c, pp);
    if (!p) return {};
    return {p, stage == Stage::Subscribed ? subscribe(c, pp, p) : discover(c, p)};
  }

  // Declaration order matters here. `a` and `b` are made from `world`, so it has to come first,
  // and destruction runs backwards: the radio goes before the world it is attached to.
  tw::platform::sim::SimWorld world;
  tw::platform::DeviceContext& a = world.addDevice("A");
  tw::platform::DeviceContext& b = world.addDevice("B");
  ble::sim::SimRadio radio;
};

// ---- discovery ---------------------------------------------------------------------------------

struct DiscoveryCase {
  const char* name;
  std::vector<ble::BleUuid> services;
  // Each key is advertised as service data with a small fixed payload. It is kept apart from
  // `services` because a scan filter has to match a UUID found in either place.
  std::vector<ble::BleUuid> dataKeys;
  // Empty optional: scan without a filter, and hear everything. A filter of several UUIDs matches
  // if one of them is in the advertisement, as the ServiceDataKey row shows with `kService` absent
  // from the air.
  std::optional<std::vector<ble::BleUuid>> filter;
  bool heard;
};

// The short-form row relies on the Bluetooth base UUID: 0x22FF and
// 000022ff-0000-1000-8000-00805f9b34fb name the same service, so advertising one must satisfy a
// filter for the other. The ServiceDataOtherKey row differs from its neighbour only in 22EE
// against 22FF and must stay silent.
const DiscoveryCase kDiscoveryCases[] = {
    {"SameService", {kService}, {}, std::vector{kService}, true},
    {"OtherService", {kOtherService}, {}, std::vector{kService}, false},
    {"ShortFormMatchesItsBaseForm", {ble::shortBleUuid(0x22FF)}, {},
     std::vector{uuid("000022ff-0000-1000-8000-00805f9b34fb")}, true},
    {"ServiceDataKey", {}, {ble::shortBleUuid(0x22FF)}, std::vector{kService, ble::shortBleUuid(0x22FF)}, true},
    {"ServiceDataOtherKey", {}, {ble::shortBleUuid(0x22EE)}, std::vector{kService, ble::shortBleUuid(0x22FF)}, false},
    {"NoFilterHearsAll", {kOtherService}, {}, std::nullopt, true},
};

class DiscoveryTest : public RadioTest, public ::testing::WithParamInterface<DiscoveryCase> {};

TEST_P(DiscoveryTest, ScannerHearsOnlyMatchingAdvertisements) {
  const auto& param = GetParam();
  CentralProbe scanner(b);
  run(5ms);
  ble::AdvertisementData ad;
  ad.serviceUuids = param.services;
  for (const auto& k : param.dataKeys) ad.serviceData[k] = {'x', 'y', 0};
  // Advertises from the radio itself, without a peripheral manager on A. That lets a case put
  // service data on the air and fixes the exact content that the scanner's copy is compared with
  // below.
  radio.startRawAdvertising(a, ad);
  scanner.manager->scanForPeripherals(param.filter, {});
  // Advertisements come about once a second, so three seconds give the scanner several chances.
  // For the rows that expect silence this is what makes the silence mean something.
  run(3s);
  // `seen` holds one entry per remote object, however often it is heard. Expecting exactly 1
  // therefore also shows that repeated advertisements did not create a second object for A.
  ASSERT_EQ(scanner.seen.size(), param.heard ? 1u : 0u);
  if (param.heard) {
    EXPECT_EQ(*scanner.lastAdvertisement, ad);
  }
}

INSTANTIATE_TEST_SUITE_P(Radio, DiscoveryTest, ::testing::ValuesIn(kDiscoveryCases),
                         caseName<DiscoveryCase>);

TEST_F(RadioTest, AdvertisingReachesOthersButNotItselfAndDropsTheNameInTheBackground) {
  PeripheralProbe advertiser(a);
  CentralProbe self(a), other(b);
  run(5ms);
  advertiser.advertise(kService, "alpha");
  self.manager->scanForPeripherals(std::vector{kService}, {true});
  other.manager->scanForPeripherals(std::vector{kService}, {true});
  run(10s);
  EXPECT_TRUE(self.seen.empty());
  ASSERT_EQ(other.seen.size(), 1u);
  // One event per interval plus jitter (1 s + up to 100 ms).
  EXPECT_GE(other.sightings.size(), 9u);
  // With events 1.1 s apart, ten seconds hold nine whole intervals. With events 1 s apart they
  // hold ten, and one event right at the start makes eleven. A count outside 9 to 11 means that
  // the interval or its jitter has changed.
  EXPECT_LE(other.sightings.size(), 11u);
  EXPECT_EQ(other.lastAdvertisement->localName, std::optional<std::string>("alpha"));
  EXPECT_EQ(other.lastAdvertisement->serviceUuids, std::vector{kService});

  // The advertisement is already running and is not started again, so what follows shows that the
  // radio applies the app state to running advertising. Only the name goes; the service UUID must
  // stay, or a filtering scanner would lose the device.
  tw::platform::AppState::forDevice(a).setApplicationState(tw::platform::ApplicationState::Background);
  // `lastAdvertisement` keeps what was heard last, so time must pass for at least one
  // advertisement sent after the change to arrive.
  run(3s);
  EXPECT_EQ(other.lastAdvertisement->localName, std::nullopt);
  EXPECT_EQ(other.lastAdvertisement->serviceUuids, std::vector{kService});
}

TEST_F(RadioTest, WithoutDuplicatesEachPeripheralIsReportedOnce) {
  PeripheralProbe advertiser(a);
  CentralProbe scanner(b);
  run(5ms);
  advertiser.advertise(kService, "alpha");
  scanner.manager->scanForPeripherals(std::vector{kService}, {false});
  run(10s);
  EXPECT_EQ(scanner.sightings.size(), 1u);
  scanner.manager->stopScan();
  // Compares the whole log and not just the sightings, so a callback of any other kind after
  // `stopScan()` would show as well.
  size_t before = scanner.log.size();
  run(3s);
  EXPECT_EQ(scanner.log.size(), before);
}

TEST_F(RadioTest, AdvertisingBeforePoweredOnIsIgnored) {
  PeripheralProbe advertiser(a);
  CentralProbe scanner(b);
  // The call is dropped and not kept for later. The manager powers on within the run below, yet
  // the five seconds of scanning that follow find nothing on the air.
  advertiser.advertise(kService, "early");  // still Unknown
  EXPECT_FALSE(advertiser.manager->isAdvertising());
  EXPECT_TRUE(advertiser.log.empty()) << "no callback from inside a call";
  run(5ms);
  scanner.manager->scanForPeripherals(std::vector{kService}, {true});
  run(5s);
  EXPECT_TRUE(scanner.seen.empty());
}

// ---- states ------------------------------------------------------------------------------------

TEST_F(RadioTest, ManagersReportPowerAndAuthorizationChanges) {
  CentralProbe central(a);
  PeripheralProbe peripheral(a);
  EXPECT_EQ(central.manager->state(), ble::ManagerState::Unknown);
  EXPECT_TRUE(central.log.empty());
  run(5ms);
  // The probe logs a state by its number. The calls in this file show them: 5 powered on, 4
  // powered off, 3 not authorized, 2 unsupported, 1 resetting.
  EXPECT_EQ(central.log, std::vector<std::string>{"state 5"});
  EXPECT_EQ(peripheral.log, std::vector<std::string>{"state 5"});

  radio.setPowered(a, false);
  // Reports come off the queue and not from inside `setPowered()`. Running after each change
  // delivers its report before the next change is made, so the expected list has one entry per
  // change, in order.
  run(1ms);
  radio.setPowered(a, true);
  run(1ms);
  radio.setAuthorization(a, ble::Authorization::Denied);
  run(1ms);
  EXPECT_EQ(ble::bluetoothAuthorization(a), ble::Authorization::Denied);
  radio.setAuthorization(a, ble::Authorization::AllowedAlways);
  run(1ms);
  const std::vector<std::string> expected{"state 5", "state 4", "state 5", "state 3", "state 5"};
  EXPECT_EQ(central.log, expected);
  // Both managers of a device follow the same radio state, so the central and the peripheral log
  // must be equal entry by entry.
  EXPECT_EQ(peripheral.log, expected);
  EXPECT_EQ(ble::bluetoothAuthorization(a), ble::Authorization::AllowedAlways);
}

TEST_F(RadioTest, DeviceWithoutRadioGetsTheUnsupportedBackend) {
  auto& bare = world.addDevice("bare");  // not attached
  CentralProbe central(bare);
  PeripheralProbe peripheral(bare);
  run(10ms);
  EXPECT_EQ(central.log, std::vector<std::string>{"state 2"});
  EXPECT_EQ(peripheral.log, std::vector<std::string>{"state 2"});
  central.manager->scanForPeripherals(std::nullopt, {});
  peripheral.publish(kService, kCharacteristic);
  peripheral.advertise(kService, "x");
  run(5s);
  EXPECT_FALSE(central.manager->isScanning());
  EXPECT_FALSE(peripheral.manager->isAdvertising());
  // The single entry is the "state 2" report. Scanning, publishing and advertising on an
  // unsupported device are accepted without effect: they neither change the manager's flags nor
  // cause a callback.
  EXPECT_EQ(central.log.size(), 1u);
  EXPECT_EQ(peripheral.log.size(), 1u);
}

// ---- delegates let go from another thread ----------------------------------------------------

// A delegate that touches itself on every report, so that a call after it is gone shows.
struct CountingDelegate : ble::CentralManagerDelegate, ble::PeripheralManagerDelegate {
  // Atomic because reports may run on another thread than the one that owns the delegate. No test
  // compares the value: the write to the object is itself the check, since it would land in freed
  // memory if a call came too late.
  std::atomic<int> reports{0};
  void centralManagerDidUpdateState(ble::CentralManager&) override { ++reports; }
  void peripheralManagerDidUpdateState(ble::PeripheralManager&) override { ++reports; }
  void didDiscoverPeripheral(ble::CentralManager&, const ble::PeripheralPtr&, const ble::AdvertisementData&,
                             int) override {
    ++reports;
  }
};

// Once setDelegate(nullptr) or the manager's destruction returns, no callback runs or follows,
// even while the device's main queue runs one on another thread.
TEST(RadioRealBackend, DelegateLetGoFromAnotherThreadIsNeverCalledAgain) {
  tw::test::TempDir dir("tw-ble-real");
  auto device = tw::platform::real::makeRealDevice("real", {}, dir.path(), {});
  // The collision between a queued report and the release of the delegate depends on timing, so a
  // single round proves little. Each round makes new managers, whose first state report is what
  // may be running on the device's queue at that moment.
  for (int i = 0; i < 3000; ++i) {
    auto delegate = std::make_unique<CountingDelegate>();
    auto central = ble::CentralManager::create(*device, delegate.get());
    auto peripheral = ble::PeripheralManager::create(*device, delegate.get());
    // Odd rounds give the other thread a chance to run first, even rounds go straight on. This
    // spreads the release over the times before, during and after the report.
    if (i % 2) std::this_thread::yield();
    // The two managers are let go in different ways: the central loses its delegate but lives on,
    // the peripheral manager is destroyed. The central is still alive when the delegate is freed
    // below, so a report it had queued must find no delegate.
    central->setDelegate(nullptr);
    peripheral.reset();
    delegate.reset();
  }
}

TEST(RadioSim, DelegateLetGoFromAnotherThreadIsNeverCalledAgain) {
  tw::platform::sim::SimWorld world;
  auto& a = world.addDevice("A");
  auto& b = world.addDevice("B");
  ble::sim::SimRadioConfig config;
  // One advertisement per virtual millisecond, without jitter. The scanner then has a callback due
  // in nearly every step of the loop below, which gives the swapping thread something to collide
  // with.
  config.advertisingInterval = 1ms;
  config.advertisingJitter = Duration::zero();
  ble::sim::SimRadio radio(config);
  radio.attach(world);
  PeripheralProbe advertiser(b);
  CentralProbe scanner(a);
  world.advance(5ms);
  advertiser.advertise(kService, "b");
  scanner.manager->scanForPeripherals(std::vector{kService}, {true});
  std::atomic<bool> done{false};
  // This thread changes the delegate while the main thread advances the world and so runs the
  // callbacks. When `setDelegate(nullptr)` returns, a callback already running must have finished,
  // because the delegate is freed straight after.
  std::thread other([&] {
    while (!done) {
      auto delegate = std::make_unique<CountingDelegate>();
      scanner.manager->setDelegate(delegate.get());
      std::this_thread::yield();
      scanner.manager->setDelegate(nullptr);
      delegate.reset();
    }
  });
  for (int i = 0; i < 10000; ++i) world.advance(1ms);
  // Has to come before the join: the other thread leaves its loop only when it sees the flag.
  done = true;
  other.join();
}

// ---- a working link ----------------------------------------------------------------------------

TEST_F(RadioTest, ConnectDiscoverSubscribeWriteReadNotify) {
  CentralProbe central(a);
  PeripheralProbe server(b);
  auto p = connect(central, server);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->state(), ble::PeripheralState::Connected);
  auto ch = discover(central, p);
  ASSERT_TRUE(ch);
  EXPECT_EQ(ch->uuid(), kCharacteristic);
  EXPECT_EQ(ch->properties(), 0x1A);
  EXPECT_EQ(p->maximumWriteValueLength(ble::WriteType::WithResponse), 512u);

  // A subscription reaches the remote before a write sent right after it.
  p->setNotifyValue(true, ch);
  p->writeValue({0x01, 0x03, 0xAA}, ch, ble::WriteType::WithResponse);
  ASSERT_TRUE(runUntil([&] { return server.writes.size() == 1; }));
  EXPECT_EQ(server.with("subscribed").size(), 1u);
  // The count above proves that "subscribed" is in the log, so comparing the two positions shows
  // which arrived first. If the write were missing, its search would give the end of the log, but
  // the wait above has ruled that out.
  EXPECT_LT(std::find(server.log.begin(), server.log.end(), "subscribed"),
            std::find(server.log.begin(), server.log.end(), "write 01 03 aa"));
  EXPECT_TRUE(ch->isNotifying());

  // The write is answered only once the remote responds; a second write waits behind it.
  p->writeValue({0x02, 0x03, 0xBB}, ch, ble::WriteType::WithResponse);
  // The server does not answer by itself in this test, so the second write must not have left the
  // central even after two seconds. One unanswered request at a time holds up all that follow it
  // on the link.
  run(2s);
  EXPECT_EQ(central.count("written ok"), 0u);
  EXPECT_EQ(server.writes.size(), 1u);
  // A request takes one answer. The first releases the waiting write; the second, with an error,
  // must not reach the central, where it would show as an extra "written" entry in the counts
  // below.
  server.manager->respondToRequest(server.writes[0], ble::AttResult::Success);
  server.manager->respondToRequest(server.writes[0], ble::AttResult::UnlikelyError);  // ignored
  ASSERT_TRUE(runUntil([&] { return server.writes.size() == 2; }));
  EXPECT_EQ(central.count("written ok"), 1u);
  server.manager->respondToRequest(server.writes[1], ble::AttResult::UnlikelyError);
  // The probe logs an error by its code, and UnlikelyError is 14. The write did reach the server,
  // so this error is the remote's answer and not a failure of the link.
  ASSERT_TRUE(runUntil([&] { return central.has("written 14"); }));
  EXPECT_EQ(central.with("written"), (std::vector<std::string>{"written ok", "written 14"}));

  // Reads reach the remote, which serves the value.
  p->readValue(ch);
  ASSERT_TRUE(runUntil([&] { return server.reads.size() == 1; }));
  EXPECT_EQ(server.reads[0]->offset(), 0u);
  // The value is placed in the request before the response is sent, because the response is what
  // carries it back to the central.
  server.reads[0]->setValue({0x02, 0x03, 0x01, 0x02});
  server.manager->respondToRequest(server.reads[0], ble::AttResult::Success);
  ASSERT_TRUE(runUntil([&] { return central.has("value 02 03 01 02"); }));
  p->readValue(ch);
  ASSERT_TRUE(runUntil([&] { return server.reads.size() == 2; }));
  server.manager->respondToRequest(server.reads[1], ble::AttResult::UnlikelyError);
  ASSERT_TRUE(runUntil([&] { return central.has("value error 14"); }));

  // Notifications reach the subscribed central.
  ASSERT_EQ(server.subscribers.size(), 1u);
  // Addresses one subscriber by the central object handed out when it subscribed. Other tests pass
  // nullopt here and leave the choice of receivers to the manager.
  EXPECT_TRUE(server.manager->updateValue({0x07, 0, 0, 0}, server.characteristic, std::vector{server.subscribers[0]}));
  ASSERT_TRUE(runUntil([&] { return central.has("value 07 00 00 00"); }));

  // The connected list hands out the same object, for the published service only.
  EXPECT_EQ(central.manager->retrieveConnectedPeripherals({kService}), std::vector{p});
  EXPECT_TRUE(central.manager->retrieveConnectedPeripherals({kOtherService}).empty());
}

TEST_F(RadioTest, WritesLongerThanTheLinkCarriesFail) {
  radio.setMaximumWriteLength(a, b, 185);
  CentralProbe central(a);
  PeripheralProbe server(b);
  server.autoRespond = true;
  auto [p, ch] = linkUp(central, server, Stage::Discovered);
  ASSERT_TRUE(p && ch);
  EXPECT_EQ(p->maximumWriteValueLength(ble::WriteType::WithResponse), 185u);
  // 186 bytes are one more than this link carries, 185 just fit. The longer write fails with code
  // 13 without leaving the central, and it does not hold up the next one: the server receives a
  // single write.
  p->writeValue(ble::Bytes(186, 1), ch, ble::WriteType::WithResponse);
  p->writeValue(ble::Bytes(185, 1), ch, ble::WriteType::WithResponse);
  ASSERT_TRUE(runUntil([&] { return central.with("written").size() == 2; }));
  EXPECT_EQ(central.with("written"), (std::vector<std::string>{"written 13", "written ok"}));
  EXPECT_EQ(server.writes.size(), 1u);
}

TEST_F(RadioTest, OperationsWithoutALinkFailThroughTheirCallback) {
  CentralProbe central(a);
  PeripheralProbe server(b);
  auto [p, ch] = linkUp(central, server, Stage::Discovered);
  ASSERT_TRUE(p && ch);
  central.manager->cancelPeripheralConnection(p);
  ASSERT_TRUE(runUntil([&] { return central.has("disconnected ok"); }));
  // The test still holds `ch`, so the object survives the link, but its service does not count as
  // valid any more. Code that keeps characteristics across a disconnection has to ask for this
  // before using them.
  EXPECT_FALSE(serviceValid(ch));
  p->writeValue({1}, ch, ble::WriteType::WithResponse);
  p->discoverServices(std::nullopt);
  EXPECT_EQ(central.count("written 1"), 0u) << "never from inside the call";
  run(10ms);
  EXPECT_EQ(central.count("written 1"), 1u);  // NotConnected
  EXPECT_EQ(central.count("services 1"), 1u);
}

TEST_F(RadioTest, LatencyIsPerLinkAndAnswersComeAfterARoundTrip) {
  // The test compares times for equality, so the random part of the latency must be off. It is
  // switched off before the link is made, along with the longer latency that applies to this pair
  // alone.
  radio.setLatencyJitter(0ms);  // exact times
  radio.setLinkLatency(a, b, 100ms);
  CentralProbe central(a);
  PeripheralProbe server(b);
  server.autoRespond = true;
  auto [p, ch] = linkUp(central, server, Stage::Discovered);
  ASSERT_TRUE(p && ch);
  // Removes what connecting and discovering left in the trace, so that its two remaining entries
  // are the write and its answer.
  radio.clearTrace();
  Duration start = world.now();
  p->writeValue({1, 2}, ch, ble::WriteType::WithResponse);
  ASSERT_TRUE(runUntil([&] { return central.has("written ok"); }));
  // 100 ms for the write to reach B and 100 ms for the answer to return. The server responds at
  // once, so nothing else adds to it.
  EXPECT_EQ(world.now() - start, 200ms);
  // The trace shows the write leaving A and the answer leaving B one latency later.
  auto trace = radio.trace();
  ASSERT_EQ(trace.size(), 2u) << radio.traceText();
  // The event is stamped with the time it leaves its sender, not the time it arrives. It also
  // records the length, 2, and the bytes in hex, "0102".
  EXPECT_EQ(trace[0], (ble::sim::TraceEvent{start, ble::sim::TraceKind::Write, "A", "B", 2, "0102"}));
  EXPECT_EQ(trace[1], (ble::sim::TraceEvent{start + 100ms, ble::sim::TraceKind::WriteAnswer, "B", "A", 0, "0"}));
}

TEST_F(RadioTest, ALowerLatencyNeverReordersALink) {
  CentralProbe central(a);
  PeripheralProbe server(b);
  auto [p, ch] = linkUp(central, server, Stage::Subscribed);
  ASSERT_TRUE(p && ch);
  radio.setLinkLatency(a, b, 100ms);
  EXPECT_TRUE(server.manager->updateValue({1}, server.characteristic, std::nullopt));
  // By latency alone the second value would arrive about 99 ms before the first, which is still on
  // its way. The radio must hold it back, as a link delivers in the order of sending.
  radio.setLinkLatency(a, b, 1ms);
  EXPECT_TRUE(server.manager->updateValue({2}, server.characteristic, std::nullopt));
  run(1s);
  EXPECT_EQ(central.with("value"), (std::vector<std::string>{"value 01", "value 02"}));
}

// ---- notification queue ------------------------------------------------------------------------

TEST_F(RadioTest, FullNotifyQueueRefusesAndReportsReadyOnceThereIsRoom) {
  // Set before the link exists and before anything is sent. With room for two, the first two
  // values are accepted and the third call returns false.
  radio.setNotifyQueueCapacity(b, 2);
  CentralProbe central(a);
  PeripheralProbe server(b);
  auto [p, ch] = linkUp(central, server, Stage::Subscribed);
  ASSERT_TRUE(p && ch);
  EXPECT_TRUE(server.manager->updateValue({5, 0, 0, 0}, server.characteristic, std::nullopt));
  EXPECT_TRUE(server.manager->updateValue({6, 0, 0, 0}, server.characteristic, std::nullopt));
  EXPECT_FALSE(server.manager->updateValue({7, 0, 0, 0}, server.characteristic, std::nullopt));
  EXPECT_FALSE(server.has("ready")) << "not from inside the call";
  ASSERT_TRUE(runUntil([&] { return server.has("ready"); }));
  EXPECT_EQ(server.count("ready"), 1u);
  // A refused value is not kept by the queue: the sender has to offer it again after "ready". The
  // central's list below contains value 07 once, which shows that the refused call left nothing
  // behind.
  EXPECT_TRUE(server.manager->updateValue({7, 0, 0, 0}, server.characteristic, std::nullopt));
  ASSERT_TRUE(runUntil([&] { return central.has("value 07 00 00 00"); }));
  EXPECT_EQ(central.with("value"), (std::vector<std::string>{"value 05 00 00 00", "value 06 00 00 00", "value 07 00 00 00"}));
  run(1s);
  EXPECT_EQ(server.count("ready"), 1u) << "ready follows a refusal only";
}

// ---- ends of links -----------------------------------------------------------------------------

enum class Ending { OutOfRange, DropLinks, PowerOffA, PowerOffB, AuthorizationDeniedA };

// The expected texts are per device and not per role, because each device is central on one link
// and peripheral on the other. The codes depend on which side caused the ending.
struct EndingCase {
  const char* name;
  Ending ending;
  std::string centralOfA;  // what A's central hears of its link to B
  std::string centralOfB;  // what B's central hears of its link to A
};

// The codes follow from who ended the link. 2 means that it was lost, which both sides hear alike.
// A device whose own radio went away hears 5, and its partner hears 3. Denying authorization ends
// links in the same way as powering off.
const EndingCase kEndingCases[] = {
    {"OutOfRange", Ending::OutOfRange, "disconnected 2", "disconnected 2"},
    {"DropLinks", Ending::DropLinks, "disconnected 2", "disconnected 2"},
    {"PowerOffA", Ending::PowerOffA, "disconnected 5", "disconnected 3"},
    {"PowerOffB", Ending::PowerOffB, "disconnected 3", "disconnected 5"},
    {"AuthorizationDeniedA", Ending::AuthorizationDeniedA, "disconnected 5", "disconnected 3"},
};

class EndingTest : public RadioTest, public ::testing::WithParamInterface<EndingCase> {};

// Both devices are central and peripheral of each other; every ending reaches all four roles.
TEST_P(EndingTest, BothSidesHearDisconnectionUnsubscriptionAndInvalidation) {
  const auto& param = GetParam();
  CentralProbe centralA(a), centralB(b);
  PeripheralProbe serverA(a), serverB(b);
  run(5ms);
  // `connect()` below sets up only server B. A's own server has to be published and advertised by
  // hand, so that B can find it for the link in the other direction.
  serverA.publish(kService, kCharacteristic);
  serverA.advertise(kService, "a");
  auto pToB = connect(centralA, serverB);
  ASSERT_TRUE(pToB);
  auto chOfB = subscribe(centralA, serverB, pToB);
  centralB.manager->scanForPeripherals(std::vector{kService}, {});
  ASSERT_TRUE(runUntil([&] { return !centralB.seen.empty(); }));
  auto pToA = centralB.seen.front();
  // This is a second link, independent of the first: A is central on one, B on the other. An
  // ending between the two devices must therefore take down both.
  centralB.manager->connect(pToA);
  ASSERT_TRUE(runUntil([&] { return centralB.has("connected"); }));
  auto chOfA = subscribe(centralB, serverA, pToA);
  ASSERT_TRUE(chOfA && chOfB);

  switch (param.ending) {
    case Ending::OutOfRange: radio.setInRange(a, b, false); break;
    case Ending::DropLinks: radio.dropLinks(a, b); break;
    case Ending::PowerOffA: radio.setPowered(a, false); break;
    case Ending::PowerOffB: radio.setPowered(b, false); break;
    case Ending::AuthorizationDeniedA: radio.setAuthorization(a, ble::Authorization::Denied); break;
  }
  // A lost link is reported only after a time-out, 500 ms with the default settings, as a later
  // test measures. Two seconds leave room for that and would also reveal a second report.
  run(2s);
  // Compares the complete list of disconnections, so a repeated report or a second one with
  // another code fails as well.
  EXPECT_EQ(centralA.with("disconnected"), std::vector{param.centralOfA});
  EXPECT_EQ(centralB.with("disconnected"), std::vector{param.centralOfB});
  EXPECT_EQ(serverA.count("unsubscribed"), 1u);
  EXPECT_EQ(serverB.count("unsubscribed"), 1u);
  EXPECT_TRUE(serverA.subscribers.empty());
  EXPECT_TRUE(serverB.subscribers.empty());
  // Looks at the two client sides in the same way. `p` and `ch` were taken while the links were
  // up, so this checks that the objects an app already holds are brought up to date, and not just
  // that new ones would be.
  for (const auto& [p, ch] : {std::pair{pToB, chOfB}, std::pair{pToA, chOfA}}) {
    EXPECT_EQ(p->state(), ble::PeripheralState::Disconnected);
    EXPECT_TRUE(p->services().empty());
    EXPECT_FALSE(ch->isNotifying());
    EXPECT_FALSE(serviceValid(ch));
  }
  if (param.ending == Ending::PowerOffA) {
    // The state report comes first, so a handler sees no connected peripheral left.
    EXPECT_EQ(centralA.with("state").back(), "state 4");
    auto stateAt = std::find(centralA.log.begin(), centralA.log.end(), "state 4");
    auto endAt = std::find(centralA.log.begin(), centralA.log.end(), param.centralOfA);
    EXPECT_LT(stateAt, endAt);
    EXPECT_FALSE(serverA.manager->isAdvertising());
  }
}

INSTANTIATE_TEST_SUITE_P(Radio, EndingTest, ::testing::ValuesIn(kEndingCases),
                         caseName<EndingCase>);

TEST_F(RadioTest, CancelEndsTheLinkWithoutErrorAndTheRemoteSeesTheCentralGo) {
  CentralProbe central(a);
  PeripheralProbe server(b);
  auto [p, ch] = linkUp(central, server, Stage::Subscribed);
  ASSERT_TRUE(p && ch);
  central.manager->cancelPeripheralConnection(p);
  run(1s);
  EXPECT_EQ(central.with("disconnected"), std::vector<std::string>{"disconnected ok"});
  EXPECT_EQ(server.count("unsubscribed"), 1u);
  EXPECT_TRUE(central.manager->retrieveConnectedPeripherals({kService}).empty());
}

TEST_F(RadioTest, DestroyedCentralManagerEndsItsSubscriptions) {
  PeripheralProbe server(b);
  {
    // The inner scope ends the life of the probe, and with it the manager, while the subscription
    // is still active. No cancel is called: the server must hear of the end through the
    // destruction alone.
    CentralProbe central(a);
    auto [p, ch] = linkUp(central, server, Stage::Subscribed);
    ASSERT_TRUE(p && ch);
  }
  run(1s);
  EXPECT_EQ(server.count("unsubscribed"), 1u);
}

TEST_F(RadioTest, DestroyedPeripheralManagerInvalidatesItsServiceOnLiveLinks) {
  CentralProbe central(a);
  auto server = std::make_unique<PeripheralProbe>(b);
  auto [p, ch] = linkUp(central, *server, Stage::Subscribed);
  ASSERT_TRUE(p && ch);
  server.reset();
  run(1s);
  EXPECT_EQ(central.count("services-invalidated 1"), 1u);
  // A link joins two devices and not two managers. When the server's manager goes, its service
  // disappears from the link, but the central stays connected and can still send requests.
  EXPECT_EQ(p->state(), ble::PeripheralState::Connected);
  EXPECT_TRUE(p->services().empty());
  EXPECT_FALSE(ch->isNotifying());
  // `ch` now refers to something the remote no longer has. The write must still end in its
  // callback, with code 6, and not hang or be dropped in silence.
  p->writeValue({1}, ch, ble::WriteType::WithResponse);
  ASSERT_TRUE(runUntil([&] { return !central.with("written").empty(); }));
  EXPECT_EQ(central.with("written"), std::vector<std::string>{"written 6"});  // InvalidHandle
  EXPECT_TRUE(central.manager->retrieveConnectedPeripherals({kService}).empty());
}

TEST_F(RadioTest, RelaunchedDeviceLeavesTheAirUntilAttachedAgain) {
  CentralProbe central(a);
  auto server = std::make_unique<PeripheralProbe>(b);
  auto [p, ch] = linkUp(central, *server, Stage::Subscribed);
  ASSERT_TRUE(p && ch);
  world.relaunch(b);  // drops B's per-device state, the radio's installation with it
  server.reset();     // its manager outlived the relaunch; it is silent now
  run(2s);
  // Code 2, as for a link that was lost: the relaunched device did not say goodbye, so the central
  // cannot tell this from going out of range.
  EXPECT_EQ(central.with("disconnected"), std::vector<std::string>{"disconnected 2"});

  radio.attach(b);
  // Created after `attach(b)`, so that it gets the radio's backend. The order matters, as a
  // manager made on a device that is not attached reports "state 2" and not "state 5".
  PeripheralProbe again(b);
  run(5ms);
  EXPECT_EQ(again.log, std::vector<std::string>{"state 5"});
  // The central still runs the scan it started while linking up, so nothing has to be started
  // again for it to hear B.
  again.advertise(kService, "back");
  // Attached anew, the device is a new remote (as after an identifier rotation).
  ASSERT_TRUE(runUntil([&] { return central.seen.size() == 2; }, 5s));
  EXPECT_NE(central.seen[1]->identifier(), p->identifier());
}

TEST_F(RadioTest, RemovedDeviceEndsItsLinksAsLost) {
  // The removed device is an extra one because `a` and `b` are references held by the fixture
  // until its end. The central lives on C, so the removal takes away the client side of the link
  // and the server on A has to notice.
  auto& c = world.addDevice("C");
  radio.attach(c);
  CentralProbe central(c);
  PeripheralProbe server(a);
  auto [p, ch] = linkUp(central, server, Stage::Subscribed);
  ASSERT_TRUE(p && ch);
  central.manager.reset();  // a manager must not outlive its device
  world.removeDevice(c);
  run(2s);
  EXPECT_EQ(server.count("unsubscribed"), 1u);
}

// ---- connects ----------------------------------------------------------------------------------

TEST_F(RadioTest, ConnectStaysPendingUntilTheRemoteIsReachable) {
  CentralProbe central(a);
  PeripheralProbe server(b);
  auto p = sight(central, server);
  ASSERT_TRUE(p);
  // The range is cut after the sighting and before the connect. The central then holds a
  // peripheral it knows but cannot reach, and the attempt has to wait without an error, here for a
  // whole minute.
  radio.setInRange(a, b, false);
  central.manager->connect(p);
  run(60s);
  EXPECT_EQ(p->state(), ble::PeripheralState::Connecting);
  EXPECT_FALSE(central.has("connected"));
  radio.setInRange(a, b, true);
  ASSERT_TRUE(runUntil([&] { return central.has("connected"); }, 1s));
}

TEST_F(RadioTest, ConnectToADeviceThatLeftTheAirStaysPendingUntilCancelled) {
  CentralProbe central(a);
  auto server = std::make_unique<PeripheralProbe>(b);
  auto p = sight(central, *server);
  ASSERT_TRUE(p);
  central.manager->stopScan();
  radio.setInRange(a, b, false);
  central.manager->connect(p);
  run(1s);
  world.relaunch(b);
  server.reset();
  run(5s);
  EXPECT_EQ(p->state(), ble::PeripheralState::Connecting) << "a connect has no time-out";
  // Back on the air the device is a new remote: the attempt on its old identity never completes.
  radio.attach(b);
  PeripheralProbe again(b);
  run(5ms);
  again.advertise(kService, "back");
  run(5s);
  EXPECT_EQ(p->state(), ble::PeripheralState::Connecting);
  central.manager->cancelPeripheralConnection(p);
  run(1s);
  EXPECT_EQ(central.with("disconnected"), std::vector<std::string>{"disconnected ok"});
  // `with` selects log entries by how they begin, so "connect" covers both "connected" and
  // "connect-failed". The cancelled attempt must have produced neither.
  EXPECT_TRUE(central.with("connect").empty());
}

struct PendingCase {
  const char* name;
  ble::sim::ConnectFault fault;
  std::vector<std::string> heard;  // everything A's central hears after the connect
};

// A pending attempt ends only when it is cancelled, and then without an error. A failing one ends
// on its own, with code 4, and needs no cancel. In both cases the central hears a single event.
const PendingCase kPendingCases[] = {
    {"CancelledWhilePending", ble::sim::ConnectFault::StayPending, {"disconnected ok"}},
    {"Fails", ble::sim::ConnectFault::Fail, {"connect-failed 4"}},
};

class PendingConnectTest : public RadioTest, public ::testing::WithParamInterface<PendingCase> {};

TEST_P(PendingConnectTest, EndsOnceAndCleanly) {
  const auto& param = GetParam();
  CentralProbe central(a);
  PeripheralProbe server(b);
  auto p = sight(central, server);
  ASSERT_TRUE(p);
  central.manager->stopScan();
  radio.setConnectFault(a, b, param.fault);
  // The log already holds the state report and the sighting. Remembering its length lets the end
  // of the test compare exactly what was added after the connect.
  size_t mark = central.log.size();
  central.manager->connect(p);
  run(30s);
  if (param.fault == ble::sim::ConnectFault::StayPending) {
    EXPECT_EQ(p->state(), ble::PeripheralState::Connecting);
    central.manager->cancelPeripheralConnection(p);
    radio.setConnectFault(a, b, ble::sim::ConnectFault::None);  // would let a live attempt complete
  }
  run(30s);
  EXPECT_EQ(std::vector<std::string>(central.log.begin() + static_cast<std::ptrdiff_t>(mark), central.log.end()),
            param.heard);
  EXPECT_EQ(p->state(), ble::PeripheralState::Disconnected);
  EXPECT_TRUE(server.log.size() <= 2u) << "the remote heard nothing but its own reports";
}

INSTANTIATE_TEST_SUITE_P(Radio, PendingConnectTest, ::testing::ValuesIn(kPendingCases),
                         caseName<PendingCase>);

// ---- identity ----------------------------------------------------------------------------------

TEST_F(RadioTest, RemotesKeepTheirIdentifierInBothRolesUntilTheyRotateIt) {
  CentralProbe centralA(a), centralB(b);
  PeripheralProbe serverA(a), serverB(b);
  run(5ms);
  serverB.advertise(kService, "b");
  centralA.manager->scanForPeripherals(std::vector{kService}, {true});
  run(3s);
  ASSERT_EQ(centralA.seen.size(), 1u) << "one object per remote";
  auto bAsPeripheral = centralA.seen.front();
  // Duplicates are on, so three seconds bring several sightings. All of them must carry the
  // identifier of the one object in `seen`.
  EXPECT_GE(centralA.sightingsOf(bAsPeripheral->identifier()), 2u);

  // B connects to A and subscribes: A sees B as central under the same identifier.
  auto pToA = connect(centralB, serverA);
  ASSERT_TRUE(pToA);
  ASSERT_TRUE(subscribe(centralB, serverA, pToA));
  ASSERT_EQ(serverA.subscribers.size(), 1u);
  // Ties the two roles together: A first met B as an advertiser and now meets it as a central, and
  // must recognise it by the same identifier.
  EXPECT_EQ(serverA.subscribers[0]->identifier(), bAsPeripheral->identifier());

  radio.rotateIdentifier(b);
  run(3s);
  // The scan is still running and B still advertises, so after the rotation A hears what looks
  // like another device and gets a second object. The old object stays valid to hold, but leads
  // nowhere.
  ASSERT_EQ(centralA.seen.size(), 2u);
  auto rotated = centralA.seen.back();
  EXPECT_NE(rotated->identifier(), bAsPeripheral->identifier());
  EXPECT_EQ(pToA->state(), ble::PeripheralState::Connected) << "existing links keep their identifiers";

  // The old identifier leads nowhere; the new one connects.
  centralA.manager->connect(bAsPeripheral);
  run(5s);
  // The rotation must not be bridged: an attempt on the old object stays without a result although
  // the device is in range and advertising. The connect below, on the new object, succeeds.
  EXPECT_FALSE(centralA.has("connected"));
  centralA.manager->connect(rotated);
  ASSERT_TRUE(runUntil([&] { return centralA.has("connected"); }));
}

TEST_F(RadioTest, ObserversSeeTheSameRemoteUnderDifferentIdentifiers) {
  auto& c = world.addDevice("C");
  radio.attach(c);
  PeripheralProbe serverA(a);
  CentralProbe fromB(b), fromC(c);
  run(5ms);
  serverA.advertise(kService, "a");
  fromB.manager->scanForPeripherals(std::nullopt, {});
  fromC.manager->scanForPeripherals(std::nullopt, {});
  run(2s);
  ASSERT_EQ(fromB.seen.size(), 1u);
  ASSERT_EQ(fromC.seen.size(), 1u);
  // Both scanners hear the same advertiser, yet identifiers are made per observer. They cannot be
  // used to compare devices between B and C.
  EXPECT_NE(fromB.seen[0]->identifier(), fromC.seen[0]->identifier());
}

// ---- faults on writes --------------------------------------------------------------------------

TEST_F(RadioTest, FailedWritesNeverReachTheRemoteAndLostAnswersBlockTheLink) {
  CentralProbe central(a);
  PeripheralProbe server(b);
  server.autoRespond = true;
  auto [p, ch] = linkUp(central, server, Stage::Discovered);
  ASSERT_TRUE(p && ch);

  // Affects the next write from A to B and no more. {1} fails with code 14 before reaching the
  // server, {2} passes, and so the server's list shows just "write 02".
  radio.failNextWrites(a, b, 1, ble::AttResult::UnlikelyError);
  p->writeValue({1}, ch, ble::WriteType::WithResponse);
  p->writeValue({2}, ch, ble::WriteType::WithResponse);
  ASSERT_TRUE(runUntil([&] { return central.with("written").size() == 2; }));
  EXPECT_EQ(central.with("written"), (std::vector<std::string>{"written 14", "written ok"}));
  EXPECT_EQ(server.with("write"), std::vector<std::string>{"write 02"});

  // Here the write itself arrives and just its answer is lost. The central keeps waiting for {3},
  // so {4} is never sent: the server sees "write 03" but not a fourth write, and the number of
  // "written" entries stays at 2.
  radio.loseNextWriteAnswers(a, b, 1);
  p->writeValue({3}, ch, ble::WriteType::WithResponse);
  p->writeValue({4}, ch, ble::WriteType::WithResponse);
  run(10s);
  EXPECT_EQ(server.with("write"), (std::vector<std::string>{"write 02", "write 03"}));
  EXPECT_EQ(central.with("written").size(), 2u);
  bool traced = false;
  for (const auto& e : radio.trace())
    if (e.kind == ble::sim::TraceKind::Drop && e.detail == "write answer lost") traced = true;
  EXPECT_TRUE(traced);
}

// ---- destruction inside callbacks --------------------------------------------------------------

TEST_F(RadioTest, CentralManagerDestroyedInsideItsOwnCallbacks) {
  // Each round uses new probes on the same world and radio, so a round also starts from whatever
  // the manager destroyed in the previous one left behind.
  for (const std::string trigger : {"state 5", "discover", "connected", "disconnected ok"}) {
    SCOPED_TRACE(trigger);
    CentralProbe central(a);
    PeripheralProbe server(b);
    central.onEvent = [&](const std::string& e) {
      // The manager is destroyed while it is calling this handler. The next line has to test for
      // that, since the steps below would otherwise use a null manager.
      if (e == trigger) central.manager.reset();
      if (!central.manager) return;
      if (e == "state 5") central.manager->scanForPeripherals(std::vector{kService}, {true});
      // The scan reports duplicates, so "discover" comes again and again. Connecting only on the
      // first keeps the sequence to one attempt.
      if (e == "discover" && central.with("discover").size() == 1) central.manager->connect(central.seen.front());
      if (e == "connected") central.manager->cancelPeripheralConnection(central.seen.front());
    };
    run(5ms);
    server.publish(kService, kCharacteristic);
    server.advertise(kService, "b");
    run(5s);
    ASSERT_FALSE(central.manager);
    size_t after = central.log.size();
    EXPECT_EQ(central.log.back(), trigger);
    run(5s);
    EXPECT_EQ(central.log.size(), after);
  }
}

// Each trigger is a callback of a peripheral of the central manager; the manager goes inside it,
// and the handler still calls the peripheral afterwards.
class CentralManagerDestroyedInsideAPeripheralCallback : public RadioTest,
                                                         public ::testing::WithParamInterface<const char*> {};

TEST_P(CentralManagerDestroyedInsideAPeripheralCallback, EndsItsLinkAndNothingFollows) {
  const std::string trigger = GetParam();
  CentralProbe central(a);
  PeripheralProbe server(b);
  server.autoRespond = true;
  server.readValue = {0x0A, 0x0B};
  // Looked up anew at each use, because the objects exist only after both discovery steps and are
  // replaced or dropped as the link changes. It must not be called while the peripheral has no
  // service or the service no characteristic.
  auto characteristic = [&] { return central.lastPeripheral->services().front()->characteristics().front(); };
  central.onEvent = [&](const std::string& e) {
    if (!central.manager) return;
    if (e == trigger) {
      // Holds its own reference, so the peripheral outlives the manager that handed it out. The
      // two calls after the reset must be harmless: no callback may follow them and the 0xEE write
      // must not reach the server.
      auto p = central.lastPeripheral;
      central.manager.reset();
      p->writeValue({0xEE}, p->services().empty() ? nullptr : characteristic(), ble::WriteType::WithResponse);
      p->discoverServices(std::nullopt);
      return;
    }
    // From here each event starts the step that causes the next, from scanning through to the
    // removal of the service, which ends in "services-invalidated 1". The chain stops wherever the
    // trigger lies, so one handler serves all the parameters.
    auto& p = central.lastPeripheral;
    if (e == "state 5") central.manager->scanForPeripherals(std::vector{kService}, {});
    if (e == "discover") central.manager->connect(central.seen.front());
    if (e == "connected") central.seen.front()->discoverServices(std::vector{kService});
    if (e == "services ok") p->discoverCharacteristics(std::nullopt, p->services().front());
    if (e == "characteristics ok") p->setNotifyValue(true, characteristic());
    if (e == "notifying on ok") p->writeValue({1}, characteristic(), ble::WriteType::WithResponse);
    if (e == "written ok") p->readValue(characteristic());
    if (e == "value 0a 0b") server.manager->updateValue({7, 0, 0, 0}, server.characteristic, std::nullopt);
    if (e == "value 07 00 00 00") server.manager->removeService(server.service);
  };
  run(5ms);
  server.publish(kService, kCharacteristic);
  server.advertise(kService, "b");
  run(5s);
  ASSERT_FALSE(central.manager) << central.log.back();
  EXPECT_EQ(central.log.back(), trigger);
  size_t after = central.log.size();
  run(5s);
  EXPECT_EQ(central.log.size(), after) << central.log.back();
  // Builds a list of either no or one "write 01". The regular write is sent on "notifying on ok",
  // so the triggers up to and including that one end the manager before it. The later ones find it
  // delivered once.
  EXPECT_EQ(server.with("write"), std::vector<std::string>(trigger == "services ok" || trigger == "characteristics ok" ||
                                                                   trigger == "notifying on ok"
                                                               ? 0
                                                               : 1,
                                                           "write 01"));
  // Nothing is unsubscribed if the manager goes before the subscription is made, or if the
  // service, and the subscription with it, was removed first. In the other cases the end of the
  // link drops a live subscription, which the server hears once.
  EXPECT_EQ(server.count("unsubscribed"), trigger == "services ok" || trigger == "characteristics ok" ||
                                                  trigger == "services-invalidated 1"
                                              ? 0u
                                              : 1u);
}

INSTANTIATE_TEST_SUITE_P(Radio, CentralManagerDestroyedInsideAPeripheralCallback,
                         ::testing::Values("services ok", "characteristics ok", "notifying on ok", "written ok",
                                           "value 0a 0b", "value 07 00 00 00", "services-invalidated 1"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                           std::string n;
                           // Test names may hold only letters, digits and underscores, so
                           // everything else is left out: "value 0a 0b" becomes "value0a0b". The
                           // parameters have to stay distinct after this.
                           for (const char* c = i.param; *c; ++c)
                             if (std::isalnum(static_cast<unsigned char>(*c))) n += *c;
                           return n;
                         });

TEST_F(RadioTest, APeripheralPassedByReferenceIsTheObjectHandedOut) {
  CentralProbe central(a);
  PeripheralProbe server(b);
  auto [p, ch] = linkUp(central, server, Stage::Subscribed);
  ASSERT_TRUE(p && ch);
  EXPECT_EQ(central.lastPeripheral, p);
  // A service gone: the handler cancels the link through the reference it was given.
  central.onEvent = [&](const std::string& e) {
    // The probe receives this peripheral by reference in the callback and stores it as a pointer.
    // Cancelling works only if that pointer is the object that the manager knows, which is what
    // the test is about.
    if (e == "services-invalidated 1") central.manager->cancelPeripheralConnection(central.lastPeripheral);
  };
  server.manager->removeService(server.service);
  run(1s);
  EXPECT_EQ(central.lastPeripheral, p);
  EXPECT_EQ(central.with("disconnected"), std::vector<std::string>{"disconnected ok"});
  EXPECT_EQ(p->state(), ble::PeripheralState::Disconnected);
}

// Each trigger is a callback of the peripheral manager; it goes inside it.
class PeripheralManagerDestroyedInsideItsCallback : public RadioTest,
                                                    public ::testing::WithParamInterface<const char*> {};

TEST_P(PeripheralManagerDestroyedInsideItsCallback, CentralSeesItsServiceGoWhileTheLinkStays) {
  const std::string trigger = GetParam();
  // Room for a single notification: of the two updates sent for the "ready" case the second is
  // refused, and a refusal is what makes the "ready" callback follow.
  radio.setNotifyQueueCapacity(b, 1);
  CentralProbe central(a);
  PeripheralProbe server(b);
  // Stops short of subscribing because "subscribed" is itself one of the triggers, and the handler
  // must be in place before it happens.
  auto [p, ch] = linkUp(central, server, Stage::Discovered);
  ASSERT_TRUE(p && ch);
  server.onEvent = [&](const std::string& e) {
    if (e == trigger) server.manager.reset();
  };
  p->setNotifyValue(true, ch);
  // In the "subscribed" case the manager is already gone when this returns, so none of the steps
  // below may touch it. Each runs only for its own trigger, where the manager still exists.
  ASSERT_TRUE(runUntil([&] { return server.has("subscribed"); }));
  if (trigger == "read") p->readValue(ch);
  if (trigger == "ready") {
    EXPECT_TRUE(server.manager->updateValue({1}, server.characteristic, std::nullopt));
    EXPECT_FALSE(server.manager->updateValue({2}, server.characteristic, std::nullopt));
  }
  if (trigger == "unsubscribed") p->setNotifyValue(false, ch);
  run(2s);
  ASSERT_FALSE(server.manager);
  EXPECT_EQ(server.log.back(), trigger);
  EXPECT_EQ(central.count("services-invalidated 1"), 1u);
  EXPECT_EQ(p->state(), ble::PeripheralState::Connected);
  EXPECT_FALSE(ch->isNotifying());
  // A read the manager took with it stays unanswered, as a hung request: the link carries
  // nothing more. Otherwise it still carries requests; the service they name is gone.
  if (trigger == "read") return;
  p->discoverServices(std::nullopt);
  // The first "services ok" came from linking up, so the answer to this request is the second. It
  // is a success with an empty list, not an error: the link works and the device simply offers
  // nothing.
  ASSERT_TRUE(runUntil([&] { return central.count("services ok") == 2; }));
  EXPECT_TRUE(p->services().empty());
}

INSTANTIATE_TEST_SUITE_P(Radio, PeripheralManagerDestroyedInsideItsCallback,
                         ::testing::Values("subscribed", "read", "ready", "unsubscribed"),
                         [](const ::testing::TestParamInfo<const char*>& i) { return std::string(i.param); });

TEST_F(RadioTest, PeripheralManagerDestroyedInsideAWriteRequest) {
  CentralProbe central(a);
  PeripheralProbe server(b);
  auto [p, ch] = linkUp(central, server, Stage::Discovered);
  ASSERT_TRUE(p && ch);
  server.onEvent = [&](const std::string& e) {
    // A test for the beginning of the text: `rfind` with position 0 can match only at the start.
    // It catches "write 09" without spelling out the bytes.
    if (e.rfind("write", 0) == 0) server.manager.reset();
  };
  p->writeValue({9}, ch, ble::WriteType::WithResponse);
  run(2s);
  EXPECT_FALSE(server.manager);
  EXPECT_EQ(central.count("services-invalidated 1"), 1u);
  EXPECT_TRUE(central.with("written").empty()) << "nobody answered the write";
}


// ---- ends of links, power, faults the link managers need ---------------------------------------

TEST_F(RadioTest, TheEndOfALostLinkIsReportedWhenItArrivesAndNeverOntoANewerLink) {
  CentralProbe central(a);
  PeripheralProbe server(b);
  auto [p, ch] = linkUp(central, server, Stage::Subscribed);
  ASSERT_TRUE(p && ch);

  // Lost, with nothing made again: both ends are reported (and traced) after the time-out.
  radio.clearTrace();
  // Taken in the same virtual instant as the drop, so the traced times below can be compared
  // exactly with the 500 ms time-out. Both the disconnection and the unsubscription have to carry
  // that time.
  const Duration lostAt = world.now();
  radio.dropLinks(a, b);
  ASSERT_TRUE(runUntil([&] { return central.has("disconnected 2") && server.has("unsubscribed"); }));
  for (const auto& e : radio.trace()) {
    if (e.kind == ble::sim::TraceKind::Disconnected || e.kind == ble::sim::TraceKind::Unsubscribe) {
      EXPECT_EQ(e.time, lostAt + 500ms) << radio.traceText();
    }
  }

  // Lost again, and linked anew on the same objects before the old end arrives: the new link
  // keeps its subscription on both sides.
  central.manager->connect(p);
  ASSERT_TRUE(runUntil([&] { return central.count("connected") == 2; }));
  p->discoverServices(std::vector{kService});
  ASSERT_TRUE(runUntil([&] { return central.count("services ok") == 2; }));
  radio.dropLinks(a, b);
  // Called at the same virtual moment as the drop, while the end of the old link is still 500 ms
  // away. The new link is made on the same `p`, so a late report matched by peripheral alone would
  // wrongly end it.
  central.manager->connect(p);
  ASSERT_TRUE(runUntil([&] { return central.count("connected") == 3; }));
  p->discoverServices(std::vector{kService});
  ASSERT_TRUE(runUntil([&] { return central.count("services ok") == 3; }));
  p->discoverCharacteristics(std::vector{kCharacteristic}, p->services().front());
  // The second count while services stand at three: the middle link discovered its services but
  // went no further. It had no subscription either, which is why just one "unsubscribed" is
  // expected at the end.
  ASSERT_TRUE(runUntil([&] { return central.count("characteristics ok") == 2; }));
  // Takes the characteristic from the new discovery. `ch` belongs to the first link, and its
  // service went with that link.
  p->setNotifyValue(true, p->services().front()->characteristics().front());
  ASSERT_TRUE(runUntil([&] { return server.count("subscribed") == 2; }));
  run(2s);
  EXPECT_EQ(central.count("disconnected 2"), 1u) << "only the first loss reaches the central";
  EXPECT_EQ(server.count("unsubscribed"), 1u);
  EXPECT_EQ(p->state(), ble::PeripheralState::Connected);
  EXPECT_EQ(server.subscribers.size(), 1u);
  EXPECT_TRUE(server.manager->updateValue({7}, server.characteristic, std::nullopt));
  ASSERT_TRUE(runUntil([&] { return central.has("value 07"); }));
}

TEST_F(RadioTest, APowerOffIsReportedWhileTheLinksAreStillListed) {
  CentralProbe central(a);
  PeripheralProbe server(b);
  auto [p, ch] = linkUp(central, server, Stage::Discovered);
  ASSERT_TRUE(p && ch);
  // A value the list could not give here. If the handler never ran, the comparison with 1 would
  // fail and not pass by accident.
  std::size_t listedAtReport = 99;
  central.onEvent = [&](const std::string& e) {
    // Asked from inside the callback, because the answer changes soon after: one peripheral is
    // listed while the state is reported, none once the disconnection has followed. A handler can
    // use this moment to see which links it is losing.
    if (e == "state 4") listedAtReport = central.manager->retrieveConnectedPeripherals({kService}).size();
  };
  radio.setPowered(a, false);
  ASSERT_TRUE(runUntil([&] { return central.has("disconnected 5"); }));
  EXPECT_EQ(listedAtReport, 1u);
  EXPECT_TRUE(central.manager->retrieveConnectedPeripherals({kService}).empty());
  // The link is gone on the remote side too.
  ASSERT_TRUE(runUntil([&] { return server.has("state 5") && server.subscribers.empty(); }));
}

TEST_F(RadioTest, ResettingEndsLinksAndReportsItsState) {
  CentralProbe central(a);
  PeripheralProbe server(b);
  auto [p, ch] = linkUp(central, server, Stage::Subscribed);
  ASSERT_TRUE(p && ch);
  radio.setResetting(a, true);
  ASSERT_TRUE(runUntil([&] { return central.has("state 1") && central.has("disconnected 5"); }));
  ASSERT_TRUE(runUntil([&] { return server.has("unsubscribed"); }));
  central.manager->connect(p);
  run(1s);
  EXPECT_EQ(central.count("connected"), 1u) << "no connect while resetting";
  radio.setResetting(a, false);
  ASSERT_TRUE(runUntil([&] { return central.count("state 5") == 2; }));
  // The attempt made during the reset did not connect, so the test asks again once the radio is
  // back in state 5.
  central.manager->connect(p);
  ASSERT_TRUE(runUntil([&] { return central.count("connected") == 2; }));
}

TEST_F(RadioTest, TheRemoteTurnsNotificationsOff) {
  CentralProbe central(a);
  PeripheralProbe server(b);
  auto [p, ch] = linkUp(central, server, Stage::Subscribed);
  ASSERT_TRUE(p && ch);
  // The arguments run from the server's device to the central's. The central asked for nothing,
  // yet it gets the same "notifying off ok" as if it had, and the server hears an ordinary
  // unsubscription.
  radio.stopNotifications(b, a);
  ASSERT_TRUE(runUntil([&] { return central.has("notifying off ok") && server.has("unsubscribed"); }));
  EXPECT_FALSE(ch->isNotifying());
  EXPECT_EQ(p->state(), ble::PeripheralState::Connected) << "the link stays";
  // Returns true although nobody is subscribed any more: false means that the queue is full, not
  // that there is no receiver. The empty list below shows that the value went nowhere.
  EXPECT_TRUE(server.manager->updateValue({1}, server.characteristic, std::nullopt));
  run(1s);
  EXPECT_TRUE(central.with("value").empty());
}

TEST_F(RadioTest, ReadsCarryTheirOffsetAndReadAnswersCanBeLost) {
  CentralProbe central(a);
  PeripheralProbe server(b);
  server.autoRespond = true;
  server.readValue = {1, 2, 3};
  auto [p, ch] = linkUp(central, server, Stage::Discovered);
  ASSERT_TRUE(p && ch);
  // Applies to one read only: the first arrives at the server with offset 22, the second with 0.
  // The server's automatic answer is the same for both, so the central sees two equal values.
  radio.readNextWithOffset(a, b, 22);
  p->readValue(ch);
  p->readValue(ch);
  ASSERT_TRUE(runUntil([&] { return central.count("value 01 02 03") == 2; }));
  ASSERT_EQ(server.reads.size(), 2u);
  EXPECT_EQ(server.reads[0]->offset(), 22u);
  EXPECT_EQ(server.reads[1]->offset(), 0u);

  // The read reaches the server, the third in its list, but its answer does not return. The write
  // sent after it waits behind the unanswered read, just as it would behind an unanswered write.
  radio.loseNextReadAnswers(a, b, 1);
  p->readValue(ch);
  p->writeValue({5}, ch, ble::WriteType::WithResponse);
  run(2s);
  EXPECT_EQ(server.reads.size(), 3u) << "the read reached the remote";
  EXPECT_EQ(central.count("value 01 02 03"), 2u);
  EXPECT_TRUE(central.with("written").empty()) << "the link carries nothing after a lost answer";
}

TEST_F(RadioTest, DiscoveriesFailAsInjected) {
  CentralProbe central(a);
  PeripheralProbe server(b);
  // Uses `connect()` and not `linkUp()`, which would run a discovery of its own before the
  // failures are set.
  auto p = connect(central, server);
  ASSERT_TRUE(p);
  // One failure for each step, counted separately. The first is logged with the default code, 14,
  // the second with the given one, 10. Each is used up by one request, so repeating the same call
  // succeeds without a new connection.
  radio.failNextDiscoveries(a, b, ble::sim::DiscoveryStep::Services, 1);
  radio.failNextDiscoveries(a, b, ble::sim::DiscoveryStep::Characteristics, 1, ble::AttResult::AttributeNotFound);
  p->discoverServices(std::vector{kService});
  ASSERT_TRUE(runUntil([&] { return central.has("services 14"); }));
  EXPECT_TRUE(p->services().empty());
  p->discoverServices(std::vector{kService});
  ASSERT_TRUE(runUntil([&] { return central.has("services ok"); }));
  auto s = p->services().front();
  p->discoverCharacteristics(std::vector{kCharacteristic}, s);
  ASSERT_TRUE(runUntil([&] { return central.has("characteristics 10"); }));
  p->discoverCharacteristics(std::vector{kCharacteristic}, s);
  ASSERT_TRUE(runUntil([&] { return central.has("characteristics ok"); }));
  EXPECT_EQ(s->characteristics().size(), 1u);
}

TEST_F(RadioTest, LatencyJitterKeepsEachDirectionInOrder) {
  CentralProbe central(a);
  PeripheralProbe server(b);
  server.autoRespond = true;
  auto [p, ch] = linkUp(central, server, Stage::Subscribed);
  ASSERT_TRUE(p && ch);
  radio.clearTrace();
  // All eight are sent in the same virtual instant, so their arrival times differ only by the
  // jitter. Without the rule that a direction stays in order, some would overtake others.
  for (std::uint8_t i = 0; i < 8; ++i) EXPECT_TRUE(server.manager->updateValue({i}, server.characteristic, std::nullopt));
  ASSERT_TRUE(runUntil([&] { return central.with("value").size() == 8; }));
  EXPECT_EQ(central.with("value"), (std::vector<std::string>{"value 00", "value 01", "value 02", "value 03", "value 04",
                                                               "value 05", "value 06", "value 07"}));
  // Round trips of writes: the latency plus less than a millisecond of seeded jitter each way,
  // not all the same.
  std::vector<Duration> trips;
  for (int i = 0; i < 6; ++i) {
    const Duration start = world.now();
    p->writeValue({1}, ch, ble::WriteType::WithResponse);
    // Waits for each answer before the next write, so that a trip measures one round and not the
    // time spent waiting behind an earlier write. The log is cumulative, hence the expected count
    // of i + 1.
    ASSERT_TRUE(runUntil([&] { return central.count("written ok") == static_cast<std::size_t>(i + 1); }));
    trips.push_back(world.now() - start);
  }
  for (auto t : trips) {
    EXPECT_GE(t, 20ms);
    EXPECT_LT(t, 21ms);
  }
  // Counts the trips equal to the first. The result is 6 only if all are equal, which would mean
  // that no jitter was applied.
  EXPECT_NE(std::count(trips.begin(), trips.end(), trips.front()), static_cast<std::ptrdiff_t>(trips.size()));
}

}  // namespace
