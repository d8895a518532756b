/*
 * Exercises notification delivery and the reachability monitors that feed it, first on bare
 * centres, then on simulated devices, then on the machine's own network. The centre tests register
 * handlers under an observer's address, a name and an optional sender, then post and look at which
 * handlers ran. The simulated test follows a changed network status through a started notifier to
 * the device's centre, and has to run the world until idle before it counts notices. The last
 * tests read the real interfaces and race a monitor's destruction against its poll.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <any>
#include <atomic>
#include <chrono>
#include <thread>

#include "platform/NotificationCenter.h"
#include "platform/Reachability.h"
#include "platform/real/RealBackend.h"
#include "platform/sim/SimNetwork.h"
#include "platform/sim/SimWorld.h"
#include "tests/support/TempDir.h"

namespace tw::platform {
namespace {

using ::testing::ElementsAre;

TEST(NotificationCenterTest, DeliversByNameAndSenderInRegistrationOrder) {
  NotificationCenter center;
  std::vector<std::string> seen;
  int senderA = 0, senderB = 0;
  // A null sender accepts a post from anyone, while &senderA below narrows the match to that
  // address. Plain ints serve as senders because their addresses are what counts.
  center.addObserver(&seen, "n", nullptr, [&](const Notification& n) {
    seen.push_back("any " + std::to_string(std::any_cast<int>(n.userInfo.at("k"))));
  });
  center.addObserver(&seen, "n", &senderA, [&](const Notification&) { seen.push_back("fromA"); });
  center.addObserver(&seen, "other", nullptr, [&](const Notification&) { seen.push_back("other"); });

  // The value of k tells the posts apart: the first reaches the open handler and the one for
  // senderA, the second reaches the open one alone.
  center.post("n", &senderA, {{"k", 1}});
  center.post("n", &senderB, {{"k", 2}});
  EXPECT_THAT(seen, ElementsAre("any 1", "fromA", "any 2"));
}

TEST(NotificationCenterTest, RemovesByObserverAndName) {
  NotificationCenter center;
  int a = 0, b = 0;
  int countA = 0, countB = 0, countA2 = 0;
  // Observer a registers under two names, so removal by name can be told from removal by observer.
  center.addObserver(&a, "x", nullptr, [&](const Notification&) { ++countA; });
  center.addObserver(&a, "y", nullptr, [&](const Notification&) { ++countA2; });
  center.addObserver(&b, "x", nullptr, [&](const Notification&) { ++countB; });
  center.removeObserver(&a, "x");
  center.post("x", nullptr);
  center.post("y", nullptr);
  // With no name given, what is left of a goes, so the second "y" post leaves countA2 at 1.
  center.removeObserver(&a);
  center.post("y", nullptr);
  EXPECT_EQ(countA, 0);
  EXPECT_EQ(countA2, 1);
  EXPECT_EQ(countB, 1);
}

TEST(NotificationCenterTest, HandlerMayRemoveItselfAndOthers) {
  NotificationCenter center;
  int self = 0, other = 0;
  int selfCalls = 0, otherCalls = 0;
  // The registrations change while post is still going through them, on the same thread, so
  // removeObserver must not wait here for the very handler that calls it.
  center.addObserver(&self, "n", nullptr, [&](const Notification&) {
    ++selfCalls;
    center.removeObserver(&self);
    center.removeObserver(&other);
  });
  center.addObserver(&other, "n", nullptr, [&](const Notification&) { ++otherCalls; });
  center.post("n", nullptr);
  center.post("n", nullptr);
  EXPECT_EQ(selfCalls, 1);
  EXPECT_EQ(otherCalls, 0);  // removed before its turn in the same post
}

TEST(NotificationCenterTest, RemovalWaitsForARunningHandler) {
  NotificationCenter center;
  int observer = 0;
  std::atomic<bool> inside{false}, finished{false};
  center.addObserver(&observer, "n", nullptr, [&](const Notification&) {
    // Set before the sleep, so that the removal below starts while the handler still has about 50
    // ms to run.
    inside = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    finished = true;
  });
  std::thread poster([&] { center.post("n", nullptr); });
  while (!inside) std::this_thread::yield();
  // A removal that returned at once would find finished still false. Waiting means that the locals
  // a handler captures are out of use once this call returns.
  center.removeObserver(&observer);
  EXPECT_TRUE(finished);
  poster.join();
}

TEST(NotificationCenterTest, EachSimulatedDeviceHasItsOwnCentreAndNetwork) {
  sim::SimWorld world;
  auto& a = world.addDevice("a");
  auto& b = world.addDevice("b");
  int hits = 0;
  NotificationCenter::forDevice(b).addObserver(&hits, kReachabilityChangedNotification, nullptr,
                                               [&](const Notification&) { ++hits; });
  auto monitorA = networkEnvironment(a).reachabilityForLocalWiFi();
  auto monitorB = networkEnvironment(b).reachabilityForLocalWiFi();
  monitorA->startNotifier();
  monitorB->startNotifier();
  // Only b's centre is observed, so this change on a must leave hits at 0.
  sim::SimNetwork::of(a).setLocalWiFiStatus(NetworkStatus::ReachableViaWiFi);
  world.runUntilIdle();
  EXPECT_EQ(hits, 0);
  EXPECT_EQ(monitorA->currentReachabilityStatus(), NetworkStatus::ReachableViaWiFi);
  EXPECT_EQ(monitorB->currentReachabilityStatus(), NetworkStatus::NotReachable);

  sim::SimNetwork::of(b).setLocalWiFiStatus(NetworkStatus::ReachableViaWiFi);
  sim::SimNetwork::of(b).setLocalWiFiStatus(NetworkStatus::ReachableViaWiFi);  // no change, no notice
  world.runUntilIdle();
  EXPECT_EQ(hits, 1);
  // The network still changes after the stop, but no notice may follow.
  monitorB->stopNotifier();
  sim::SimNetwork::of(b).setLocalWiFiStatus(NetworkStatus::NotReachable);
  world.runUntilIdle();
  EXPECT_EQ(hits, 1);
}

TEST(RealNetworkTest, ReadsThisMachineWithoutFailing) {
  sim::SimWorld world;  // only for the notifier's timer
  auto env = makeRealNetworkEnvironment(world.addDevice("real"));
  const auto interfaces = env->interfaces();
  ASSERT_TRUE(interfaces);
  bool loopback = false;
  for (const auto& i : *interfaces) loopback = loopback || (i.name && *i.name == "lo");
  EXPECT_TRUE(loopback);
  // The answer depends on the machine's connection, so each of the three states passes.
  const auto internet = env->reachabilityWithHostName("www.example.com")->currentReachabilityStatus();
  EXPECT_TRUE(internet == NetworkStatus::NotReachable || internet == NetworkStatus::ReachableViaWiFi ||
              internet == NetworkStatus::ReachableViaWWAN);
  auto local = env->reachabilityForLocalWiFi();
  EXPECT_TRUE(local->startNotifier());
  local->stopNotifier();
}

TEST(RealNetworkTest, AMonitorMayGoWhileItsPollRunsOnTheMainThread) {
  // A started notifier polls at once on the main queue's thread; the monitor goes on this thread at
  // varying moments, so some of them fall inside a running poll (a use after free under ASan).
  test::TempDir dir("tw-monitor");
  auto device = real::makeRealDevice("real", {}, dir.path(), {});
  auto env = makeRealNetworkEnvironment(*device);
  for (int i = 0; i < 300; ++i) {
    auto monitor = i % 2 ? env->reachabilityForLocalWiFi() : env->reachabilityWithHostName("www.example.com");
    ASSERT_TRUE(monitor->startNotifier());
    // Gives 0 to 380 microseconds in steps of 20: round 7 waits 140, round 20 starts again at 0.
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(i % 20 * 20);
    while (std::chrono::steady_clock::now() < until) {
    }
    // Goes without stopNotifier(), so the destructor itself has to cope with a poll under way.
    monitor.reset();
  }
}

}  // namespace
}  // namespace tw::platform
