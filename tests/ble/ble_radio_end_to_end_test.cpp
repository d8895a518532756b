// Transmitters built as a production host builds them, over the simulated radio: connections,
// direct and end-to-end encrypted messages in both connection modes, refusal, the on-demand road and
// mesh content whose payloads cross as the transfer's binary part.

#include <gtest/gtest.h>

#include <algorithm>

#include "ble/BLEMessageOperator.h"
#include "mesh/MeshContent.h"
#include "security/TWEncryptionManager.h"
#include "tests/ble/BleSimulation.h"

namespace tw::ble::test {
namespace {

using namespace std::chrono_literals;

// Simulated devices are started, linked and made to exchange messages, and the outcome is read
// from the calls recorded by their hosts. Requests go through sim.on for the device concerned, and
// time passes through runUntil, which waits for a condition up to a limit, or advance, which lets
// a fixed span go by. Devices have to be placed in range and started before they can link, and a
// link has to be reported before a direct message is sent. Checks that something happened once, or
// not at all, come after extra time so that a late event would show.
bool has(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }
// Counts exact matches, which has() cannot do: a repeated "connected" report would satisfy has()
// but not a count of one.
std::size_t count(const std::vector<std::string>& v, const std::string& s) {
  return static_cast<std::size_t>(std::count(v.begin(), v.end(), s));
}

class BleRadioTest : public ::testing::TestWithParam<ConnectionMode> {
 protected:
  // Two devices in range; in on-demand mode A connects to B once it sees it.
  void connectPair() {
    sim.startAll(GetParam());
    if (GetParam() == ConnectionModeOnDemand) {
      // B has to be sighted before the request to connect to it is made.
      ASSERT_TRUE(sim.runUntil([&] { return has(a.host->calls(), "nearby " + b.uuid); }, 10s))
          << sim.radio().traceText();
      Error error;
      ASSERT_TRUE(sim.on(a, [&](TWTransmitter& t) { return t.connectToUser(b.uuid, &error); })) << error.localizedDescription;
    }
    // The two ends report the connection at different moments, so both reports are awaited before
    // a test goes on.
    ASSERT_TRUE(sim.runUntil([&] {
      return has(a.host->calls(), "connected " + b.uuid) && has(b.host->calls(), "connected " + a.uuid);
    }, 20s)) << sim.radio().traceText();
  }

  // The simulation has to be declared before the two references, since members are initialised in
  // declaration order and both refer to devices it creates.
  BleSimulation sim;
  BleDevice& a = sim.addDevice("a", BleSimulation::uuidFor(0));
  BleDevice& b = sim.addDevice("b", BleSimulation::uuidFor(1));
  void SetUp() override { sim.inRange(a, b); }
};

// One connected pair carries a plain message with data, then a secure session set up from both
// ends, then an encrypted message. The order matters, as the encrypted send relies on the session.
TEST_P(BleRadioTest, DirectAndEncryptedMessagesCrossTheRadio) {
  connectPair();
  EXPECT_EQ(count(a.host->calls(), "connected " + b.uuid), 1u);
  EXPECT_EQ(count(b.host->calls(), "connected " + a.uuid), 1u);

  auto id = sim.on(a, [&](TWTransmitter& t) {
    return t.sendDictionary(makeMap({{"text", "hi"}}), Bytes{1, 2, 3}, b.uuid, SendingOptionDirect);
  });
  ASSERT_TRUE(id);
  // This report reaches the sender's host; the delivery at the other end is checked separately
  // below.
  ASSERT_TRUE(sim.runUntil([&] { return has(a.host->calls(), "sent " + *id); }, 10s)) << sim.radio().traceText();
  // The extra second gives a repeated delivery time to arrive before the count is checked.
  sim.advance(1s);
  auto got = b.host->deliveriesOf(*id);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].from, a.uuid);
  EXPECT_EQ(got[0].dictionary, makeMap({{"text", "hi"}}));
  EXPECT_EQ(got[0].data, (Bytes{1, 2, 3}));

