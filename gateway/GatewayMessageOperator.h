#pragma once
// The gateway operator: relays the host's gateway messages and the gateway-addressed mesh packets
// that reach this device through the relay service, with the device's bearer token.
//
// The token lives in the keychain string storage: "gd_om_wp" holds the bare token, "gd_om_wp_user"
// the user id it was issued for. A token whose owner is not the operator's user id is deleted
// before any use, so a new working UUID never relays with its predecessor's token. Only tokens of
// printable ASCII (0x21-0x7E) are stored, so a token can never add header lines.
//
// One token request at a time per operator: relays that find no token, or an expired one, while a
// request runs wait for its result instead of each asking. A token the relay refused is removed
// when the refresh after it brings no usable one, whatever the reason (a reply without a token, a
// failed token request), so that the next send asks for a new token first.
//
// Threads: sendMessage continues on the device's global queue; sendMeshPackets tests and builds on
// the caller's thread. The HTTP completions arrive on the HTTP client's completion queue and
// everything after them runs there: token storage, the second relay, the finish callbacks, the log
// record and the delegate calls. The network bits are an atomic word.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Error.h"
#include "foundation/Value.h"
#include "transmitter/MeshForwarderInterface.h"

namespace tw {

namespace platform {
class DeviceContext;
}

inline constexpr const char* kGatewayTokenKey = "gd_om_wp";
inline constexpr const char* kGatewayTokenOwnerKey = "gd_om_wp_user";

enum GatewayProcess : int { GatewayProcessToken = 0, GatewayProcessMessage = 1 };

class GatewayMessageOperator final : public GatewayOperatorInterface {
 public:
  // An enabled operator on the current device.
  static std::shared_ptr<GatewayMessageOperator> create();

  void setUserId(const std::string& userId) override;
  std::string userId() const;
  void setAppKey(const std::string& appKey) override;
  std::string appKey() const;
  void setNetworkStatus(NetworkOptions status) override { networkStatus_.store(status); }
  NetworkOptions networkStatus() const { return networkStatus_.load(); }

  // Answers true at once; the outcome follows through the delegate.
  bool sendMessage(const TWMessagePtr& message, std::optional<Error>& error) override;
  std::vector<Map> sendMeshPackets(const std::vector<Map>& packets, MeshPacketsFinish finish) override;
  std::uint64_t maximumMeshPayloadSize() override { return 65536; }

  // The connectivity test for a delivery option (1: Wi-Fi only).
  bool canSendWithOptions(std::uint64_t option, std::optional<Error>& error) const;

  // The stored token of the operator's user, if any.
  std::optional<std::string> token() const;
  // Stores the token for the operator's user (none removes it). Refused for a token that is empty
  // or holds anything but printable ASCII.
  bool saveToken(const std::optional<std::string>& token) const;
  bool deleteCurrentToken() const { return saveToken(std::nullopt); }
  std::string hashWordWithBundleId(const std::string& bundleId) const;

  using Finish = std::function<void(std::optional<Error>)>;
  // Obtains and stores a new token (or joins the request already running).
  void requestTokenWithFinishBlock(Finish finish);
  // One relay with the token logic: at most one token request and two relay requests.
  void sendMessageInfo(const std::vector<Map>& info, Finish finish);

  Error processReceivedError(const Error& error, const std::optional<Map>& info, GatewayProcess process) const;
  static std::string stringFromGatewayProcess(int process);
  static bool isUsableToken(const std::string& token);

 private:
  GatewayMessageOperator();
  void sendMessageInfoInternal(const std::vector<Map>& info, const std::string& token, Finish finish);
  // Requests a token and relays with it; `refused` is the token the relay has just refused.
  void relayAfterRefresh(const std::vector<Map>& info, Finish finish, std::optional<std::string> refused = std::nullopt);
  struct PendingToken;
  void processTokenReply(PendingToken& pending, const std::optional<Map>& reply, const std::optional<Error>& error);
  void reportMessageSuccessfullySent(const TWMessagePtr& message);
  void reportMessageAsUndeliverable(const TWMessagePtr& message, const Error& error);
  void relayMessage(const TWMessagePtr& message);

  platform::DeviceContext* device_;
  std::atomic<NetworkOptions> networkStatus_{0};
  mutable std::mutex mutex_;  // guards the fields below
  std::string userId_;
  std::string appKey_;
  // The running token request's waiters. Only that request's completion owns them, so a request
  // that never completes (its client gone) keeps nothing alive.
  struct PendingToken {
    std::vector<Finish> waiters;
  };
  std::weak_ptr<PendingToken> pendingToken_;
};

// Installs, for the current device, the gateway operator of every start (keeping the other
// default hooks).
void installGatewayComponents();

}  // namespace tw
