// The link manager core: start and stop, the service errors, the platform managers' states and
// work that belongs to one start.

#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <thread>

#include "platform/ble/sim/SimRadio.h"
#include "platform/real/RealBackend.h"
#include "platform/sim/SimWorld.h"
#include "tests/support/BleManagerProbes.h"
#include "tests/support/TempDir.h"

namespace {

using namespace std::chrono_literals;
using tw::platform::Duration;
using tw::test::AutomaticDevice;
using tw::test::OnDemandDevice;
namespace ble = tw::ble;
namespace sim = tw::platform::ble::sim;

const std::string kUserA = "6c1b7f0e-2f8a-4c4e-9a51-0b8a4f6b2a11";
const std::string kUserB = "9f3d2c1a-7b6e-4d5c-8a4b-3c2d1e0f9a8b";

// Like a bare lab bench: one world and one radio, with devices attached by add but not started, so
// that a test can change properties or power first.
class ManagerTest : public ::testing::Test {
 protected:
  ~ManagerTest() override {
    if (HasFailure()) std::cout << "radio trace:\n" << radio.traceText();
  }
  template <class D>
  std::unique_ptr<D> add(const std::string& name, const std::string& uuid) {
    auto d = std::make_unique<D>(world, name, uuid);
    radio.attach(*d->context);
    return d;
  }
  // Counts the advertisements by device name since the last clearTrace, so devices that are
  // counted apart need different names within a test.
  std::size_t advertisementsOf(const std::string& device) const {
    std::size_t n = 0;
    for (const auto& e : radio.trace()) n += e.kind == sim::TraceKind::Advertisement && e.from == device;
    return n;
  }
  void run(Duration d) { world.advance(d); }

