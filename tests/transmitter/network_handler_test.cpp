/*
 * Checks when NetworkHandler changes its status bits and when it tells observers, on a simulated
 * device with a simulated clock. Changes to the network or the radio show up in networkOptions()
 * first, while the notice is posted about 1.5 seconds after the first change and carries the bits
 * as they are by then. The fixture's observer stores the notices with their simulated time, so
 * tests can compare both content and timing.
 */
#include <gtest/gtest.h>

#include <any>
#include <atomic>
#include <chrono>
#include <thread>

#include "platform/NotificationCenter.h"
#include "platform/ble/sim/SimRadio.h"
#include "platform/sim/SimNetwork.h"
#include "platform/sim/SimWorld.h"
#include "transmitter/NetworkHandler.h"

namespace tw {
namespace {

using namespace std::chrono_literals;
using platform::NetworkStatus;

class NetworkHandlerTest : public ::testing::Test {
 protected:
  NetworkHandlerTest() : device_(world_.addDevice("a")), scope_(device_) {
    radio_.attach(device_);
    // Registered before a test creates its handler, so the first notice is caught too. The key is
    // `this`, which the destructor uses to remove the observer while posts_ and scope_ still
    // exist.
    platform::NotificationCenter::current().addObserver(
        this, kNetworkStateChangedNotification, nullptr, [this](const platform::Notification& n) {
          posts_.push_back({world_.now(), std::any_cast<NetworkOptions>(n.userInfo.at(kNetworkStateKey))});
        });
  }
  ~NetworkHandlerTest() override { platform::NotificationCenter::current().removeObserver(this); }

  platform::sim::SimNetwork& network() { return platform::sim::SimNetwork::of(device_); }

  struct Post {
    platform::Duration at;
    NetworkOptions bits;
  };

