// The gateway over the real libcurl client against a loopback HTTPS server started here: the
// requests as the server decodes them, the mapped errors of its failures, a transmitter's gateway
// message and a mesh packet handed on by a device with internet.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "defaults/DefaultComponents.h"
#include "foundation/StringUtils.h"
#include "platform/sim/SimNetwork.h"
#include "security/KeychainUtil.h"
#include "security/TWEncryptionManager.h"
#include "tests/gateway/GatewayFixture.h"
#include "tests/gateway/LoopbackRelay.h"
#include "tests/support/ScriptedOperator.h"
#include "transmitter/TWTransmitter.h"
#include "transmitter/sim/InMemoryNetwork.h"

namespace tw::test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Runs the world while real transfers proceed, until `done` or the real-time limit.
bool pumpUntil(platform::sim::SimWorld& world, const std::function<bool()>& done,
               std::chrono::seconds limit = std::chrono::seconds(15)) {
  // The limit counts on the real steady clock while the loop advances simulated time separately.
  // Each round adds 10 ms to the world and sleeps at least 2 ms, so 15 real seconds allow at most
  // 7500 rounds, or 75 simulated seconds.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Both clocks have to move: the world's tasks run only when it is advanced, and a libcurl
    // transfer needs wall time to make progress.
    world.advance(10ms);
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Installs the real client, trusting the loopback server's CA (or not), on `device`.
void useLoopbackClient(platform::DeviceContext& device, const LoopbackRelay& relay, bool trusted = true) {
  // The ASSERT below returns from this helper only. If no client can be built, the failure is
  // recorded with its reason and the caller goes on with the client it had before.
  std::string why;
  auto client = platform::real::makeCurlHttpClient(device, relay.clientSettings(trusted), &why);
  ASSERT_TRUE(client) << why;
  platform::installHttpClient(device, std::move(client));
}

// Both hosts are the same loopback address and port, so token and relay requests differ by path
// alone. The salt has to be the one that the tests use to compute the expected hash.
void configure(const LoopbackRelay& relay) {
  ASSERT_TRUE(setGatewaySettings({relay.hostAndPort(), relay.hostAndPort(), kSalt}));
}

// Replaces the HTTP client of the base fixture's device with the real one, and checks at the end
// of each test that the server noticed nothing wrong.
class LoopbackOperatorTest : public GatewayTest {
 protected:
  // The base fixture is already built when this body runs, so device_ exists and its client can be
  // replaced. The settings have to be in place before the first send.
  LoopbackOperatorTest() {
    configure(relay_);
    useLoopbackClient(device_, relay_);
  }
  // Runs after the test body and before relay_ is destroyed. EXPECT is used because GoogleTest's
  // fatal assertions contain a return statement, which a destructor does not allow.
  ~LoopbackOperatorTest() override { EXPECT_THAT(relay_.problems(), IsEmpty()); }

  // Waits for any recorded outcome, not for the one of this id. A test that sends twice has to
  // clear recorder_->calls in between, or the second wait ends at once on the old entry.
  void sendAndWait(const std::string& id) {
    send(gatewayMessage(id));
    ASSERT_TRUE(pumpUntil(world_, [&] { return !recorder_->calls.empty(); }))
        << "no answer from the loopback HTTPS server on 127.0.0.1:" << relay_.port();
  }

  // Declared before the world: the device's client goes first.
  LoopbackRelay relay_;
};

// With no token stored, the operator first asks for one and then relays with it.
TEST_F(LoopbackOperatorTest, TokenThenRelayAsTheServerDecodesThem) {
  sendAndWait("m1");
  EXPECT_THAT(recorder_->calls, ElementsAre("sent m1"));
  const auto bodies = relay_.tokenBodies();
  // Fatal, since the next line indexes the first element.
  ASSERT_EQ(bodies.size(), 1u);
  const Map& body = bodies[0];
  EXPECT_EQ(body.at("userId"), Value(kUser));
  EXPECT_EQ(body.at("bundleId"), Value("com.example.gw"));
  // The hash covers the app key, bundle id, user id and salt, joined in that order without a
  // separator.
  EXPECT_EQ(body.at("hash"), Value(sha256(std::string("app-key") + "com.example.gw" + kUser + kSalt)));
  const auto relayed = relay_.relayed();
  ASSERT_EQ(relayed.size(), 1u);
  EXPECT_EQ(relayed[0].id, "m1");
  // The extra parentheses keep the commas of the braced list from splitting the macro's arguments.
  EXPECT_EQ(relayed[0].payload, (Bytes{0x04, 1, 2, 3}));
  // The issued token stays stored after the delivery, ready for the next message.
  EXPECT_EQ(op_->token(), "loop-token-1");
}

// The stored token is tried first and refused, one token request follows, and the message is
// relayed again with the new token. That makes two relay requests, while the delegate hears only
// the final success.
TEST_F(LoopbackOperatorTest, ExpiredStoredTokenIsRefreshedOnce) {
  ASSERT_TRUE(op_->saveToken("stale-token"));
  sendAndWait("m1");
  EXPECT_THAT(recorder_->calls, ElementsAre("sent m1"));
  EXPECT_EQ(relay_.tokenRequests(), 1);
  EXPECT_EQ(relay_.relayRequests(), 2);
}

// One row of server behaviour with the exact line the recorder must hold afterwards: the word
// failed, the message id, then the error's domain, code and description.
struct LoopbackFailureCase {
  const char* name;
  LoopbackRelay::Relay relay;
  LoopbackRelay::TokenReply token;
  bool trusted;
  std::string outcome;
};

// WithParamInterface only adds GetParam() to a fixture that already derives from testing::Test.
// TestWithParam would bring in a second Test base.
class LoopbackFailureTest : public LoopbackOperatorTest, public ::testing::WithParamInterface<LoopbackFailureCase> {};

// The constructor has installed a trusting client, so a case without trust replaces it before
// anything is sent. The server's behaviour is also set before the send, because the first request
// goes out during the wait.
TEST_P(LoopbackFailureTest, EndsInTheMappedError) {
  relay_.setRelay(GetParam().relay);
  relay_.setTokenReply(GetParam().token);
  if (!GetParam().trusted) useLoopbackClient(device_, relay_, false);
  sendAndWait("m1");
  EXPECT_THAT(recorder_->calls, ElementsAre(GetParam().outcome));
}

using TokenReply = LoopbackRelay::TokenReply;

// The untrusted certificate shows up in the Token request because that is the first one sent.
// Codes such as -1202 and -1103 appear only in the description, and the mapped error itself has
// code 0.
const LoopbackFailureCase kLoopbackFailures[] = {
    {"ExpiredToken", LoopbackRelay::Relay::AlwaysExpired, TokenReply::Issue, true, "failed m1 TWGateway 0 Expired token"},
    {"ServerError", LoopbackRelay::Relay::ServerError, TokenReply::Issue, true,
     "failed m1 TWGateway 0 Unknown http error code 500 in Message request"},
    {"UntrustedCertificate", LoopbackRelay::Relay::Accept, TokenReply::Issue, false,
     "failed m1 TWGateway 0 Unknown http error code -1202 in Token request"},
    {"TokenReplyPastTheClientsCap", LoopbackRelay::Relay::Accept, TokenReply::PastTheCap, true,
     "failed m1 TWGateway 0 Unknown http error code -1103 in Token request"},
    {"TokenReplyWithoutToken", LoopbackRelay::Relay::Accept, TokenReply::WithoutToken, true,
     "failed m1 TWGateway 0 Token reply without a usable token in Token request."},
};

// The name function gives readable test names such as
// Server/LoopbackFailureTest.EndsInTheMappedError/ServerError. GoogleTest wants these names unique
// and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Server, LoopbackFailureTest, ::testing::ValuesIn(kLoopbackFailures),
                         [](const auto& p) { return std::string(p.param.name); });

