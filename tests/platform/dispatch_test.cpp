// One suite of queue and timer behaviour, run against the simulated and the real backend, then
// what only the simulation promises (exact virtual times, ordering, shuffle, runaway guard).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/DeviceContext.h"
#include "platform/real/RealBackend.h"
#include "platform/sim/SimWorld.h"
#include "tests/support/TempDir.h"

namespace tw::platform {
namespace {

using namespace std::chrono_literals;

// What the test threads and the queues' threads both touch.
class Recorder {
 public:
  // Holds the lock because work on different queues may call this at the same moment on the real
  // backend, and an unguarded push_back would corrupt the vector.
  void add(std::string s) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(s));
  }
  std::vector<std::string> items() const {
    // The copy is made under the lock, so a caller can sort or index its result while queues go on
    // adding.
    std::lock_guard lock(mutex_);
    return items_;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> items_;
};

// Hides from the tests how time passes. The simulated version runs due work inside pass() and
// until(), on the test's thread; the real one only waits there while the device's own threads do
// the work. A test must therefore call one of them before it expects results, and must guard what
// its tasks share.
class Harness {
 public:
  virtual ~Harness() = default;
  virtual DeviceContext& device() = 0;
  // A unit of delay: long enough on the real backend to order work reliably.
  virtual Duration unit() const = 0;
  // Lets `d` pass and runs what falls due.
  virtual void pass(Duration d) = 0;
  // Runs work until done() or `limit` has passed.
  virtual bool until(const std::function<bool()>& done, Duration limit) = 0;
};

class SimHarness final : public Harness {
 public:
  SimHarness() : device_(world_.addDevice("A")) {}
  DeviceContext& device() override { return device_; }
  // A virtual second costs no real waiting, so the unit can be large here.
  Duration unit() const override { return 1s; }
  void pass(Duration d) override { world_.advance(d); }
  bool until(const std::function<bool()>& done, Duration limit) override { return world_.runUntil(done, limit); }

 private:
  // Must stay above device_, which the constructor binds to a device this world owns.
  sim::SimWorld world_;
  DeviceContext& device_;
};

class RealHarness final : public Harness {
 public:
  RealHarness() {
    // The directory is made before the device that is given it as its documents directory.
    std::filesystem::create_directories(dir_.path() / "Documents");
    real::RealBackendOptions o;
    o.keychainFile = dir_.path() / "Keychain" / "keychain.db";
    o.defaultsFile = dir_.path() / "defaults.txt";
    device_ = real::makeRealDevice("R", o, dir_.path() / "Documents", {});
  }
  // Ends the device while its temporary directory still exists. The order of the members below
  // gives the same result, so neither may be turned round alone without thought for the other.
  ~RealHarness() override { device_.reset(); }
  DeviceContext& device() override { return *device_; }
  Duration unit() const override { return 30ms; }
  void pass(Duration d) override { std::this_thread::sleep_for(d); }
  bool until(const std::function<bool()>& done, Duration limit) override {
    const auto end = std::chrono::steady_clock::now() + limit;
    // done() is tested before the deadline, so a condition that already holds succeeds even with a
    // limit of zero. It runs on the test's thread while queues are working, which is why the
    // conditions read atomics or a Recorder.
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

 private:
  test::TempDir dir_{"tw-real"};
  std::unique_ptr<DeviceContext> device_;
};

enum class Kind { Sim, Real };

// Runs each test of the suite once per Kind, with a new harness and device each time, so no queue
// or timer carries over from one test to the next.
class QueueConformance : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    if (GetParam() == Kind::Sim)
      h_ = std::make_unique<SimHarness>();
    else
      h_ = std::make_unique<RealHarness>();
  }
  DeviceContext& dev() { return h_->device(); }
  // The limit scales with the backend: 50 virtual seconds in the simulation, 50 × 30 ms = 1.5 s on
  // the real one. It is only reached when the condition fails to come true.
  bool waitFor(const std::function<bool()>& done) { return h_->until(done, 50 * h_->unit()); }

  std::unique_ptr<Harness> h_;
};

