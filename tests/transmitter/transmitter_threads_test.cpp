// The transmitter on the real backend, driven from several threads at once: start and stop on one
// thread, operator reports and network notices on others. The sanitizers and the time-out judge.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "platform/NotificationCenter.h"
#include "platform/real/RealBackend.h"
#include "tests/support/ScriptedOperator.h"
#include "tests/support/TempDir.h"
#include "transmitter/TWTransmitter.h"

namespace tw {
namespace {

// Drives a transmitter on real threads and queues and checks that racing calls leave it in a
// definite state. The first test overlaps starts and stops with peer reports and network notices;
// the second overlaps sends whose failures come back on another queue. Both record what happened
// in a component log and a delegate, join the extra threads, drain the serial queue with an empty
// sync and only then read the results. The temporary directory is declared outside the inner
// block, so it outlives the device that uses it.
TEST(TransmitterThreadsTest, LifecycleAndReportsFromManyThreads) {
  test::TempDir dir("tw-transmitter");
  {
    auto device = platform::real::makeRealDevice("threads", platform::real::RealBackendOptions{}, dir.path(), {});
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
        // The flag is read only between passes, so a thread never stops with its peer half
        // reported: the last pass still ends in disconnected and lost.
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
    // Only an i divisible by 3 is followed by a stop, so i = 1, 2 and 3 start three times in a row
    // with the mode changing each time. The last start, i = 49, is left running, hence the stop
    // after the loop.
    for (int i = 0; i < 50; ++i) {
      t->startWithConnectionMode(i % 2 ? ConnectionModeOnDemand : ConnectionModeAutomatic);
      if (i % 3 == 0) t->stop();
    }
    t->stop();
    queue->sync([] {});
    done = true;
    for (auto& th : reporters) th.join();
    // A second drain, for work the reporters queued between the first one and their join.
    queue->sync([] {});
    EXPECT_FALSE(t->isStarted());
    EXPECT_GT(log->operators.size(), 1u);
    EXPECT_TRUE(t->activePeers().empty());
    t.reset();
  }
}

// Sends from several threads while the operator fails them on the global queue: each message is
// tried twice (the retry on the failing thread) and reported exactly once.
TEST(TransmitterThreadsTest, ConcurrentSendsAreEachReportedOnce) {
  test::TempDir dir("tw-transmitter");
  {
    auto device = platform::real::makeRealDevice("sends", platform::real::RealBackendOptions{}, dir.path(), {});
    platform::DeviceScope scope(*device);
    auto log = std::make_shared<test::ComponentLog>();
    // The device owns the global queue, so this shared pointer gets a deleter that does nothing.
    auto global = platform::QueuePtr(&device->globalQueue(), [](platform::Queue*) {});
    constexpr int kThreads = 4, kPerThread = 25;
    std::shared_ptr<TWTransmitter> t;
    // Takes t by reference because it is still empty here; it must be assigned before an operator
    // is configured.
    log->configure = [&](test::ScriptedOperator& op) {
      op.setRequiredBits(t->networkStatus());  // enabled under whatever this machine offers
      // 4 threads with 25 messages make 100, and two tries for each use up 200 scripted failures.
      for (int i = 0; i < 2 * kThreads * kPerThread; ++i) {
        op.scriptSend({test::ScriptedOperator::Outcome::Fail, Error{"BLEManager", 204, "Writing timeout"},
                       std::chrono::milliseconds(1), global});
      }
    };
    auto delegate = std::make_shared<test::RecordingDelegate>();
    auto queue = device->makeSerialQueue("transmitter");
    t = TWTransmitter::create("app-key", queue, test::scriptedComponents(log));
    t->setDelegate(delegate);
    t->start();
    queue->sync([] {});
    // Checked before any sender thread exists: a failed ASSERT returns at once, and destroying a
    // joinable std::thread ends the process.
    ASSERT_TRUE(log->lastOperator() && log->lastOperator()->enabled());

    std::vector<std::thread> senders;
    std::mutex idsMutex;
    std::vector<std::string> ids;
    for (int s = 0; s < kThreads; ++s) {
      senders.emplace_back([&] {
        platform::DeviceScope ds(*device);
        for (int i = 0; i < kPerThread; ++i) {
          auto id = t->sendDictionary(makeMap({{"i", i}}), std::string("user-x"), SendingOptionDirect);
          // Only the list is locked, so the sends themselves can still overlap.
          std::lock_guard lock(idsMutex);
          ids.push_back(*id);
        }
      });
    }
    for (auto& th : senders) th.join();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The failures arrive on other threads, so this polls; past the deadline the counts below fail
    // instead of the test hanging.
    while (delegate->callsStartingWith("failed").size() < ids.size() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    queue->sync([] {});
    std::map<std::string, int> reports;
    for (const auto& line : delegate->callsStartingWith("failed")) {
      EXPECT_NE(line.find(" 50004 Error sending direct message. Writing timeout"), std::string::npos) << line;
      // The id follows the 7 characters of "failed " and is a 36-character UUID.
      ++reports[line.substr(7, 36)];
    }
    EXPECT_EQ(reports.size(), ids.size());
    // Indexing a missing id gives 0, so a lost report fails here just as a double one does.
    for (const auto& id : ids) EXPECT_EQ(reports[id], 1) << id;
    EXPECT_EQ(log->lastOperator()->callsStartingWith("sendMessage").size(), 2 * ids.size());
    t->stop();
    queue->sync([] {});
    t.reset();
  }
}

}  // namespace
}  // namespace tw