// The server has the message: a long body does not make the delivery a failure (and so a resend).
TEST_F(LoopbackOperatorTest, RelayAnswerLongerThanTheClientsCapIsADelivery) {
  // A token reply past the cap fails with -1103 because the token is in its body. For a relay the
  // status is enough, so the cut body does not matter.
  relay_.setRelay(LoopbackRelay::Relay::AcceptWithLongBody);
  sendAndWait("m1");
  EXPECT_THAT(recorder_->calls, ElementsAre("sent m1"));
  ASSERT_EQ(relay_.relayed().size(), 1u);
  EXPECT_EQ(relay_.relayed()[0].id, "m1");
}

// The stored token is refused, the refresh answers without a token, and the message fails with the
// error of the refresh, not with that of the refused relay.
TEST_F(LoopbackOperatorTest, RefusedTokenGoesWhenTheRefreshBringsNone) {
  ASSERT_TRUE(op_->saveToken("stale-token"));
  relay_.setTokenReply(TokenReply::WithoutToken);
  sendAndWait("m1");
  EXPECT_THAT(recorder_->calls, ElementsAre("failed m1 TWGateway 0 Token reply without a usable token in Token request."));
  // Reads the keychain entry directly, so a token dropped only from the operator's memory would
  // not pass.
  EXPECT_EQ(TWKeychainStorage::stringForKey(kGatewayTokenKey), std::nullopt);

  // The next send asks for a token first and never offers the refused one again.
  relay_.setTokenReply(TokenReply::Issue);
  // Without this, sendAndWait would return at once on the outcome of m1.
  recorder_->calls.clear();
  sendAndWait("m2");
  EXPECT_THAT(recorder_->calls, ElementsAre("sent m2"));
  // Counts over both sends: the refresh that brought nothing for m1, and the request for m2. The
  // bearer list also spans both, with the stale token offered once.
  EXPECT_EQ(relay_.tokenRequests(), 2);
  EXPECT_THAT(relay_.bearers(), ElementsAre("Bearer stale-token", "Bearer loop-token-1"));
}

