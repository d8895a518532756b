// The event rules that both network backends share (net/detail/StreamBase.h), on a stream whose data
// side a test scripts: a reader on another thread may read between the loop's look at the data and
// the event it sends, and the next bytes must still bring an event.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "platform/net/NetBackend.h"
#include "platform/net/detail/StreamBase.h"
#include "platform/net/sim/SimLocalNetwork.h"
#include "platform/sim/SimWorld.h"

namespace tw::platform::net {
namespace {

// An input stream of `available` bytes. `duringLook` runs inside the loop's look at the data,
// after it has seen whether bytes are there: the moment a reader on another thread may act.
class ScriptedInput final : public detail::StreamBase<InputStream> {
 public:
  std::size_t available = 0;
  std::function<void()> duringLook;

  ssize_t read(std::uint8_t* /*buffer*/, std::size_t maxLength) override {
    const std::size_t n = std::min(maxLength, available);
    available -= n;
    arm();
    return static_cast<ssize_t>(n);
  }
  bool hasBytesAvailable() const override { return available > 0; }
  void arrive(std::size_t n) {
    available += n;
    signal();
  }
  void connected() { markOpen(); }

 protected:
  bool ready() override {
    const bool bytes = available > 0;
    if (auto f = std::exchange(duringLook, nullptr)) f();
    return bytes;
  }
  void onOpen() override {}
  void onClose() override {}
};

// Reads like the Wi-Fi peer's read pass: while bytes are there, read; then stop.
struct Reader final : StreamDelegate {
  int events = 0;
  void handleEvent(const std::shared_ptr<Stream>& stream, StreamEvent event) override {
    if (event != StreamEvent::HasBytesAvailable) return;
    ++events;
    drain(static_cast<ScriptedInput&>(*stream));
  }
  static void drain(ScriptedInput& in) {
    std::uint8_t buffer[64];
    while (in.hasBytesAvailable()) in.read(buffer, sizeof buffer);
  }
};

TEST(StreamEventsTest, BytesAfterAReadDuringTheLoopsLookStillBringAnEvent) {
  platform::sim::SimWorld world;
  sim::SimLocalNetwork network(world);
  DeviceContext& device = world.addDevice("d");
  network.attach(device);
  DeviceScope scope(device);
  auto loop = RunLoop::create(device, "events");
  auto in = std::make_shared<ScriptedInput>();
  Reader reader;
  in->setDelegate(&reader);
  in->scheduleInRunLoop(loop);
  in->open();
  in->connected();
  world.runUntilIdle();

  in->arrive(100);
  // The loop sees bytes; before it sends the event, a pass still running elsewhere reads them all.
  in->duringLook = [&] { Reader::drain(*in); };
  world.runUntilIdle();
  EXPECT_EQ(in->available, 0u);
  const int before = reader.events;

  in->arrive(10);
  world.runUntilIdle();
  EXPECT_EQ(reader.events, before + 1) << "the stream stopped reporting bytes";
  EXPECT_EQ(in->available, 0u);
  in->setDelegate(nullptr);
  in->close();
}

}  // namespace
}  // namespace tw::platform::net