  // Both hosts ask for a secure connection; each side reports it once.
  for (const auto& pair : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    BleDevice* x = pair.first;
    BleDevice* y = pair.second;
    Error error;
    ASSERT_TRUE(sim.on(*x, [&](TWTransmitter& t) { return t.establishSecureConnection(y->uuid, &error); }))
        << error.localizedDescription;
    // The first side's report is awaited before the second side asks, so the second request meets
    // a session that already exists.
    ASSERT_TRUE(sim.runUntil([&] { return has(x->host->calls(), "secure " + y->uuid); }, 10s))
        << sim.radio().traceText();
  }
  auto secret = sim.on(a, [&](TWTransmitter& t) {
    return t.sendDictionary(makeMap({{"secret", 42}}), b.uuid, SendingOptionDirect | SendingOptionEncrypted);
  });
  ASSERT_TRUE(secret);
  ASSERT_TRUE(sim.runUntil([&] { return !b.host->deliveriesOf(*secret).empty(); }, 10s)) << sim.radio().traceText();
  sim.advance(2s);
  EXPECT_EQ(b.host->deliveriesOf(*secret).at(0).dictionary, makeMap({{"secret", 42}}));
  // Counted at the very end, so that neither the other side's request nor the encrypted message
  // can have caused a second report unnoticed.
  EXPECT_EQ(count(a.host->calls(), "secure " + b.uuid), 1u);
  EXPECT_EQ(count(b.host->calls(), "secure " + a.uuid), 1u);
}

// The whole fixture runs once per connection mode, and the lambda gives each run a readable suffix
// in the test name.
INSTANTIATE_TEST_SUITE_P(Modes, BleRadioTest, ::testing::Values(ConnectionModeAutomatic, ConnectionModeOnDemand),
                         [](const auto& p) { return p.param == ConnectionModeAutomatic ? "Automatic" : "OnDemand"; });

// Gives null when there are no operators or the first one is of another class, so callers assert
// on the result. Each call also moves the simulated time on by 5 ms.
std::shared_ptr<BLEAutomaticMessageOperator> automaticOperatorOf(BleSimulation& sim, BleDevice& d) {
  sim.advance(5ms);  // the start builds its operators on the transmitter queue
  auto ops = d.transmitter->messageOperators();
  return ops && !ops->empty() ? std::dynamic_pointer_cast<BLEAutomaticMessageOperator>(ops->front()) : nullptr;
}

TEST(BleRadio, IncompatibleHandshakeVersionsAreRefusedOnBothSides) {
  BleSimulation sim;
  auto& a = sim.addDevice("a", BleSimulation::uuidFor(0));
  auto& b = sim.addDevice("b", BleSimulation::uuidFor(1));
  sim.inRange(a, b);
  sim.startAll(ConnectionModeAutomatic);
  // B advertises this version (so the link is made) but its handshake speaks one that no longer
  // accepts ours.
  auto op = automaticOperatorOf(sim, b);
  ASSERT_TRUE(op);
  // Set within the first milliseconds after the start, before any handshake has gone out, so that
  // B's first handshake already carries the refused version. A keeps its own.
  op->setHandshakeVersions("0.0.9", "0.0.9");
  sim.advance(15s);
  const auto trace = sim.radio().traceText();
  EXPECT_TRUE(a.host->callsStartingWith("connected").empty()) << trace;
  EXPECT_TRUE(b.host->callsStartingWith("connected").empty()) << trace;
  EXPECT_TRUE(a.transmitter->activePeers().empty());
  // Without this check the test would also pass if the devices had never linked at all. A write in
  // the trace shows that the refusal came after data had crossed.
  EXPECT_NE(trace.find("write"), std::string::npos) << "the handshake did cross: " << trace;
  // The contact lists are checked at both ends, as a refused peer must not stay listed on the side
  // that refused it nor on the side that was refused.
  auto opA = automaticOperatorOf(sim, a);
  ASSERT_TRUE(opA);
  EXPECT_TRUE(opA->availableContactsUUIDs().empty());
  EXPECT_TRUE(op->availableContactsUUIDs().empty());
}