TEST_P(QueueConformance, TasksRunOnTheirQueueWithTheirDeviceCurrent) {
  auto serial = dev().makeSerialQueue("tx");
  Queue* queues[] = {&dev().mainQueue(), serial.get(), &dev().globalQueue()};
  Recorder r;
  std::atomic<int> done{0};
  for (Queue* q : queues) {
    // q is copied because the loop variable has moved on by the time the task runs; the rest
    // outlives the wait below and is taken by reference.
    q->async([&, q] {
      // One digit per queue in the order main, tx, global, so a task on the serial queue must
      // record "tx:010:dev": only its own queue is current.
      std::string flags;
      for (Queue* other : queues) flags += other->isCurrent() ? "1" : "0";
      r.add(q->label() + ":" + flags + (DeviceContext::currentOrNull() == &dev() ? ":dev" : ":nodev"));
      // Counted after the entry is added, so once done is 3 all three entries are there to read.
      ++done;
    });
    EXPECT_FALSE(q->isCurrent()) << q->label();
  }
  ASSERT_TRUE(waitFor([&] { return done == 3; }));
  auto items = r.items();
  // Nothing orders work across different queues, so the entries are sorted before they are
  // compared.
  std::sort(items.begin(), items.end());
  EXPECT_EQ(items, (std::vector<std::string>{"global.default:001:dev", "main:100:dev", "tx:010:dev"}));
  EXPECT_TRUE(dev().mainQueue().isSerial());
  EXPECT_TRUE(serial->isSerial());
  EXPECT_FALSE(dev().globalQueue().isSerial());
  EXPECT_EQ(&serial->device(), &dev());
}

TEST_P(QueueConformance, AsyncNeverRunsInsideTheCall) {
  auto q = dev().makeSerialQueue("q");
  std::atomic<int> phase{0};
  std::atomic<int> seen{-1};
  // The outer task occupies the serial queue while it submits the inner one. Had async run it on
  // the spot, seen would be 0, because phase becomes 1 only afterwards.
  q->sync([&] {
    q->async([&] { seen = phase.load(); });
    phase = 1;
  });
  ASSERT_TRUE(waitFor([&] { return seen != -1; }));
  EXPECT_EQ(seen, 1);
}

TEST_P(QueueConformance, SerialQueueKeepsSubmissionOrder) {
  auto q = dev().makeSerialQueue("order");
  Recorder r;
  for (int i = 0; i < 50; ++i) q->async([&r, i] { r.add(std::to_string(i)); });
  ASSERT_TRUE(waitFor([&] { return r.size() == 50; }));
  auto items = r.items();
  for (int i = 0; i < 50; ++i) EXPECT_EQ(items[static_cast<std::size_t>(i)], std::to_string(i));
}

TEST_P(QueueConformance, DelayedWorkRunsByDueTime) {
  auto q = dev().makeSerialQueue("delays");
  Recorder r;
  const auto u = h_->unit();
  // Submitted as c, a, b but due at 3, 1 and 2 units, so the expected order can only come from the
  // due times.
  q->asyncAfter(3 * u, [&] { r.add("c"); });
  q->asyncAfter(1 * u, [&] { r.add("a"); });
  q->asyncAfter(2 * u, [&] { r.add("b"); });
  q->async([&] { r.add("now"); });
  // Read before the checking task is submitted, so its measured wait includes the whole delay, and
  // a slow test thread can only lengthen it.
  const auto start = dev().clock().monotonicNow();
  std::atomic<bool> early{false};
  q->asyncAfter(2 * u, [&] { early = dev().clock().monotonicNow() - start < 2 * u; });
  // The fourth entry is "c", due about a unit after the checking task, so early has its final
  // value when the wait ends.
  ASSERT_TRUE(waitFor([&] { return r.size() == 4; }));
  EXPECT_EQ(r.items(), (std::vector<std::string>{"now", "a", "b", "c"}));
  EXPECT_FALSE(early) << "delayed work ran before its delay";
}

TEST_P(QueueConformance, SyncRunsOnTheQueueAndInlineWhenAlreadyOnIt) {
  auto q = dev().makeSerialQueue("sync");
  // Plain bools are enough: sync returns only after its body has run.
  bool onQueue = false, nestedOnQueue = false, nestedRan = false;
  q->sync([&] {
    onQueue = q->isCurrent();
    // A serial queue that waited here for its own running task would never finish, so the nested
    // call has to run inline.
    q->sync([&] {
      nestedRan = true;
      nestedOnQueue = q->isCurrent();
    });
  });
  EXPECT_TRUE(onQueue);
  EXPECT_TRUE(nestedRan);
  EXPECT_TRUE(nestedOnQueue);
  bool globalRan = false;
  dev().globalQueue().sync([&] { globalRan = dev().globalQueue().isCurrent(); });
  EXPECT_TRUE(globalRan);
}

