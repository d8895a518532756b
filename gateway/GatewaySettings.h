#pragma once
// The deployment settings of the internet gateway, given by the host per device: the hosts of the
// token service and of the relay service (reached over HTTPS) and the 64-digit service salt that
// the token service also knows. The library has no built-in value for any of them; until they are
// set every gateway send fails with gatewayNotConfiguredError(). The salt is never logged.

#include <optional>
#include <string>

#include "foundation/Error.h"
#include "transmitter/TWErrors.h"

namespace tw {

struct GatewaySettings {
  std::string tokenServiceHost;  // "host" or "host:port"
  std::string relayServiceHost;
  std::string serviceSalt;  // 64 lowercase hexadecimal digits
};

// Sets the current device's settings; refused (false, `why` says which field) unless both hosts
// are host names with an optional port and the salt has 64 lowercase hexadecimal digits.
bool setGatewaySettings(const GatewaySettings& settings, std::string* why = nullptr);
void clearGatewaySettings();
std::optional<GatewaySettings> gatewaySettings();

Error gatewayNotConfiguredError();  // kGatewayErrorDomain (transmitter/TWErrors.h), code 0

}  // namespace tw
