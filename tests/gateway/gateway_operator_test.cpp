// The gateway operator on the simulated HTTP client: the requests byte for byte, the error table,
// the token logic, the connectivity test and mesh packets.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/DateUtils.h"
#include "foundation/Log.h"
#include "foundation/MessagePack.h"
#include "foundation/StringUtils.h"
#include "mesh/MeshObject.h"
#include "security/KeychainUtil.h"
#include "tests/gateway/GatewayFixture.h"

namespace tw::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

// --- Error mapping ----------------------------------------------------------------------------------

struct MappingCase {
  // Becomes the last part of the test's name, so it has to be unique in the table and free of
  // spaces and punctuation.
  const char* name;
  // The error before mapping. Its code is an HTTP status when the server answered and a negative
  // number when the transport failed.
  Error raw;
  // The body of the error reply, or nullopt when there is none to read a code from.
  std::optional<std::string> replyJson;
  // Names the request in those descriptions that mention one, as in "Unknown http error code 500
  // in Message request".
  GatewayProcess process;
  Error mapped;
};

class ErrorMappingTest : public GatewayTest, public ::testing::WithParamInterface<MappingCase> {};

// Calls the mapping directly, with no HTTP involved, so a failure here points at the table and not
// at the request flow.
TEST_P(ErrorMappingTest, MapsStatusAndReplyCode) {
  const auto& c = GetParam();
  std::optional<Map> info;
  // Each JSON text in the table has to be an object, since the result of ifMap() is dereferenced
  // unchecked. The map is copied within this statement, while the decoded value still exists.
  if (c.replyJson) info = *json::decode(*c.replyJson)->ifMap();
  EXPECT_EQ(op_->processReceivedError(c.raw, info, c.process), c.mapped);
}

// Shared by the rows below. They have to stay above the table, because namespace-scope objects
// with dynamic initialization are set up from top to bottom within a file.
const Error k400{"tokenRequest", 400, "bad request"};
const Error k401{"tokenRequest", 401, "unauthorized"};
// The status picks the group and the reply's code picks the text. Status 401 with code 1 is
// "Revoked token", with no code it counts as 0, "Expired token", and with 9 it gets the fallback
// text but keeps the 9. The transport codes -1009 and -1001 keep their code and description and
// ignore the reply, so the 4 in Offline has no effect. Any other raw code in the table ends as
// code 0, with the raw number in the text.
const MappingCase kMappingCases[] = {
    {"MissingParameter", k400, std::nullopt, GatewayProcessToken, {"TWGateway", 0, "A parameter is missing in the Token request"}},
    {"Malformed", k400, R"({"code":1})", GatewayProcessToken, {"TWGateway", 1, "Token request is malformed"}},
    {"Unknown400", k400, R"({"code":7})", GatewayProcessToken, {"TWGateway", 7, "Unknown error in Token request with code 7"}},
    {"Unknown400Message", {"validationRequest", 400, "bad request"}, R"({"code":-3})", GatewayProcessMessage,
     {"TWGateway", -3, "Unknown error in Message request with code -3"}},
    {"Expired", k401, R"({"other":1})", GatewayProcessToken, {"TWGateway", 0, "Expired token"}},
    {"Revoked", k401, R"({"code":1})", GatewayProcessToken, {"TWGateway", 1, "Revoked token"}},
    {"Missing", k401, R"({"code":2})", GatewayProcessToken, {"TWGateway", 2, "Token doesn't exist"}},
    {"MalformedForToken", k401, R"({"code":3})", GatewayProcessToken, {"TWGateway", 3, "Malformed request for token"}},
    {"Unassigned401", k401, R"({"code":9})", GatewayProcessToken,
     {"TWGateway", 9, "No error description assigned in validations"}},
    {"Forbidden", {"tokenRequest", 403, "forbidden"}, std::nullopt, GatewayProcessMessage,
     {"TWGateway", 0, "Forbiden access to API in Token request."}},
    {"Forbidden5", {"tokenRequest", 403, "forbidden"}, R"({"code":5})", GatewayProcessToken, {"TWGateway", 5, "unknown error"}},
    {"NotFound", {"tokenRequest", 404, "not found"}, std::nullopt, GatewayProcessToken,
     {"TWGateway", 0, "Endpoint not found in Token request."}},
    {"NotFound2", {"tokenRequest", 404, "not found"}, R"({"code":2})", GatewayProcessToken, {"TWGateway", 2, "Unknown error"}},
    {"Offline", {"tw.url", -1009, "The Internet connection appears to be offline."}, R"({"code":4})", GatewayProcessToken,
     {"TarnwickTransmitter", -1009, "The Internet connection appears to be offline."}},
    {"TimedOut", {"tw.url", -1001, "The request timed out."}, std::nullopt, GatewayProcessMessage,
     {"TarnwickTransmitter", -1001, "The request timed out."}},
    {"OtherTransport", {"tw.url", -1202, "The certificate for this server is invalid."}, std::nullopt,
     GatewayProcessToken, {"TWGateway", 0, "Unknown http error code -1202 in Token request"}},
    {"Status500", {"validationRequest", 500, "internal server error"}, std::nullopt, GatewayProcessMessage,
     {"TWGateway", 0, "Unknown http error code 500 in Message request"}},
    // The code must be an integral number: 1.0 reads as 1, anything else as 0.
    {"IntegralDoubleCode", k401, R"({"code":1.0})", GatewayProcessToken, {"TWGateway", 1, "Revoked token"}},
    {"FractionalCode", k401, R"({"code":1.5})", GatewayProcessToken, {"TWGateway", 0, "Expired token"}},
    {"TextCode", k400, R"({"code":"1"})", GatewayProcessToken, {"TWGateway", 0, "A parameter is missing in the Token request"}},
    {"BoolCode", k401, R"({"code":true})", GatewayProcessToken, {"TWGateway", 0, "Expired token"}},
    {"HugeCode", k401, R"({"code":1e300})", GatewayProcessToken, {"TWGateway", 0, "Expired token"}},
};

