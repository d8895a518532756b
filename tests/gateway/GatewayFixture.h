/*
 * Sends gateway messages through a GatewayMessageOperator and lets a test read both ends: the
 * requests that went out and the outcome the delegate heard. The fixture's constructor stores the
 * settings, installs the HTTP handler and sets up the operator. A test may queue replies, then
 * calls send() and run(), which moves simulated time on. The handler answers from the queue for
 * the URL asked for, and with a success when that queue is empty. Outcomes land in the recorder as
 * lines of text.
 */
#pragma once
// One simulated device with gateway settings, a scripted HTTP service on the simulated client and a
// delegate that records what a gateway operator reports.

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "foundation/Format.h"
#include "foundation/Json.h"
#include "foundation/TWLogger.h"
#include "gateway/GatewayManager.h"
#include "gateway/GatewayMessageOperator.h"
#include "gateway/GatewaySettings.h"
#include "platform/Files.h"
#include "platform/sim/SimHttp.h"
#include "platform/sim/SimWorld.h"

namespace tw::test {

inline constexpr const char* kSalt = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Outcomes are kept in the order they are reported. The other callbacks record nothing, so a test
// can compare the whole of calls.
class GatewayRecorder final : public MessageOperatorDelegate {
 public:
  void messageReceived(const TWMessagePtr&, const MessageOperatorPtr&) override {}
  void messageHasBeenSent(const TWMessagePtr& m, const MessageOperatorPtr&) override {
    calls.push_back("sent " + m->identifier());
  }
  void messageSendingFailed(const TWMessagePtr& m, const MessageOperatorPtr&, const std::optional<Error>& e) override {
    // Id, domain, code and text share one line, so a whole error is compared at once, as in
    // "failed m1 TWGateway 0 Expired token".
    calls.push_back(format("failed %@ %@ %@ %@", m->identifier(), e->domain, e->code, e->localizedDescription));
  }
  void messageOperatorDidDetectBackgroundPeer(const MessageOperatorPtr&) override {}
  void newNearbyUserDetected(const std::string&, const MessageOperatorPtr&) override {}
  void nearbyUserGotLost(const std::string&, const MessageOperatorPtr&) override {}
  void newConnectionEstablishedWithUUID(const std::string&, bool, const MessageOperatorPtr&) override {}
  void didFailConnectingToUser(const std::string&) override {}
  void secureConnectionEstablishedWithUUID(const std::string&, const MessageOperatorPtr&) override {}
  void disconnectionWithUUID(const std::string&, const MessageOperatorPtr&) override {}
  void meshContenthasBeenReceived(const Map&, const std::optional<std::string>&) override {}
  void meshReachConfirmationReceived(const Map&) override {}
  void meshContentNotSent(const Map&, const std::string&, const MessageOperatorPtr&) override {}

  std::vector<std::string> calls;
};

inline platform::sim::SimHttpReply httpReply(int status, std::string body = {}) {
  platform::sim::SimHttpReply r;
  r.status = status;
  r.body.assign(body.begin(), body.end());
  return r;
}

class GatewayTest : public ::testing::Test {
 protected:
  GatewayTest() : device_(world_.addDevice("a", bundle())), scope_(device_) {
    EXPECT_TRUE(setGatewaySettings({"token.test", "relay.test:8443", kSalt}));
    http().setHandler([this](const platform::HttpRequest& r) {
      const bool token = r.url == "https://token.test/v1/sdk";
      const bool relay = r.url == "https://relay.test:8443/noctavel/v1/messaging";
      EXPECT_TRUE(token || relay) << r.url;
      auto& replies = token ? tokenReplies_ : relayReplies_;
      // With nothing queued, a token request gets tok-1, the next tok-2 and so on, and a relay
      // request gets an empty 200. A queued token reply leaves issued_ alone, so it uses up no
      // number.
      if (replies.empty()) return token ? httpReply(200, format("{\"token\":\"tok-%@\"}", ++issued_)) : httpReply(200);
      auto next = replies.front();
      replies.pop_front();
      return next;
    });
    op_->setUserId(kUser);
    op_->setAppKey("app-key");
    op_->setDelegate(recorder_);
    op_->setNetworkStatus(NetworkOptionInternet | NetworkOptionWifi);
  }

  static platform::BundleInfo bundle() {
    platform::BundleInfo b;
    b.bundleIdentifier = "com.example.gw";
    return b;
  }

  void send(const TWMessagePtr& m, const std::shared_ptr<GatewayMessageOperator>& op = nullptr) {
    std::optional<Error> error;
    // True here means that the operator took the message; whether it was sent or failed comes
    // later through the recorder.
    EXPECT_TRUE((op ? op : op_)->sendMessage(m, error));
  }

  platform::sim::SimHttpClient& http() { return platform::sim::SimHttpClient::of(device_); }
  void run() { world_.advance(std::chrono::seconds(1)); }

  std::vector<platform::HttpRequest> requestsTo(const std::string& path) const {
    std::vector<platform::HttpRequest> out;
    for (auto& r : platform::sim::SimHttpClient::of(device_).requests()) {
      if (r.url.ends_with(path)) out.push_back(r);
    }
    return out;
  }
  std::size_t tokenRequests() const { return requestsTo(kTokenRequestPath).size(); }
  // Values follow the order of the relay requests. A request without the header adds nothing, so
  // the list can be shorter than the number of requests.
  std::vector<std::string> bearers() const {
    std::vector<std::string> out;
    for (auto& r : requestsTo(kRelayRequestPath)) {
      for (auto& [k, v] : r.headers) {
        if (k == "Authorization") out.push_back(v);
      }
    }
    return out;
  }

  // A gateway message as the transmitter hands it over.
  static TWMessagePtr gatewayMessage(const std::string& id, std::uint64_t option = 0) {
    auto m = std::make_shared<TWMessage>(id);
    m->setGatewayOptions(option);
    m->setEncryptedData(Bytes{0x04, 1, 2, 3});
    return m;
  }

  static constexpr const char* kUser = "6f1c3a2e-8d0b-4e55-9a61-2c7d9e0b4f13";

  // The order of these members matters: the world comes before its device, and scope_ before op_,
  // so that create() runs with the device current. Destruction goes the other way.
  platform::sim::SimWorld world_;
  platform::DeviceContext& device_;
  platform::DeviceScope scope_;
  std::deque<platform::sim::SimHttpReply> tokenReplies_, relayReplies_;
  int issued_ = 0;
  std::shared_ptr<GatewayMessageOperator> op_ = GatewayMessageOperator::create();
  std::shared_ptr<GatewayRecorder> recorder_ = std::make_shared<GatewayRecorder>();
};

}  // namespace tw::test