TEST_P(QueueConformance, DelayedWorkForADestroyedTargetDoesNothing) {
  struct Target {
    std::atomic<int> hits{0};
  };
  auto q = dev().makeSerialQueue("weak");
  // Both targets get the same delayed work and only one survives, so the hit on kept shows that
  // the work did fall due and that the lost target is what stopped the other.
  auto kept = std::make_shared<Target>();
  auto gone = std::make_shared<Target>();
  std::weak_ptr<Target> watch = gone;
  asyncAfterWeak(*q, h_->unit(), kept, [](Target& t) { ++t.hits; });
  asyncAfterWeak(*q, h_->unit(), gone, [](Target& t) { ++t.hits; });
  asyncWeak(*q, gone, [](Target& t) { t.hits += 10; });
  gone.reset();
  EXPECT_TRUE(watch.expired()) << "queued work must not keep its target alive";
  ASSERT_TRUE(waitFor([&] { return kept->hits == 1; }));
  // Another unit passes so that a second run of the work on kept would show in the count.
  h_->pass(h_->unit());
  EXPECT_EQ(kept->hits, 1);
}

// ---- timers -----------------------------------------------------------------------------------

TEST_P(QueueConformance, TimerFiresAtOnceOnResumeThenRepeats) {
  auto q = dev().makeSerialQueue("timer");
  std::atomic<int> fires{0};
  // Starts true and is and-ed at each firing, so a single firing off the queue leaves it false for
  // good.
  std::atomic<bool> onQueue{true};
  auto t = dev().makeTimer(*q, 4 * h_->unit(), Duration::zero());
  ASSERT_TRUE(t);
  t->setHandler([&] {
    onQueue = onQueue && q->isCurrent();
    ++fires;
  });
  // The timer has a handler but has not been resumed, and a new timer starts suspended.
  h_->pass(2 * h_->unit());
  EXPECT_EQ(fires, 0) << "a suspended timer fired";
  t->resume();
  ASSERT_TRUE(waitFor([&] { return fires >= 1; }));
  ASSERT_TRUE(waitFor([&] { return fires >= 3; }));
  EXPECT_TRUE(onQueue);
  t->cancel();
  EXPECT_TRUE(t->isCancelled());
  q->sync([] {});  // a firing that had begun before the cancel is over now
  const int after = fires;
  // Ten units span two whole intervals of four, so a timer that survived the cancel would raise
  // the count.
  h_->pass(10 * h_->unit());
  EXPECT_EQ(fires, after);
}