// Each row becomes a test of its own, for example
// Table/ErrorMappingTest.MapsStatusAndReplyCode/Revoked, and can be run alone by that name.
INSTANTIATE_TEST_SUITE_P(Table, ErrorMappingTest, ::testing::ValuesIn(kMappingCases),
                         [](const auto& p) { return std::string(p.param.name); });

// --- Requests ---------------------------------------------------------------------------------------

TEST_F(GatewayTest, TokenAndRelayRequestsAreByteExact) {
  // Filled inside the handler, because the request carries the time at which it was made and the
  // simulated clock may have moved on by the time of the checks.
  std::string expectedTimestamp;
  // The handler answers both endpoints itself, as it has to read the device's clock at the moment
  // the token request arrives.
  http().setHandler([&](const platform::HttpRequest& r) {
    if (r.url.ends_with(kTokenRequestPath)) {
      expectedTimestamp = dateToUTCTimestamp(device_.clock().wallNow(), device_.clock());
      return httpReply(200, R"({"token":"tok-1"})");
    }
    return httpReply(200);
  });
  // Moves the clock off its starting point by a fraction of a second, so a timestamp taken at
  // start-up would not match.
  world_.advance(std::chrono::milliseconds(1234));
  send(gatewayMessage("m1"));
  run();
  EXPECT_THAT(recorder_->calls, ElementsAre("sent m1"));

  const auto token = requestsTo(kTokenRequestPath);
  ASSERT_EQ(token.size(), 1u);
  EXPECT_EQ(token[0].url, "https://token.test/v1/sdk");
  EXPECT_EQ(token[0].method, "POST");
  EXPECT_EQ(token[0].timeout, std::chrono::seconds(30));
  // ElementsAre wants exactly these headers in this order, so the token request carries no
  // Authorization header.
  EXPECT_THAT(token[0].headers, ElementsAre(Pair("content-type", "application/x-msgpack")));
  // Rebuilds the expected body from its parts. Types matter as much as values, since MessagePack
  // encodes the number 1 and the text "1" differently.
  Map body;
  body["hash"] = sha256(std::string("app-key") + "com.example.gw" + kUser + kSalt);
  body["userId"] = kUser;
  body["bundleId"] = "com.example.gw";
  body["deviceType"] = 1;
  body["timestamp"] = expectedTimestamp;
  body["sdkVersion"] = "0.0.2";
  EXPECT_EQ(token[0].body, msgpack::encode(Value(body)));
  EXPECT_EQ(msgpack::decode(token[0].body)->ifMap()->size(), 6u);

  const auto relay = requestsTo(kRelayRequestPath);
  ASSERT_EQ(relay.size(), 1u);
  // The port in the configured relay host has to survive into the URL.
  EXPECT_EQ(relay[0].url, "https://relay.test:8443/noctavel/v1/messaging");
  EXPECT_EQ(relay[0].method, "POST");
  EXPECT_THAT(relay[0].headers,
              ElementsAre(Pair("content-type", "application/x-msgpack"), Pair("Authorization", "Bearer tok-1")));
  const auto sentForm = msgpack::decode(relay[0].body);
  // Guards the unchecked dereferences that follow. The relay body is a list even for one message.
  ASSERT_TRUE(sentForm && sentForm->ifArray() && sentForm->ifArray()->size() == 1u);
  const Map& form = *sentForm->ifArray()->at(0).ifMap();
  EXPECT_EQ(form.size(), 3u);
  // The id goes out as binary data, not as text, so m1 arrives as two bytes.
  EXPECT_EQ(form.at("id"), Value(Bytes{'m', '1'}));
  EXPECT_EQ(form.at("payload"), Value(Bytes{0x04, 1, 2, 3}));
  // The date is checked by type only, so the value itself is not pinned here.
  EXPECT_EQ(form.at("date").type(), Value::Type::Double);
  // Encoding the decoded form again has to give the same bytes, so the body holds nothing besides
  // this one form and the encoding is stable.
  EXPECT_EQ(relay[0].body, msgpack::encode(Value(Array{Value(form)})));
}

// --- Token logic ------------------------------------------------------------------------------------

