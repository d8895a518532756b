// Two transmitters whose operator set holds the Wi-Fi operator (through the components seam) on the
// simulated local network: connection, direct, end-to-end encrypted and mesh messages.

#include <gtest/gtest.h>

#include "mesh/MeshForwarder.h"
#include "platform/net/sim/SimLocalNetwork.h"
#include "platform/sim/SimNetwork.h"
#include "platform/sim/SimWorld.h"
#include "tests/support/ScriptedOperator.h"
#include "transmitter/TWTransmitter.h"
#include "wifi/NTSMessageOperator.h"

namespace tw {
namespace {

using namespace std::chrono_literals;

// One simulated device with the transmitter that runs on it. The device pointer is borrowed from
// the simulated world; the transmitter stays null until add() builds it.
struct Host {
  platform::DeviceContext* device = nullptr;
  std::string uuid;
  std::shared_ptr<TWTransmitter> transmitter;
  // Exists from the start because add() passes it to setDelegate; it outlives the transmitter,
  // which TearDown resets.
  std::shared_ptr<test::RecordingDelegate> host = std::make_shared<test::RecordingDelegate>();
};

class NTSTransmitterTest : public ::testing::Test {
 protected:
  // Declared before the network, which takes a reference to it; members are destroyed in reverse
  // order, so the world goes last.
  platform::sim::SimWorld world;
  platform::net::sim::SimLocalNetwork net{world};
  Host a, b;

  void SetUp() override {
    add(a, "a", "11111111-1111-4111-8111-111111111111");
    add(b, "b", "22222222-2222-4222-8222-222222222222");
    // Time is simulated: nothing in the test waits for real, and these three seconds are when the
    // two sides detect each other and link.
    world.advance(3s);
  }
  void TearDown() override {
    for (Host* h : {&a, &b}) {
      platform::DeviceScope scope(*h->device);
      // The stop, the work it leaves queued and the release all happen under the device's own
      // scope; the short advance runs that work while the transmitter still exists.
      h->transmitter->stop();
      world.advance(100ms);
      h->transmitter.reset();
    }
  }
  void add(Host& h, const std::string& name, const std::string& uuid) {
    h.device = &world.addDevice(name);
    h.uuid = uuid;
    net.attach(*h.device);
    // Objects such as the network handler pick their device from the current context when they are
    // created, so the transmitter must be built inside this scope.
    platform::DeviceScope scope(*h.device);
    platform::sim::SimNetwork::of(*h.device).setWifiAvailable(true);
    TransmitterComponents components;
    // Ignores the connection mode and answers a single operator, so a direct message here has no
    // other local transport to travel by.
    components.makeOperators = [](ConnectionMode) -> std::vector<MessageOperatorPtr> {
      return {NTSMessageOperator::create()};
    };
    components.makeMeshForwarder = [](const std::string& u) -> MeshForwarderPtr { return MeshForwarder::create(u); };
    h.transmitter = TWTransmitter::create("wifi-transmitter-app-key", nullptr, components);
    // A failed assertion leaves only add(), with no delegate set and nothing started; SetUp
    // carries on.
    ASSERT_TRUE(h.transmitter->generateTarnwickSessionWithUUID(uuid));
    h.transmitter->setDelegate(h.host);
    h.transmitter->start();
  }
  std::string send(Host& from, const Map& dictionary, const std::string& to, SendingOptions options) {
    platform::DeviceScope scope(*from.device);
    Error e;
    auto id = from.transmitter->sendDictionary(dictionary, to, options, &e);
    // EXPECT, since ASSERT returns without a value and does not compile in a function that answers
    // a string.
    EXPECT_TRUE(id) << e.localizedDescription;
    return id.value_or("");
  }
  // Matches prefixes because a recorded call can carry more text after the part a test cares
  // about. Comparing the count with 1 catches duplicates as well as losses.
  static std::size_t count(const Host& h, const std::string& prefix) { return h.host->callsStartingWith(prefix).size(); }
};

TEST_F(NTSTransmitterTest, DirectEncryptedAndMeshMessages) {
  ASSERT_EQ(count(a, "connected " + b.uuid), 1u) << ::testing::PrintToString(a.host->calls());
  ASSERT_EQ(count(b, "connected " + a.uuid), 1u) << ::testing::PrintToString(b.host->calls());

  const std::string plain = send(a, makeMap({{"text", "hello"}}), b.uuid, SendingOptionDirect);
  world.advance(1s);
  EXPECT_EQ(count(a, "sent " + plain), 1u) << ::testing::PrintToString(a.host->calls());
  EXPECT_EQ(count(b, "received " + plain + " from " + a.uuid + " dictionary {\"text\": \"hello\"}"), 1u)
      << ::testing::PrintToString(b.host->calls());

  {
    platform::DeviceScope scope(*a.device);
    Error e;
    // True says only that the exchange was started; the outcome is the "secure" call checked after
    // the advance.
    ASSERT_TRUE(a.transmitter->establishSecureConnection(b.uuid, &e)) << e.localizedDescription;
  }
  world.advance(1s);
  ASSERT_EQ(count(a, "secure " + b.uuid), 1u) << ::testing::PrintToString(a.host->calls());

  // Must follow the "secure" check, since encryption needs the session just established.
  const std::string secret = send(a, makeMap({{"text", "secret"}}), b.uuid, SendingOptionDirect | SendingOptionEncrypted);
  world.advance(1s);
  EXPECT_EQ(count(a, "sent " + secret), 1u) << ::testing::PrintToString(a.host->calls());
  EXPECT_EQ(count(b, "received " + secret + " from " + a.uuid + " dictionary {\"text\": \"secret\"}"), 1u)
      << ::testing::PrintToString(b.host->calls());

  const std::string meshed = send(b, makeMap({{"text", "via mesh"}}), a.uuid, SendingOptionMesh);
  world.advance(2s);
  // Keeps the calls themselves, not just their number, because the text after the prefix is
  // examined next.
  const auto got = a.host->callsStartingWith("received " + meshed + " from " + b.uuid);
  ASSERT_EQ(got.size(), 1u) << ::testing::PrintToString(a.host->calls()) << ::testing::PrintToString(b.host->calls());
  EXPECT_NE(got[0].find("mesh 1"), std::string::npos) << got[0];
  // The sender learns of a mesh delivery through "reached", a confirmation that has to travel back
  // from the receiver.
  EXPECT_EQ(count(b, "reached " + meshed), 1u) << ::testing::PrintToString(b.host->calls());
}

}  // namespace
}  // namespace tw