TEST_P(QueueConformance, TimerCancelInEveryState) {
  const auto u = h_->unit();
  auto q = dev().makeSerialQueue("cancel");
  struct Case {
    const char* name;
    std::function<void(TimerSource&)> before;  // runs on the test thread before cancel
    // A negative value means the count depends on timing, and the test then checks a bound
    // instead.
    int expectedFires;
  };
  // Suspended (never resumed), resumed and fired, suspended again after running.
  std::vector<Case> cases = {
      {"suspended", [](TimerSource&) {}, 0},
      {"cancelled twice", [](TimerSource& t) { t.cancel(); }, 0},
      {"suspended after resume", [](TimerSource& t) { t.resume(); t.suspend(); }, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> fires{0};
    auto t = dev().makeTimer(*q, u, Duration::zero());
    t->setHandler([&] { ++fires; });
    c.before(*t);
    // Taken after the case's own steps. On the real backend a resumed timer may have fired before
    // it was suspended, so the count is compared with this value and not with 0.
    const int before = fires;
    t->cancel();
    t->cancel();
    t->resume();  // a cancelled source stays cancelled
    h_->pass(5 * u);
    if (c.expectedFires >= 0) {
      EXPECT_EQ(fires, c.expectedFires);
    } else {
      EXPECT_LE(fires, before + 1);  // at most the firing already under way
    }
    EXPECT_TRUE(t->isCancelled());
  }

  // Running: cancelled from the test while it repeats.
  std::atomic<int> fires{0};
  auto running = dev().makeTimer(*q, u, Duration::zero());
  running->setHandler([&] { ++fires; });
  running->resume();
  ASSERT_TRUE(waitFor([&] { return fires >= 2; }));
  running->cancel();
  std::atomic<int> marker{0};
  // Reading the count on the serial queue places the read after any firing in progress, and the
  // timer is already cancelled, so the number must not change again.
  q->sync([&] { marker = fires.load(); });  // a firing that had begun is over now
  h_->pass(5 * u);
  EXPECT_EQ(fires, marker);

  // Inside its own handler: fires exactly once.
  std::atomic<int> selfFires{0};
  TimerPtr self = dev().makeTimer(*q, u, Duration::zero());
  // The handler gets a raw pointer because the timer holds the handler; one that owned its timer
  // would keep it alive. self stays in scope until the test ends.
  self->setHandler([&selfFires, raw = self.get()] {
    ++selfFires;
    raw->cancel();
    raw->cancel();
  });
  self->resume();
  ASSERT_TRUE(waitFor([&] { return selfFires >= 1; }));
  // Five more intervals pass, so a cancel that failed to take effect inside the handler would give
  // more than one firing.
  h_->pass(5 * u);
  EXPECT_EQ(selfFires, 1);
}

TEST_P(QueueConformance, DroppingTheTimerStopsIt) {
  auto q = dev().makeSerialQueue("drop");
  // The handler shares ownership of the counter, so the count stays readable after the timer and
  // its handler are gone.
  auto fires = std::make_shared<std::atomic<int>>(0);
  auto t = dev().makeTimer(*q, h_->unit(), Duration::zero());
  t->setHandler([fires] { ++*fires; });
  t->resume();
  ASSERT_TRUE(waitFor([&] { return *fires >= 1; }));
  // Dropped on the timer's own serial queue, where no handler can be running at that moment. The
  // count read next is therefore final.
  q->sync([&] { t.reset(); });
  const int after = *fires;
  h_->pass(5 * h_->unit());
  EXPECT_EQ(*fires, after);
}

TEST_P(QueueConformance, TimerHandlerNeverOverlapsOnTheGlobalQueue) {
  std::atomic<int> inside{0}, overlaps{0}, fires{0};
  const auto u = h_->unit();
  auto t = dev().makeTimer(dev().globalQueue(), u / 4, Duration::zero());
  t->setHandler([&] {
    // fetch_add returns the number of handlers already inside, so anything but 0 means two ran
    // together.
    if (inside.fetch_add(1) != 0) ++overlaps;
    ++fires;
    // On the real backend the handler takes 15 ms against an interval of 7.5 ms, so firings fall
    // due while one is still running, on a queue that could run them side by side. In the
    // simulation a sleep would not move the virtual clock.
    if (GetParam() == Kind::Real) std::this_thread::sleep_for(u / 2);
    --inside;
  });
  t->resume();
  ASSERT_TRUE(waitFor([&] { return fires >= 4; }));
  t->cancel();
  // Leaves a handler already under way time to finish, since it uses this test's locals by
  // reference.
  h_->pass(u);
  EXPECT_EQ(overlaps, 0);
}

INSTANTIATE_TEST_SUITE_P(Backends, QueueConformance, ::testing::Values(Kind::Sim, Kind::Real),
                         [](const auto& p) { return p.param == Kind::Sim ? "Sim" : "Real"; });

}  // namespace
}  // namespace tw::platform

// ---- what only the simulation promises --------------------------------------------------------