TEST_F(GatewayTest, StoredTokenRefreshedOnceOn401) {
  // A refresh is tried once per message. The stored token gets 401, a token request brings tok-1,
  // and the second 401 ends the message with no third try.
  ASSERT_TRUE(op_->saveToken("old-token"));
  relayReplies_ = {httpReply(401), httpReply(401)};
  send(gatewayMessage("m1"));
  run();
  EXPECT_THAT(recorder_->calls, ElementsAre("failed m1 TWGateway 0 Expired token"));
  EXPECT_EQ(tokenRequests(), 1u);
  EXPECT_THAT(bearers(), ElementsAre("Bearer old-token", "Bearer tok-1"));
  // The refreshed token stays stored although the relay refused it too.
  EXPECT_EQ(op_->token(), "tok-1");
}

TEST_F(GatewayTest, RefreshedTokenRelaysAgain) {
  ASSERT_TRUE(op_->saveToken("old-token"));
  // Only one refusal is queued. The relay after it finds the queue empty and gets the fixture's
  // normal answer, so the second attempt succeeds.
  relayReplies_ = {httpReply(401)};
  send(gatewayMessage("m1"));
  run();
  EXPECT_THAT(recorder_->calls, ElementsAre("sent m1"));
  EXPECT_THAT(bearers(), ElementsAre("Bearer old-token", "Bearer tok-1"));
}

// The token was fetched for this very message, so a 401 on it does not start another refresh.
// Otherwise a server that always answers 401 could keep the two requests going in turn.
TEST_F(GatewayTest, WithoutStoredTokenNoSecondRefresh) {
  relayReplies_ = {httpReply(401)};
  send(gatewayMessage("m1"));
  run();
  EXPECT_THAT(recorder_->calls, ElementsAre("failed m1 TWGateway 0 Expired token"));
  EXPECT_EQ(tokenRequests(), 1u);
  EXPECT_THAT(bearers(), ElementsAre("Bearer tok-1"));
}

// The reply to the refresh and the error it has to end in. The failure text leaves out the words
// "failed m1", which the test adds.
struct TokenFailureCase {
  const char* name;
  platform::sim::SimHttpReply reply;
  std::string failure;
};

class TokenFailureTest : public GatewayTest, public ::testing::WithParamInterface<TokenFailureCase> {};

// A refresh after a 401 that brings no usable token ends the message with its mapped error and
// removes the refused token, so the next send asks for a new one first; no relay ever goes out
// without a usable bearer.
TEST_P(TokenFailureTest, EndsTheMessageAndDropsTheRefusedToken) {
  // A stored token makes the relay the first request. Its 401 starts the refresh, and the refresh
  // then gets the case's reply.
  ASSERT_TRUE(op_->saveToken("old-token"));
  relayReplies_ = {httpReply(401)};
  tokenReplies_ = {GetParam().reply};
  startLogging();
  send(gatewayMessage("m1"));
  // Requests time out after 30 seconds, so 31 are needed for the TimedOut case. The other cases
  // are finished long before that.
  world_.advance(std::chrono::seconds(31));  // past the time-out
  EXPECT_THAT(recorder_->calls, ElementsAre("failed m1 " + GetParam().failure));
  EXPECT_THAT(bearers(), ElementsAre("Bearer old-token"));
  EXPECT_EQ(op_->token(), std::nullopt);
  // Checks the keychain as well as the operator, since a token left there would be offered again
  // by the next operator on the device.
  EXPECT_EQ(TWKeychainStorage::stringForKey(kGatewayTokenKey), std::nullopt);

  // One type-11 record with the error's text.
  const auto text = platform::readTextFile(*TemporalMeshLogFilePath(), 1 << 20);
  stopLogging();
  const auto doc = json::decode(*text);
  std::vector<std::string> records;
  // The log document holds a list under "tests", whose first element is the list of records of the
  // session started above.
  for (const Value& r : *doc->find("tests")->ifArray()->at(0).ifArray()) {
    if (r.find("log_type")->toInt64() == 11) {
      records.push_back(*r.find("message_id")->ifString() + " " + *r.find("error")->ifString());
    }
  }
  // Cuts the domain and the code off the failure line, because the log record holds only the
  // description. In "TWGateway 0 Endpoint not found in Token request." the spaces are at 9 and 11,
  // so the text starts at 12. Searching for the second space also works for longer codes such as
  // -1001.
  const auto text3 = GetParam().failure.substr(GetParam().failure.find(' ', GetParam().failure.find(' ') + 1) + 1);
  EXPECT_THAT(records, ElementsAre("m1 " + text3));

  // The reply queues are used up, so this send gets a token and a delivery. The bearer list shows
  // that the refused token was not offered a second time.
  send(gatewayMessage("m2"));
  run();
  EXPECT_THAT(recorder_->calls, ElementsAre("failed m1 " + GetParam().failure, "sent m2"));
  EXPECT_THAT(bearers(), ElementsAre("Bearer old-token", "Bearer tok-1"));
}

