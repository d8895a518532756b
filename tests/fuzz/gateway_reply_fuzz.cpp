// Gateway replies (status and body) to the token and relay requests, on a simulated device: every
// request finishes exactly once, the stored token is only ever a usable one, and no relay request
// carries a bearer that is not.
#include <chrono>
#include <memory>
#include <string>

#include "gateway/GatewayMessageOperator.h"
#include "gateway/GatewaySettings.h"
#include "platform/sim/SimHttp.h"
#include "platform/sim/SimWorld.h"
#include "tests/fuzz/FuzzTarget.h"

namespace {

// Indexed with the low three bits of the input's first byte, so it needs exactly eight entries.
// Slots 0, 6 and 7 all give 200.
constexpr int kStatuses[] = {200, 401, 403, 404, 500, 502, 200, 200};

struct Device {
  tw::platform::sim::SimWorld world;
  tw::platform::DeviceContext& device = world.addDevice("gw", [] {
    tw::platform::BundleInfo b;
    b.bundleIdentifier = "com.example.fuzz";
    return b;
  }());
  std::shared_ptr<tw::GatewayMessageOperator> op;
  // The settings and the operator's state are set up under this device's scope. Members initialise
  // in declaration order, so the world exists before the device it hands out.
  Device() {
    tw::platform::DeviceScope scope(device);
    TW_FUZZ_CHECK(tw::setGatewaySettings(
        {"token.test", "relay.test", "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"}));
    op = tw::GatewayMessageOperator::create();
    op->setUserId("6f1c3a2e-8d0b-4e55-9a61-2c7d9e0b4f13");
    op->setAppKey("app-key");
    op->setNetworkStatus(tw::NetworkOptionInternet | tw::NetworkOptionWifi);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built on the first call and kept for the whole process, so state carries over between inputs
  // and each run has to set its own handler and token.
  static Device* d = new Device;
  if (size == 0) return 0;
  tw::platform::DeviceScope scope(d->device);
  // For example, 0x84 sends a relay request answered with entry 4, status 500; bits 3 to 6 are
  // ignored.
  const bool relay = data[0] & 0x80;
  tw::platform::sim::SimHttpReply fuzzed;
  fuzzed.status = kStatuses[data[0] & 7];
  fuzzed.body.assign(data + 1, data + size);
  auto& http = tw::platform::sim::SimHttpClient::of(d->device);
  http.setHandler([&](const tw::platform::HttpRequest& r) {
    const bool isToken = r.url.find("token.test") != std::string::npos;
    // A relay run may ask for a token first. That request gets a fixed good reply, so the fuzzed
    // one reaches only the relay request.
    if (relay && isToken) {
      tw::platform::sim::SimHttpReply ok;
      const std::string body = R"({"token":"fresh-token"})";
      ok.body.assign(body.begin(), body.end());
      return ok;
    }
    return fuzzed;
  });
  TW_FUZZ_CHECK(d->op->saveToken(std::string("kept-token")));
  int finished = 0;
  auto finish = [&](std::optional<tw::Error> error) {
    ++finished;
    if (error) TW_FUZZ_CHECK(!error->domain.empty());
  };
  // Marks where this run's requests start, since the client's list still holds those of earlier
  // inputs.
  const std::size_t before = http.requests().size();
  if (relay) {
    d->op->sendMessageInfo({tw::makeMap({{"id", "m1"}, {"payload", tw::Bytes{1, 2}}})}, finish);
  } else {
    d->op->requestTokenWithFinishBlock(finish);
  }
  d->world.advance(std::chrono::seconds(1));  // replies come after the client's 20 ms latency
  TW_FUZZ_CHECK(finished == 1);
  if (auto token = d->op->token()) TW_FUZZ_CHECK(tw::GatewayMessageOperator::isUsableToken(*token));
  const auto requests = http.requests();
  for (std::size_t i = before; i < requests.size(); ++i) {
    for (const auto& [name, value] : requests[i].headers) {
      if (name != "Authorization") continue;
      // The prefix test runs first, so substr(7) always starts just past the seven characters of
      // "Bearer ".
      TW_FUZZ_CHECK(value.starts_with("Bearer ") && tw::GatewayMessageOperator::isUsableToken(value.substr(7)));
    }
  }
  // The handler holds references to this call's locals, while the client outlives the call.
  http.setHandler(nullptr);
  return 0;
}