// The operator's requests carry the 30 s time-out; the client's time-out handling is the same for a
// shorter one, which keeps the test fast.
TEST_F(LoopbackOperatorTest, StalledReplyTimesOut) {
  relay_.setRelay(LoopbackRelay::Relay::Stall);
  // The server stalls for 800 ms and the request allows 300 ms, so the client's time-out has to
  // come first.
  relay_.setStall(800ms);
  platform::HttpRequest request;
  request.url = "https://" + relay_.hostAndPort() + kRelayRequestPath;
  request.headers = {{"content-type", "application/x-msgpack"}};
  request.body = {0x90};
  request.timeout = 300ms;
  // Stays empty until the callback has run, so has_value() ends the wait for a reply and for an
  // error alike.
  std::optional<platform::HttpResult> result;
  platform::httpClient(device_).send(request, [&](platform::HttpResult r) { result = std::move(r); });
  ASSERT_TRUE(pumpUntil(world_, [&] { return result.has_value(); }));
  ASSERT_TRUE(result->error);
  EXPECT_EQ(result->error->code, -1001);
  // Hands the client's error to the operator's mapping as a relay would. A time-out keeps its code
  // and text and changes only its domain.
  const Error raw{result->error->domain, result->error->code, result->error->description};
  EXPECT_EQ(op_->processReceivedError(raw, std::nullopt, GatewayProcessMessage),
            (Error{"TarnwickTransmitter", -1001, "The request timed out."}));
}

// Host, port and path are those of a valid relay request, so the scheme alone causes the refusal.
// The request count of zero shows that the server was given no relay request.
TEST_F(LoopbackOperatorTest, OnlyHttpsIsSpoken) {
  platform::HttpRequest request;
  request.url = "http://" + relay_.hostAndPort() + kRelayRequestPath;
  std::optional<platform::HttpResult> result;
  platform::httpClient(device_).send(request, [&](platform::HttpResult r) { result = std::move(r); });
  ASSERT_TRUE(pumpUntil(world_, [&] { return result.has_value(); }));
  ASSERT_TRUE(result->error);
  EXPECT_EQ(result->error->code, -1002);
  EXPECT_EQ(relay_.relayRequests(), 0);
}

