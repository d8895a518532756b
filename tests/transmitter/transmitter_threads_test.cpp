// The transmitter on the real backend, driven from several threads at once: start and stop on one
// thread, operator reports and network notices on others. The sanitizers and the time-out judge.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/NotificationCenter.h"
#include "platform/real/RealBackend.h"
#include "tests/support/ScriptedOperator.h"
#include "transmitter/TWTransmitter.h"

namespace tw {
namespace {

TEST(TransmitterThreadsTest, LifecycleAndReportsFromManyThreads) {
  std::string pattern = (std::filesystem::temp_directory_path() / "tw-transmitter-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path dir = pattern;
  {
    auto device = platform::real::makeRealDevice("threads", platform::real::RealBackendOptions{}, dir, {});
    platform::DeviceScope scope(*device);
    auto log = std::make_shared<test::ComponentLog>();
    log->configure = [](test::ScriptedOperator& op) { op.setRequiredBits(0); };
    auto delegate = std::make_shared<test::RecordingDelegate>();
    auto queue = device->makeSerialQueue("transmitter");
    auto t = TWTransmitter::create("app-key", queue, test::scriptedComponents(log));
    t->setDelegate(delegate);

    std::atomic<bool> done{false};
    std::vector<std::thread> reporters;
    for (int r = 0; r < 3; ++r) {
      reporters.emplace_back([&, r] {
        platform::DeviceScope s(*device);
        const std::string user = "user-" + std::to_string(r);
        while (!done) {
          if (auto op = log->lastOperator()) {
            op->reportNearby(user);
            op->reportConnected(user);
            op->reportSecure(user);
            (void)t->activePeers();
            op->reportDisconnected(user);
            op->reportLost(user);
          }
          platform::UserInfo info;
          info[kNetworkStateKey] = NetworkOptions{0};
          platform::NotificationCenter::current().post(kNetworkStateChangedNotification, nullptr, info);
        }
      });
    }
    for (int i = 0; i < 50; ++i) {
      t->startWithConnectionMode(i % 2 ? ConnectionModeOnDemand : ConnectionModeAutomatic);
      if (i % 3 == 0) t->stop();
    }
    t->stop();
    queue->sync([] {});
    done = true;
    for (auto& th : reporters) th.join();
    queue->sync([] {});
    EXPECT_FALSE(t->isStarted());
    EXPECT_GT(log->operators.size(), 1u);
    EXPECT_TRUE(t->activePeers().empty());
    t.reset();
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tw
