// Links between link managers on the simulated radio: automatic pairing by CRC-32, one link per
// pair, on-demand connects, and the ends of links.

#include <gtest/gtest.h>

#include <iostream>

#include "foundation/Ascii85.h"
#include "platform/AppState.h"
#include "platform/ble/sim/SimRadio.h"
#include "platform/sim/SimWorld.h"
#include "tests/support/BleManagerProbes.h"

namespace {

using namespace std::chrono_literals;
using tw::platform::Duration;
using tw::test::AutomaticDevice;
using tw::test::OnDemandDevice;
namespace ble = tw::ble;

// Must be well-formed UUID text, because a manager given any other device UUID refuses to start.
// The tests that depend on roles do not assume which of the two users has the larger CRC; they ask
// uuidsByCrc and take its first result as the central's user.
const std::string kUserA = "6c1b7f0e-2f8a-4c4e-9a51-0b8a4f6b2a11";
const std::string kUserB = "9f3d2c1a-7b6e-4d5c-8a4b-3c2d1e0f9a8b";

class LinkTest : public ::testing::Test {
 protected:
  // The body runs before the members are destroyed, so the radio's trace can still be read here.
  // It is printed only for a failed test.
  ~LinkTest() override {
    if (HasFailure()) std::cout << "radio trace:\n" << radio.traceText();
  }
  template <class D>
  std::unique_ptr<D> add(const std::string& name, const std::string& uuid, const std::string& key = "app-key") {
    // The default key is shared, so devices added without a key can find each other. A test
    // isolates a device by passing another key.
    auto d = std::make_unique<D>(world, name, uuid, key);
    radio.attach(*d->context);
    return d;
  }
  void run(Duration d) { world.advance(d); }
  bool runUntil(const std::function<bool()>& done, Duration limit = 20s) { return world.runUntil(done, limit); }