namespace tw::platform::sim {
namespace {

using namespace std::chrono_literals;

class SimWorldTest : public ::testing::Test {
 protected:
  SimWorld world;
  // Initialised from world, so it has to be declared after it.
  DeviceContext& a = world.addDevice("A");
};

TEST_F(SimWorldTest, RunsByDueTimeThenSubmissionAcrossQueuesAndMovesTheClock) {
  auto tx = a.makeSerialQueue("tx");
  std::vector<std::string> log;
  // Builds a task that logs its name with the virtual time in whole milliseconds. The clock is
  // read when the task runs, not when it is submitted.
  auto rec = [&](std::string s) { return [&, s] { log.push_back(s + "@" + std::to_string(world.now() / 1ms)); }; };
  a.mainQueue().asyncAfter(20ms, rec("m20"));
  tx->asyncAfter(10ms, rec("t10"));
  a.globalQueue().asyncAfter(10ms, rec("g10"));
  tx->async(rec("t0"));
  a.mainQueue().async(rec("m0"));
  a.mainQueue().asyncAfter(-5ms, rec("neg"));  // a negative delay is no delay
  a.mainQueue().async([&] { tx->asyncAfter(0ms, rec("t0b")); });

  // Five tasks run though only four log: t0, m0, neg, the unnamed one on the main queue, and t0b,
  // which that one submits while the run is going on.
  EXPECT_EQ(world.runUntilIdle(), 5u);
  EXPECT_EQ(world.now(), 0ms) << "runUntilIdle must not move the clock";
  EXPECT_EQ(world.nextDueTime(), std::optional<Duration>(10ms));
  // The clock ends at 15 ms, yet t10 and g10 log 10: each task sees its own due time. They share
  // that time, so the one submitted first runs first.
  world.advance(15ms);
  EXPECT_EQ(world.now(), 15ms);
  world.advance(100ms);
  EXPECT_EQ(log, (std::vector<std::string>{"t0@0", "m0@0", "neg@0", "t0b@0", "t10@10", "g10@10", "m20@20"}));
  EXPECT_EQ(world.pendingTasks(), 0u);
}

TEST_F(SimWorldTest, VirtualClockFeedsMonotonicAndWallTime) {
  const auto epoch = Clock::WallTime(std::chrono::seconds(1700000000));
  world.setWallEpoch(epoch);
  // Only the difference is checked, so the test assumes nothing about where monotonic time starts.
  const auto mono0 = a.clock().monotonicNow();
  world.advance(1500ms);
  EXPECT_EQ(a.clock().monotonicNow() - mono0, 1500ms);
  EXPECT_EQ(a.clock().wallNow(), epoch + 1500ms);
  world.setTimeZoneOffset(a, 7200);
  EXPECT_EQ(a.clock().timeZoneOffsetSeconds(a.clock().wallNow()), 7200);
}

TEST_F(SimWorldTest, RunUntilStopsWhereTheConditionHolds) {
  int n = 0;
  for (int i = 1; i <= 5; ++i) a.mainQueue().asyncAfter(i * 1s, [&] { ++n; });
  // The third task falls due at 3 s and makes the condition true, so the clock stops there with
  // two tasks still waiting.
  EXPECT_TRUE(world.runUntil([&] { return n == 3; }, 1min));
  EXPECT_EQ(world.now(), 3s);
  // The limit counts from the current time. The tasks at 4 s and 5 s run, n stays at 5, and the
  // clock goes on to 3 + 10 = 13 s before the call gives up.
  EXPECT_FALSE(world.runUntil([&] { return n == 10; }, 10s));
  EXPECT_EQ(world.now(), 13s);
  EXPECT_EQ(n, 5);
}

TEST_F(SimWorldTest, RunawayWorkFailsClearly) {
  world.setMaxTasksPerRun(1000);
  // Each run submits the next with no delay, so the queue never empties and the clock never moves.
  // Only the cap of 1000 tasks ends the run.
  std::function<void()> again = [&] { a.mainQueue().async(again); };
  a.mainQueue().async(again);
  EXPECT_THROW(world.runUntilIdle(), SimRunawayError);
}

// Runs twelve tasks on the global queue and twelve on a serial one, submitted in turn, and returns
// the order of the global ones. No seed means no shuffle; serialOrder, if given, receives the
// other order. All work runs inside runUntilIdle on the calling thread, so the vectors need no
// lock.
std::vector<int> globalOrder(std::optional<std::uint64_t> seed, std::vector<int>* serialOrder = nullptr) {
  SimWorld world;
  world.setShuffleSeed(seed);
  auto& d = world.addDevice("S");
  auto q = d.makeSerialQueue("s");
  std::vector<int> order, serial;
  for (int i = 0; i < 12; ++i) {
    d.globalQueue().async([&order, i] { order.push_back(i); });
    q->async([&serial, i] { serial.push_back(i); });
  }
  world.runUntilIdle();
  if (serialOrder) *serialOrder = serial;
  return order;
}

TEST(SimShuffle, SeededShuffleIsReproducibleAndSparesSerialQueues) {
  std::vector<int> inOrder(12);
  std::iota(inOrder.begin(), inOrder.end(), 0);
  EXPECT_EQ(globalOrder(std::nullopt), inOrder);
  bool anyShuffled = false;
  for (std::uint64_t seed = 1; seed <= 5; ++seed) {
    SCOPED_TRACE(seed);
    std::vector<int> serial;
    const auto first = globalOrder(seed, &serial);
    EXPECT_EQ(globalOrder(seed), first);
    EXPECT_EQ(serial, inOrder);
    // Sorting back to 0 to 11 shows that the shuffle neither lost a task nor ran one twice.
    auto sorted = first;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, inOrder);
    // One seed may happen to leave the order as it was, so it is enough that one of the five
    // changes it.
    anyShuffled = anyShuffled || first != inOrder;
  }
  EXPECT_TRUE(anyShuffled);
}

// A busy run has tens of thousands of global tasks ready at one moment; each pick must not scan
// them all (that made such runs quadratic), and the seed still decides the whole order.
TEST(SimShuffle, ManyReadyTasksArePickedQuicklyAndReproducibly) {
  constexpr int kTasks = 50000;
  auto run = [](std::uint64_t seed) {
    SimWorld world;
    world.setShuffleSeed(seed);
    auto& d = world.addDevice("S");
    std::vector<int> order;
    // Reserved up front so that the timed run does not include growing the vector.
    order.reserve(kTasks);
    for (int i = 0; i < kTasks; ++i) d.globalQueue().async([&order, i] { order.push_back(i); });
    world.runUntilIdle();
    return order;
  };
  // Measured on the real clock, because virtual time stays at 0 for the whole run. Scanning the
  // ready tasks at each pick would take about 50000 × 50000 / 2 = 1.25 billion steps.
  const auto started = std::chrono::steady_clock::now();
  const auto first = run(7);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_LT(elapsed, 5s) << "picking among ready tasks scans them";
  EXPECT_EQ(run(7), first);
  EXPECT_NE(run(8), first);
  auto sorted = first;
  std::sort(sorted.begin(), sorted.end());
  std::vector<int> all(kTasks);
  std::iota(all.begin(), all.end(), 0);
  EXPECT_EQ(sorted, all);
}

TEST_F(SimWorldTest, SyncRunsInlineWithTheQueueCurrent) {
  auto q = a.makeSerialQueue("s");
  bool current = false;
  DeviceContext* dev = nullptr;
  q->sync([&] {
    current = q->isCurrent() && !a.mainQueue().isCurrent();
    dev = DeviceContext::currentOrNull();
  });
  EXPECT_TRUE(current);
  EXPECT_EQ(dev, &a);
  // The device is current only while its work runs; sync must put back what was there before, here
  // nothing.
  EXPECT_EQ(DeviceContext::currentOrNull(), nullptr);
}

// Per-device state for the tests below: state<Counter>() gives each device its own, with value 0
// until it is set.
struct Counter {
  int value = 0;
};

TEST_F(SimWorldTest, DevicesKeepSeparateStoresFilesAndStates) {
  auto& b = world.addDevice("B");
  EXPECT_NE(a.documentsDirectory(), b.documentsDirectory());
  EXPECT_TRUE(std::filesystem::is_directory(a.documentsDirectory()));

  KeychainItem item;
  item.service = "svc";
  item.account = "acct";
  item.value = {1};
  EXPECT_EQ(a.keychain().add(item), kStatusSuccess);
  // The same service and account are added to both devices, so a shared keychain would refuse the
  // second as a duplicate.
  EXPECT_EQ(b.keychain().add(item), kStatusSuccess) << "devices share a keychain";
  KeychainQuery query;
  query.service = "svc";
  EXPECT_EQ(a.keychain().remove(query), kStatusSuccess);
  EXPECT_EQ(b.keychain().copyMatching(query, MatchLimit::All, nullptr), kStatusSuccess);

  a.userDefaults().setBool("flag", true);
  EXPECT_TRUE(a.userDefaults().boolForKey("flag"));
  EXPECT_FALSE(b.userDefaults().boolForKey("flag"));

  a.state<Counter>().value = 7;
  EXPECT_EQ(b.state<Counter>().value, 0);

  // current() inside each device's work names that device.
  std::vector<std::string> seen;
  // Both tasks have the same body and name no device, so "A7" and "B0" can only come from the
  // device that is current while each runs.
  for (DeviceContext* d : {&a, &b})
    d->mainQueue().async([&] { seen.push_back(DeviceContext::current().name() + std::to_string(DeviceContext::current().state<Counter>().value)); });
  world.runUntilIdle();
  EXPECT_EQ(seen, (std::vector<std::string>{"A7", "B0"}));
}

TEST_F(SimWorldTest, RelaunchAndReinstallKeepWhatTheyShould) {
  KeychainItem item;
  item.service = "svc";
  item.account = "acct";
  ASSERT_EQ(a.keychain().add(item), kStatusSuccess);
  a.userDefaults().setBool("logging_enabled", true);
  const auto file = a.documentsDirectory() / "kept.list";
  // One file is written directly and one through files(), since relaunch must keep both and
  // reinstall must remove both. The unnamed stream closes at the end of the statement, so the file
  // is complete.
  std::ofstream(file) << "x";
  const auto stored = a.documentsDirectory() / "stored.list";
  ASSERT_TRUE(a.files().write(stored, {1}));
  a.state<Counter>().value = 3;
  int ran = 0;
  // A delayed task and a running timer are both left over when the device relaunches. The 5 s that
  // follow go well past their 1 s, so either would show in ran.
  a.mainQueue().asyncAfter(1s, [&] { ++ran; });
  auto timer = a.makeTimer(a.mainQueue(), 1s, Duration::zero());
  timer->setHandler([&] { ++ran; });
  timer->resume();

  world.relaunch(a);
  world.advance(5s);
  EXPECT_EQ(ran, 0) << "work of the previous launch ran";
  EXPECT_EQ(a.state<Counter>().value, 0);
  EXPECT_TRUE(a.userDefaults().boolForKey("logging_enabled"));
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_TRUE(a.files().exists(stored));
  KeychainQuery query;
  query.service = "svc";
  EXPECT_EQ(a.keychain().copyMatching(query, MatchLimit::One, nullptr), kStatusSuccess);

  // Goes further than a relaunch: defaults and files are lost as well, the documents directory is
  // there again but without them, and the keychain item remains.
  world.reinstall(a);
  EXPECT_FALSE(a.userDefaults().boolForKey("logging_enabled"));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(a.files().exists(stored));
  EXPECT_TRUE(std::filesystem::is_directory(a.documentsDirectory()));
  EXPECT_EQ(a.keychain().copyMatching(query, MatchLimit::One, nullptr), kStatusSuccess);
}

TEST(SimWorldLifetime, RemovingADeviceDropsItsWorkAndTheWorldRemovesItsFiles) {
  std::filesystem::path docs;
  int ran = 0;
  {
    SimWorld world;
    auto& a = world.addDevice("A");
    auto& b = world.addDevice("B/../x");  // a name is one path component
    // Copied, because the path is still needed after the device is gone.
    docs = b.documentsDirectory();
    // Used as it stands, the name would add extra path levels and a step upwards, and two levels
    // up from the documents directory would no longer be the root both devices share.
    EXPECT_EQ(docs.parent_path().parent_path(), a.documentsDirectory().parent_path().parent_path());
    a.mainQueue().asyncAfter(1s, [&] { ++ran; });
    // Each task adds a different power of ten, so the total tells which ones ran: 1 means only the
    // first task of A.
    b.mainQueue().asyncAfter(1s, [&] { ran += 10; });
    world.removeDevice(b);
    EXPECT_FALSE(std::filesystem::exists(docs));
    world.advance(2s);
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(world.devices().size(), 1u);
    docs = a.documentsDirectory();
    a.mainQueue().asyncAfter(1s, [&] { ran += 100; });  // dropped with the world
  }
  // Still 1 after the world has gone: the task worth 100 was dropped, not run, on destruction.
  EXPECT_EQ(ran, 1);
  EXPECT_FALSE(std::filesystem::exists(docs));
}

}  // namespace
}  // namespace tw::platform::sim
