// Transmitters built as a production host builds them, over the simulated radio: connections,
// direct and end-to-end encrypted messages in both connection modes, refusal, the on-demand road and
// mesh content whose payloads cross as the transfer's binary part.

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/ble/BleSimulation.h"

namespace tw::ble::test {
namespace {

using namespace std::chrono_literals;

bool has(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }
std::size_t count(const std::vector<std::string>& v, const std::string& s) {
  return static_cast<std::size_t>(std::count(v.begin(), v.end(), s));
}

class BleRadioTest : public ::testing::TestWithParam<ConnectionMode> {
 protected:
  // Two devices in range; in on-demand mode A connects to B once it sees it.
  void connectPair() {
    sim.startAll(GetParam());
    if (GetParam() == ConnectionModeOnDemand) {
      ASSERT_TRUE(sim.runUntil([&] { return has(a.host->calls(), "nearby " + b.uuid); }, 10s))
          << sim.radio().traceText();
      Error error;
      ASSERT_TRUE(sim.on(a, [&](TWTransmitter& t) { return t.connectToUser(b.uuid, &error); })) << error.localizedDescription;
    }
    ASSERT_TRUE(sim.runUntil([&] {
      return has(a.host->calls(), "connected " + b.uuid) && has(b.host->calls(), "connected " + a.uuid);
    }, 20s)) << sim.radio().traceText();
  }

  BleSimulation sim;
  BleDevice& a = sim.addDevice("a", BleSimulation::uuidFor(0));
  BleDevice& b = sim.addDevice("b", BleSimulation::uuidFor(1));
  void SetUp() override { sim.inRange(a, b); }
};

TEST_P(BleRadioTest, DirectAndEncryptedMessagesCrossTheRadio) {
  connectPair();
  EXPECT_EQ(count(a.host->calls(), "connected " + b.uuid), 1u);
  EXPECT_EQ(count(b.host->calls(), "connected " + a.uuid), 1u);

  auto id = sim.on(a, [&](TWTransmitter& t) {
    return t.sendDictionary(makeMap({{"text", "hi"}}), Bytes{1, 2, 3}, b.uuid, SendingOptionDirect);
  });
  ASSERT_TRUE(id);
  ASSERT_TRUE(sim.runUntil([&] { return has(a.host->calls(), "sent " + *id); }, 10s)) << sim.radio().traceText();
  sim.advance(1s);
  auto got = b.host->deliveriesOf(*id);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].from, a.uuid);
  EXPECT_EQ(got[0].dictionary, makeMap({{"text", "hi"}}));
  EXPECT_EQ(got[0].data, (Bytes{1, 2, 3}));

  // Both hosts ask for a secure connection; each side reports it once.
  for (auto [x, y] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    Error error;
    ASSERT_TRUE(sim.on(*x, [&](TWTransmitter& t) { return t.establishSecureConnection(y->uuid, &error); }))
        << error.localizedDescription;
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
  EXPECT_EQ(count(a.host->calls(), "secure " + b.uuid), 1u);
  EXPECT_EQ(count(b.host->calls(), "secure " + a.uuid), 1u);
}

INSTANTIATE_TEST_SUITE_P(Modes, BleRadioTest, ::testing::Values(ConnectionModeAutomatic, ConnectionModeOnDemand),
                         [](const auto& p) { return p.param == ConnectionModeAutomatic ? "Automatic" : "OnDemand"; });

}  // namespace
}  // namespace tw::ble::test
