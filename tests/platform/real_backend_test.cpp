// What only the real backend has: a host-pumped main thread and a shutdown that joins everything.

#include "platform/real/RealBackend.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "tests/support/TempDir.h"
#include "tests/support/ThreadCount.h"

namespace tw::platform::real {
namespace {

using namespace std::chrono_literals;

// Exercises a device built on real threads, real clocks and files under a temporary directory.
// Tasks go in through the global, main and serial queues, and flags or counters captured by
// reference tell the test thread what ran, where and in which order. The main queue is either
// pumped by the test itself or left to the backend, depending on how the device is made. Because
// the timing is real, waits are mostly polling loops, many with a limit, and a device is torn down
// while the flags its tasks write are still alive. The last test uses the process-wide default
// device instead and steers it through environment variables.
class RealBackendTest : public ::testing::Test {
 protected:
  // With ownMain false, main queue tasks wait until the test calls pumpMainQueue; with true the
  // test never pumps. Both storage paths lie in this fixture's own directory, so tests share no
  // keychain or defaults.
  std::unique_ptr<DeviceContext> make(bool ownMain, std::size_t poolThreads = 0) {
    RealBackendOptions o;
    o.poolThreads = poolThreads;
    o.keychainFile = dir / "kc" / "keychain.db";
    o.defaultsFile = dir / "defaults.txt";
    o.ownMainThread = ownMain;
    return makeRealDevice("R", o, dir, {});
  }
  test::TempDir tmp{"tw-realb"};
  // Refers into tmp, so it must stay declared after it: members are initialised in declaration
  // order.
  const std::filesystem::path& dir = tmp.path();
};

TEST_F(RealBackendTest, HostPumpedMainQueueRunsOnThePumpingThread) {
  auto dev = make(false);
  auto& backend = static_cast<RealBackend&>(dev->backend());
  // Plain variables are enough here, since the task that writes them runs inside pumpMainQueue on
  // this very thread.
  std::thread::id ranOn;
  bool current = false;
  // The main queue task is submitted from a global queue task, so running on the test thread can't
  // be a side effect of having been submitted there.
  dev->globalQueue().async([&] {
    dev->mainQueue().async([&] {
      ranOn = std::this_thread::get_id();
      current = dev->mainQueue().isCurrent();
    });
  });
  std::size_t ran = 0;
  // Early pumps may find nothing because the global task has not posted yet. The loop stops at the
  // first pump that ran something and gives up after 200 rounds, about 2 s if each waits its full
  // 10 ms.
  for (int i = 0; i < 200 && ran == 0; ++i) ran += backend.pumpMainQueue(10ms);
  EXPECT_EQ(ran, 1u);
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  EXPECT_TRUE(current);
  EXPECT_TRUE(dev->mainQueue().isCurrent()) << "the pumping thread is the main thread";

  // sync onto the main queue from another thread waits for the pump.
  std::atomic<bool> synced{false};
  std::thread other([&] {
    dev->mainQueue().sync([&] { synced = true; });
  });
  while (!synced) backend.pumpMainQueue(10ms);
  // Joining before the pump loop would hang: the other thread is blocked in sync() until this
  // thread runs its task.
  other.join();
}

TEST_F(RealBackendTest, ShutdownLetsRunningWorkFinishDropsTheRestAndJoins) {
  auto dev = make(true);
  auto q = dev->makeSerialQueue("s");
  std::atomic<bool> started{false}, finished{false}, queuedRan{false}, delayedRan{false};
  q->async([&] {
    // Set before the sleep, so the shutdown below begins while this task is still under way.
    // finished can then be true afterwards only if shutdown() waited for the task.
    started = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  // Sits behind the sleeping task on the same serial queue, so it has not begun when the shutdown
  // starts and has to be dropped.
  q->async([&] { queuedRan = true; });
  // Due long after the test ends; it would only run if teardown flushed delayed work instead of
  // discarding it.
  dev->globalQueue().asyncAfter(10s, [&] { delayedRan = true; });
  while (!started) std::this_thread::yield();
  static_cast<RealBackend&>(dev->backend()).shutdown();
  EXPECT_TRUE(finished);
  EXPECT_FALSE(queuedRan);
  q->async([&] { queuedRan = true; });  // ignored after the shutdown
  bool inlineRan = false;
  q->sync([&] { inlineRan = true; });  // runs inline: nothing else can run it
  EXPECT_TRUE(inlineRan);
  // Destroying a device that was already shut down must work too, and must not run the dropped
  // tasks late. The flags are checked after it for that reason.
  dev.reset();
  EXPECT_FALSE(queuedRan);
  EXPECT_FALSE(delayedRan);
}

// A state that notes whether it was destroyed while a task that holds it still ran.
struct HeldByATask {
  // Static, because the test reads the result after the state object itself is gone.
  static inline std::atomic<int> tasksRunning{0};
  static inline std::atomic<bool> destroyedUnderTheTask{false};
  ~HeldByATask() {
    if (tasksRunning > 0) destroyedUnderTheTask = true;
  }
  // Each task adds this 1 to seen, so seen counts the tasks that got to the end.
  std::atomic<int> value{1};
};

TEST_F(RealBackendTest, DestroyingTheDeviceStopsItsWorkBeforeItsStatesGo) {
  auto dev = make(true);
  std::atomic<bool> started{false};
  std::atomic<int> seen{0};
  // Statics outlive a test run, so a repeated run in the same process has to start from a clean
  // flag.
  HeldByATask::destroyedUnderTheTask = false;
  for (Queue* q : {&dev->globalQueue(), &dev->mainQueue()}) {
    q->async([&] {
      // Only a reference is held across the sleep. If the device destroyed its states first, the
      // read after the sleep would touch a dead object.
      HeldByATask& held = DeviceContext::current().state<HeldByATask>();
      ++HeldByATask::tasksRunning;
      started = true;
      std::this_thread::sleep_for(50ms);
      seen += held.value.load();
      --HeldByATask::tasksRunning;
    });
  }
  while (!started) std::this_thread::yield();
  // At least one task has started and is most likely still asleep here, so the reset has to wait
  // for it before the states go.
  dev.reset();
  EXPECT_FALSE(HeldByATask::destroyedUnderTheTask) << "a state went while a task of its device still ran";
  // One queue may not have begun its task when the reset arrives. seen is then 1 instead of 2, and
  // both are accepted.
  EXPECT_GE(seen, 1);
}

TEST_F(RealBackendTest, AQueueReleasedInsideItsOwnTaskGoesAway) {
  auto dev = make(true);
  // Observes the queue's lifetime without prolonging it.
  std::weak_ptr<Queue> watch;
  std::atomic<bool> ran{false};
  {
    auto q = dev->makeSerialQueue("short-lived");
    watch = q;
    q->async([&] { ran = true; });
  }  // the queued task keeps the queue until it has run
  // Waits for both conditions, since the last reference may be dropped a moment after the task has
  // set ran.
  for (int i = 0; i < 500 && (!ran || !watch.expired()); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(ran);
  EXPECT_TRUE(watch.expired());
}

// Serial queues are sequences on the shared pool: hundreds of busy queues add no threads, and each
// still runs its tasks one at a time in submission order.
TEST_F(RealBackendTest, ManySerialQueuesShareThePoolAndKeepTheirOrder) {
  auto dev = make(true);
  // One pass through the global queue before the baseline is taken, so that a thread started by
  // first use already counts as idle.
  dev->globalQueue().sync([] {});
  const int idle = test::processThreadCount();
  constexpr int kQueues = 200;
  constexpr int kTasks = 20;
  struct Track {
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::vector<int> order;  // written by the queue's own tasks only
  };
  // Sized once and never grown: Track holds atomics, so it can be neither copied nor moved.
  std::vector<Track> tracks(kQueues);
  std::vector<QueuePtr> queues;
  std::atomic<int> done{0};
  for (int i = 0; i < kQueues; ++i) queues.push_back(dev->makeSerialQueue("q" + std::to_string(i)));
  for (int t = 0; t < kTasks; ++t) {
    // Queues are the inner loop, so all 200 receive task 0 before any receives task 1. That keeps
    // many queues busy at once, with 4000 tasks in total.
    for (int i = 0; i < kQueues; ++i) {
      // i and t are copied because the loops change them before the task runs.
      queues[static_cast<std::size_t>(i)]->async([&, i, t] {
        Track& track = tracks[static_cast<std::size_t>(i)];
        // fetch_add returns the count before the increment. A task alone in its queue sees 0; one
        // that enters while another is inside sees 1 and records an overlap.
        if (track.inside.fetch_add(1) != 0) ++track.overlaps;
        track.order.push_back(t);
        std::this_thread::sleep_for(20us);
        --track.inside;
        ++done;
      });
    }
  }
  int busiest = 0;
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (done < kQueues * kTasks && std::chrono::steady_clock::now() < end) {
    // Sampled while work is pending, as extra threads could be gone again by the time all tasks
    // are done.
    busiest = std::max(busiest, test::processThreadCount());
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(done, kQueues * kTasks);
  // Allows two threads of slack. With 10 idle threads the limit is 12, while a thread for each
  // queue could reach 210.
  EXPECT_LE(busiest, idle + 2) << "idle: " << idle << " threads";
  std::vector<int> inOrder(kTasks);
  for (int t = 0; t < kTasks; ++t) inOrder[static_cast<std::size_t>(t)] = t;
  for (int i = 0; i < kQueues; ++i) {
    SCOPED_TRACE(i);
    // done rises inside the task, before it returns. This empty sync lines up behind the queue's
    // last task, so order is read only after that task is over.
    queues[static_cast<std::size_t>(i)]->sync([] {});
    EXPECT_EQ(tracks[static_cast<std::size_t>(i)].overlaps, 0);
    EXPECT_EQ(tracks[static_cast<std::size_t>(i)].order, inOrder);
  }
}

// Pool workers that wait in sync() for a busy queue must not leave that queue's work without a
// thread: with two workers, four waiters and the task they wait behind all get to run.
TEST_F(RealBackendTest, SyncFromPoolWorkersOntoABusyQueueDoesNotStarveThePool) {
  auto dev = make(true, 2);
  auto busy = dev->makeSerialQueue("busy");
  constexpr int kWaiters = 4;
  std::atomic<int> waiting{0}, synced{0};
  std::atomic<bool> sawAllWaiters{false};
  // Keeps the queue occupied until all four waiters have arrived, or for 5 s. If the pool stayed
  // at two threads, this task would hold one and a blocked waiter the other, so waiting would stop
  // at 1 and sawAllWaiters would be false.
  busy->async([&] {
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (waiting < kWaiters && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    sawAllWaiters = waiting == kWaiters;
  });
  // Keeps the callers' queues alive to the end of the test, since on is only a raw pointer. Slots
  // 1 and 3 are filled; 0 and 2 stay null.
  std::array<QueuePtr, kWaiters> callers;
  for (int i = 0; i < kWaiters; ++i) {
    // Half of the waiters are global tasks, half tasks of serial queues of their own.
    Queue* on = &dev->globalQueue();
    if (i % 2 == 1) {
      callers[static_cast<std::size_t>(i)] = dev->makeSerialQueue("caller");
      on = callers[static_cast<std::size_t>(i)].get();
    }
    on->async([&] {
      // Counted before the sync, because the call can't return until the busy task has ended, and
      // that task is waiting for this count.
      ++waiting;
      busy->sync([&] { ++synced; });
    });
  }
  // Longer than the busy task's own 5 s limit, so even when waiters are missing it can give up
  // first and the message below can say how many came.
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (synced < kWaiters && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(sawAllWaiters) << waiting << " of " << kWaiters << " waiters got a thread";
  EXPECT_EQ(synced, kWaiters);
}

TEST_F(RealBackendTest, ClocksAreTheMachines) {
  auto dev = make(true);
  const auto wall = dev->clock().wallNow();
  EXPECT_LT(std::chrono::abs(wall - std::chrono::system_clock::now()), 1s);
  const auto a = dev->clock().monotonicNow();
  std::this_thread::sleep_for(2ms);
  // Only a lower bound is checked: sleep_for may take longer than asked, but not less.
  EXPECT_GE(dev->clock().monotonicNow() - a, 2ms);
}

TEST(DefaultDevice, IsCurrentOutsideAnyQueueAndKeepsItsDataUnderTheDataDirectory) {
  test::TempDir data("tw-default");
  // Set before the first use of the default device in this test; the final 1 replaces a value
  // inherited from the environment.
  ASSERT_EQ(::setenv("TW_DATA_DIR", data.path().c_str(), 1), 0);
  ::unsetenv("TW_DOCUMENTS_DIR");
  DeviceContext& device = DeviceContext::defaultDevice();
  // With no queue task running, current() falls back to the default device, while currentOrNull()
  // reports that none is set.
  EXPECT_EQ(&DeviceContext::current(), &device);
  EXPECT_EQ(DeviceContext::currentOrNull(), nullptr);
  EXPECT_EQ(device.documentsDirectory(), data.path() / "Documents");
  EXPECT_TRUE(std::filesystem::is_directory(device.documentsDirectory()));
  EXPECT_FALSE(device.bundle().machine.empty());

  KeychainItem item;
  item.service = "svc";
  item.account = "acct";
  ASSERT_EQ(device.keychain().add(item), kStatusSuccess);
  EXPECT_TRUE(std::filesystem::exists(data.path() / "Keychain" / "keychain.db"));
  // Masking with perms::all leaves the nine access bits, which must be 0700: nothing for group or
  // others.
  EXPECT_EQ(std::filesystem::status(data.path() / "Keychain").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  KeychainQuery q;
  q.service = "svc";
  EXPECT_EQ(device.keychain().remove(q), kStatusSuccess);

  std::atomic<DeviceContext*> seen{nullptr};
  // Inside a queue task even currentOrNull() must name the device, unlike on the test thread
  // above.
  device.globalQueue().async([&] { seen = DeviceContext::currentOrNull(); });
  for (int i = 0; i < 1000 && !seen; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(seen, &device);
}

}  // namespace
}  // namespace tw::platform::real
