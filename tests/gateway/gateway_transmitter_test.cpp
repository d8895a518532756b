// The gateway operator as a transmitter builds it from the device's defaults: its settings at
// start, the network bits it follows while started, and what the host hears of its sends.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "defaults/DefaultComponents.h"
#include "platform/sim/SimNetwork.h"
#include "security/TWEncryptionManager.h"
#include "tests/gateway/GatewayFixture.h"
#include "tests/support/ScriptedOperator.h"
#include "transmitter/TWTransmitter.h"

namespace tw::test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The transmitter lives on the fixture's own device. A second simulated device plays the gateway
// and is needed only to produce key material.
class GatewayTransmitterTest : public GatewayTest {
 protected:
  GatewayTransmitterTest() {
    installDefaultComponents();
    // The empty components leave the choice of operators to the defaults installed just before, so
    // that call has to come first.
    t_ = TWTransmitter::create("gateway-app-key", nullptr, {});
    t_->setDelegate(host_);
    // After the transmitter: its first launch renews this device's sessions.
    auto& gateway = world_.addDevice("gateway");
    // Declared outside the inner block because it is made on one device and used on another.
    std::optional<std::string> bundle;
    {
      // Makes the gateway device current, so the bundle comes from that device's keys. The scope
      // ends before the bundle is processed, which puts the fixture's device back in charge.
      platform::DeviceScope scope(gateway);
      bundle = TWEncryptionManager::shared().generatePreKeyBundle();
    }
    // The check of the optional comes first, so a failed generation fails the expectation instead
    // of dereferencing nothing.
    EXPECT_TRUE(bundle && TWEncryptionManager::shared().processReceivedSerializedPreKeyBundle(*bundle, "eef_krgq"));
  }
  // The body of this destructor runs before the members and the base fixture are destroyed, so the
  // transmitter goes while the simulated world still exists.
  ~GatewayTransmitterTest() override { t_.reset(); }

  // Null when there is no operator or it is of another type, hence the assertions before its use.
  // The returned pointer shares ownership.
  std::shared_ptr<GatewayMessageOperator> gateway() {
    return std::dynamic_pointer_cast<GatewayMessageOperator>(t_->gatewayOperator());
  }
  platform::sim::SimNetwork& network() { return platform::sim::SimNetwork::of(device_); }
  void post(const char* name) { platform::NotificationCenter::current().post(name, nullptr); }

  std::shared_ptr<RecordingDelegate> host_ = std::make_shared<RecordingDelegate>();
  std::shared_ptr<TWTransmitter> t_;
};

TEST_F(GatewayTransmitterTest, StartGivesTheOperatorItsSettingsAndBits) {
  // Set before the start and followed by two seconds, longer than the 1.5 s delay of the notice,
  // so the operator is built when the internet bit is already known.
  network().setInternetStatus(platform::NetworkStatus::ReachableViaWiFi);
  world_.advance(2s);
  t_->start();
  run();
  auto g = gateway();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->userId(), *t_->workingUUID());
  EXPECT_EQ(g->appKey(), "gateway-app-key");
  EXPECT_EQ(g->networkStatus(), t_->networkStatus());
  // The equality above would also hold if both sides had no bits, so the internet bit is checked
  // by itself.
  EXPECT_TRUE(g->networkStatus() & NetworkOptionInternet);

  const auto id = t_->sendDictionaryThroughGateway(makeMap({{"k", 1}}), 0);
  ASSERT_TRUE(id);
  run();
  // Exactly one report must exist, and it must carry the id that the send returned.
  EXPECT_THAT(host_->callsStartingWith("sent"), ElementsAre("sent " + *id));
  EXPECT_THAT(host_->callsStartingWith("failed"), IsEmpty());
  const auto relays = requestsTo(kRelayRequestPath);
  // An assertion, since the next lines index the first request.
  ASSERT_EQ(relays.size(), 1u);
  // The relay carries the encrypted content only.
  const std::string body(relays[0].body.begin(), relays[0].body.end());
  // Looks for the key with its quotes, as it would stand in readable JSON.
  EXPECT_EQ(body.find("\"k\""), std::string::npos);
}