// Only the refused token goes: one that the host stored while the refresh ran stays.
TEST_F(GatewayTest, TokenStoredDuringAFailedRefreshStays) {
  ASSERT_TRUE(op_->saveToken("old-token"));
  relayReplies_ = {httpReply(401)};
  auto slow = httpReply(200, R"({"other":"x"})");
  // The refresh takes two seconds. One second in, it is still running when the host stores its own
  // token, and after two more it has failed.
  slow.latency = std::chrono::seconds(2);
  tokenReplies_ = {slow};
  send(gatewayMessage("m1"));
  world_.advance(std::chrono::seconds(1));
  // Makes sure that the refresh is really under way before the host's token is stored. Otherwise
  // the test could pass without the overlap it is about.
  ASSERT_EQ(tokenRequests(), 1u);
  ASSERT_TRUE(op_->saveToken("host-token"));
  world_.advance(std::chrono::seconds(2));
  EXPECT_THAT(recorder_->calls, ElementsAre("failed m1 TWGateway 0 Token reply without a usable token in Token request."));
  // Removal therefore depends on whether the stored token is still the refused one, not merely on
  // the refresh having failed.
  EXPECT_EQ(op_->token(), "host-token");
}

// The reply holds a usable token but arrives after 31 seconds, one more than the request allows,
// so the time-out decides and the token is not used.
platform::sim::SimHttpReply timedOut() {
  auto r = httpReply(200, R"({"token":"late"})");
  r.latency = std::chrono::seconds(31);
  return r;
}

// The first group fails by status, and a body that cannot be read counts as one without a code.
// The rest mostly answer 200 with something that cannot serve as a bearer. The escaped line break
// becomes a real one after JSON decoding and would start a new header line. ReplyTooLong is 70012
// characters, which the client still delivers and the operator refuses. The last body is 12
// characters over the client's cap, so the client itself fails with -1103.
const TokenFailureCase kTokenFailureCases[] = {
    {"NotFoundWithoutCode", httpReply(404, R"({"message":"no"})"), "TWGateway 0 Endpoint not found in Token request."},
    {"NotFoundNotJson", httpReply(404, "<html>no</html>"), "TWGateway 0 Endpoint not found in Token request."},
    {"Malformed", httpReply(400, R"({"code":1})"), "TWGateway 1 Token request is malformed"},
    {"UnknownCode", httpReply(400, R"({"code":7})"), "TWGateway 7 Unknown error in Token request with code 7"},
    {"TokenDoesNotExist", httpReply(401, R"({"code":2})"), "TWGateway 2 Token doesn't exist"},
    {"TimedOut", timedOut(), "TarnwickTransmitter -1001 The request timed out."},
    {"NoTokenMember", httpReply(200, R"({"other":"x"})"), "TWGateway 0 Token reply without a usable token in Token request."},
    {"TokenNotText", httpReply(200, R"({"token":17})"), "TWGateway 0 Token reply without a usable token in Token request."},
    {"EmptyToken", httpReply(200, R"({"token":""})"), "TWGateway 0 Token reply without a usable token in Token request."},
    {"TokenWithLineBreak", httpReply(200, R"({"token":"a\r\nX-Evil: 1"})"),
     "TWGateway 0 Token reply without a usable token in Token request."},
    {"TokenWithSpace", httpReply(200, R"({"token":"a b"})"), "TWGateway 0 Token reply without a usable token in Token request."},
    {"ReplyNotAnObject", httpReply(200, R"(["tok"])"), "TWGateway 0 Token reply without a usable token in Token request."},
    {"ReplyTooLong", httpReply(200, "{\"token\":\"" + std::string(70000, 'a') + "\"}"),
     "TWGateway 0 Token reply without a usable token in Token request."},
    {"ReplyPastTheClientsCap", httpReply(200, "{\"token\":\"" + std::string(platform::kMaxResponseBody, 'a') + "\"}"),
     "TWGateway 0 Unknown http error code -1103 in Token request"},
};

