// Automatic links that end: each cause gives its reports on both sides, and the two devices link
// again once the cause has gone.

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
using tw::platform::DeviceContext;

// The tests pass both users through uuidsByCrc and take big and small from the result, so no test
// depends on which of these two texts has the larger CRC-32.
const std::string kUserA = "6c1b7f0e-2f8a-4c4e-9a51-0b8a4f6b2a11";
const std::string kUserB = "9f3d2c1a-7b6e-4d5c-8a4b-3c2d1e0f9a8b";

// One way for a link to end. The test calls cause on a linked pair, checks the reports, then calls
// cure; both get the central's context before the peripheral's, and swapping them would turn a
// case into its opposite.
struct LossCase {
  const char* name;
  std::function<void(sim::SimRadio&, DeviceContext& central, DeviceContext& peripheral)> cause;
  std::function<void(sim::SimRadio&, DeviceContext& central, DeviceContext& peripheral)> cure;
  // The central's failure report for its record ("" when the link ends without an error).
  std::string centralFailure;
};

// The last column is the text that ends the central's report: "2" makes the test expect "connect
// failed <small> 2", while "" makes it expect no such report. An empty cure means that the cause
// leaves nothing to undo, so the devices may link again before cure is called.
const LossCase kLossCases[] = {
    {"LinkLost", [](auto& r, auto& c, auto& p) { r.dropLinks(c, p); }, [](auto&, auto&, auto&) {}, "2"},
    {"OutOfRange", [](auto& r, auto& c, auto& p) { r.setInRange(c, p, false); },
     [](auto& r, auto& c, auto& p) { r.setInRange(c, p, true); }, "2"},
    {"PeripheralPowerOff", [](auto& r, auto&, auto& p) { r.setPowered(p, false); },
     [](auto& r, auto&, auto& p) { r.setPowered(p, true); }, "3"},
    {"CentralPowerOff", [](auto& r, auto& c, auto&) { r.setPowered(c, false); },
     [](auto& r, auto& c, auto&) { r.setPowered(c, true); }, ""},
    {"PeripheralUnauthorized", [](auto& r, auto&, auto& p) { r.setAuthorization(p, tw::platform::ble::Authorization::Denied); },
     [](auto& r, auto&, auto& p) { r.setAuthorization(p, tw::platform::ble::Authorization::AllowedAlways); }, "3"},
    {"CentralUnauthorized", [](auto& r, auto& c, auto&) { r.setAuthorization(c, tw::platform::ble::Authorization::Denied); },
     [](auto& r, auto& c, auto&) { r.setAuthorization(c, tw::platform::ble::Authorization::AllowedAlways); }, "5"},
    {"RotatedThenLost",
     [](auto& r, auto& c, auto& p) {
       // The order matters: the link has to drop when the peripheral already has its new
       // identifier, and the central's reports must still name the user, because the test looks
       // for them under small.
       r.rotateIdentifier(p);
       r.dropLinks(c, p);
     },
     [](auto&, auto&, auto&) {}, "2"},
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in
// messages; without it a struct of this kind is printed as raw bytes.
void PrintTo(const LossCase& c, std::ostream* os) { *os << c.name; }

class LinkLoss : public ::testing::TestWithParam<LossCase> {
 protected:
  // The destructor body runs before the members are destroyed, so the radio can still give its
  // trace. Passing tests print nothing.
  ~LinkLoss() override {
    if (HasFailure()) std::cout << "radio trace:\n" << radio.traceText();
  }
  // The devices are locals of the test body and are built on this world, so they are gone before
  // the fixture's members are destroyed.
  tw::platform::sim::SimWorld world;
  sim::SimRadio radio;
};

// Links a pair, ends the link by the case's cause, compares the reports and old records on both
// sides, then applies the cure and waits for a second link that has to last.
TEST_P(LinkLoss, EndsInItsReportsAndLinksAgain) {
  const auto& param = GetParam();
  const auto order = tw::test::uuidsByCrc(kUserA, kUserB);
  const std::string big = order.first, small = order.second;
  AutomaticDevice central(world, "central", big);
  AutomaticDevice peripheral(world, "peripheral", small);
  radio.attach(*central.context);
  radio.attach(*peripheral.context);
  ASSERT_TRUE(central.start());
  ASSERT_TRUE(peripheral.start());
  // Asks for one link and also one record on each side, so a dead record left beside a new link
  // keeps the condition false.
  auto linked = [&] {
    return central.linked() == 1 && peripheral.linked() == 1 && central.manager->peers().size() == 1 &&
           peripheral.manager->peers().size() == 1;
  };
  ASSERT_TRUE(world.runUntil(linked, 20s));
  // Both records are held from before the cause, so their connection type can still be read after
  // the managers have dropped them. The peripheral's is taken by position because it may still be
  // named by a platform identifier and not by the user.
  auto centralRecord = central.peerFor(small);
  auto peripheralRecord = peripheral.manager->peers().front();

  param.cause(radio, *central.context, *peripheral.context);
  // In the cases with an empty cure a new link may already stand after these 5 s. The checks below
  // therefore read the old records and the counts of reports, not the current peer lists.
  world.advance(5s);
  EXPECT_EQ(central.recorder->count("state 2 " + small), 1u);
  EXPECT_EQ(centralRecord->connectionType(), ble::BLEConnectionTypeRemoved);
  EXPECT_EQ(peripheralRecord->connectionType(), ble::BLEConnectionTypeRemoved);
  const auto failures = central.recorder->with("connect failed");
  if (param.centralFailure.empty()) {
    // The streamed text is evaluated only when the expectation fails, so front() is not called on
    // an empty list.
    EXPECT_TRUE(failures.empty()) << failures.front();
  } else {
    // Comparing the whole list also catches a second failure report, or one for another user.
    EXPECT_EQ(failures, std::vector<std::string>{"connect failed " + small + " " + param.centralFailure});
  }
  // A failure report belongs to the side that asked for the connect. The peripheral's removal is
  // counted without a user for the same reason its record was taken by position.
  EXPECT_TRUE(peripheral.recorder->with("connect failed").empty());
  EXPECT_EQ(peripheral.recorder->with("state 2").size(), 1u) << ::testing::PrintToString(peripheral.recorder->log)
                                                                << ::testing::PrintToString(central.recorder->log);

  param.cure(radio, *central.context, *peripheral.context);
  ASSERT_TRUE(world.runUntil(linked, 30s));
  world.advance(20s);
  EXPECT_TRUE(linked()) << "and it stays";
}

// The generated names become part of the test names, as in
// Causes/LinkLoss.EndsInItsReportsAndLinksAgain/OutOfRange, so a case name must be unique and may
// not contain spaces.
INSTANTIATE_TEST_SUITE_P(Causes, LinkLoss, ::testing::ValuesIn(kLossCases),
                         [](const auto& i) { return std::string(i.param.name); });

// A rotated identifier while linked: the remote is known by its user and not connected again.
TEST(LinkIdentity, ARotatedIdentifierIsRecognisedByItsUser) {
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
  // The trace is cleared after the rotation, so the connect request that made the link is not
  // counted and one found below must come from the 20 s that follow.
  radio.rotateIdentifier(*peripheral.context);
  radio.clearTrace();
  world.advance(20s);
  for (const auto& e : radio.trace()) EXPECT_NE(e.kind, sim::TraceKind::ConnectRequest) << radio.traceText();
  EXPECT_EQ(central.manager->peers().size(), 1u);
  // The record must still be found under the user's UUID, although the advertisements now come
  // from another identifier.
  ASSERT_TRUE(central.peerFor(small));
  EXPECT_TRUE(central.peerFor(small)->lastSeen.has_value());
}

// A connect in automatic mode that never completes is removed at the first sighting 6 s after it
// was asked for (not before), and the sighting after that tries again.
TEST(LinkIdentity, ABrokenRecordIsRemovedAtASightingSixSecondsOnAndTriedAgain) {
  tw::platform::sim::SimWorld world;
  sim::SimRadioConfig config;
  // Without jitter the sightings come at regular times, which lets the test set a narrow upper
  // bound for the removal.
  config.advertisingJitter = Duration::zero();
  sim::SimRadio radio(config);
  const auto order = tw::test::uuidsByCrc(kUserA, kUserB);
  const std::string big = order.first, small = order.second;
  AutomaticDevice central(world, "central", big);
  AutomaticDevice peripheral(world, "peripheral", small);
  radio.attach(*central.context);
  radio.attach(*peripheral.context);
  // Set before either device starts, so that the very first connect already hangs.
  radio.setConnectFault(*central.context, *peripheral.context, sim::ConnectFault::StayPending);
  ASSERT_TRUE(central.start());
  ASSERT_TRUE(peripheral.start());
  ASSERT_TRUE(world.runUntil([&] { return central.peerFor(small) != nullptr; }, 20s));
  // The record's appearance is taken as the moment of the connect request; the time limits below
  // count from here.
  const Duration asked = world.now();
  auto record = central.peerFor(small);
  Duration removedAt{};
  // Keeps the time of the first removal only, with zero meaning that none has come yet. Later
  // removals of the same user leave the value alone.
  central.recorder->onEvent = [&](const std::string& e) {
    if (e == "state 2 " + small && removedAt == Duration::zero()) removedAt = world.now();
  };
  // Stops 100 ms short of the 6 s limit: the record must not yet count as broken, and its type is
  // still None because the connect has not completed.
  world.advance(5900ms);
  EXPECT_FALSE(record->hasError(central.context->clock().monotonicNow()));
  EXPECT_EQ(record->connectionType(), ble::BLEConnectionTypeNone);
  ASSERT_TRUE(world.runUntil([&] { return removedAt != Duration::zero(); }, 10s));
  // With a request at 1.2 s, for example, the removal must come at 7.2 s or later and before 8.3
  // s.
  EXPECT_GE(removedAt, asked + 6s);
  EXPECT_LT(removedAt, asked + 7s + 100ms) << "at the first sighting at or after 6 s";
  EXPECT_TRUE(central.recorder->with("connect failed").empty());
  // The fault is lifted only after the removal, so the link that follows must come from a new
  // attempt.
  radio.setConnectFault(*central.context, *peripheral.context, sim::ConnectFault::None);
  ASSERT_TRUE(world.runUntil([&] { return central.linked() == 1 && peripheral.linked() == 1; }, 20s));
}

}  // namespace
