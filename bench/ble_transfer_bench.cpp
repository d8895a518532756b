// Transfer goodput on the simulated radio's virtual clock, against the protocol's bound: the payload
// one chunk carries divided by the round trips it takes. Written transfers (this device is central)
// move one chunk of the link's write length minus 2 per round trip (device type 2); served transfers
// (the peer reads) move 70 bytes per chunk, read in as many pieces as the link's read answers need.
// Prints one table; the clock is virtual, so the numbers do not depend on the machine.

#include <cmath>
#include <cstdio>

#include "foundation/Log.h"
#include "tests/support/BleTransferFixture.h"

namespace {

using namespace tw;
using namespace tw::ble;
using namespace tw::ble::test;
using namespace std::chrono_literals;

struct Result {
  double goodput = 0;  // payload bytes per second
  double bound = 0;
  bool ok = false;
};

Result measure(bool written, std::size_t payload, double latencyMs, std::size_t writeLength) {
  platform::ble::sim::SimRadioConfig config;
  config.linkLatency = std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double, std::milli>(latencyMs));
  TransferWorld net(config);
  Node& a = net.add("a", "1b4e28ba-2fa1-11d2-883f-0016d3cca427");
  Node& b = net.add("b", "6fa459ea-ee8a-3ca4-894e-db77e160355e");
  net.start(a);
  net.start(b);
  Result r;
  if (!net.link(a, b)) return r;
  Node& writer = a.linkTo(b.uuid)->connectionType() == BLEConnectionTypePeripheral ? a : b;
  Node& server = &writer == &a ? b : a;
  net.radio.setMaximumWriteLength(*writer.device, *server.device, writeLength);
  writer.linkTo(server.uuid)->deviceType = 2;
  Node& from = written ? writer : server;
  Node& to = written ? server : writer;
  Bytes data(payload);
  std::uint32_t x = 7;
  for (auto& c : data) c = static_cast<std::uint8_t>((x = x * 1664525u + 1013904223u) >> 24);
  const auto start = net.world.now();
  net.send(from, to, 1, makeMap({{"et", 1}}), data);
  if (!net.runUntil([&] { return !to.recorder->received.empty(); }, 3600s)) return r;
  const double seconds = std::chrono::duration<double>(net.world.now() - start).count();
  r.ok = to.recorder->received[0].data == data;
  r.goodput = static_cast<double>(payload) / seconds;
  const double roundTrip = 2 * latencyMs / 1000.0;
  if (written) {
    r.bound = static_cast<double>(writeLength - 2) / roundTrip;
  } else {
    const double pieces = std::ceil(72.0 / static_cast<double>(writeLength + 2));
    r.bound = 70.0 / (pieces * roundTrip);
  }
  return r;
}

}  // namespace

int main() {
  tw::setLogLevel(0);  // errors of the links are expected noise here
  std::printf("%-9s %8s %8s %6s %12s %12s %6s\n", "direction", "payload", "latency", "write", "goodput B/s",
              "bound B/s", "ratio");
  for (bool written : {true, false})
    for (std::size_t payload : {std::size_t{1024}, std::size_t{10240}, std::size_t{102400}})
      for (double latency : {7.5, 15.0, 30.0})
        for (std::size_t length : {std::size_t{23}, std::size_t{185}, std::size_t{512}}) {
          const Result r = measure(written, payload, latency, length);
          std::printf("%-9s %8zu %6.1fms %6zu %12.0f %12.0f %6.2f%s\n", written ? "written" : "served", payload,
                      latency, length, r.goodput, r.bound, r.bound > 0 ? r.goodput / r.bound : 0.0,
                      r.ok ? "" : "  (not delivered intact)");
        }
  return 0;
}