  // Declared before the radio and therefore destroyed after it. Devices are locals of the test
  // bodies, so they go before both.
  tw::platform::sim::SimWorld world;
  tw::platform::ble::sim::SimRadio radio;
};

// ---- automatic mode ----

class AutomaticPair : public LinkTest, public ::testing::WithParamInterface<bool> {};

// The parameter says whether the larger CRC starts first. The roles must come out the same either
// way, which shows that CRC order decides them and not start order.
TEST_P(AutomaticPair, LinksExactlyOnceWithTheLargerCrcAsCentral) {
  const auto order = tw::test::uuidsByCrc(kUserA, kUserB);
  const std::string big = order.first, small = order.second;
  // Either device may start first.
  auto first = add<AutomaticDevice>("first", GetParam() ? big : small);
  auto second = add<AutomaticDevice>("second", GetParam() ? small : big);
  AutomaticDevice& central = GetParam() ? *first : *second;
  AutomaticDevice& peripheral = GetParam() ? *second : *first;
  ASSERT_TRUE(first->start());
  // Shorter than the one-second delay between a start and its advertising, so the second device
  // starts before the first is on the air.
  run(300ms);
  ASSERT_TRUE(second->start());
  ASSERT_TRUE(runUntil([&] { return central.linked() == 1 && peripheral.linked() == 1; }));
  run(30s);  // nothing changes afterwards

  auto asCentral = central.peerFor(peripheral.uuid);
  ASSERT_TRUE(asCentral);
  // The type names the remote's role, not the local one: the central's record says Peripheral, and
  // the peripheral's record below says Central.
  EXPECT_EQ(asCentral->connectionType(), ble::BLEConnectionTypePeripheral);
  auto asPeripheral = peripheral.peerFor(central.uuid);
  ASSERT_TRUE(asPeripheral);
  EXPECT_EQ(asPeripheral->connectionType(), ble::BLEConnectionTypeCentral);
  EXPECT_EQ(central.manager->peers().size(), 1u);
  EXPECT_EQ(peripheral.manager->peers().size(), 1u);
  EXPECT_EQ(central.recorder->count("state 1 " + peripheral.uuid), 1u);
  // The subscription's record is named by the platform identifier until the central's
  // advertisement gives its user.
  ASSERT_EQ(peripheral.recorder->with("state 1").size(), 1u);
  // Compares the record object itself, since the logged text may carry the platform identifier
  // instead of the user's UUID.
  EXPECT_EQ(peripheral.recorder->states.back().first, asPeripheral);
  EXPECT_EQ(central.recorder->count("new " + peripheral.uuid), 1u);
  EXPECT_TRUE(central.recorder->with("state 2").empty());
  EXPECT_TRUE(peripheral.recorder->with("state 2").empty());
  // One connect in the whole run.
  std::size_t connects = 0;
  // The comparison adds 0 or 1 per event. The trace covers both devices, so a connect from the
  // wrong side would also raise the sum.
  for (const auto& e : radio.trace()) connects += e.kind == tw::platform::ble::sim::TraceKind::Connected;
  EXPECT_EQ(connects, 1u);
}

INSTANTIATE_TEST_SUITE_P(BothOrders, AutomaticPair, ::testing::Bool(),
                         [](const auto& i) { return i.param ? std::string("CentralFirst") : std::string("PeripheralFirst"); });

// Devices a and b share the mode but not the key, a and c share the key but not the mode. Either
// difference alone must keep them apart.
TEST_F(LinkTest, DifferentKeysOrModesNeverLink) {
  auto a = add<AutomaticDevice>("a", kUserA, "key-one");
  auto b = add<AutomaticDevice>("b", kUserB, "key-two");
  auto c = add<OnDemandDevice>("c", "0e4c2a1b-1111-4222-8333-444455556666", "key-one");
  ASSERT_TRUE(a->start());
  ASSERT_TRUE(b->start());
  ASSERT_TRUE(c->start());
  run(20s);
  EXPECT_TRUE(a->manager->peers().empty());
  EXPECT_TRUE(b->manager->peers().empty());
  EXPECT_TRUE(c->manager->peers().empty());
  EXPECT_TRUE(c->recorder->with("nearby").empty());
  EXPECT_TRUE(a->recorder->with("new").empty());
}

TEST_F(LinkTest, IncompatibleVersionsAreIgnoredByText) {
  auto a = add<AutomaticDevice>("a", kUserA);
  auto& stranger = world.addDevice("stranger");
  radio.attach(stranger);
  // Current version 0.0.1: too old for this device.
  tw::Bytes block = {0x00, 0x10, 0x01};
  for (int i = 0; i < 16; ++i) block.push_back(static_cast<std::uint8_t>(i));
  tw::platform::ble::AdvertisementData ad;
  ad.localName = *tw::ascii85EncodedString(block);
  // The same service UUID that a derives from the default key, so the advertisement matches by
  // service and only its text can be the reason for ignoring it.
  ad.serviceUuids = {tw::test::bleServiceUUID("app-key", 0)};
  radio.startRawAdvertising(stranger, ad);
  ASSERT_TRUE(a->start());
  run(5s);
  // The whole list is compared, so hearing the same text again during the five seconds must not
  // add a second entry.
  EXPECT_EQ(a->manager->ignoredPeers(), std::vector<std::string>{*ad.localName});
  EXPECT_TRUE(a->manager->peers().empty());
  EXPECT_FALSE(a->manager->checkingConsistency());

  // An ignored text in the service data ends the lookup: a decodable text under a later listening
  // service is not tried.
  const auto listening = a->manager->listeningServiceUUIDs();
  ASSERT_EQ(listening.size(), 2u);
  // The temporary device is neither attached nor started; it only builds a name that a would
  // accept. The name is copied into the string before the device is destroyed.
  const std::string compatible = AutomaticDevice(world, "b", kUserB).manager->createAdvertisingName();
  tw::platform::ble::AdvertisementData both;
  both.serviceData[listening[0]] = tw::Bytes(ad.localName->begin(), ad.localName->end());
  both.serviceData[listening[1]] = tw::Bytes(compatible.begin(), compatible.end());
  tw::platform::DeviceScope scope(*a->context);
  EXPECT_FALSE(a->manager->extractPeerInformationFrom(nullptr, both));
  // With the ignored text gone the same call succeeds, which proves that the second entry was
  // valid and that the first one alone stopped the lookup.
  both.serviceData.erase(listening[0]);
  EXPECT_TRUE(a->manager->extractPeerInformationFrom(nullptr, both));
}

TEST_F(LinkTest, IgnoredPeersAreBounded) {
  auto a = add<AutomaticDevice>("a", kUserA);
  auto& stranger = world.addDevice("stranger");
  radio.attach(stranger);
  ASSERT_TRUE(a->start());
  run(2s);
  const std::size_t total = ble::bletiming::kIgnoredPeersLimit + 10;
  for (std::size_t i = 0; i < total; ++i) {
    tw::Bytes block = {0x00, 0x10, 0x01};
    // Even positions mix in the low byte of i and odd ones the next byte, so every round has a
    // different text. For i = 1 the bytes begin 1, 1, 3, 3; for i = 256 they begin 0, 2, 2, 4.
    for (int k = 0; k < 16; ++k) block.push_back(static_cast<std::uint8_t>((i >> (k % 2 ? 8 : 0)) + k));
    tw::platform::ble::AdvertisementData ad;
    ad.localName = *tw::ascii85EncodedString(block);
    ad.serviceUuids = {tw::test::bleServiceUUID("app-key", 0)};
    radio.startRawAdvertising(stranger, ad);
    run(1200ms);
  }
  const auto ignored = a->manager->ignoredPeers();
  // Exactly the limit after ten texts too many: the list neither grows past it nor is emptied on
  // reaching it.
  EXPECT_EQ(ignored.size(), ble::bletiming::kIgnoredPeersLimit);
}

TEST_F(LinkTest, BackgroundAdvertisingIsReportedWhileInactive) {
  const auto order = tw::test::uuidsByCrc(kUserA, kUserB);
  const std::string big = order.first, small = order.second;
  auto smallDevice = add<AutomaticDevice>("small", small);
  auto bigDevice = add<AutomaticDevice>("big", big);
  tw::platform::AppState::forDevice(*smallDevice->context).setApplicationState(tw::platform::ApplicationState::Background);
  // Only the small side runs: it may not connect to the big one, which it sees advertising.
  ASSERT_TRUE(bigDevice->start());
  // Long enough to pass the one-second advertising delay.
  run(2s);
  bigDevice->manager->stopService();
  ASSERT_TRUE(smallDevice->start());
  // The manager is called directly here, not through the device's own start, so its context is
  // made current first. The scope lasts to the end of the test.
  tw::platform::DeviceScope scope(*bigDevice->context);
  ASSERT_TRUE(bigDevice->manager->startService());
  ASSERT_TRUE(runUntil([&] { return smallDevice->recorder->has("background"); }));
}


// Ends of a link that the central sees without a connection error: the record goes with state 2
// only, and the two devices link again.
struct CentralEndCase {
  // Also serves as the test's name suffix, so it must be unique and made of letters, digits or
  // underscores. Names containing "Discovery" are run before the devices start.
  const char* name;
  std::function<void(tw::platform::ble::sim::SimRadio&, AutomaticDevice& central, AutomaticDevice& peripheral)> act;
};

// GoogleTest finds this by argument type and prints the case's name in its messages instead of raw
// bytes.
void PrintTo(const CentralEndCase& c, std::ostream* os) { *os << c.name; }

const CentralEndCase kCentralEnds[] = {
    {"ServiceDiscoveryFails",
     [](auto& radio, auto& c, auto& p) {
       // Arms a single failure: the first discovery uses it up and the next link can complete.
       radio.failNextDiscoveries(*c.context, *p.context, tw::platform::ble::sim::DiscoveryStep::Services, 1);
     }},
    {"CharacteristicDiscoveryFails",
     [](auto& radio, auto& c, auto& p) {
       radio.failNextDiscoveries(*c.context, *p.context, tw::platform::ble::sim::DiscoveryStep::Characteristics, 1);
     }},
    {"RemoteStopsNotifications", [](auto& radio, auto& c, auto& p) {
       // A failed ASSERT returns only from this lambda; the calling test goes on.
       ASSERT_TRUE(c.manager->peers().size() == 1);
       radio.stopNotifications(*p.context, *c.context);
     }},
};

class CentralEnd : public LinkTest, public ::testing::WithParamInterface<CentralEndCase> {};

TEST_P(CentralEnd, RemovesTheRecordWithoutAFailureAndLinksAgain) {
  const auto order = tw::test::uuidsByCrc(kUserA, kUserB);
  const std::string big = order.first, small = order.second;
  auto central = add<AutomaticDevice>("central", big);
  auto peripheral = add<AutomaticDevice>("peripheral", small);
  // "ServiceDiscoveryFails" gives true, so its failure is armed before the first connect.
  // "RemoteStopsNotifications" gives false, because it needs an existing link to act on.
  const bool beforeLinking = std::string(GetParam().name).find("Discovery") != std::string::npos;
  if (beforeLinking) GetParam().act(radio, *central, *peripheral);
  ASSERT_TRUE(central->start());
  ASSERT_TRUE(peripheral->start());
  if (!beforeLinking) {
    ASSERT_TRUE(runUntil([&] { return central->linked() == 1 && peripheral->linked() == 1; }));
    GetParam().act(radio, *central, *peripheral);
  }
  // Waits on the log, which keeps the event even if the devices have already linked again.
  ASSERT_TRUE(runUntil([&] { return central->recorder->has("state 2 " + small); }));
  EXPECT_TRUE(central->recorder->with("connect failed").empty());
  ASSERT_TRUE(runUntil([&] { return central->linked() == 1 && peripheral->linked() == 1; }, 40s));
  // Time for a late duplicate record or link to show up before the counts are checked.
  run(10s);
  EXPECT_EQ(central->manager->peers().size(), 1u);
  EXPECT_EQ(peripheral->manager->peers().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Ends, CentralEnd, ::testing::ValuesIn(kCentralEnds),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(LinkTest, AStoppedPeripheralsServiceEndsTheCentralsLink) {
  const auto order = tw::test::uuidsByCrc(kUserA, kUserB);
  const std::string big = order.first, small = order.second;
  auto central = add<AutomaticDevice>("central", big);
  auto peripheral = add<AutomaticDevice>("peripheral", small);
  ASSERT_TRUE(central->start());
  ASSERT_TRUE(peripheral->start());
  ASSERT_TRUE(runUntil([&] { return central->linked() == 1 && peripheral->linked() == 1; }));
  peripheral->stop();
  ASSERT_TRUE(runUntil([&] { return central->manager->peers().empty(); }, 5s));
  // The end must be reported once, even though the wait above only looks for an empty peer list.
  EXPECT_EQ(central->recorder->count("state 2 " + small), 1u);
  EXPECT_TRUE(central->recorder->with("connect failed").empty());
  ASSERT_TRUE(peripheral->start());
  ASSERT_TRUE(runUntil([&] { return central->linked() == 1 && peripheral->linked() == 1; }));
}

// With equal CRCs both sides connect as central; each keeps one record with a usable link (a
// subscription from a remote this device already writes to changes nothing).
TEST_F(LinkTest, EqualCrcsBothConnectAndEachKeepsOneRecord) {
  auto a = add<AutomaticDevice>("a", kUserA);
  auto b = add<AutomaticDevice>("b", kUserA);  // the same user: equal CRCs, both connect
  ASSERT_TRUE(a->start());
  ASSERT_TRUE(b->start());
  // A fixed run instead of a wait for the first link, because the second connect must also have
  // had its chance to add a record.
  run(30s);
  // Has to be an ASSERT: front() below is undefined on an empty list.
  ASSERT_EQ(a->manager->peers().size(), 1u);
  ASSERT_EQ(b->manager->peers().size(), 1u);
  const auto ta = a->manager->peers().front()->connectionType();
  const auto tb = b->manager->peers().front()->connectionType();
  // Which connect wins is left open, so either role passes; a record marked as removed does not.
  EXPECT_TRUE(ta == ble::BLEConnectionTypePeripheral || ta == ble::BLEConnectionTypeCentral);
  EXPECT_TRUE(tb == ble::BLEConnectionTypePeripheral || tb == ble::BLEConnectionTypeCentral);
}

}  // namespace