  tw::platform::sim::SimWorld world;
  sim::SimRadio radio;
};

TEST_F(ManagerTest, AMissingPropertyRefusesTheStart) {
  // A false flag clears that property, while device replaces the UUID in every case, also where it
  // is the same user again. The name serves as the device's name on the radio too, which keeps the
  // counts of the cases apart.
  struct Case {
    const char* name;
    bool service, characteristic;
    std::optional<std::string> device;
  };
  const Case cases[] = {
      {"no service", false, true, kUserA},
      {"no characteristic", true, false, kUserA},
      {"no device UUID", true, true, std::nullopt},
      {"device UUID that is no UUID", true, true, std::string("user")},
  };
  for (const auto& c : cases) {
    auto d = add<AutomaticDevice>(c.name, kUserA);
    if (!c.service) d->manager->setServiceUUID(std::nullopt);
    if (!c.characteristic) d->manager->setCharacteristicUUID(std::nullopt);
    d->manager->setDeviceUUID(c.device);
    EXPECT_FALSE(d->start()) << c.name;
    // The whole log is compared: one error 200 and no other report.
    EXPECT_EQ(d->recorder->log, std::vector<std::string>{"service 200"}) << c.name;
    EXPECT_FALSE(d->manager->hasPlatformManagers()) << c.name;
    EXPECT_FALSE(d->manager->isStarted()) << c.name;
    // Three seconds reach well past the advertising delay of one second, so a start that was
    // refused but had still queued its work would show here.
    run(3s);
    EXPECT_EQ(advertisementsOf(c.name), 0u) << c.name;
  }
}

TEST_F(ManagerTest, AdvertisingStartsOneSecondAfterEachStart) {
  auto d = add<AutomaticDevice>("a", kUserA);
  ASSERT_TRUE(d->start());
  const auto crc = d->manager->localCRC();
  // The CRC is taken over the UUID's text as it was set.
  EXPECT_EQ(crc, tw::crc32(kUserA));
  // One millisecond short of the delay, so advertising that begins early is caught.
  run(999ms);
  EXPECT_EQ(advertisementsOf("a"), 0u);
  run(3s);
  EXPECT_GE(advertisementsOf("a"), 2u);

  d->stop();
  EXPECT_FALSE(d->manager->hasPlatformManagers());
  // Without this the advertisements of the first start would still be counted below.
  radio.clearTrace();
  run(5s);
  EXPECT_EQ(advertisementsOf("a"), 0u);

  // A new start: new lists, a new CRC for a new user, advertising again a second later.
  d->manager->setDeviceUUID(kUserB);
  ASSERT_TRUE(d->start());
  // The CRC belongs to the start: after the change of user it must be that of the new UUID.
  EXPECT_EQ(d->manager->localCRC(), tw::crc32(kUserB));
  EXPECT_TRUE(d->manager->peers().empty());
  // The trace needs no clearing here, since the count after the stop was zero; an entry now could
  // come only from the new start.
  run(999ms);
  EXPECT_EQ(advertisementsOf("a"), 0u);
  run(2s);
  EXPECT_GE(advertisementsOf("a"), 1u);
}

TEST_F(ManagerTest, WorkQueuedBeforeAStopDoesNothingAfterIt) {
  auto d = add<AutomaticDevice>("a", kUserA);
  ASSERT_TRUE(d->start());
  // Half of the one-second delay has passed, so the stop falls between the queuing of the
  // advertising start and its time.
  run(500ms);
  d->stop();  // the advertising start is still queued
  run(5s);
  EXPECT_EQ(advertisementsOf("a"), 0u);
  EXPECT_FALSE(d->manager->isStarted());
}

TEST_F(ManagerTest, AdvertisingStartsOnAPowerOnAfterTheDelay) {
  auto d = add<AutomaticDevice>("a", kUserA);
  // The radio is off before the start, which still succeeds: being off is told by reports 201 and
  // 203 and does not refuse the start.
  radio.setPowered(*d->context, false);
  ASSERT_TRUE(d->start());
  // The delayed advertising start comes due in these 3 s and finds the radio off. The
  // advertisements below therefore depend on the power-on report.
  run(3s);
  EXPECT_EQ(advertisementsOf("a"), 0u);
  EXPECT_TRUE(d->recorder->has("service 201"));
  EXPECT_TRUE(d->recorder->has("service 203"));
  radio.setPowered(*d->context, true);
  run(3s);
  EXPECT_GE(advertisementsOf("a"), 2u);
}

// Bluetooth going off and on: 201 and 203, the central's links cancelled first; on again, the
// service is published and scanned for anew and the devices link again.
TEST_F(ManagerTest, PowerOffReportsBothErrorsAfterCancellingTheLinksAndPowerOnLinksAgain) {
  const auto order = tw::test::uuidsByCrc(kUserA, kUserB);
  const std::string big = order.first, small = order.second;
  auto central = add<AutomaticDevice>("central", big);
  auto peripheral = add<AutomaticDevice>("peripheral", small);
  ASSERT_TRUE(central->start());
  ASSERT_TRUE(peripheral->start());
  ASSERT_TRUE(world.runUntil([&] { return central->linked() == 1 && peripheral->linked() == 1; }, 20s));
  // Drops the entries from linking, so the disconnection looked for below belongs to the
  // power-off.
  radio.clearTrace();
  radio.setPowered(*central->context, false);
  run(2s);
  ASSERT_TRUE(central->recorder->has("service 203"));
  ASSERT_TRUE(central->recorder->has("service 201"));
  // The link was cancelled at the power-off report: a plain disconnection, no error.
  ASSERT_TRUE(central->recorder->has("state 2 " + small));
  EXPECT_TRUE(central->recorder->with("connect failed").empty()) << "cancelled, not lost";
  bool cancelled = false;
  // The detail separates a link the central cancelled from one that was lost; a single such entry
  // is enough.
  for (const auto& e : radio.trace()) cancelled |= e.kind == sim::TraceKind::Disconnected && e.detail == "cancelled";
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(central->manager->peers().empty());
  // The peripheral learns of the end on its own side, so it gets its own time limit. Waiting for
  // its empty list also ensures that the link found later is a new one.
  ASSERT_TRUE(world.runUntil([&] { return peripheral->manager->peers().empty(); }, 10s));

  radio.setPowered(*central->context, true);
  ASSERT_TRUE(world.runUntil([&] { return central->linked() == 1 && peripheral->linked() == 1; }, 30s));
}

TEST_F(ManagerTest, ResettingAndUnauthorizedAreServiceErrorsWithoutCancellations) {
  auto d = add<AutomaticDevice>("a", kUserA);
  ASSERT_TRUE(d->start());
  run(2s);
  radio.setResetting(*d->context, true);
  // A short run suffices for the state reports, and each error must be there exactly once.
  run(100ms);
  EXPECT_EQ(d->recorder->count("service 201"), 1u);
  EXPECT_EQ(d->recorder->count("service 203"), 1u);
  radio.setResetting(*d->context, false);
  run(100ms);
  // Leaving the resetting state must not repeat the error, and the service has stayed started
  // through it all.
  EXPECT_EQ(d->recorder->count("service 203"), 1u);
  EXPECT_TRUE(d->manager->isStarted());
}

// An authorization change seen at a powered-on report restarts the service (posted, never inside
// the platform's callback); the restarted service publishes at its own first report.
TEST_F(ManagerTest, AnAuthorizationChangeRestartsTheService) {
  const auto order = tw::test::uuidsByCrc(kUserA, kUserB);
  const std::string big = order.first, small = order.second;
  auto central = add<AutomaticDevice>("central", big);
  auto peripheral = add<AutomaticDevice>("peripheral", small);
  ASSERT_TRUE(central->start());
  ASSERT_TRUE(peripheral->start());
  ASSERT_TRUE(world.runUntil([&] { return central->linked() == 1 && peripheral->linked() == 1; }, 20s));
  const auto generation = peripheral->manager->startGeneration();
  radio.setAuthorization(*peripheral->context, tw::platform::ble::Authorization::Denied);
  run(2s);
  EXPECT_TRUE(peripheral->recorder->has("service 201"));
  EXPECT_TRUE(peripheral->manager->peers().empty() || peripheral->linked() == 0);
  radio.setAuthorization(*peripheral->context, tw::platform::ble::Authorization::AllowedAlways);
  ASSERT_TRUE(world.runUntil([&] { return central->linked() == 1 && peripheral->linked() == 1; }, 30s));
  EXPECT_GT(peripheral->manager->startGeneration(), generation) << "restarted";
  // Every record the restart dropped was reported removed.
  const auto kept = peripheral->manager->peers();
  for (const auto& r : peripheral->recorder->records) {
    if (std::find(kept.begin(), kept.end(), r) == kept.end()) {
      EXPECT_EQ(peripheral->recorder->lastState(r->uuid) == 2 || r->connectionType() == ble::BLEConnectionTypeRemoved,
                true);
    }
  }
}

TEST_F(ManagerTest, DestroyedManagerLeavesNoWorkBehind) {
  auto d = add<OnDemandDevice>("a", kUserA);
  auto other = add<OnDemandDevice>("b", kUserB);
  ASSERT_TRUE(d->start());
  ASSERT_TRUE(other->start());
  run(3s);
  // Makes sure the device has found the other one, so that there is pending work when the manager
  // goes.
  ASSERT_FALSE(d->recorder->with("nearby").empty());
  // Only the manager is destroyed. The context and the recorder live on, so work that still ran in
  // the next 30 s could report "lost" and be noticed.
  d->manager.reset();  // with its timer, nearby timers and delayed steps pending
  run(30s);
  EXPECT_TRUE(d->recorder->with("lost").empty());
}

// Each case names the report during which the owner drops the manager and the cause that brings it
// about, so the manager is released while its own call to the delegate is still running.
TEST_F(ManagerTest, TheOwnerMayLetGoOfTheManagerInsideACallback) {
  struct Case {
    const char* event;
    std::function<void(sim::SimRadio&, AutomaticDevice&, AutomaticDevice&)> cause;
  };
  // The cause for "state 1" is empty because linking itself brings that report.
  const Case cases[] = {
      {"service 201", [](sim::SimRadio& r, AutomaticDevice& d, AutomaticDevice&) { r.setPowered(*d.context, false); }},
      {"state 1", [](sim::SimRadio&, AutomaticDevice&, AutomaticDevice&) {}},
      {"state 2", [](sim::SimRadio& r, AutomaticDevice& d, AutomaticDevice& o) { r.dropLinks(*d.context, *o.context); }},
  };
  for (const auto& c : cases) {
    const auto order = tw::test::uuidsByCrc(kUserA, kUserB);
  const std::string big = order.first, small = order.second;
    auto d = add<AutomaticDevice>(std::string("d ") + c.event, big);
    auto other = add<AutomaticDevice>(std::string("o ") + c.event, small);
    // rfind with position 0 is a test for a prefix, so "state 1" matches "state 1 " followed by
    // any user. The event text is copied into the callback.
    d->recorder->onEvent = [&, event = std::string(c.event)](const std::string& e) {
      if (e.rfind(event, 0) == 0) d->manager.reset();
    };
    ASSERT_TRUE(d->start());
    ASSERT_TRUE(other->start());
    // The result is not asserted because the cases end differently: for "state 1" the manager is
    // already gone, for the others the link stands. The null check comes first so that linked() is
    // not asked without a manager.
    world.runUntil([&] { return !d->manager || d->linked() == 1; }, 20s);
    c.cause(radio, *d, *other);
    run(20s);
    EXPECT_FALSE(d->manager) << c.event;
  }
}

// The same for the transfer callbacks: the owner drops the manager when it hears of a transfer it
// sent or received, on either side of the link and from each path that reports one.
TEST_F(ManagerTest, TheOwnerMayLetGoOfTheManagerInsideATransferCallback) {
  using Cause = std::function<void(sim::SimRadio&, AutomaticDevice&, AutomaticDevice&)>;
  // Over the sender's one link (a peripheral names its central's record by the platform identifier).
  auto send = [](AutomaticDevice& from, AutomaticDevice&, std::optional<tw::Bytes> data = std::nullopt) {
    tw::platform::DeviceScope scope(*from.context);
    from.manager->sendData(data, tw::makeMap({{"n", 1}}), from.manager->peers().front(), 1);
  };
  struct Case {
    const char* name;
    const char* event;
    bool central;  // the side of the link the dropping owner's device is on
    Cause cause;
  };
  const Case cases[] = {
      {"received from writes", "received", false, [&](auto&, auto& d, auto& o) { send(o, d); }},
      {"received from reads", "received", true, [&](auto&, auto& d, auto& o) { send(o, d); }},
      {"sent on a write answer", "sent", true, [&](auto&, auto& d, auto& o) { send(d, o); }},
      {"sent on a read", "sent", false, [&](auto&, auto& d, auto& o) { send(d, o); }},
      {"failed on an error answer", "failed", true,
       [&](sim::SimRadio& r, auto& d, auto& o) {
         r.failNextWrites(*d.context, *o.context, 1);
         send(d, o);
       }},
      {"failed at the send", "failed", true, [&](auto&, auto& d, auto& o) { send(d, o, tw::Bytes(143361, 0)); }},
      {"failed at a stop", "failed", true,
       [&](sim::SimRadio& r, auto& d, auto& o) {
         r.loseNextWriteAnswers(*d.context, *o.context, 1);
         send(d, o);
         d.stop();
       }},
  };
  const auto order = tw::test::uuidsByCrc(kUserA, kUserB);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = add<AutomaticDevice>(std::string("d ") + c.name, c.central ? order.first : order.second);
    auto other = add<AutomaticDevice>(std::string("o ") + c.name, c.central ? order.second : order.first);
    ASSERT_TRUE(d->start());
    ASSERT_TRUE(other->start());
    ASSERT_TRUE(world.runUntil([&] { return d->linked() == 1 && other->linked() == 1; }, 20s));
    d->recorder->onEvent = [&, event = std::string(c.event)](const std::string& e) {
      if (e.rfind(event, 0) == 0) d->manager.reset();
    };
    c.cause(radio, *d, *other);
    run(10s);
    EXPECT_FALSE(d->manager);
    // Off the air, so that the next case's devices (the same users) link only to each other.
    radio.detach(*d->context);
    radio.detach(*other->context);
  }
}

