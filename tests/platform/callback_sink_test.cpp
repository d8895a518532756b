// The callback sink that services and browsers of both network backends deliver through.

#include "platform/net/detail/CallbackSink.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

#include "platform/sim/SimWorld.h"

namespace tw::platform::net::detail {
namespace {

using namespace std::chrono_literals;

struct Owner {};
struct Delegate {
  int calls = 0;
};
using Sink = CallbackSink<Owner, Delegate>;

// A run loop that runs what was posted when the test says so, on the test's thread.
class ManualLoop final : public RunLoop {
 public:
  explicit ManualLoop(DeviceContext& device) : device_(device) {}
  void post(Task task) override { tasks_.push_back(std::move(task)); }
  RunLoopTimerPtr addTimer(Duration, bool, Task) override { return nullptr; }
  bool isCurrent() const override { return running_; }
  void stop() override {}
  bool isStopped() const override { return false; }
  const std::string& label() const override { return label_; }
  DeviceContext& device() const override { return device_; }
  void runAll() {
    running_ = true;
    while (!tasks_.empty()) {
      Task t = std::move(tasks_.front());
      tasks_.pop_front();
      t();
    }
    running_ = false;
  }

 private:
  DeviceContext& device_;
  std::string label_ = "manual";
  std::deque<Task> tasks_;
  bool running_ = false;
};

// Held by a callback. Its destructor asks another thread to take the sink's locks (setDelegate takes
// both) and notes whether that thread got through while the destructor ran.
struct LockProbe {
  LockProbe(Sink& s, std::vector<std::thread>& t, std::atomic<int>& blocked)
      : sink(&s), threads(&t), blockedWhileDestroyed(&blocked) {}
  LockProbe(const LockProbe&) = delete;
  LockProbe& operator=(const LockProbe&) = delete;
  Sink* sink;
  std::vector<std::thread>* threads;
  std::atomic<int>* blockedWhileDestroyed;
  ~LockProbe() {
    auto through = std::make_shared<std::atomic<bool>>(false);
    threads->emplace_back([s = sink, through] {
      s->setDelegate(nullptr);
      *through = true;
    });
    const auto end = std::chrono::steady_clock::now() + 500ms;
    while (!*through && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    if (!*through) ++*blockedWhileDestroyed;
  }
};

// What a callback holds may take other locks when it goes (a found service takes its network's
// lock, which delivery takes before the sink's), so no lock of the sink may be held then.
TEST(CallbackSink, DestroysCallbacksWithNoneOfItsLocksHeld) {
  sim::SimWorld world;
  DeviceContext& device = world.addDevice("A");
  struct Case {
    const char* name;
    bool delivered;  // run on the loop first, else still pending when the owner goes
  };
  for (const Case c : {Case{"pending when the owner goes", false}, Case{"after it ran", true}}) {
    SCOPED_TRACE(c.name);
    Owner owner;
    Delegate delegate;
    auto sink = std::make_shared<Sink>(&owner);
    sink->setDelegate(&delegate);
    auto loop = std::make_shared<ManualLoop>(device);
    std::vector<std::thread> threads;
    std::atomic<int> blocked{0};
    sink->deliver([probe = std::make_shared<LockProbe>(*sink, threads, blocked)](Owner&, Delegate& d) {
      ++d.calls;
    });
    if (c.delivered) {
      sink->schedule(loop);
      loop->runAll();
      EXPECT_EQ(delegate.calls, 1);
    }
    sink->detachOwner();
    for (auto& t : threads) t.join();
    EXPECT_EQ(threads.size(), 1u) << "the callback was not destroyed";
    EXPECT_EQ(blocked, 0) << "a callback was destroyed under the sink's lock";
  }
}

}  // namespace
}  // namespace tw::platform::net::detail
