/*
 * Checks timers from CreateDispatchTimer against a simulated clock, which moves when world.advance
 * is called. A timer comes back suspended, fires on its queue after resume, and stays on a grid
 * counted from its creation until it is cancelled. An unusable queue or interval yields an empty
 * result instead of a timer.
 */
#include "foundation/GCDTimer.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/sim/SimWorld.h"

namespace tw {
namespace {

using namespace std::chrono_literals;

TEST(CreateDispatchTimer, FirstFiringIsDueAtCreationThenRepeatsOnTheInterval) {
  platform::sim::SimWorld world;
  auto& device = world.addDevice("A");
  auto queue = device.makeSerialQueue("transmitter");
  std::vector<std::int64_t> firedAt;
  bool onQueue = true;
  // The interval is in nanoseconds, here 5 s. The callback refers to locals declared before the
  // timer, so they outlive it.
  auto timer = CreateDispatchTimer(5'000'000'000ull, 1'000'000'000ull, *queue, [&] {
    firedAt.push_back(world.now() / 1s);
    onQueue = onQueue && queue->isCurrent();
  });
  ASSERT_TRUE(timer);
  world.advance(20s);
  EXPECT_TRUE(firedAt.empty()) << "the source must come back suspended";
  timer->resume();
  world.advance(10s);
  EXPECT_EQ(firedAt, (std::vector<std::int64_t>{20, 25, 30}));
  EXPECT_TRUE(onQueue);

  // Suspended across several intervals, it fires once on resume, then on the original grid.
  timer->suspend();
  world.advance(12s);  // now 42
  timer->resume();
  world.advance(4s);
  // 42 is the single late firing; the next comes at 45, not 47, because resume does not restart
  // the grid.
  EXPECT_EQ(firedAt, (std::vector<std::int64_t>{20, 25, 30, 42, 45}));
  timer->cancel();
  world.advance(20s);
  EXPECT_EQ(firedAt.size(), 5u);
}

TEST(CreateDispatchTimer, NoTimerForAQueueTheDeviceCannotServeOrAnIntervalOutOfRange) {
  platform::sim::SimWorld world;
  auto& device = world.addDevice("A");
  EXPECT_FALSE(CreateDispatchTimer(~0ull, 0, device.mainQueue(), [] {}));

  // Names the simulated device as its own without having been made by it, so device() alone must
  // not be enough to get a timer.
  class ForeignQueue final : public platform::Queue {
   public:
    explicit ForeignQueue(platform::DeviceContext& d) : d_(d) {}
    void async(platform::Task) override {}
    void asyncAfter(platform::Duration, platform::Task) override {}
    void sync(platform::Task t) override { t(); }
    bool isCurrent() const override { return false; }
    bool isSerial() const override { return true; }
    const std::string& label() const override { return label_; }
    platform::DeviceContext& device() const override { return d_; }

   private:
    platform::DeviceContext& d_;
    std::string label_ = "foreign";
  } foreign(device);
  EXPECT_FALSE(CreateDispatchTimer(1000, 0, foreign, [] {}));
}

}  // namespace
}  // namespace tw