// Starting a started manager from another thread while the radio delivers its callbacks: the
// restart detaches the old platform managers without holding the manager's lock, which a callback
// waits for, so neither waits for the other.
TEST_F(ManagerTest, ARestartFromAnotherThreadDoesNotDeadlockWithCallbacks) {
  const auto order = tw::test::uuidsByCrc(kUserA, kUserB);
  auto d = add<AutomaticDevice>("d", order.second);
  auto other = add<AutomaticDevice>("o", order.first);
  ASSERT_TRUE(d->start());
  ASSERT_TRUE(other->start());
  ASSERT_TRUE(world.runUntil([&] { return d->linked() == 1 && other->linked() == 1; }, 20s));
  std::atomic<bool> done{false};
  std::thread watchdog([&] {
    for (int i = 0; i < 300 && !done; ++i) std::this_thread::sleep_for(100ms);
    if (!done) {
      std::cerr << "restart and callbacks deadlocked\n";
      std::abort();
    }
  });
  std::thread restarter([&] {
    for (int i = 0; i < 40; ++i) {
      d->start();
      std::this_thread::sleep_for(1ms);
    }
    done = true;
  });
  int n = 0;
  while (!done) {
    if (auto peer = other->peerFor(d->uuid); peer && other->linked() == 1) {
      tw::platform::DeviceScope scope(*other->context);
      other->manager->sendData(tw::Bytes(600, 1), tw::makeMap({{"n", ++n}}), peer, n);
    }
    run(20ms);
  }
  restarter.join();
  watchdog.join();
  // Still a working manager: it links again.
  ASSERT_TRUE(world.runUntil([&] { return d->linked() == 1 && other->linked() == 1; }, 30s));
}