TEST(BleRadio, OnDemandConnectsOnlyWhenAskedAndRefusesTheMesh) {
  BleSimulation sim;
  auto& a = sim.addDevice("a", BleSimulation::uuidFor(0));
  auto& b = sim.addDevice("b", BleSimulation::uuidFor(1));
  auto& c = sim.addDevice("c", BleSimulation::uuidFor(2));
  sim.inRange(a, b);
  sim.inRange(a, c);
  // C can be sighted like B, but a link attempt from A to it fails, which gives the test one
  // success and one failure from the same kind of request.
  sim.radio().setConnectFault(*a.device, *c.device, platform::ble::sim::ConnectFault::Fail);
  sim.startAll(ConnectionModeOnDemand);
  ASSERT_TRUE(sim.runUntil([&] { return has(a.host->calls(), "nearby " + b.uuid) && has(a.host->calls(), "nearby " + c.uuid); }, 10s));
  sim.advance(5s);
  EXPECT_TRUE(a.host->callsStartingWith("connected").empty()) << "nobody links unasked";

  Error error;
  ASSERT_TRUE(sim.on(a, [&](TWTransmitter& t) { return t.connectToUser(b.uuid, &error); }));
  // The call succeeds although this connection is going to fail: its result tells that the request
  // was taken, and the outcome comes later as a host call.
  ASSERT_TRUE(sim.on(a, [&](TWTransmitter& t) { return t.connectToUser(c.uuid, &error); }));
  ASSERT_TRUE(sim.runUntil([&] { return has(a.host->calls(), "connected " + b.uuid); }, 20s)) << sim.radio().traceText();
  // Matched by prefix, because the recorded call may go on after the uuid.
  ASSERT_TRUE(sim.runUntil([&] { return !a.host->callsStartingWith("connectFailed " + c.uuid).empty(); }, 30s))
      << sim.radio().traceText();

  auto id = sim.on(a, [&](TWTransmitter& t) { return t.sendDictionary(makeMap({{"n", 1}}), b.uuid, SendingOptionDirect); });
  ASSERT_TRUE(id);
  ASSERT_TRUE(sim.runUntil([&] { return has(a.host->calls(), "sent " + *id); }, 10s));
  sim.advance(1s);
  EXPECT_EQ(b.host->deliveriesOf(*id).size(), 1u);

  // The mesh send names B as its recipient and the broadcast names nobody. Both are refused even
  // though B is connected and has just received a direct message.
  for (SendingOptions options : {SendingOptionMesh, SendingOptionBroadcast}) {
    auto refused = sim.on(a, [&](TWTransmitter& t) {
      return t.sendDictionary(makeMap({{"n", 2}}), options == SendingOptionMesh ? std::optional(b.uuid) : std::nullopt,
                              options);
    });
    // A refused send still returns an id. The host learns of the refusal through a later "failed"
    // call that carries this id and the error code.
    ASSERT_TRUE(refused);
    sim.advance(1s);
    EXPECT_TRUE(has(a.host->calls(), "failed " + *refused + " 50024")) << options;
    EXPECT_TRUE(b.host->deliveriesOf(*refused).empty());
  }

  // One side asks, but both hosts have to report the end of the link.
  ASSERT_TRUE(sim.on(a, [&](TWTransmitter& t) { return t.disconnectFromUser(b.uuid, &error); }));
  ASSERT_TRUE(sim.runUntil([&] {
    return has(a.host->calls(), "disconnected " + b.uuid) && has(b.host->calls(), "disconnected " + a.uuid);
  }, 20s)) << sim.radio().traceText();
}

TEST(BleRadio, MeshPayloadsCrossAsTheBinaryPartByteIdentical) {
  BleSimulation sim;
  auto& a = sim.addDevice("a", BleSimulation::uuidFor(0));
  auto& b = sim.addDevice("b", BleSimulation::uuidFor(1));
  auto& c = sim.addDevice("c", BleSimulation::uuidFor(2));
  sim.inRange(a, b);
  sim.inRange(b, c);
  sim.startAll(ConnectionModeAutomatic);
  // B sits in the middle and needs both links before A's message can be relayed to C.
  ASSERT_TRUE(sim.runUntil([&] { return b.transmitter->activePeers().size() == 2; }, 30s)) << sim.radio().traceText();
  for (const auto& pair : {std::pair{&a, &c}, std::pair{&c, &a}}) {
    BleDevice* x = pair.first;
    BleDevice* y = pair.second;
    // The ends are never in range, so they exchange bundles beforehand for their sessions.
    auto bundle = sim.on(*y, [](TWTransmitter&) { return TWEncryptionManager::shared().generatePreKeyBundle(); });
    // The device y makes the bundle and x takes it in under y's uuid. The loop runs both ways, so
    // each end holds the other's bundle before the send.
    ASSERT_TRUE(bundle);
    sim.on(*x, [&](TWTransmitter&) {
      return TWEncryptionManager::shared().processReceivedSerializedPreKeyBundle(*bundle, y->uuid);
    });
  }
  // 200 values of 100 characters make 20,000 characters of text before encryption. The letter
  // cycles with the index, so k0 holds a's and k27 holds b's, and mixed-up parts would show.
  Map big;
  for (int i = 0; i < 200; ++i) big["k" + std::to_string(i)] = std::string(100, static_cast<char>('a' + i % 26));
  auto id = sim.on(a, [&](TWTransmitter& t) {
    return t.sendDictionary(big, c.uuid, SendingOptionMesh | SendingOptionEncrypted);
  });
  ASSERT_TRUE(id);
  ASSERT_TRUE(sim.runUntil([&] { return !c.host->deliveriesOf(*id).empty(); }, 60s)) << sim.radio().traceText();
  const auto got = c.host->deliveriesOf(*id);
  EXPECT_EQ(got[0].dictionary, big) << "the encrypted payload crossed two links intact";
  // The sender has to be the originator A, not the relay B that handed the packet over.
  EXPECT_EQ(got[0].from, a.uuid);
}

}  // namespace
}  // namespace tw::ble::test
