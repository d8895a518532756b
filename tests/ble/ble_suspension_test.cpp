// Suspension at the remote's request: sends wait in the record, the remote's return reactivates
// the link and resumes them, a time-out fails them.

#include <gtest/gtest.h>

#include <iostream>

#include "platform/ble/sim/SimRadio.h"
#include "platform/sim/SimWorld.h"
#include "tests/support/BleManagerProbes.h"

namespace {

using namespace std::chrono_literals;
using tw::platform::Duration;
using tw::test::AutomaticDevice;
namespace ble = tw::ble;
namespace sim = tw::platform::ble::sim;

// Linked pairs of managers are put through a suspension, and the tests follow one record from
// there to its reactivation or its removal. Sends made meanwhile collect in that record; a
// returning remote moves them to the manager's queue for the restored role, and an expiry reports
// them as failed. The tests call the manager inside a device scope, then let simulated time run so
// that its timers and the radio can act. The record is held by the test throughout, so its state
// can still be read once the manager has given it up.
const std::string kUserA = "6c1b7f0e-2f8a-4c4e-9a51-0b8a4f6b2a11";
const std::string kUserB = "9f3d2c1a-7b6e-4d5c-8a4b-3c2d1e0f9a8b";

// The side under test, which is the one asked to suspend; the other device plays the remote.
enum class Side { Central, Peripheral };
// What the remote does after the suspension, which decides the branch of checks that runs.
enum class Then { RemoteReturns, RemoteLeaves, RemoteStaysWithoutSends };

struct SuspensionCase {
  const char* name;
  Side suspended;  // the side that receives command 6
  int sends;       // made while suspended
  Then then;
};

// GoogleTest finds this by its name and uses it to print the case instead of dumping the bytes of
// the struct.
void PrintTo(const SuspensionCase& c, std::ostream* os) { *os << c.name; }

const SuspensionCase kCases[] = {
    {"CentralReconnectsAndWrites", Side::Central, 2, Then::RemoteReturns},
    {"PeripheralIsResubscribedAndServes", Side::Peripheral, 1, Then::RemoteReturns},
    {"TimeOutFailsTheWaitingSends", Side::Central, 2, Then::RemoteLeaves},
    {"PeripheralTimeOutFailsTheWaitingSends", Side::Peripheral, 1, Then::RemoteLeaves},
    {"NothingToSendIsNotReconnected", Side::Central, 0, Then::RemoteStaysWithoutSends},
};

class Suspension : public ::testing::TestWithParam<SuspensionCase> {
 protected:
  // The members still exist while a destructor's body runs, so the trace can be read here. It is
  // printed for failed tests only.
  ~Suspension() override {
    if (HasFailure()) std::cout << "radio trace:\n" << radio.traceText();
  }
  tw::platform::sim::SimWorld world;
  sim::SimRadio radio;
};

TEST_P(Suspension, Table) {
  const auto& param = GetParam();
  // The uuids are ordered by checksum, not by the order of the constants, and the first goes to
  // the device meant to be central.
  const auto order = tw::test::uuidsByCrc(kUserA, kUserB);
  const std::string big = order.first, small = order.second;
  AutomaticDevice central(world, "central", big);
  AutomaticDevice peripheral(world, "peripheral", small);
  radio.attach(*central.context);
  radio.attach(*peripheral.context);
  ASSERT_TRUE(central.start());
  ASSERT_TRUE(peripheral.start());
  // Both managers must show the link before the suspension, and each needs its record of the
  // other, since either device can become the one under test.
  ASSERT_TRUE(world.runUntil(
      [&] { return central.peerFor(small) && central.linked() == 1 && peripheral.linked() == 1 && peripheral.peerFor(big); },
      20s));

  AutomaticDevice& self = param.suspended == Side::Central ? central : peripheral;
  AutomaticDevice& remote = param.suspended == Side::Central ? peripheral : central;
  auto record = self.peerFor(remote.uuid);
  ASSERT_TRUE(record);
  // Saved now because the suspension resets the type to none; the return branch compares against
  // it.
  const auto type = record->connectionType();
  const auto reportsBefore = self.recorder->log.size();
  {
    tw::platform::DeviceScope scope(*self.context);
    self.manager->suspendPeerByRequest(record);  // the remote's command 6
    // Simulated time does not move between the suspension and these sends, so they meet a record
    // that is suspended and not yet reactivating.
    for (int i = 0; i < param.sends; ++i) self.manager->sendDictionary(tw::Map{{"n", i}}, record, i);
  }
  EXPECT_TRUE(record->suspended);
  EXPECT_EQ(record->connectionType(), ble::BLEConnectionTypeNone);
  EXPECT_FALSE(record->cbPeer);
  EXPECT_EQ(record->pendingTransactions.size(), static_cast<std::size_t>(param.sends));
  // The owner must hear nothing yet. A waiting send is reported later if it fails, and otherwise
  // the suspension stays unnoticed.
  EXPECT_EQ(self.recorder->log.size(), reportsBefore) << "nothing reported for a suspension or a waiting send";
  // The remote that asked ends its own side of the link (the suspending central cancels it 2 s on).
  if (param.suspended == Side::Peripheral) radio.dropLinks(*central.context, *peripheral.context);

  switch (param.then) {
    case Then::RemoteReturns: {
      ASSERT_TRUE(world.runUntil([&] { return !record->suspended; }, 30s));
      // Reactivation has to restore the role that the record had before, not just any connection.
      EXPECT_EQ(record->connectionType(), type);
      EXPECT_TRUE(record->pendingTransactions.empty());
      // The queue follows from the role: with the remote as peripheral this device writes to it,
      // otherwise it holds the values ready for the remote to read.
      const auto queued = type == ble::BLEConnectionTypePeripheral ? self.manager->peripheralWriteTransactions()
                                                                   : self.manager->centralReadTransactions();
      // Checked before time moves on, while the resumed sends are still queued. Together with the
      // empty record this shows that they were moved, neither lost nor doubled.
      EXPECT_EQ(queued.size(), static_cast<std::size_t>(param.sends));
      // The returning remote has to be matched to the suspended record instead of getting a second
      // one.
      EXPECT_EQ(self.manager->peers().size(), 1u);
      world.advance(1s);  // the resumption
      EXPECT_TRUE(self.recorder->with("failed").empty());
      EXPECT_TRUE(self.recorder->with("state 2").empty()) << "for the owner the link never went";
      break;
    }
    case Then::RemoteLeaves: {
      const Duration left = world.now();
      radio.setInRange(*central.context, *peripheral.context, false);
      ASSERT_TRUE(world.runUntil([&] { return record->connectionType() == ble::BLEConnectionTypeRemoved; }, 30s));
      // Expired by the tick: 6 s after the last sighting, within one tick of it.
      EXPECT_GE(world.now(), left + 5s);
      EXPECT_LE(world.now(), left + 12s);
      // The owner learns of the lost peer once, however many sends were waiting, while each of
      // those sends fails on its own.
      EXPECT_EQ(self.recorder->count("state 2 " + record->uuid), 1u);
      EXPECT_EQ(self.recorder->with("failed").size(), static_cast<std::size_t>(param.sends));
      for (const auto& f : self.recorder->with("failed")) EXPECT_EQ(f, "failed " + record->uuid + " none");
      break;
    }
    case Then::RemoteStaysWithoutSends: {
      // Cleared so that the connect request of the original link is not mistaken for a new one.
      radio.clearTrace();
      // Well beyond the 6 s limit, so a record whose sightings were not renewed would have expired
      // by now.
      world.advance(15s);
      for (const auto& e : radio.trace())
        EXPECT_FALSE(e.kind == sim::TraceKind::ConnectRequest && e.from == self.context->name()) << radio.traceText();
      EXPECT_TRUE(record->suspended) << "seen advertising, so it does not expire";
      // Taking the remote away shows that the record was kept by its sightings alone and still
      // expires without them.
      radio.setInRange(*central.context, *peripheral.context, false);
      ASSERT_TRUE(world.runUntil([&] { return record->connectionType() == ble::BLEConnectionTypeRemoved; }, 30s));
      EXPECT_EQ(self.recorder->count("state 2 " + record->uuid), 1u);
      break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Suspension, Suspension, ::testing::ValuesIn(kCases),
                         [](const auto& i) { return std::string(i.param.name); });

// Two automatic devices on one radio, linked; the one with the larger CRC is the link's central.
struct LinkedPair {
  tw::platform::sim::SimWorld world;
  sim::SimRadio radio;
  std::pair<std::string, std::string> order = tw::test::uuidsByCrc(kUserA, kUserB);
  AutomaticDevice central{world, "central", order.first};
  AutomaticDevice peripheral{world, "peripheral", order.second};

  bool link() {
    radio.attach(*central.context);
    radio.attach(*peripheral.context);
    return central.start() && peripheral.start() &&
           world.runUntil([&] { return central.linked() == 1 && peripheral.linked() == 1; }, 20s);
  }
};

// Command 6 on the air, from either side of the link: the transfers the receiver had queued for the
// remote fail at once with no error, and the record stays, suspended.
TEST(SuspensionByRequest, FailsTheTransfersQueuedForThatPeer) {
  for (const Side side : {Side::Central, Side::Peripheral}) {
    SCOPED_TRACE(side == Side::Central ? "central" : "peripheral");
    LinkedPair pair;
    ASSERT_TRUE(pair.link());
    auto& world = pair.world;
    AutomaticDevice& self = side == Side::Central ? pair.central : pair.peripheral;
    AutomaticDevice& remote = side == Side::Central ? pair.peripheral : pair.central;
    auto record = self.manager->peers().front();
    {
      tw::platform::DeviceScope scope(*self.context);
      // Long enough to be still moving when the command arrives.
      self.manager->sendData(tw::Bytes(20000, 1), tw::Map{{"n", 1}}, record, 1);
      self.manager->sendDictionary(tw::Map{{"n", 2}}, record, 2);
    }
    world.advance(100ms);
    {
      tw::platform::DeviceScope scope(*remote.context);
      remote.manager->sendSuspensionRequestToPeer(remote.manager->peers().front());
    }
    ASSERT_TRUE(world.runUntil([&] { return self.recorder->with("failed").size() == 2; }, 1s));
    EXPECT_EQ(self.recorder->with("failed"),
              (std::vector<std::string>{"failed " + record->uuid + " none", "failed " + record->uuid + " none"}));
    EXPECT_TRUE(record->suspended);
    EXPECT_TRUE(self.manager->peripheralWriteTransactions().empty());
    EXPECT_TRUE(self.manager->centralReadTransactions().empty());
    EXPECT_TRUE(self.recorder->with("sent").empty());
  }
}

// A disconnection while a reactivation is under way ends it: the record may be reconnected at the
// next sighting (or expire) at once, without waiting for the connect's time-out.
TEST(SuspensionReactivation, ADisconnectionClearsReactivating) {
  LinkedPair pair;
  ASSERT_TRUE(pair.link());
  auto& world = pair.world;
  auto& radio = pair.radio;
  auto& central = pair.central;
  auto& peripheral = pair.peripheral;
  auto record = central.peerFor(pair.order.second);
  // Slow links: the reconnection stays in its discovery long enough to be cut.
  radio.setLinkLatency(*central.context, *peripheral.context, 2s);
  {
    tw::platform::DeviceScope scope(*central.context);
    central.manager->suspendPeerByRequest(record);
    central.manager->sendDictionary(tw::Map{{"n", 1}}, record, 1);
  }
  ASSERT_TRUE(world.runUntil([&] { return record->reactivating; }, 10s));
  radio.clearTrace();
  ASSERT_TRUE(world.runUntil(
      [&] {
        for (const auto& e : radio.trace())
          if (e.kind == sim::TraceKind::Connected) return true;
        return false;
      },
      5s));
  const Duration cut = world.now();
  radio.dropLinks(*central.context, *peripheral.context);
  ASSERT_TRUE(world.runUntil([&] { return !record->reactivating; }, 5s));
  EXPECT_LT(world.now() - cut, Duration(2s)) << "ended by the disconnection, not by a time-out";
  EXPECT_TRUE(record->suspended);
  EXPECT_EQ(record->pendingTransactions.size(), 1u);
}

// A reactivation that never connects gives up: the connect is cancelled and the record expires
// with its waiting sends.
TEST(SuspensionReactivation, AReconnectionThatNeverCompletesLetsTheRecordExpire) {
  tw::platform::sim::SimWorld world;
  sim::SimRadio radio;
  const auto order = tw::test::uuidsByCrc(kUserA, kUserB);
  const std::string big = order.first, small = order.second;
  AutomaticDevice central(world, "central", big);
  AutomaticDevice peripheral(world, "peripheral", small);
  radio.attach(*central.context);
  radio.attach(*peripheral.context);
  ASSERT_TRUE(central.start());
  ASSERT_TRUE(peripheral.start());
  ASSERT_TRUE(world.runUntil([&] { return central.linked() == 1 && peripheral.linked() == 1; }, 20s));
  auto record = central.peerFor(small);
  // Set after the first link is up, so it affects the reconnection and not the connection that the
  // test starts from.
  radio.setConnectFault(*central.context, *peripheral.context, sim::ConnectFault::StayPending);
  {
    tw::platform::DeviceScope scope(*central.context);
    central.manager->suspendPeerByRequest(record);
    // The waiting send is what makes the reconnection start; a suspended record with nothing to
    // send is left alone.
    central.manager->sendDictionary(tw::Map{{"n", 1}}, record, 1);
  }
  // Waits until the attempt is under way while the remote is still in range, because the stuck
  // connect is the subject here.
  ASSERT_TRUE(world.runUntil([&] { return record->reactivating; }, 10s));
  // While the connect hangs the remote leaves; without the time-out the record would wait for ever.
  radio.setInRange(*central.context, *peripheral.context, false);
  // The limit is generous, since the connect has to time out first and the record's own expiry can
  // only follow that.
  ASSERT_TRUE(world.runUntil([&] { return record->connectionType() == ble::BLEConnectionTypeRemoved; }, 60s));
  EXPECT_FALSE(record->reactivating);
  EXPECT_EQ(central.recorder->with("failed"), std::vector<std::string>{"failed " + small + " none"});
  // Either no record is left or the uuid no longer leads to this one; a fresh record for the same
  // remote would be acceptable.
  EXPECT_TRUE(central.manager->peers().empty() || central.peerFor(small) != record);
}

// In on-demand mode advertisements are not checked against the records, so a suspended record
// never gets a sighting: it expires by its last activity.
TEST(SuspensionReactivation, OnDemandSuspendedRecordExpiresByItsLastAccess) {
  tw::platform::sim::SimWorld world;
  sim::SimRadio radio;
  tw::test::OnDemandDevice a(world, "a", kUserA);
  tw::test::OnDemandDevice b(world, "b", kUserB);
  radio.attach(*a.context);
  radio.attach(*b.context);
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(b.start());
  ASSERT_TRUE(world.runUntil([&] { return a.recorder->has("nearby " + kUserB); }, 20s));
  {
    // On-demand devices do not link by themselves, so the connection has to be requested once the
    // remote has been sighted.
    tw::platform::DeviceScope scope(*a.context);
    a.manager->connectToPeerWithUUID(kUserB);
  }
  ASSERT_TRUE(world.runUntil([&] { return a.linked() == 1; }, 20s));
  auto record = a.peerFor(kUserB);
  {
    tw::platform::DeviceScope scope(*a.context);
    a.manager->suspendPeerByRequest(record);
    a.manager->sendDictionary(tw::Map{{"n", 1}}, record, 1);
  }
  // Confirms the premise: with no sighting recorded, the expiry has to measure from the last
  // access.
  EXPECT_FALSE(record->lastSeen);
  // The remote stays in range the whole time, unlike in the automatic cases, and the record
  // expires all the same.
  ASSERT_TRUE(world.runUntil([&] { return record->connectionType() == ble::BLEConnectionTypeRemoved; }, 20s));
  EXPECT_EQ(a.recorder->with("failed"), std::vector<std::string>{"failed " + kUserB + " none"});
}

// Eight active records in automatic mode, none suspendable: the tick suspends nothing.
TEST(SuspensionLimit, NoRecordIsSuspendedOfThisDevicesAccord) {
  tw::platform::sim::SimWorld world;
  sim::SimRadio radio;
  std::vector<std::unique_ptr<AutomaticDevice>> devices;
  // Nine devices that can all hear one another give each of them eight peers.
  for (int i = 0; i < 9; ++i) {
    char id[40];
    // The number fills the last group with leading zeros, so i = 0 ends in 000000000001. The text
    // is 36 characters long and fits the buffer with its terminator.
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i + 1);
    devices.push_back(std::make_unique<AutomaticDevice>(world, "d" + std::to_string(i), id));
    radio.attach(*devices.back()->context);
  }
  for (auto& d : devices) ASSERT_TRUE(d->start());
  world.advance(60s);
  for (auto& d : devices) {
    EXPECT_EQ(d->manager->activePeers().size(), 8u) << d->context->name();
    // All eight links have to stay active together: reaching this many records must not make a
    // device suspend one to save connections.
    for (const auto& p : d->manager->peers()) EXPECT_FALSE(p->suspended);
  }
}


// The expiry's limit is inclusive: a check that runs exactly 6 s after the last sighting acts,
// one a millisecond earlier does not.
TEST(SuspensionReactivation, ExpiryActsAtExactlySixSeconds) {
  tw::platform::sim::SimWorld world;
  sim::SimRadio radio;
  const auto order = tw::test::uuidsByCrc(kUserA, kUserB);
  const std::string big = order.first, small = order.second;
  AutomaticDevice central(world, "central", big);
  AutomaticDevice peripheral(world, "peripheral", small);
  radio.attach(*central.context);
  radio.attach(*peripheral.context);
  ASSERT_TRUE(central.start());
  ASSERT_TRUE(peripheral.start());
  ASSERT_TRUE(world.runUntil([&] { return central.linked() == 1 && peripheral.linked() == 1; }, 20s));
  // The remote leaves before the suspension, so no later advertisement can replace the sighting
  // time set by hand below.
  radio.setInRange(*central.context, *peripheral.context, false);
  auto record = central.peerFor(small);
  tw::platform::DeviceScope scope(*central.context);
  central.manager->suspendPeerByRequest(record);
  const auto seen = central.context->clock().monotonicNow();
  // Ties the sighting to a known instant, as the time of a real advertisement would not allow a
  // check to the millisecond.
  record->lastSeen = seen;
  world.advance(5999ms);
  EXPECT_TRUE(central.manager->expiredSuspendedPeers().empty());
  // Moves from 5999 ms to 6000 ms, the first instant at which the record counts as expired.
  world.advance(1ms);
  ASSERT_EQ(central.context->clock().monotonicNow(), seen + 6s);
  EXPECT_EQ(central.manager->expiredSuspendedPeers(), std::vector<ble::BLEPeerPtr>{record});
  // The query above names the expired records; this check acts on them, and the record's type
  // shows that it did.
  central.manager->checkSuspensionTimeouts();
  EXPECT_EQ(record->connectionType(), ble::BLEConnectionTypeRemoved);
}

}  // namespace