// An override may only lead to a loopback address, and its host name has to be well formed.
// Otherwise no client is built, and the reason goes into the string if the caller passed one.
TEST(CurlSettingsTest, ResolveOverridesOnlyToLoopback) {
  platform::sim::SimWorld world;
  auto& device = world.addDevice("a");
  std::string why;
  platform::real::CurlSettings s;
  s.resolve.push_back({"relay.gateway.test", 443, "10.0.0.1"});
  EXPECT_FALSE(platform::real::makeCurlHttpClient(device, s, &why));
  EXPECT_FALSE(why.empty());
  s.resolve = {{"bad host", 443, "127.0.0.1"}};
  EXPECT_FALSE(platform::real::makeCurlHttpClient(device, s));
  s.resolve = {{"relay.gateway.test", 443, "127.0.0.2"}, {"relay.gateway.test", 444, "::1"}};
  EXPECT_TRUE(platform::real::makeCurlHttpClient(device, s));
}

// --- Through the transmitter ------------------------------------------------------------------------

// A gateway identity device whose bundle gives senders their session for the reserved user.
std::string gatewayBundle(platform::DeviceContext& gateway) {
  // The scope makes the gateway the current device while shared() is used, so the bundle comes
  // from the gateway's identity and not from the sender's.
  platform::DeviceScope scope(gateway);
  return TWEncryptionManager::shared().generatePreKeyBundle().value_or("");
}

// Reverses what the sender did: decrypts with the gateway's identity and the session of the given
// sender, then reads the plaintext as a JSON object. Any step that fails gives nullopt, which the
// tests see as a mismatch with the dictionary sent.
std::optional<Map> decryptAtGateway(platform::DeviceContext& gateway, const Bytes& payload, const std::string& sender) {
  platform::DeviceScope scope(gateway);
  const auto plain = TWEncryptionManager::shared().decryptDataFromCipherTextData(payload, sender);
  if (!plain) return std::nullopt;
  const auto value = json::decode(std::string(plain->begin(), plain->end()));
  if (!value || !value->ifMap()) return std::nullopt;
  return *value->ifMap();
}

TEST(LoopbackTransmitterTest, GatewayMessageDecryptsWithTheGatewaysIdentity) {
  LoopbackRelay relay;
  platform::sim::SimWorld world;
  auto& gateway = world.addDevice("gateway");
  auto& device = world.addDevice("a");
  // Stays open for the whole test, so the settings, components and transmitter below all belong to
  // the sending device.
  platform::DeviceScope scope(device);
  configure(relay);
  useLoopbackClient(device, relay);
  // The simulated network only tells the transmitter that internet is there. The bytes themselves
  // travel through libcurl.
  platform::sim::SimNetwork::of(device).setInternetStatus(platform::NetworkStatus::ReachableViaWiFi);
  installDefaultComponents();
  auto host = std::make_shared<RecordingDelegate>();
  auto t = TWTransmitter::create("loopback-app-key", nullptr, {});
  t->setDelegate(host);
  // The gateway's bundle has to be processed before the send, because the message is encrypted for
  // the identity in it.
  ASSERT_TRUE(TWEncryptionManager::shared().processReceivedSerializedPreKeyBundle(gatewayBundle(gateway), "eef_krgq"));
  t->start();
  world.advance(100ms);

  const Map dictionary = makeMap({{"text", "to the relay"}, {"n", 7}});
  const auto id = t->sendDictionaryThroughGateway(dictionary, 0);
  ASSERT_TRUE(id);
  // Ends on a failure as well, so an error shows at once and not after the full limit.
  ASSERT_TRUE(pumpUntil(world, [&] { return !host->callsStartingWith("sent").empty() || !host->callsStartingWith("failed").empty(); }));
  EXPECT_THAT(host->callsStartingWith("sent"), ElementsAre("sent " + *id));
  EXPECT_THAT(host->callsStartingWith("failed"), IsEmpty());
  const auto relayed = relay.relayed();
  ASSERT_EQ(relayed.size(), 1u);
  EXPECT_EQ(relayed[0].id, *id);
  EXPECT_EQ(decryptAtGateway(gateway, relayed[0].payload, *t->workingUUID()), dictionary);
  EXPECT_THAT(relay.problems(), IsEmpty());
  t.reset();
}

