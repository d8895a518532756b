#pragma once
// The two requests of the gateway, stateless: the token request to the token service and the relay
// request to the relay service, both HTTPS POSTs with MessagePack bodies on the device's shared HTTP
// client (platform/Http.h). Each calls its finish callback exactly once, on the client's completion
// queue, with the raw outcome; GatewayMessageOperator maps failures to the gateway errors.
//
// Raw failures: a transport failure keeps the platform's domain, code and text; any other status
// than 200 gives domain "tokenRequest" (token) or "validationRequest" (relay) with the status as
// code and the platform's text for it. Without gateway settings both fail with
// gatewayNotConfiguredError() (also on the completion queue), sending nothing.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "foundation/Error.h"
#include "foundation/Value.h"
#include "transmitter/TWErrors.h"

namespace tw {

inline constexpr const char* kTokenRequestPath = "/v1/sdk";
inline constexpr const char* kRelayRequestPath = "/noctavel/v1/messaging";
inline constexpr const char* kGatewaySdkVersion = "0.0.2";
// Token replies longer than this are not parsed (they count as no reply dictionary).
inline constexpr std::size_t kMaxTokenReplySize = 64 * 1024;

class GatewayManager {
 public:
  GatewayManager() = delete;

  using TokenFinish = std::function<void(std::optional<Map> reply, std::optional<Error> error)>;
  using RelayFinish = std::function<void(std::optional<Error> error)>;

  // The token request: {"hash", "userId", "bundleId", "deviceType": 1, "timestamp" (the device's
  // time and zone), "sdkVersion": "0.0.2"}. The reply is parsed with dictFromData (none for a
  // transport failure); a status other than 200 adds the "tokenRequest" error.
  static void tokenForUserID(const std::string& userId, const std::string& hash, const std::string& bundleId,
                             TokenFinish finish);
  // The relay request: the list of relay dictionaries as one MessagePack array, with the bearer
  // header. The reply's body is discarded unread, whatever its length: the status alone decides.
  static void sendMessageInfo(const std::vector<Map>& info, const std::string& token, RelayFinish finish);

  // The JSON object of a reply, or none. A reply that is not JSON (or too long to parse) prints one
  // "Error: ..." line that never quotes the reply's bytes.
  static std::optional<Map> dictFromData(std::span<const std::uint8_t> data);
  static std::string bearerHeaderWithToken(const std::string& token);
};

}  // namespace tw