  // Declaration order matters: device_ comes from world_ and scope_ needs device_, and destruction
  // in reverse order ends the scope before the world goes.
  platform::sim::SimWorld world_;
  platform::DeviceContext& device_;
  platform::DeviceScope scope_;
  platform::ble::sim::SimRadio radio_;
  std::vector<Post> posts_;
};

TEST_F(NetworkHandlerTest, BluetoothBitHoldsUntilTheFirstStateReport) {
  radio_.setPowered(device_, false);
  auto handler = NetworkHandler::create();
  EXPECT_EQ(handler->networkOptions(), NetworkOptionBluetooth);

  world_.advance(10ms);  // the radio's first state report
  EXPECT_EQ(handler->networkOptions(), 0);
  const auto reportedAt = world_.now();
  EXPECT_TRUE(posts_.empty());

  world_.advance(2s);
  ASSERT_EQ(posts_.size(), 1u);
  EXPECT_EQ(posts_[0].bits, 0);
  // The report came at some moment within the 10 ms step, so a 1500 ms delay ends 1490 to 1500 ms
  // after reportedAt; the lower bound allows 10 ms more.
  EXPECT_GE(posts_[0].at, reportedAt + 1490ms - 10ms);
  EXPECT_LE(posts_[0].at, reportedAt + 1500ms);
}

TEST_F(NetworkHandlerTest, BurstOfChangesGivesOneNoticeWithTheLastBits) {
  auto handler = NetworkHandler::create();
  world_.advance(2s);  // first state report (powered on) and its notice
  posts_.clear();

  const auto first = world_.now();
  network().setInternetStatus(NetworkStatus::ReachableViaWiFi);
  world_.advance(400ms);
  network().setLocalWiFiStatus(NetworkStatus::ReachableViaWiFi);
  world_.advance(400ms);
  network().setInternetStatus(NetworkStatus::NotReachable);
  world_.runUntilIdle();  // the monitor's notice
  EXPECT_EQ(handler->networkOptions(), NetworkOptionLocalNetwork | NetworkOptionBluetooth);

  // The changes fell at 0, 400 and 800 ms. A delay restarted by the last of them would end at 2300
  // ms, so silence at 1499 and a notice by 1501 show that it runs from the first.
  world_.advance(first + 1499ms - world_.now());
  EXPECT_TRUE(posts_.empty());
  world_.advance(2ms);
  ASSERT_EQ(posts_.size(), 1u);
  EXPECT_EQ(posts_[0].bits, NetworkOptionLocalNetwork | NetworkOptionBluetooth);
  EXPECT_FALSE(handler->launchingNotification());

  world_.advance(5s);
  EXPECT_EQ(posts_.size(), 1u);
}

TEST_F(NetworkHandlerTest, InternetThroughWideAreaSetsTheInternetBitOnly) {
  network().setInternetStatus(NetworkStatus::ReachableViaWWAN);
  network().setLocalWiFiStatus(NetworkStatus::ReachableViaWWAN);  // not a local network
  auto handler = NetworkHandler::create();
  world_.advance(10ms);
  EXPECT_EQ(handler->networkOptions(), NetworkOptionInternet | NetworkOptionBluetooth);
}

TEST_F(NetworkHandlerTest, StopsPostingOnceGone) {
  auto handler = NetworkHandler::create();
  world_.advance(2s);
  posts_.clear();
  network().setInternetStatus(NetworkStatus::ReachableViaWiFi);
  world_.advance(100ms);
  // Let go 100 ms after the change, with the delayed notice still pending; the 3 seconds below run
  // well past its time.
  handler.reset();
  world_.advance(3s);
  EXPECT_TRUE(posts_.empty());
}

// A reachability notice that another thread delivers while the last owner lets the handler go
// finds it going and does nothing (no crash, nothing thrown out of the notice).
TEST_F(NetworkHandlerTest, NoticeFromAnotherThreadDuringDestructionIsIgnored) {
  // Serves as the notification's object, an address to match against. This test does not
  // dereference it, so it may outlive its handler.
  std::atomic<const void*> monitor{nullptr};
  std::atomic<bool> done{false};
  std::thread poster([&] {
    // The poster thread enters the device itself, so that current() there gives the same
    // notification centre the handlers use.
    platform::DeviceScope s(device_);
    while (!done) {
      if (const void* m = monitor.load()) {
        platform::NotificationCenter::current().post(platform::kReachabilityChangedNotification, m);
      }
    }
  });
  // The world does not run meanwhile: nothing but the other thread's notices reaches the handlers.
  for (int i = 0; i < 2000; ++i) {
    auto handler = NetworkHandler::create();
    monitor = &handler->internetConnection();
    std::this_thread::yield();
    handler.reset();
  }
  // Ends the poster's loop; join() would otherwise wait for good.
  done = true;
  poster.join();
  world_.advance(2s);
}

struct WifiCase {
  const char* name;
  // nullopt stands for a list that can't be read, unlike an empty list, with which Wi-Fi can still
  // count as available.
  std::optional<std::vector<platform::NetworkInterface>> interfaces;
  bool wifiAvailable;  // the device's simulated Wi-Fi
  bool wifi;
};

class WifiInterfaceTest : public NetworkHandlerTest, public ::testing::WithParamInterface<WifiCase> {};

// The bit follows the platform's Wi-Fi, not interface names: two "awdl0" entries alone never set it.
TEST_P(WifiInterfaceTest, FollowsThePlatformsWifi) {
  network().setInterfaces(GetParam().interfaces);
  network().setWifiAvailable(GetParam().wifiAvailable);
  auto handler = NetworkHandler::create();
  // Checked without advancing the world, so the value must already be right when create() returns.
  EXPECT_EQ(handler->isWifiEnabled(), GetParam().wifi);
  EXPECT_EQ((handler->networkOptions() & NetworkOptionWifi) != 0, GetParam().wifi);
}

using I = platform::NetworkInterface;
const WifiCase kWifiCases[] = {
    {"Available", std::vector<I>{{"eth0", true}}, true, true},
    {"AvailableWithEmptyList", std::vector<I>{}, true, true},
    {"AwdlTwiceButNoWifi", std::vector<I>{{"awdl0", true}, {"en0", true}, {"awdl0", true}}, false, false},
    {"ListUnreadable", std::nullopt, true, false},
};

INSTANTIATE_TEST_SUITE_P(Interfaces, WifiInterfaceTest, ::testing::ValuesIn(kWifiCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(NetworkHandlerTest, WifiSwitchedOnIsNoticed) {
  auto handler = NetworkHandler::create();
  world_.advance(2s);
  posts_.clear();
  network().setWifiAvailable(true);
  world_.advance(2s);
  EXPECT_EQ(handler->networkOptions() & NetworkOptionWifi, NetworkOptionWifi);
  ASSERT_EQ(posts_.size(), 1u);
  EXPECT_EQ(posts_[0].bits & NetworkOptionWifi, NetworkOptionWifi);
  network().setWifiAvailable(false);
  world_.advance(2s);
  EXPECT_EQ(handler->networkOptions() & NetworkOptionWifi, 0);
  EXPECT_EQ(posts_.size(), 2u);
}

struct StatusCase {
  NetworkOptions a, b;
  bool enabled;
};

class StatusEnabledTest : public ::testing::TestWithParam<StatusCase> {};

TEST_P(StatusEnabledTest, SharedBitOrBothZero) {
  EXPECT_EQ(NetworkHandler::isStatusEnabled(GetParam().a, GetParam().b), GetParam().enabled);
}

// 12 & 4 is 4, a shared bit; 8 & 4 is 0, so there is no match. Two zeros match although they share
// no bit, but a zero against 8 does not.
const StatusCase kStatusCases[] = {
    {0, 0, true}, {8, 4, false}, {12, 4, true}, {0, 8, false}, {8, 0, false}, {15, 1, true},
};

INSTANTIATE_TEST_SUITE_P(Bits, StatusEnabledTest, ::testing::ValuesIn(kStatusCases));

}  // namespace
}  // namespace tw
