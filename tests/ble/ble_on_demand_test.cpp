// The on-demand manager: the nearby list and its 2 s loss, connects and disconnects on request.

#include <gtest/gtest.h>

#include <iostream>

#include "platform/ble/sim/SimRadio.h"
#include "platform/sim/SimWorld.h"
#include "tests/support/BleManagerProbes.h"

namespace {

using namespace std::chrono_literals;
using tw::platform::Duration;
using tw::test::OnDemandDevice;
namespace ble = tw::ble;
namespace sim = tw::platform::ble::sim;

const std::string kUserA = "6c1b7f0e-2f8a-4c4e-9a51-0b8a4f6b2a11";
const std::string kUserB = "9f3d2c1a-7b6e-4d5c-8a4b-3c2d1e0f9a8b";

// Two on-demand managers share one simulated radio. Events land in each device's recorder as text
// such as "nearby " plus a user id, and time moves only through run() and runUntil(), which is why
// the tests can compare moments exactly.
class OnDemandTest : public ::testing::Test {
 protected:
  OnDemandTest() {
    a = std::make_unique<OnDemandDevice>(world, "a", kUserA);
    b = std::make_unique<OnDemandDevice>(world, "b", kUserB);
    radio.attach(*a->context);
    radio.attach(*b->context);
  }
  // The body runs before the members are destroyed, so the radio can still give its trace. It is
  // printed for failed tests alone.
  ~OnDemandTest() override {
    if (HasFailure()) std::cout << "radio trace:\n" << radio.traceText();
  }
  void run(Duration d) { world.advance(d); }
  // The limit is simulated time. Wrap the call in ASSERT_TRUE, since running out of time shows
  // only in the result.
  bool runUntil(const std::function<bool()>& done, Duration limit = 20s) { return world.runUntil(done, limit); }
  // Returns once each side has listed the other, which connects by user id rely on. An ASSERT that
  // fails here leaves this helper but not the calling test.
  void startBoth() {
    ASSERT_TRUE(a->start());
    ASSERT_TRUE(b->start());
    ASSERT_TRUE(runUntil([&] { return a->recorder->has("nearby " + kUserB) && b->recorder->has("nearby " + kUserA); }));
  }
  // Manager calls need their own device as the current one, so the scope covers the call.
  void connect(OnDemandDevice& from, const std::string& user) {
    tw::platform::DeviceScope scope(*from.context);
    from.manager->connectToPeerWithUUID(user);
  }
  void disconnect(OnDemandDevice& from, const std::string& user) {
    tw::platform::DeviceScope scope(*from.context);
    from.manager->disconnectFromPeerWithUUID(user);
  }

  tw::platform::sim::SimWorld world;
  sim::SimRadio radio;
  // Declared after the world and the radio, so both devices are destroyed before the things they
  // use.
  std::unique_ptr<OnDemandDevice> a;
  std::unique_ptr<OnDemandDevice> b;
};

TEST_F(OnDemandTest, ANearbyUserIsReportedOnceAndLostTwoSecondsAfterItsLastSighting) {
  startBoth();
  // The other device keeps advertising for these ten seconds, and the repeated sightings must not
  // produce a second report.
  run(10s);
  EXPECT_EQ(a->recorder->count("nearby " + kUserB), 1u);
  EXPECT_TRUE(a->peerFor(kUserB) == nullptr) << "no link without a request";
  ASSERT_EQ(a->manager->nearbyPeers().size(), 1u);

  Duration lostAt{};
  a->recorder->onEvent = [&](const std::string& e) {
    if (e == "lost " + kUserB) lostAt = world.now();
  };
  const auto generation = a->manager->startGeneration();
  // Taken before the devices are separated. The trace may hold later advertisements from b that a
  // could not hear, and the loop below leaves them out.
  const Duration cut = world.now();
  radio.setInRange(*a->context, *b->context, false);
  run(5s);
  Duration lastSighting{};
  for (const auto& e : radio.trace())
    if (e.kind == sim::TraceKind::Advertisement && e.from == "b" && e.time <= cut) lastSighting = e.time;
  EXPECT_EQ(a->recorder->count("lost " + kUserB), 1u);
  // The two seconds count from the last sighting and not from the cut. With a last sighting at 9.9
  // s and a cut at 10 s, the loss is due at 11.9 s.
  EXPECT_EQ(lostAt, lastSighting + 2s);
  // The list emptied: the service restarted.
  EXPECT_TRUE(a->manager->nearbyPeers().empty());
  EXPECT_GT(a->manager->startGeneration(), generation);
  EXPECT_TRUE(a->manager->isStarted());

  radio.setInRange(*a->context, *b->context, true);
  ASSERT_TRUE(runUntil([&] { return a->recorder->count("nearby " + kUserB) == 2; }));
}

// The sightings from startBoth() leave a loss check pending when a stops. Ten seconds is well past
// its two, so a check that still acted would show as a "lost" line or as a restart that raises the
// generation.
TEST_F(OnDemandTest, ANearbyLossQueuedBeforeAStopDoesNothingAfterIt) {
  startBoth();
  a->stop();
  const auto generation = a->manager->startGeneration();
  run(10s);
  EXPECT_TRUE(a->recorder->with("lost").empty());
  EXPECT_FALSE(a->manager->isStarted());
  EXPECT_EQ(a->manager->startGeneration(), generation);
  EXPECT_FALSE(a->manager->hasPlatformManagers());
}

TEST_F(OnDemandTest, ConnectAndDisconnectOnRequest) {
  startBoth();
  connect(*a, kUserB);
  ASSERT_TRUE(runUntil([&] { return a->linked() == 1 && b->linked() == 1; }));
  auto record = a->peerFor(kUserB);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->connectionType(), ble::BLEConnectionTypePeripheral);
  EXPECT_FALSE(record->suspendable);
  EXPECT_EQ(a->recorder->count("state 1 " + kUserB), 1u);
  EXPECT_EQ(b->recorder->with("state 1").size(), 1u);

