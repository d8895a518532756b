// Gateway replies (status and body) to the token and relay requests, on a simulated device: every
// request finishes exactly once, no relay request carries a bearer that is not a usable token, a
// relay answered 200 is a delivery whatever its body, and a token the relay refused does not stay
// when the refresh after it brings none. The first byte picks the status (low bits), whether the
// token service answers a refresh with the fuzzed reply too (0x40) and the request (0x80: relay).
#include <chrono>
#include <memory>
#include <string>

#include "gateway/GatewayMessageOperator.h"
#include "gateway/GatewaySettings.h"
#include "platform/sim/SimHttp.h"
#include "platform/sim/SimWorld.h"
#include "tests/fuzz/FuzzTarget.h"

namespace {

constexpr int kStatuses[] = {200, 401, 403, 404, 500, 502, 200, 200};
constexpr char kKept[] = "kept-token";
constexpr char kFresh[] = "fresh-token";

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
  static Device* d = new Device;
  if (size == 0) return 0;
  tw::platform::DeviceScope scope(d->device);
  const bool relay = data[0] & 0x80;
  const bool fuzzedRefresh = data[0] & 0x40;
  tw::platform::sim::SimHttpReply fuzzed;
  fuzzed.status = kStatuses[data[0] & 7];
  fuzzed.body.assign(data + 1, data + size);
  int tokenRequests = 0, relayRequests = 0;
  auto& http = tw::platform::sim::SimHttpClient::of(d->device);
  // The handler sees every request, so nothing of the client's request record is copied.
  http.setHandler([&](const tw::platform::HttpRequest& r) {
    const bool isToken = r.url.find("token.test") != std::string::npos;
    ++(isToken ? tokenRequests : relayRequests);
    for (const auto& [name, value] : r.headers) {
      if (name != "Authorization") continue;
      TW_FUZZ_CHECK(!isToken);
      TW_FUZZ_CHECK(value.starts_with("Bearer ") && tw::GatewayMessageOperator::isUsableToken(value.substr(7)));
    }
    if (relay && isToken && !fuzzedRefresh) {
      tw::platform::sim::SimHttpReply ok;
      const std::string body = std::string(R"({"token":")") + kFresh + "\"}";
      ok.body.assign(body.begin(), body.end());
      return ok;
    }
    return fuzzed;
  });
  TW_FUZZ_CHECK(d->op->saveToken(std::string(kKept)));
  int finished = 0;
  std::optional<tw::Error> outcome;
  auto finish = [&](std::optional<tw::Error> error) {
    ++finished;
    if (error) TW_FUZZ_CHECK(!error->domain.empty());
    outcome = std::move(error);
  };
  if (relay) {
    d->op->sendMessageInfo({tw::makeMap({{"id", "m1"}, {"payload", tw::Bytes{1, 2}}})}, finish);
  } else {
    d->op->requestTokenWithFinishBlock(finish);
  }
  // Replies come after the client's 20 ms latency; run only until the finish.
  d->world.runUntil([&] { return finished > 0; }, std::chrono::seconds(1));
  d->world.runUntilIdle();
  TW_FUZZ_CHECK(finished == 1);
  const auto stored = d->op->token();
  if (stored) TW_FUZZ_CHECK(tw::GatewayMessageOperator::isUsableToken(*stored));
  if (!relay) {
    TW_FUZZ_CHECK(tokenRequests == 1 && relayRequests == 0);
    if (outcome) TW_FUZZ_CHECK(stored == kKept);
  } else if (fuzzed.status == 200) {
    TW_FUZZ_CHECK(!outcome && relayRequests == 1 && tokenRequests == 0 && stored == kKept);
  } else if (fuzzed.status == 401) {
    // The relay refused the kept token: one refresh, then one more relay only with a new token.
    TW_FUZZ_CHECK(outcome && tokenRequests == 1);
    if (fuzzedRefresh) {
      TW_FUZZ_CHECK(relayRequests == 1 && !stored);
    } else {
      TW_FUZZ_CHECK(relayRequests == 2 && stored == kFresh);
    }
  } else {
    TW_FUZZ_CHECK(outcome && relayRequests == 1 && tokenRequests == 0 && stored == kKept);
  }
  http.setHandler(nullptr);
  http.clearRequests();
  return 0;
}