TEST_F(GatewayTransmitterTest, NetworkChangesReachTheOperatorOnlyWhileStarted) {
  t_->start();
  run();
  auto g = gateway();
  ASSERT_TRUE(g);
  // No network status has been set yet in this test, so the internet bit must be absent.
  EXPECT_FALSE(g->networkStatus() & NetworkOptionInternet);

  // Being offline does not make the call itself fail: an id is still returned, and the failure
  // reaches the host later under that id.
  const auto offline = t_->sendDictionaryThroughGateway(makeMap({{"k", 1}}), 0);
  run();
  EXPECT_THAT(host_->callsStartingWith("failed"),
              ElementsAre("failed " + *offline +
                          " 50020 Error sending gateway message. Cannot send message through gateway. No internet "
                          "connection is available."));

  network().setInternetStatus(platform::NetworkStatus::ReachableViaWiFi);
  world_.advance(2s);  // the notice follows 1.5 s after the change
  // Read through the pointer taken before the change, which shows that the running operator is
  // updated in place and not replaced.
  EXPECT_TRUE(g->networkStatus() & NetworkOptionInternet);
  // Drops the earlier failure, so the check below can demand that the host heard one call in all.
  host_->clear();
  const auto online = t_->sendDictionaryThroughGateway(makeMap({{"k", 2}}), 0);
  run();
  EXPECT_THAT(host_->calls(), ElementsAre("sent " + *online));

  // Stopped: the operator stays and keeps its bits through a change.
  t_->stop();
  run();
  EXPECT_EQ(gateway(), g);
  // Taken while WiFi is still reachable, so a change that got through would show as a difference.
  const NetworkOptions before = g->networkStatus();
  network().setInternetStatus(platform::NetworkStatus::NotReachable);
  world_.advance(2s);
  EXPECT_EQ(g->networkStatus(), before);

  // The next start builds a new operator with the bits of that moment.
  t_->start();
  run();
  ASSERT_TRUE(gateway());
  // The test still holds the old operator, so its address cannot be reused and unequal pointers
  // prove a new object.
  EXPECT_NE(gateway(), g);
  EXPECT_FALSE(gateway()->networkStatus() & NetworkOptionInternet);
}

TEST_F(GatewayTransmitterTest, BackgroundKeepsTheOperatorAndActiveRenewsIt) {
  network().setInternetStatus(platform::NetworkStatus::ReachableViaWiFi);
  world_.advance(2s);
  t_->start();
  run();
  auto g = gateway();
  // Entering the background acts like a stop: the transmitter is no longer started, yet the same
  // operator stays in place.
  post(platform::kApplicationDidEnterBackgroundNotification);
  run();
  EXPECT_FALSE(t_->isStarted());
  EXPECT_EQ(gateway(), g);
  post(platform::kApplicationDidBecomeActiveNotification);
  run();
  EXPECT_TRUE(t_->isStarted());
  ASSERT_TRUE(gateway());
  // Becoming active starts again, and as after a plain start the operator is a new one, with user
  // id and network bits set afresh.
  EXPECT_NE(gateway(), g);
  EXPECT_EQ(gateway()->userId(), *t_->workingUUID());
  EXPECT_TRUE(gateway()->networkStatus() & NetworkOptionInternet);
}

TEST_F(GatewayTransmitterTest, UnconfiguredGatewayFailsIntoTheMesh) {
  clearGatewaySettings();
  // With internet present, the failure can only come from the missing settings. The code is the
  // same 50020 as when offline, so the message text tells the two apart.
  network().setInternetStatus(platform::NetworkStatus::ReachableViaWiFi);
  world_.advance(2s);
  t_->start();
  run();
  const auto id = t_->sendDictionaryThroughGateway(makeMap({{"k", 1}}), 0);
  world_.advance(1s);
  EXPECT_THAT(host_->callsStartingWith("failed"),
              ElementsAre("failed " + *id + " 50020 Error sending gateway message. The gateway service is not configured."));
  // The gateway failure does not end the send: the same packet id goes on into the mesh.
  EXPECT_THAT(host_->callsStartingWith("meshStarted"), ElementsAre("meshStarted " + *id));
  // The missing configuration is noticed before a request is made.
  EXPECT_THAT(http().requests(), IsEmpty());
}

}  // namespace
}  // namespace tw::test