// On this machine the real backend has no radio: the service errors and nothing else.
TEST(ManagerRealBackend, ReportsTheTwoServiceErrorsOnly) {
  // Declared before the device, so the directory outlives the device that was given its path.
  tw::test::TempDir dir("tw-ble-manager-real");
  auto device = tw::platform::real::makeRealDevice("real", {}, dir.path(), {});
  tw::platform::DeviceScope scope(*device);
  // Declared outside the inner block, so the recorder and its log remain after the manager is
  // destroyed.
  auto recorder = std::make_shared<tw::test::ManagerRecorder<ble::BLEAutomaticManagerDelegate>>();
  {
    auto manager = ble::BLEAutomaticManager::create(device->makeSerialQueue("transmitter"));
    manager->setServiceUUID(tw::test::bleServiceUUID("k", 0));
    manager->setCharacteristicUUID(tw::test::bleCharacteristicUUID("k", 0));
    manager->setDeviceUUID(kUserA);
    manager->setDelegate(recorder);
    ASSERT_TRUE(manager->startService());
    // The real backend runs on real time, so the test has to sleep; 1.3 s leaves 300 ms beyond the
    // one-second advertising delay.
    std::this_thread::sleep_for(1300ms);  // the state reports and the advertising delay
    manager->stopService();  // afterwards no callback runs
  }
  std::vector<std::string> log = recorder->log;
  // The order of the two reports is not part of the test, so the log is sorted first. Comparing
  // all of it also rules out a third entry.
  std::sort(log.begin(), log.end());
  EXPECT_EQ(log, (std::vector<std::string>{"service 201", "service 203"}));
}

}  // namespace