// The replies are built once, when the table is initialized. Each test copies its reply into the
// queue, so the cases do not affect each other.
INSTANTIATE_TEST_SUITE_P(Replies, TokenFailureTest, ::testing::ValuesIn(kTokenFailureCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(GatewayTest, ReplyThatIsNoJsonLogsOneLineWithoutItsBytes) {
  // No token is stored, so the token request is the first to go out and its 404 ends the message
  // before any relay.
  tokenReplies_ = {httpReply(404, "secret-token-bytes")};
  setLogLevel(3);
  ::testing::internal::CaptureStderr();
  send(gatewayMessage("m1"));
  run();
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Logging goes back to 0 before the checks, so later tests stay quiet whatever the checks find.
  setLogLevel(0);
  EXPECT_THAT(recorder_->calls, ElementsAre("failed m1 TWGateway 0 Endpoint not found in Token request."));
  std::size_t lines = 0;
  // Counts the occurrences of the error prefix. Each search starts one past the last hit, so the
  // loop ends when no further one is found.
  for (std::size_t p = err.find("Error: "); p != std::string::npos; p = err.find("Error: ", p + 1)) ++lines;
  EXPECT_EQ(lines, 1u) << err;
  EXPECT_EQ(err.find("secret-token-bytes"), std::string::npos) << err;
  // The salt and the hash made from it are part of building the token request, so a failure of
  // that request must not print them either.
  EXPECT_EQ(err.find(kSalt), std::string::npos) << err;
  EXPECT_EQ(err.find(op_->hashWordWithBundleId("com.example.gw")), std::string::npos) << err;
}

TEST_F(GatewayTest, TokenAndSecretsNeverReachTheConsole) {
  setLogLevel(3);
  ::testing::internal::CaptureStderr();
  send(gatewayMessage("m1"));
  run();
  const std::string err = ::testing::internal::GetCapturedStderr();
  setLogLevel(0);
  EXPECT_THAT(recorder_->calls, ElementsAre("sent m1"));
  // Shows that something was logged at all. With empty output the searches for the secrets below
  // would pass without testing anything.
  EXPECT_NE(err.find("Gateway message sent"), std::string::npos) << err;
  // The token, the salt and the derived hash are each searched for on their own, and the failing
  // one is named in the message.
  for (const std::string& secret : {std::string("tok-1"), std::string(kSalt), op_->hashWordWithBundleId("com.example.gw")}) {
    EXPECT_EQ(err.find(secret), std::string::npos) << secret;
  }
}

// One answer of the relay and the full line the recorder must hold for it, here including the word
// sent or failed and the id.
struct RelayCase {
  const char* name;
  platform::sim::SimHttpReply reply;
  std::string outcome;
};

class RelayOutcomeTest : public GatewayTest, public ::testing::WithParamInterface<RelayCase> {};

TEST_P(RelayOutcomeTest, MapsTheRelaysAnswer) {
  // With a token stored, the relay is the first request and takes the case's reply. No case
  // answers 401, so the token endpoint must stay unused, as the last check confirms.
  ASSERT_TRUE(op_->saveToken("tok"));
  relayReplies_ = {GetParam().reply};
  send(gatewayMessage("m1"));
  run();
  EXPECT_THAT(recorder_->calls, ElementsAre(GetParam().outcome));
  EXPECT_EQ(tokenRequests(), 0u);
}

// Builds a reply that fails below HTTP: the error is set and the status stays at its default.
platform::sim::SimHttpReply transport(std::int64_t code) {
  platform::sim::SimHttpReply r;
  r.error = platform::urlError(code);
  return r;
}

// A 200 counts as delivered whatever its body holds, even one byte past the client's cap. A 500
// with such a body is still reported as 500 and not as a size error. In BadRequestIgnoresBody the
// code 1 would mean "malformed" for a token request, but the relay's body is not consulted, so the
// code is taken as 0.
const RelayCase kRelayCases[] = {
    {"OkEmptyBody", httpReply(200), "sent m1"},
    {"OkAnyBody", httpReply(200, "not json at all"), "sent m1"},
    {"OkBodyPastTheClientsCap", httpReply(200, std::string(platform::kMaxResponseBody + 1, 'x')), "sent m1"},
    {"ServerErrorBodyPastTheCap", httpReply(500, std::string(platform::kMaxResponseBody + 1, 'x')),
     "failed m1 TWGateway 0 Unknown http error code 500 in Message request"},
    {"ServerError", httpReply(500, R"({"code":1})"), "failed m1 TWGateway 0 Unknown http error code 500 in Message request"},
    {"BadRequestIgnoresBody", httpReply(400, R"({"code":1})"), "failed m1 TWGateway 0 A parameter is missing in the Message request"},
    {"Offline", transport(-1009), "failed m1 TarnwickTransmitter -1009 The Internet connection appears to be offline."},
    {"Untrusted", transport(-1202), "failed m1 TWGateway 0 Unknown http error code -1202 in Message request"},
};

INSTANTIATE_TEST_SUITE_P(Answers, RelayOutcomeTest, ::testing::ValuesIn(kRelayCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(GatewayTest, ConcurrentRelaysShareOneTokenRequest) {
  // All three are sent before the world runs, so none of them finds a token. They have to wait for
  // the one request already under way, and then each relays with its result.
  for (int i = 0; i < 3; ++i) send(gatewayMessage("m" + std::to_string(i)));
  run();
  EXPECT_THAT(recorder_->calls, ::testing::UnorderedElementsAre("sent m0", "sent m1", "sent m2"));
  EXPECT_EQ(tokenRequests(), 1u);
  EXPECT_THAT(bearers(), ElementsAre("Bearer tok-1", "Bearer tok-1", "Bearer tok-1"));

  // Two relays that both find their token expired refresh once.
  relayReplies_ = {httpReply(401), httpReply(401)};
  // The two queued refusals go to the first relays of m3 and m4. Both need a new token, yet the
  // total rises only from one request to two, and the repeated relays get the normal answer.
  send(gatewayMessage("m3"));
  send(gatewayMessage("m4"));
  run();
  EXPECT_EQ(tokenRequests(), 2u);
  // A superset match, because the recorder still holds the three deliveries from above.
  EXPECT_THAT(recorder_->calls, ::testing::IsSupersetOf({"sent m3", "sent m4"}));
}

// A token request still running when everything goes holds nothing in a cycle (the sanitizer's
// leak check fails otherwise).
TEST_F(GatewayTest, RequestStillRunningAtTheEndKeepsNothingAlive) {
  auto slow = httpReply(200, R"({"token":"t"})");
  // Twenty seconds is within the time-out and far beyond the one second run below, so the request
  // is still open when the fixture is torn down. The second message waits on the same request, so
  // its state is covered too.
  slow.latency = std::chrono::seconds(20);
  tokenReplies_ = {slow};
  send(gatewayMessage("m1"));
  send(gatewayMessage("m2"));
  world_.advance(std::chrono::seconds(1));
  EXPECT_EQ(tokenRequests(), 1u);
  EXPECT_THAT(recorder_->calls, IsEmpty());
}

TEST_F(GatewayTest, TokenBelongsToTheUserItWasIssuedFor) {
  // Saving a token also stores the user it belongs to, under a second key. A later operator uses
  // that to tell whether the token is its own.
  ASSERT_TRUE(op_->saveToken("alice-token"));
  EXPECT_EQ(TWKeychainStorage::stringForKey(kGatewayTokenKey), "alice-token");
  EXPECT_EQ(TWKeychainStorage::stringForKey(kGatewayTokenOwnerKey), kUser);

  // A second operator on the same device, so both see the same keychain.
  auto next = GatewayMessageOperator::create();
  next->setDelegate(recorder_);
  next->setAppKey("app-key");
  next->setNetworkStatus(NetworkOptionInternet);
  // Naming a different user is what removes the stored token. The next check runs before any
  // request, so the removal cannot come from a refused relay.
  next->setUserId("0d7e9d6c-4b1a-4f0e-8c11-5a3b2c1d0e9f");
  EXPECT_EQ(TWKeychainStorage::stringForKey(kGatewayTokenKey), std::nullopt);
  send(gatewayMessage("m1"), next);
  run();
  EXPECT_THAT(recorder_->calls, ElementsAre("sent m1"));
  EXPECT_THAT(bearers(), ElementsAre("Bearer tok-1"));
  // The new token is recorded under the new user, so the next operator for that user can keep it.
  EXPECT_EQ(TWKeychainStorage::stringForKey(kGatewayTokenOwnerKey), "0d7e9d6c-4b1a-4f0e-8c11-5a3b2c1d0e9f");
}

TEST_F(GatewayTest, SaveTokenRefusesWhatCouldBreakTheHeader) {
  // Refused are spaces, control characters, DEL (0x7F) and bytes outside ASCII. A line break in a
  // bearer would end the Authorization header early.
  for (const char* bad : {"", "a b", "a\nb", "tab\t", "\x7f", "caf\xc3\xa9"}) {
    EXPECT_FALSE(op_->saveToken(std::string(bad))) << bad;
  }
  // The exclamation mark (0x21) and the tilde (0x7E) are the two ends of the printable ASCII range
  // without the space, so both borders are accepted.
  EXPECT_TRUE(op_->saveToken(std::string("!~AZaz09._-")));
  EXPECT_EQ(op_->token(), "!~AZaz09._-");
  EXPECT_TRUE(op_->deleteCurrentToken());
  EXPECT_EQ(op_->token(), std::nullopt);
}

// --- Connectivity -----------------------------------------------------------------------------------

struct ConnectivityCase {
  const char* name;
  // The networks the operator is told about, as a bit mask. They replace what the fixture had set.
  NetworkOptions bits;
  // The delivery option of the message. In this table 1 asks for Wi-Fi in addition to internet,
  // while 0 and 2 need internet only.
  std::uint64_t option;
  std::string outcome;
};

class ConnectivityTest : public GatewayTest, public ::testing::WithParamInterface<ConnectivityCase> {};

TEST_P(ConnectivityTest, DecidesBeforeAnyRequest) {
  op_->setNetworkStatus(GetParam().bits);
  std::optional<Error> error;
  // The call accepts the message and reports no error even when the networks rule it out. The
  // refusal reaches the delegate later, on the same path as any other outcome, so callers have one
  // place to handle it.
  EXPECT_TRUE(op_->sendMessage(gatewayMessage("m1", GetParam().option), error));
  EXPECT_FALSE(error);
  EXPECT_THAT(recorder_->calls, IsEmpty());  // the outcome comes later
  run();
  EXPECT_THAT(recorder_->calls, ElementsAre(GetParam().outcome));
  // A refusal has to happen before any traffic, so not even a token request may have gone out.
  if (GetParam().outcome.starts_with("failed")) {
    EXPECT_THAT(http().requests(), IsEmpty());
  }
}

// Copied into the table below while that is initialized, so it has to stay above it.
const std::string kNoInternet =
    "failed m1 TWTransmitter 10 Cannot send message through gateway. No internet connection is available.";
// Internet is checked before Wi-Fi: with Wi-Fi and Bluetooth only, option 1 still gets the
// internet text. The Wi-Fi text appears only when internet is there and the option asks for more.
const ConnectivityCase kConnectivityCases[] = {
    {"WifiAndBluetoothOption0", NetworkOptionWifi | NetworkOptionBluetooth, 0, kNoInternet},
    {"WifiAndBluetoothOption1", NetworkOptionWifi | NetworkOptionBluetooth, 1, kNoInternet},
    {"InternetOnlyOption1", NetworkOptionInternet, 1,
     "failed m1 TWTransmitter 10 Cannot send message through gateway. Wi-fi connection is not available."},
    {"InternetOnlyOption0", NetworkOptionInternet, 0, "sent m1"},
    {"InternetOnlyOption2", NetworkOptionInternet, 2, "sent m1"},
    {"InternetAndWifiOption1", NetworkOptionInternet | NetworkOptionWifi, 1, "sent m1"},
};

INSTANTIATE_TEST_SUITE_P(Bits, ConnectivityTest, ::testing::ValuesIn(kConnectivityCases),
                         [](const auto& p) { return std::string(p.param.name); });

// --- Settings ---------------------------------------------------------------------------------------

TEST_F(GatewayTest, WithoutSettingsEverySendFailsAsNotConfigured) {
  // The operator already exists at this point, so this also shows that the settings are looked up
  // when something is sent, not kept from creation.
  clearGatewaySettings();
  send(gatewayMessage("m1"));
  run();
  EXPECT_THAT(recorder_->calls, ElementsAre("failed m1 TWGateway 0 The gateway service is not configured."));
  // Starts as true, so the later check for false proves that the callback wrote it.
  bool finished = false, success = true;
  const auto unsent = op_->sendMeshPackets({}, [&](bool ok, std::vector<Map>) {
    finished = true;
    success = ok;
  });
  // There is no run() before this check: the callback has to come before sendMeshPackets returns.
  EXPECT_TRUE(finished);
  EXPECT_FALSE(success);
  EXPECT_THAT(http().requests(), IsEmpty());
}

// One set of settings and whether it may be stored. The name is the case's suffix in the test
// list.
struct SettingsCase {
  const char* name;
  GatewaySettings settings;
  bool accepted;
};

class SettingsTest : public GatewayTest, public ::testing::WithParamInterface<SettingsCase> {};

TEST_P(SettingsTest, HostsAndSaltAreChecked) {
  // The fixture has already stored valid settings. They have to go first, or has_value() would be
  // true even after a refusal.
  clearGatewaySettings();
  std::string why;
  EXPECT_EQ(setGatewaySettings(GetParam().settings, &why), GetParam().accepted) << why;
  EXPECT_EQ(gatewaySettings().has_value(), GetParam().accepted);
  // A refusal has to give its reason. For an accepted set nothing is required of the string.
  if (!GetParam().accepted) {
    EXPECT_FALSE(why.empty());
  }
}

// Has 64 hexadecimal digits like a valid salt, with capitals among the first 16, so the letter
// case alone is the reason for the refusal.
const std::string kUpperSalt = "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef";
// The ports 1 and 65535 are accepted and 65536 is not. A host may be a single label such as b, but
// an empty label between two dots is refused, as are a path and a user part. ShortSalt drops one
// character from the valid salt.
const SettingsCase kSettingsCases[] = {
    {"Plain", {"a.example", "b.example", kSalt}, true},
    {"WithPorts", {"a.example:1", "b:65535", kSalt}, true},
    {"EmptyHost", {"", "b.example", kSalt}, false},
    {"PathInHost", {"a.example/x", "b.example", kSalt}, false},
    {"UserInfoInHost", {"evil@a.example", "b.example", kSalt}, false},
    {"PortOutOfRange", {"a.example", "b.example:65536", kSalt}, false},
    {"EmptyLabel", {"a..example", "b.example", kSalt}, false},
    {"ShortSalt", {"a.example", "b.example", std::string(kSalt).substr(1)}, false},
    {"UppercaseSalt", {"a.example", "b.example", kUpperSalt}, false},
};

// Hosts and salts vary one at a time, so a failing name tells which rule broke.
INSTANTIATE_TEST_SUITE_P(Values, SettingsTest, ::testing::ValuesIn(kSettingsCases),
                         [](const auto& p) { return std::string(p.param.name); });

// --- Mesh packets -----------------------------------------------------------------------------------

Map meshPacket(const std::string& id, std::optional<std::uint64_t> nif = std::nullopt) {
  // Builds a packet that passes the checks for a relay, which tests then spoil where needed. The
  // encrypted payload is made from the id, so two packets with different ids also differ in
  // content.
  Map p;
  p[meshkey::kId] = id;
  p[meshkey::kSender] = "8a0b9c1d-2e3f-4a5b-8c6d-7e8f9a0b1c2d";
  p[meshkey::kReceiverType] = static_cast<std::int64_t>(MeshReceiverTypeGateway);
  p[meshkey::kHops] = 10;
  p[meshkey::kCreation] = 1.7e12;
  p[meshkey::kExpiration] = 3600;
  p[meshkey::kProfile] = 1;
  p[meshkey::kTrack] = Array{};
  p[meshkey::kEncPayload] = Bytes(id.begin(), id.end());
  // The delivery option is left out entirely unless given, because a packet without it and one
  // with 0 are separate cases.
  if (nif) p[meshkey::kNif] = *nif;
  return p;
}

// What the finish callback reported. The finished flag is kept apart from success, so a callback
// that never came is not mistaken for a failure.
struct Posted {
  bool finished = false;
  bool success = false;
  std::vector<Map> packets;
};

// The callback keeps a reference, so the Posted object has to live until the operator is done with
// it.
GatewayOperatorInterface::MeshPacketsFinish recordInto(Posted& posted) {
  return [&posted](bool ok, std::vector<Map> packets) {
    posted.finished = true;
    posted.success = ok;
    posted.packets = std::move(packets);
  };
}

// Collects the forms of all given relay requests in one list, so a test can check what was relayed
// without depending on how it was spread over requests.
std::vector<Value> relayedForms(const std::vector<platform::HttpRequest>& relays) {
  std::vector<Value> forms;
  for (const auto& r : relays) {
    const auto list = msgpack::decode(r.body);
    for (const Value& v : *list->ifArray()) forms.push_back(v);
  }
  return forms;
}

TEST_F(GatewayTest, MeshPacketsSplitByDeliveryOption) {
  op_->setNetworkStatus(NetworkOptionInternet);
  // With internet only, p2 asks for Wi-Fi and cannot go. The packet without an option and the one
  // with 0 both pass.
  const std::vector<Map> packets = {meshPacket("p1"), meshPacket("p2", 1), meshPacket("p3", 0)};
  Posted posted;
  const auto unsent = op_->sendMeshPackets(packets, recordInto(posted));
  // What cannot be sent comes back from the call itself, while the callback reports only the
  // packets that were posted.
  EXPECT_EQ(unsent, std::vector<Map>{packets[1]});
  EXPECT_FALSE(posted.finished);
  run();
  ASSERT_TRUE(posted.finished);
  EXPECT_TRUE(posted.success);
  EXPECT_EQ(posted.packets, (std::vector<Map>{packets[0], packets[2]}));
  const auto relays = requestsTo(kRelayRequestPath);
  // Both packets travel in a single request, in their original order.
  ASSERT_EQ(relays.size(), 1u);
  EXPECT_EQ(relayedForms(relays), (std::vector<Value>{Value(MeshObject::exportPacketToGatewayMessage(packets[0])),
                                                       Value(MeshObject::exportPacketToGatewayMessage(packets[2]))}));
}

TEST_F(GatewayTest, NoMeshPacketPassesFinishesBeforeReturning) {
  // Wi-Fi alone lets no packet through, whatever its option, so there is nothing to wait for and
  // the callback runs inside the call with a failure and an empty list.
  op_->setNetworkStatus(NetworkOptionWifi);
  const std::vector<Map> packets = {meshPacket("p1"), meshPacket("p2", 1)};
  Posted posted;
  const auto unsent = op_->sendMeshPackets(packets, recordInto(posted));
  EXPECT_TRUE(posted.finished);
  EXPECT_FALSE(posted.success);
  EXPECT_THAT(posted.packets, IsEmpty());
  EXPECT_EQ(unsent, packets);
  run();
  EXPECT_THAT(http().requests(), IsEmpty());
}

TEST_F(GatewayTest, NeighboursPacketsAreCheckedAndDeduplicated) {
  // Packets come from other devices, so their fields cannot be taken for granted. This one carries
  // a plain payload in place of the encrypted one, and the next has no id. Both come back as
  // unsent.
  Map plain = meshPacket("plain");
  plain.erase(meshkey::kEncPayload);
  plain[meshkey::kPayload] = Map{};
  Map noId = meshPacket("x");
  noId.erase(meshkey::kId);
  // Has the same id as the first packet. The message is relayed once, but both copies are reported
  // as posted, so the caller can settle each of them.
  const Map again = meshPacket("p1");
  const std::vector<Map> packets = {meshPacket("p1"), plain, noId, again};
  Posted posted;
  const auto unsent = op_->sendMeshPackets(packets, recordInto(posted));
  EXPECT_EQ(unsent, (std::vector<Map>{plain, noId}));
  run();
  EXPECT_TRUE(posted.success);
  EXPECT_EQ(posted.packets, (std::vector<Map>{packets[0], again}));
  EXPECT_EQ(relayedForms(requestsTo(kRelayRequestPath)).size(), 1u);
}

TEST_F(GatewayTest, FailedMeshRelayReportsThePostedPackets) {
  // With a token stored, the 500 hits the relay itself and not a token request.
  ASSERT_TRUE(op_->saveToken("tok"));
  relayReplies_ = {httpReply(500)};
  Posted posted;
  const std::vector<Map> packets = {meshPacket("p1")};
  EXPECT_THAT(op_->sendMeshPackets(packets, recordInto(posted)), IsEmpty());
  run();
  ASSERT_TRUE(posted.finished);
  EXPECT_FALSE(posted.success);
  // The packets are listed even though the relay failed, so the caller knows which ones still have
  // to be delivered.
  EXPECT_EQ(posted.packets, packets);
  EXPECT_THAT(recorder_->calls, IsEmpty());  // mesh packets are not messages of this device
}

}  // namespace
}  // namespace tw::test
