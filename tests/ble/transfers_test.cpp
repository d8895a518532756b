// Transfers between simulated devices over the simulated radio: both directions, the chunks on the
// air, the write time-out, the read cycle and its commands, and the queue watchdog.

#include <gtest/gtest.h>

#include "tests/ble/TransferFixture.h"
#include "tests/support/Hex.h"

namespace tw::ble::test {
namespace {

class TransfersTest : public ::testing::Test {
 protected:
  TransferWorld net;
  Node& a = net.add("a", "1b4e28ba-2fa1-11d2-883f-0016d3cca427");
  Node& b = net.add("b", "6fa459ea-ee8a-3ca4-894e-db77e160355e");

  void SetUp() override {
    net.start(a);
    net.start(b);
    ASSERT_TRUE(net.link(a, b)) << net.radio.traceText();
  }
  // The side that writes (its record of the other is a peripheral) and the side that serves.
  Node& writer() { return a.linkTo(b.uuid)->connectionType() == BLEConnectionTypePeripheral ? a : b; }
  Node& server() { return &writer() == &a ? b : a; }
};

TEST_F(TransfersTest, BothDirectionsDeliver) {
  const Map hello = makeMap({{"et", 1}, {"text", "hello"}});
  net.send(a, b, 1, hello, Bytes(500, 7));
  net.send(b, a, 2, hello);
  ASSERT_TRUE(net.runUntil([&] { return a.recorder->ended(1) && b.recorder->ended(2); }));
  EXPECT_TRUE(a.recorder->isSent(1));
  EXPECT_TRUE(b.recorder->isSent(2));
  ASSERT_TRUE(net.runUntil([&] { return !a.recorder->received.empty() && !b.recorder->received.empty(); }));
  EXPECT_EQ(b.recorder->received[0].dictionary, hello);
  EXPECT_EQ(b.recorder->received[0].data, Bytes(500, 7));
  EXPECT_EQ(a.recorder->received[0].dictionary, hello);
  EXPECT_FALSE(a.recorder->received[0].data);
}

}  // namespace
}  // namespace tw::ble::test
