// The link records: the broken-record rule, the nearby peer's loss timer and the event log's
// number for a record.

#include <gtest/gtest.h>

#include "ble/BLENearbyPeer.h"
#include "ble/BLEPeer.h"
#include "foundation/StringUtils.h"
#include "foundation/TWLogger.h"
#include "platform/sim/SimWorld.h"
#include "tests/support/TempDir.h"

namespace {

using namespace std::chrono_literals;
namespace ble = tw::ble;
using Time = ble::BLEPeer::Time;

// Link records, their log numbers and the nearby peer's timer are checked here against explicit or
// simulated times, so no test waits in real time. A record takes the current time as an argument,
// both when its connection type is set and when it is asked for an error, and its answer depends
// on the type, the suspended flag and the time since that stamp. The nearby peer runs its timer on
// a device queue and reports a loss through its delegate, which notes the simulated moment.
TEST(BlePeer, HasErrorAfterSixSecondsWithoutAUsableLink) {
  const Time t0{};
  struct Case {
    const char* name;
    ble::BLEConnectionType type;
    bool suspended;
    std::chrono::milliseconds age;
    bool error;
  };
  const Case cases[] = {
      {"none, 5.9 s", ble::BLEConnectionTypeNone, false, 5900ms, false},
      {"none, 6.0 s", ble::BLEConnectionTypeNone, false, 6000ms, true},
      {"none, suspended, old", ble::BLEConnectionTypeNone, true, 600000ms, false},
      {"removed, new", ble::BLEConnectionTypeRemoved, false, 0ms, true},
      {"removed, suspended", ble::BLEConnectionTypeRemoved, true, 0ms, true},
      {"peripheral, old", ble::BLEConnectionTypePeripheral, false, 600000ms, false},
      {"central, old", ble::BLEConnectionTypeCentral, false, 600000ms, false},
  };
  for (const auto& c : cases) {
    ble::BLEPeer peer(t0);
    // Setting the type also stamps the time that hasError measures from, so the age in the table
    // counts from here.
    peer.setConnectionType(c.type, t0);
    peer.suspended = c.suspended;
    EXPECT_EQ(peer.hasError(t0 + c.age), c.error) << c.name;
  }
  // Never stamped: no error, however old; setting the same type again stamps it anew.
  ble::BLEPeer fresh(t0);
  EXPECT_FALSE(fresh.hasError(t0 + 1h));
  fresh.setConnectionType(ble::BLEConnectionTypeNone, t0);
  fresh.setConnectionType(ble::BLEConnectionTypeNone, t0 + 5s);
  // Measured from the second stamp at 5 s: at 10 s the age is 5 s, and at 11 s it is 6 s, which
  // already counts as an error.
  EXPECT_FALSE(fresh.hasError(t0 + 10s));
  EXPECT_TRUE(fresh.hasError(t0 + 11s));
}

// The creation time is 3 s rather than zero, so a record that ignored the constructor's argument
// would be noticed.
TEST(BlePeer, NewRecordsStartEmpty) {
  ble::BLEPeer peer(Time{} + 3s);
  EXPECT_EQ(peer.creation(), Time{} + 3s);
  EXPECT_EQ(peer.connectionType(), ble::BLEConnectionTypeNone);
  EXPECT_FALSE(peer.advertising || peer.suspendable || peer.suspended || peer.reactivating);
  EXPECT_EQ(peer.transactionsNumber, 0);
  EXPECT_EQ(peer.incomingsNumber, 0);
  EXPECT_EQ(peer.deviceType, 0);
  EXPECT_TRUE(peer.pendingTransactions.empty());
  EXPECT_FALSE(peer.lastSeen || peer.lastAccess);
}

TEST(BlePeer, EventLogNumber) {
  tw::platform::sim::SimWorld world;
  auto& device = world.addDevice("a");
  tw::platform::DeviceScope scope(device);
  ble::BLEPeer peer(Time{});
  peer.uuid = "9f3d2c1a-7b6e-4d5c-8a4b-3c2d1e0f9a8b";
  EXPECT_EQ(ble::CRCBLEPeer(peer), 0u) << "type 0 without a platform peer";
  // The uuid was set before the first check and still gave 0, so it is the change of type that
  // brings the uuid's checksum into the number.
  peer.setConnectionType(ble::BLEConnectionTypeRemoved, Time{});
  EXPECT_EQ(ble::CRCBLEPeer(peer), tw::crc32(peer.uuid));
  EXPECT_EQ(ble::CRCStringBLEPeer(peer), std::to_string(tw::crc32(peer.uuid)));
}

// Stores the time of each loss instead of a mere count, which lets the test check when it came as
// well as how often. The clock pointer is not owned and has to be set before a timer can fire.
class CountingNearbyDelegate : public ble::BLENearbyPeerDelegate {
 public:
  void didLoseConnectionWithNearbyPeer(const ble::BLENearbyPeerPtr&) override { losses.push_back(clock->monotonicNow()); }
  tw::platform::Clock* clock = nullptr;
  std::vector<Time> losses;
};

TEST(BleNearbyPeer, ARestartedTimerPostponesTheLossWhichComesOnce) {
  tw::platform::sim::SimWorld world;
  auto& device = world.addDevice("a");
  auto delegate = std::make_shared<CountingNearbyDelegate>();
  delegate->clock = &device.clock();
  const auto start = device.clock().monotonicNow();
  {
    auto nearby = std::make_shared<ble::BLENearbyPeer>();
    nearby->delegate = delegate;
    nearby->startTimer(device.mainQueue());
    world.advance(1500ms);
    // The second start replaces the first timer, whose loss would have come 2 s after the start.
    nearby->startTimer(device.mainQueue());
  }  // the pending timer keeps the nearby peer
  // This reaches 3499 ms, one millisecond before the restarted timer is due and well past the
  // first one's time.
  world.advance(1999ms);
  EXPECT_TRUE(delegate->losses.empty());
  world.advance(10s);
  ASSERT_EQ(delegate->losses.size(), 1u);
  // The restart at 1500 ms plus the full 2000 ms. The 10 s waited above would also have exposed a
  // repeating timer.
  EXPECT_EQ(delegate->losses.front(), start + 3500ms);

  auto invalidated = std::make_shared<ble::BLENearbyPeer>();
  invalidated->delegate = delegate;
  invalidated->startTimer(device.mainQueue());
  invalidated->invalidateTimer();
  world.advance(5s);
  // Still the one loss from the first part: 5 s is longer than the timer's 2 s, so the cancelled
  // timer stayed silent.
  EXPECT_EQ(delegate->losses.size(), 1u);
}

}  // namespace
