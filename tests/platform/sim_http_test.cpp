// The simulated HTTP client: when and where answers arrive, time-outs and injected failures.

#include <gtest/gtest.h>

#include "platform/sim/SimHttp.h"
#include "platform/sim/SimWorld.h"

namespace tw::platform::sim {
namespace {

using namespace std::chrono_literals;

// Drives the simulated HTTP client of one device in a world whose clock moves only when a test
// advances it. A test sets a handler or an injected failure, sends through sendNow, advances the
// world and then inspects the recorded completion. The completion count, time and queue are stored
// by the callback itself, so delays can be compared exactly. Two parameterised suites reuse the
// fixture, one for failures and one for the limit on response bodies.
class SimHttpTest : public ::testing::Test {
 protected:
  SimHttpClient& http() { return SimHttpClient::of(device_); }

  // Sends and records when and on which queue the one completion arrives.
  void sendNow(HttpRequest request) {
    http().send(std::move(request), [this](HttpResult r) {
      ++completions_;
      result_ = std::move(r);
      at_ = world_.now();
      onCompletionQueue_ = http().completionQueue().isCurrent();
    });
  }

  static HttpRequest request(const std::string& url = "https://service.test/x") {
    HttpRequest r;
    r.url = url;
    return r;
  }

  // The order of these members matters: the device comes from the world and the scope from the
  // device. Destruction runs in reverse, so the scope ends before the world goes.
  SimWorld world_;
  DeviceContext& device_ = world_.addDevice("a");
  DeviceScope scope_{device_};
  int completions_ = 0;
  HttpResult result_;
  Duration at_{};
  bool onCompletionQueue_ = false;
};

TEST_F(SimHttpTest, AnswersAfterTheLatencyOnTheCompletionQueue) {
  http().setLatency(40ms);
  http().setHandler([](const HttpRequest& r) {
    SimHttpReply reply;
    reply.status = 201;
    // Reversing the body proves that the reply was computed from this request: 1, 2, 3 must come
    // back as 3, 2, 1.
    reply.body.assign(r.body.rbegin(), r.body.rend());
    return reply;
  });
  auto r = request();
  r.body = {1, 2, 3};
  const auto start = world_.now();
  sendNow(r);
  EXPECT_EQ(completions_, 0);  // never inside the call
  world_.advance(1s);
  ASSERT_EQ(completions_, 1);
  // at_ was taken inside the callback, so it shows 40 ms although the world has moved on by a full
  // second.
  EXPECT_EQ(at_ - start, 40ms);
  EXPECT_TRUE(onCompletionQueue_);
  ASSERT_TRUE(result_.response);
  EXPECT_EQ(result_.response->status, 201);
  EXPECT_EQ(result_.response->body, (std::vector<std::uint8_t>{3, 2, 1}));
  ASSERT_EQ(http().requests().size(), 1u);
  EXPECT_EQ(http().requests()[0].body, r.body);
}

// One way for a request to fail. latency is what the handler's reply asks for, after the simulated
// time at which the error must arrive; handler false leaves the client without a handler.
struct FailureCase {
  const char* name;
  bool handler;
  std::optional<std::int64_t> injected;
  std::string url;
  Duration latency;
  std::int64_t code;
  Duration after;
};

class SimHttpFailureTest : public SimHttpTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(SimHttpFailureTest, FailsWithTheUrlError) {
  const auto& c = GetParam();
  if (c.handler) {
    http().setHandler([&c](const HttpRequest&) {
      SimHttpReply reply;
      reply.latency = c.latency;
      return reply;
    });
  }
  if (c.injected) http().failNext(urlError(*c.injected));
  auto r = request(c.url);
  r.timeout = 5s;
  const auto start = world_.now();
  sendNow(r);
  // Goes past both the 5 s time-out and the 6 s reply of the slow case, so a late answer would
  // show up as a second completion.
  world_.advance(10s);
  ASSERT_EQ(completions_, 1);
  ASSERT_TRUE(result_.error);
  EXPECT_FALSE(result_.response);
  EXPECT_EQ(result_.error->domain, kUrlErrorDomain);
  EXPECT_EQ(result_.error->code, c.code);
  EXPECT_EQ(result_.error->description, urlError(c.code).description);
  EXPECT_EQ(at_ - start, c.after);
}

// The slow reply fails at 5 s, the time-out, not at 6 s when it would have come. The other rows
// fail after 20 ms, the delay in effect when a test sets no latency, and so never inside the call.
const FailureCase kFailureCases[] = {
    {"SlowerThanTheTimeOut", true, std::nullopt, "https://service.test/x", 6s, kUrlErrorTimedOut, 5s},
    {"InjectedOffline", true, kUrlErrorNotConnectedToInternet, "https://service.test/x", 0s,
     kUrlErrorNotConnectedToInternet, 20ms},
    {"NoHandler", false, std::nullopt, "https://service.test/x", 0s, kUrlErrorCannotConnectToHost, 20ms},
    {"PlainHttp", true, std::nullopt, "http://service.test/x", 0s, kUrlErrorUnsupportedURL, 20ms},
};

// The name becomes part of the test name, so each has to be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Cases, SimHttpFailureTest, ::testing::ValuesIn(kFailureCases),
                         [](const auto& p) { return std::string(p.param.name); });

// delivered is the body size the caller should see; it is not looked at when failure is set.
struct BodyCase {
  const char* name;
  ResponseBody mode;
  std::size_t length;
  std::optional<std::int64_t> failure;
  std::size_t delivered;
};

class SimHttpBodyTest : public SimHttpTest, public ::testing::WithParamInterface<BodyCase> {};

// The cap bounds what is held; only a request that keeps its body fails past it.
TEST_P(SimHttpBodyTest, CapAppliesOnlyToAKeptBody) {
  const auto& c = GetParam();
  http().setHandler([&c](const HttpRequest&) {
    SimHttpReply reply;
    reply.body.assign(c.length, 0x61);
    return reply;
  });
  auto r = request();
  r.responseBody = c.mode;
  sendNow(r);
  world_.advance(1s);
  ASSERT_EQ(completions_, 1);
  if (c.failure) {
    ASSERT_TRUE(result_.error);
    EXPECT_EQ(result_.error->code, *c.failure);
    // A failed case ends here, as there is no response to measure.
    return;
  }
  ASSERT_TRUE(result_.response);
  EXPECT_EQ(result_.response->status, 200);
  EXPECT_EQ(result_.response->body.size(), c.delivered);
}

// The limit is inclusive: a kept body of exactly kMaxResponseBody passes and one byte more fails.
// A discarded body succeeds even at three times the limit, and arrives empty.
const BodyCase kBodyCases[] = {
    {"KeptAtTheCap", ResponseBody::Keep, kMaxResponseBody, std::nullopt, kMaxResponseBody},
    {"KeptPastTheCap", ResponseBody::Keep, kMaxResponseBody + 1, kUrlErrorDataLengthExceedsMaximum, 0},
    {"DiscardedShort", ResponseBody::Discard, 10, std::nullopt, 0},
    {"DiscardedPastTheCap", ResponseBody::Discard, 3 * kMaxResponseBody, std::nullopt, 0},
};

INSTANTIATE_TEST_SUITE_P(Cases, SimHttpBodyTest, ::testing::ValuesIn(kBodyCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(SimHttpTest, InjectedFailureTakesOnlyTheNextRequest) {
  int handled = 0;
  http().setHandler([&](const HttpRequest&) {
    ++handled;
    return SimHttpReply{};
  });
  http().failNext(urlError(kUrlErrorNetworkConnectionLost));
  sendNow(request());
  // The first request must complete before the second is sent, because both write to the same
  // result_.
  world_.advance(1s);
  ASSERT_TRUE(result_.error);
  sendNow(request());
  world_.advance(1s);
  EXPECT_TRUE(result_.response);
  // Two requests but one handler call: the injected failure was delivered without asking the
  // handler.
  EXPECT_EQ(handled, 1);
}

}  // namespace
}  // namespace tw::platform::sim
