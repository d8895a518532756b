#include "gateway/GatewayManager.h"

#include "foundation/DateUtils.h"
#include "foundation/Json.h"
#include "foundation/Log.h"
#include "foundation/MessagePack.h"
#include "gateway/GatewaySettings.h"
#include "platform/DeviceContext.h"
#include "platform/Http.h"

namespace tw {

namespace {

// Replies may carry the token, so the line names the failure only.
constexpr const char* kNotJsonDescription = "The data couldn't be read because it isn't in the correct format.";

// The code is passed on unchanged because GatewayMessageOperator::processReceivedError later
// switches on it.
Error fromTransport(const platform::HttpTransportError& e) { return Error{e.domain, e.code, e.description}; }

// Nothing is inserted between host and path, so the path must begin with a slash. Callers may add
// further headers to the result before sending it.
platform::HttpRequest makeRequest(const std::string& host, const char* path, Bytes body) {
  platform::HttpRequest r;
  r.url = "https://" + host + path;
  r.method = "POST";
  r.headers.emplace_back("content-type", "application/x-msgpack");
  r.body = std::move(body);
  r.timeout = platform::kDefaultHttpTimeout;
  return r;
}

}  // namespace

void GatewayManager::tokenForUserID(const std::string& userId, const std::string& hash, const std::string& bundleId,
                                    TokenFinish finish) {
  auto& device = platform::DeviceContext::current();
  auto& client = platform::httpClient(device);
  const auto settings = gatewaySettings();
  if (!settings) {
    // Posted rather than called directly, so the caller gets its callback on the same queue as for
    // a real reply.
    client.completionQueue().async([finish] { finish(std::nullopt, gatewayNotConfiguredError()); });
    return;
  }
  Map body;
  body["hash"] = hash;
  body["userId"] = userId;
  body["bundleId"] = bundleId;
  body["deviceType"] = 1;
  body["timestamp"] = dateToUTCTimestamp(device.clock().wallNow(), device.clock());
  body["sdkVersion"] = kGatewaySdkVersion;
  client.send(makeRequest(settings->tokenServiceHost, kTokenRequestPath, msgpack::encode(Value(std::move(body)))),
              [finish](platform::HttpResult result) {
                // The response is dereferenced only after an error has been ruled out.
                if (result.error) {
                  finish(std::nullopt, fromTransport(*result.error));
                  return;
                }
                const auto& response = *result.response;
                // Parsed before the status is tested, because a failed reply may explain itself:
                // status 401 with {"code": 1} yields both a dictionary and an error, from which
                // the operator makes "Revoked token".
                std::optional<Map> reply = dictFromData(response.body);
                std::optional<Error> error;
                if (response.status != 200) {
                  error = Error{kTokenRequestErrorDomain, response.status,
                                platform::localizedStringForStatusCode(response.status)};
                }
                // A 200 reply that is no JSON object arrives with neither dictionary nor error, so
                // the receiver has to test for the token itself.
                finish(std::move(reply), std::move(error));
              });
}

void GatewayManager::sendMessageInfo(const std::vector<Map>& info, const std::string& token, RelayFinish finish) {
  auto& client = platform::httpClient();
  const auto settings = gatewaySettings();
  if (!settings) {
    client.completionQueue().async([finish] { finish(gatewayNotConfiguredError()); });
    return;
  }
  Array list;
  list.reserve(info.size());
  for (const auto& m : info) list.emplace_back(m);
  auto request = makeRequest(settings->relayServiceHost, kRelayRequestPath, msgpack::encode(Value(std::move(list))));
  request.headers.emplace_back("Authorization", bearerHeaderWithToken(token));
  // The status alone decides, so no length of body turns a delivered message into a failure.
  request.responseBody = platform::ResponseBody::Discard;
  client.send(std::move(request), [finish](platform::HttpResult result) {
    if (result.error) {
      finish(fromTransport(*result.error));
    } else if (result.response->status != 200) {
      const int status = result.response->status;
      finish(Error{kRelayRequestErrorDomain, status, platform::localizedStringForStatusCode(status)});
    } else {
      finish(std::nullopt);
    }
  });
}

// Exactly 65536 bytes are still parsed; one more skips the decoder and ends in the same log line
// as malformed text. Valid JSON of another kind, such as [1], gives none without a log line.
std::optional<Map> GatewayManager::dictFromData(std::span<const std::uint8_t> data) {
  std::optional<Value> value;
  if (data.size() <= kMaxTokenReplySize) {
    json::Limits limits;
    limits.maxInputSize = kMaxTokenReplySize;
    value = json::decode(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), limits);
  }
  if (!value) {
    LogError("%@", std::string(kNotJsonDescription));
    return std::nullopt;
  }
  if (const Map* m = value->ifMap()) return *m;
  return std::nullopt;
}

std::string GatewayManager::bearerHeaderWithToken(const std::string& token) { return "Bearer " + token; }

}  // namespace tw