TEST(LoopbackTransmitterTest, MeshPacketReachesTheRelayThroughADeviceWithInternet) {
  LoopbackRelay relay;
  platform::sim::SimWorld world;
  auto& gateway = world.addDevice("gateway");
  sim::InMemoryNetwork net(world);
  const std::string bundle = gatewayBundle(gateway);
  // Builds one mesh device with its own scope, components and transmitter. EXPECT is used inside
  // because a fatal assertion cannot return from a lambda that yields a value.
  auto make = [&](const std::string& name, bool internet) {
    const std::string uuid = net.addDevice(name, {.requiredStatus = 0});
    auto& device = net.device(uuid);
    platform::DeviceScope scope(device);
    configure(relay);
    // Only a device with internet gets the real client and a reachable status. For the other one,
    // the mesh is the only way out.
    if (internet) {
      useLoopbackClient(device, relay);
      platform::sim::SimNetwork::of(device).setInternetStatus(platform::NetworkStatus::ReachableViaWiFi);
    }
    installDefaultComponents();
    TransmitterComponents components;
    components.makeOperators = net.operatorFactory(uuid);
    auto t = TWTransmitter::create("loopback-app-key", nullptr, components);
    EXPECT_TRUE(t->generateTarnwickSessionWithUUID(uuid));
    EXPECT_TRUE(TWEncryptionManager::shared().processReceivedSerializedPreKeyBundle(bundle, "eef_krgq"));
    t->start();
    return std::make_pair(uuid, t);
  };
  auto [a, at] = make("A", false);
  auto [b, bt] = make("B", true);
  // Only A reports here, so the recorded calls are those of the message's sender and not of the
  // device that hands it on.
  auto host = std::make_shared<RecordingDelegate>();
  at->setDelegate(host);
  net.link(a, b);
  // Gives the linked devices a simulated second to find each other before the message is sent.
  world.advance(1s);

  const Map dictionary = makeMap({{"via", "mesh"}});
  std::optional<std::string> id;
  {
    // The scope inside make ended with each call, so A has to be made current again for the send.
    platform::DeviceScope scope(net.device(a));
    id = at->sendDictionaryThroughGateway(dictionary, 0);
  }
  ASSERT_TRUE(id);
  // Waits on the server and not on the delegate: A reports its own failed attempt although the
  // message still travels, so a wait for that callback could end too early.
  ASSERT_TRUE(pumpUntil(world, [&] { return !relay.relayed().empty(); }))
      << "nothing reached the loopback relay; A heard: " << ::testing::PrintToString(host->calls());
  // A has no internet: its own gateway attempt fails and the mesh takes the message.
  EXPECT_THAT(host->callsStartingWith("failed"),
              ElementsAre("failed " + *id +
                          " 50020 Error sending gateway message. Cannot send message through gateway. No internet "
                          "connection is available."));
  const auto relayed = relay.relayed();
  ASSERT_EQ(relayed.size(), 1u);
  EXPECT_EQ(relayed[0].id, *id);
  // The sender is A, not B. B passes the encrypted payload on unchanged, so it opens only with A's
  // session at the gateway.
  EXPECT_EQ(decryptAtGateway(gateway, relayed[0].payload, a), dictionary);
  EXPECT_THAT(relay.problems(), IsEmpty());
  at.reset();
  bt.reset();
}

}  // namespace
}  // namespace tw::test