  // Asking again changes nothing: one link per pair, from either side.
  connect(*a, kUserB);
  // Asks from the opposite side as well. The existing link serves both directions, so each manager
  // must still hold one peer.
  connect(*b, kUserA);
  run(3s);
  EXPECT_EQ(a->manager->peers().size(), 1u);
  EXPECT_EQ(b->manager->peers().size(), 1u);
  // The subscription's record on b learnt its user through the nearby list.
  ASSERT_TRUE(b->peerFor(kUserA));
  EXPECT_EQ(b->peerFor(kUserA)->connectionType(), ble::BLEConnectionTypeCentral);

  disconnect(*a, kUserB);
  // Waits for both lists to empty, because b learns of the disconnect through the radio and not
  // from the call.
  ASSERT_TRUE(runUntil([&] { return a->manager->peers().empty() && b->manager->peers().empty(); }));
  EXPECT_EQ(a->recorder->count("state 2 " + kUserB), 1u);
  EXPECT_EQ(b->recorder->with("state 2").size(), 1u);
  EXPECT_TRUE(a->recorder->with("connect failed").empty());

  // And again.
  connect(*b, kUserA);
  ASSERT_TRUE(runUntil([&] { return a->linked() == 1 && b->linked() == 1; }));
  EXPECT_EQ(b->peerFor(kUserA)->connectionType(), ble::BLEConnectionTypePeripheral);
}

TEST_F(OnDemandTest, AConnectThatNeverCompletesEndsInTheFailureCallback) {
  startBoth();
  radio.setConnectFault(*a->context, *b->context, sim::ConnectFault::StayPending);
  const Duration asked = world.now();
  connect(*a, kUserB);
  ASSERT_TRUE(a->peerFor(kUserB));
  Duration failedAt{};
  a->recorder->onEvent = [&](const std::string& e) {
    if (e.rfind("connect failed", 0) == 0) failedAt = world.now();
  };
  // Stops 1 ms short of the timeout, and the next run goes 1 ms past it. The failure must fall
  // between the two, and the recorded time then pins it to the exact moment.
  run(ble::bletiming::kConnectTimeout - 1ms);
  EXPECT_TRUE(a->recorder->with("connect failed").empty());
  run(2ms);
  EXPECT_EQ(a->recorder->count("connect failed " + kUserB + " 2"), 1u);
  EXPECT_EQ(failedAt, asked + ble::bletiming::kConnectTimeout);
  EXPECT_EQ(a->recorder->count("state 2 " + kUserB), 1u);
  EXPECT_TRUE(a->manager->peers().empty());

  // The pending connect went with the record: once possible, the next request links.
  radio.setConnectFault(*a->context, *b->context, sim::ConnectFault::None);
  // With the fault gone, a connect left over from the failed attempt would complete within this
  // second.
  run(1s);
  EXPECT_EQ(a->linked(), 0u);
  connect(*a, kUserB);
  ASSERT_TRUE(runUntil([&] { return a->linked() == 1 && b->linked() == 1; }));
}

TEST_F(OnDemandTest, AConnectUsesTheLatestSightingsHandle) {
  startBoth();
  radio.rotateIdentifier(*b->context);
  // Three seconds is longer than the two-second loss, so the user is still listed only because
  // sightings under the new identifier refreshed the entry. The connect must then use that newer
  // handle.
  run(3s);
  EXPECT_EQ(a->recorder->count("nearby " + kUserB), 1u) << "the same user, still listed";
  connect(*a, kUserB);
  ASSERT_TRUE(runUntil([&] { return a->linked() == 1 && b->linked() == 1; }, 5s));
}

TEST_F(OnDemandTest, AnUnknownOrLostUserIsNotConnected) {
  startBoth();
  connect(*a, "00000000-0000-0000-0000-000000000001");
  disconnect(*a, "00000000-0000-0000-0000-000000000001");
  run(2s);
  EXPECT_TRUE(a->manager->peers().empty());
  // No "new" event means that no record was created, not even one that was removed again before
  // the check.
  EXPECT_TRUE(a->recorder->with("new").empty());
}

}  // namespace
