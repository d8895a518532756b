/*
 * Keeps one set of gateway settings per device and admits it only after checking every field.
 * Setting, clearing and reading all reach the state of the current device, so callers must be in
 * the right device scope. Readers get a copy taken under the lock, so the hosts and salt they use
 * belong together.
 */
#include "gateway/GatewaySettings.h"

#include <mutex>

#include "platform/DeviceContext.h"

namespace tw {

namespace {

struct SettingsState {
  std::mutex mutex;
  std::optional<GatewaySettings> settings;
};

SettingsState& state() { return platform::DeviceContext::current().state<SettingsState>(); }

bool isLabelChar(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'; }

// "host" or "host:port": dot-separated labels of letters, digits and hyphens, a port 1-65535. The
// text becomes part of a URL, so nothing else may pass.
bool isHostAndPort(const std::string& text) {
  // Without a colon, substr takes the whole text as host.
  const auto colon = text.find(':');
  const std::string host = text.substr(0, colon);
  if (host.empty() || host.size() > 253) return false;
  std::size_t label = 0;
  // Runs one step past the end so that the last label is checked too.
  for (std::size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      // The zero test comes first and keeps both index expressions in range. "a..b" fails with
      // label 0; "a-.b" fails at index 2 on the hyphen before the dot.
      if (label == 0 || label > 63 || host[i - 1] == '-' || host[i - label] == '-') return false;
      label = 0;
    } else if (isLabelChar(host[i])) {
      ++label;
    } else {
      return false;
    }
  }
  if (colon == std::string::npos) return true;
  const std::string port = text.substr(colon + 1);
  // Five digits at most keep std::stoi from overflowing; 99999 is converted and then fails the
  // range test.
  if (port.empty() || port.size() > 5) return false;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  const int n = std::stoi(port);
  return n >= 1 && n <= 65535;
}

bool isSalt(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    // Capitals are refused because the salt is hashed as text, where "AB" and "ab" differ.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

bool setGatewaySettings(const GatewaySettings& settings, std::string* why) {
  auto refuse = [why](const char* reason) {
    if (why) *why = reason;
    return false;
  };
  // All checks precede the assignment, so a refusal leaves the earlier settings in force.
  if (!isHostAndPort(settings.tokenServiceHost)) return refuse("the token service host is not a host name");
  if (!isHostAndPort(settings.relayServiceHost)) return refuse("the relay service host is not a host name");
  if (!isSalt(settings.serviceSalt)) return refuse("the service salt is not 64 lowercase hexadecimal digits");
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.settings = settings;
  return true;
}

void clearGatewaySettings() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.settings.reset();
}

std::optional<GatewaySettings> gatewaySettings() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return s.settings;
}

Error gatewayNotConfiguredError() { return Error{kGatewayErrorDomain, 0, "The gateway service is not configured."}; }

}  // namespace tw
