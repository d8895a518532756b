#include "gateway/GatewayMessageOperator.h"

#include <set>

#include "foundation/Format.h"
#include "foundation/Log.h"
#include "foundation/StringUtils.h"
#include "foundation/TWLogger.h"
#include "gateway/GatewayManager.h"
#include "gateway/GatewaySettings.h"
#include "mesh/MeshObject.h"
#include "platform/DeviceContext.h"
#include "security/KeychainUtil.h"
#include "transmitter/TransmitterComponents.h"

namespace tw {

namespace {

// These two texts are also signals: sendMessageInfo compares an error's description with them to
// decide on a token refresh. Rewording them here is fine, but another error must not reuse them.
constexpr const char* kExpiredToken = "Expired token";
constexpr const char* kRevokedToken = "Revoked token";

Error noUsableTokenError() {
  return Error{kGatewayErrorDomain, 0, "Token reply without a usable token in Token request."};
}

Error connectivityError(const char* text) { return Error{kInterfaceErrorDomain, interface_error::kReceiverNotAvailable, text}; }

// What the relay form of a neighbour's packet needs besides a well-formed packet: its encrypted
// payload.
bool hasRelayForm(const Map& packet) {
  // Tested first, so the lookup below deals with a packet of known shape. A payload that was
  // replaced by an index is a number, not bytes, and fails the test after it.
  if (!MeshObject::isWellFormedPacket(Value(packet))) return false;
  auto it = packet.find(meshkey::kEncPayload);
  return it != packet.end() && it->second.ifBytes() != nullptr;
}

}  // namespace

// The constructor is private, so std::make_shared cannot be used. The operator has to be owned by
// a shared_ptr because its requests call shared_from_this.
std::shared_ptr<GatewayMessageOperator> GatewayMessageOperator::create() {
  return std::shared_ptr<GatewayMessageOperator>(new GatewayMessageOperator());
}

// Remembers the device that is current now; later calls enter a DeviceScope for it, whichever
// device is current on their thread. The pointer does not own the device, which must outlive the
// operator.
GatewayMessageOperator::GatewayMessageOperator() : device_(&platform::DeviceContext::current()) {}

void GatewayMessageOperator::setUserId(const std::string& userId) {
  {
    // The lock ends with this block because token() below calls userId(), which takes the same
    // non-recursive mutex.
    std::lock_guard lock(mutex_);
    userId_ = userId;
  }
  platform::DeviceScope scope(*device_);
  (void)token();  // drops a token issued for another user
}

std::string GatewayMessageOperator::userId() const {
  std::lock_guard lock(mutex_);
  return userId_;
}

// Leaves a stored token in place, unlike setUserId; the new key takes effect in the hash of the
// next token request.
void GatewayMessageOperator::setAppKey(const std::string& appKey) {
  std::lock_guard lock(mutex_);
  appKey_ = appKey;
}

std::string GatewayMessageOperator::appKey() const {
  std::lock_guard lock(mutex_);
  return appKey_;
}

bool GatewayMessageOperator::canSendWithOptions(std::uint64_t option, std::optional<Error>& error) const {
  // Read once, so both tests judge the same network state even if the status changes meanwhile.
  // With option 1 and just the internet bit set, the first test passes and the second refuses.
  const NetworkOptions bits = networkStatus();
  if ((bits & NetworkOptionInternet) == 0) {
    error = connectivityError("Cannot send message through gateway. No internet connection is available.");
    return false;
  }
  if (option == 1 && (bits & NetworkOptionWifi) == 0) {
    error = connectivityError("Cannot send message through gateway. Wi-fi connection is not available.");
    return false;
  }
  return true;
}

// The range also leaves out the space (0x20), so "ab c" is refused, as is a token with a line
// break.
bool GatewayMessageOperator::isUsableToken(const std::string& token) {
  if (token.empty()) return false;
  for (unsigned char c : token) {
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

// Reads the token first and then its owner, and treats the pair as one record. It takes the mutex
// through userId(), so it must not be called with that mutex held.
std::optional<std::string> GatewayMessageOperator::token() const {
  platform::OSStatus status = 0;
  auto stored = TWKeychainStorage::stringForKey(kGatewayTokenKey, &status);
  if (!stored) return std::nullopt;
  auto owner = TWKeychainStorage::stringForKey(kGatewayTokenOwnerKey, &status);
  // Only a definite "not found" counts as a missing owner. Any other failure leaves both entries
  // alone, so a passing keychain error does not cost a valid token.
  if (!owner && status != platform::kStatusItemNotFound) return std::nullopt;  // keychain not answering
  if (!owner || *owner != userId()) {
    // The token goes first: if the work stops between the two calls, what remains is an owner
    // without a token, which reads as no token.
    TWKeychainStorage::saveString(std::nullopt, kGatewayTokenKey);
    TWKeychainStorage::saveString(std::nullopt, kGatewayTokenOwnerKey);
    return std::nullopt;
  }
  // An unusable stored token is not deleted, just reported as missing; the next successful
  // saveToken overwrites it.
  if (!isUsableToken(*stored)) return std::nullopt;
  return stored;
}

bool GatewayMessageOperator::saveToken(const std::optional<std::string>& token) const {
  if (!token) {
    // The result tells of the token entry alone, since a leftover owner entry has no effect
    // without it.
    const bool removed = TWKeychainStorage::saveString(std::nullopt, kGatewayTokenKey);
    TWKeychainStorage::saveString(std::nullopt, kGatewayTokenOwnerKey);
    return removed;
  }
  if (!isUsableToken(*token)) return false;
  // If the owner cannot be written, && skips the token. True therefore means that both entries
  // were stored.
  return TWKeychainStorage::saveString(userId(), kGatewayTokenOwnerKey) &&
         TWKeychainStorage::saveString(*token, kGatewayTokenKey);
}

std::string GatewayMessageOperator::hashWordWithBundleId(const std::string& bundleId) const {
  const auto settings = gatewaySettings();
  const std::string salt = settings ? settings->serviceSalt : std::string();
  // The parts are joined without separators and in this order; with app key "k", bundle "b" and
  // user "u" the hashed text is "kbu" followed by the salt. Changing the order changes the hash.
  return sha256(appKey() + bundleId + userId() + salt);
}

std::string GatewayMessageOperator::stringFromGatewayProcess(int process) { return process == 1 ? "Message" : "Token"; }

Error GatewayMessageOperator::processReceivedError(const Error& error, const std::optional<Map>& info,
                                                   GatewayProcess process) const {
  const std::int64_t s = error.code;
  std::int64_t c = 0;
  if (info) {
    // Anything but an integral number counts as no code.
    if (auto it = info->find("code"); it != info->end()) c = it->second.toInt64().value_or(0);
  }
  const std::string name = stringFromGatewayProcess(process);
  auto gatewayError = [c](std::string text) { return Error{kGatewayErrorDomain, c, std::move(text)}; };
  switch (s) {
    case 400:
      if (c == 0) return gatewayError(format("A parameter is missing in the %@ request", name));
      if (c == 1) return gatewayError(format("%@ request is malformed", name));
      return gatewayError(format("Unknown error in %@ request with code %ld", name, c));
    case 401:
      switch (c) {
        case 0: return gatewayError(kExpiredToken);
        case 1: return gatewayError(kRevokedToken);
        case 2: return gatewayError("Token doesn't exist");
        case 3: return gatewayError("Malformed request for token");
        default: return gatewayError("No error description assigned in validations");
      }
    case 403: return gatewayError(c == 0 ? "Forbiden access to API in Token request." : "unknown error");
    case 404: return gatewayError(c == 0 ? "Endpoint not found in Token request." : "Unknown error");
    case kGatewayNotConnected:
    case kGatewayTimedOut: return Error{kGatewayTransportErrorDomain, s, error.localizedDescription};
    default: return gatewayError(format("Unknown http error code %ld in %@ request", s, name));
  }
}

// --- Token ---------------------------------------------------------------------------------------

void GatewayMessageOperator::requestTokenWithFinishBlock(Finish finish) {
  std::shared_ptr<PendingToken> pending;
  {
    std::lock_guard lock(mutex_);
    // The lock succeeds only while an earlier request's completion still holds the list. The new
    // waiter then gets that request's result.
    if (auto running = pendingToken_.lock()) {
      running->waiters.push_back(std::move(finish));
      return;
    }
    pending = std::make_shared<PendingToken>();
    pending->waiters.push_back(std::move(finish));
    // The member is weak, so the local pointer keeps the list alive until the completion lambda
    // has captured it.
    pendingToken_ = pending;
  }
  const std::string bundleId = device_->bundle().bundleIdentifier;
  auto self = std::static_pointer_cast<GatewayMessageOperator>(shared_from_this());
  platform::DeviceScope scope(*device_);
  // Called outside the locked block, because userId() and hashWordWithBundleId() take the mutex
  // themselves.
  GatewayManager::tokenForUserID(userId(), hashWordWithBundleId(bundleId), bundleId,
                                 [self, pending](std::optional<Map> reply, std::optional<Error> error) {
                                   self->processTokenReply(*pending, reply, error);
                                 });
}

// Ends a token request: it settles one result, storing the token first if there is one, and then
// hands that result to every waiter. Storing comes first because relayAfterRefresh reads the token
// back from the keychain.
void GatewayMessageOperator::processTokenReply(PendingToken& pending, const std::optional<Map>& reply,
                                               const std::optional<Error>& error) {
  std::optional<Error> result;
  if (error) {
    // An error in the gateway's own domain, such as the one for missing settings, is already
    // final; mapping it would replace its text.
    result = error->domain == kGatewayErrorDomain ? *error : processReceivedError(*error, reply, GatewayProcessToken);
  } else {
    const Value* member = nullptr;
    if (reply) {
      if (auto it = reply->find("token"); it != reply->end()) member = &it->second;
    }
    const std::string* text = member ? member->ifString() : nullptr;
    // The old token stays when the reply holds none that can be stored.
    if (!text || !isUsableToken(*text) || !saveToken(*text)) result = noUsableTokenError();
  }
  std::vector<Finish> waiters;
  {
    std::lock_guard lock(mutex_);
    // Emptying the list and clearing the pointer under one lock means that a caller either joins
    // before this point and is served below, or starts a new request.
    waiters.swap(pending.waiters);
    pendingToken_.reset();
  }
  // Called without the lock, since a waiter may call token() or request another token, both of
  // which take the mutex.
  for (auto& w : waiters) w(result);
}

// --- Relaying ------------------------------------------------------------------------------------

void GatewayMessageOperator::sendMessageInfo(const std::vector<Map>& info, Finish finish) {
  if (!gatewaySettings()) {
    finish(gatewayNotConfiguredError());
    return;
  }
  const auto stored = token();
  if (!stored) {
    relayAfterRefresh(info, std::move(finish));
    return;
  }
  auto self = std::static_pointer_cast<GatewayMessageOperator>(shared_from_this());
  sendMessageInfoInternal(info, *stored, [self, info, finish, used = *stored](std::optional<Error> error) {
    if (!error || (error->localizedDescription != kExpiredToken && error->localizedDescription != kRevokedToken)) {
      finish(error);
      return;
    }
    // A token that another relay's refresh stored meanwhile is this relay's refresh.
    if (auto now = self->token(); now && *now != used) {
      self->sendMessageInfoInternal(info, *now, finish);
      return;
    }
    self->relayAfterRefresh(info, finish, used);
  });
}

void GatewayMessageOperator::relayAfterRefresh(const std::vector<Map>& info, Finish finish,
                                               std::optional<std::string> refused) {
  auto self = std::static_pointer_cast<GatewayMessageOperator>(shared_from_this());
  requestTokenWithFinishBlock([self, info, finish, refused](std::optional<Error> error) {
    const auto fresh = error ? std::nullopt : self->token();
    if (!fresh) {
      // The relay refused that token: the next send asks for a new one instead of offering it
      // again. A token that another refresh stored meanwhile stays.
      if (refused && self->token() == refused) self->deleteCurrentToken();
      finish(error ? error : noUsableTokenError());
      return;
    }
    self->sendMessageInfoInternal(info, *fresh, finish);
  });
}

void GatewayMessageOperator::sendMessageInfoInternal(const std::vector<Map>& info, const std::string& token,
                                                     Finish finish) {
  auto self = std::static_pointer_cast<GatewayMessageOperator>(shared_from_this());
  platform::DeviceScope scope(*device_);
  GatewayManager::sendMessageInfo(info, token, [self, finish](std::optional<Error> error) {
    if (error && error->domain != kGatewayErrorDomain) {
      // No dictionary is passed, so the reply code counts as 0 and a 401 from the relay becomes
      // "Expired token", which makes sendMessageInfo refresh.
      error = self->processReceivedError(*error, std::nullopt, GatewayProcessMessage);
    }
    finish(error);
  });
}

bool GatewayMessageOperator::sendMessage(const TWMessagePtr& message, std::optional<Error>&) {
  auto self = std::static_pointer_cast<GatewayMessageOperator>(shared_from_this());
  // The block holds both the operator and the message until the relay has been attempted.
  // Failures, even a missing connection, go to the delegate, so the error argument stays
  // untouched.
  device_->globalQueue().async([self, message] { self->relayMessage(message); });
  return true;
}

void GatewayMessageOperator::relayMessage(const TWMessagePtr& message) {
  std::optional<Error> error;
  // A refusal fills error in both of its branches, which is why it can be dereferenced below.
  if (!canSendWithOptions(message->gatewayOptions(), error)) {
    reportMessageAsUndeliverable(message, *error);
    return;
  }
  auto relayForm = message->toGatewayDictionary();
  if (!relayForm) {
    reportMessageAsUndeliverable(message, Error{kGatewayErrorDomain, 0, "The message has no encrypted payload."});
    return;
  }
  auto self = std::static_pointer_cast<GatewayMessageOperator>(shared_from_this());
  sendMessageInfo({std::move(*relayForm)}, [self, message](std::optional<Error> e) {
    if (e) {
      self->reportMessageAsUndeliverable(message, *e);
    } else {
      self->reportMessageSuccessfullySent(message);
    }
  });
}

// Divides the packets in two: the returned ones were not posted, the others are handed to finish
// with the outcome. Packets whose post fails are therefore found in finish(false, sent), not in
// the return value. Given A, A again and B without a payload, it returns B, posts one A and
// reports both copies as sent.
std::vector<Map> GatewayMessageOperator::sendMeshPackets(const std::vector<Map>& packets, MeshPacketsFinish finish) {
  std::vector<Map> unsent;
  if (!gatewaySettings()) {
    if (finish) finish(false, {});
    return packets;
  }
  std::vector<Map> sent;
  std::vector<Map> body;
  std::set<std::string> ids;
  for (const Map& packet : packets) {
    std::optional<Error> ignored;
    // The reason is discarded because the caller learns of a refused packet by getting it back.
    if (!canSendWithOptions(MeshObject::gatewayDeliverOption(packet), ignored) || !hasRelayForm(packet)) {
      unsent.push_back(packet);
      continue;
    }
    sent.push_back(packet);
    // One relay form per id; the repeated packet still counts as posted.
    if (ids.insert(MeshObject::identifierForPacket(packet).value_or(std::string())).second) {
      body.push_back(MeshObject::exportPacketToGatewayMessage(packet));
    }
  }
  // With nothing to post, finish runs before this function returns.
  if (body.empty()) {
    if (finish) finish(false, {});
    return unsent;
  }
  sendMessageInfo(body, [finish, sent = std::move(sent)](std::optional<Error> error) {
    if (finish) finish(!error, sent);
  });
  return unsent;
}

void GatewayMessageOperator::reportMessageSuccessfullySent(const TWMessagePtr& message) {
  LogDebug("Gateway message sent");
  // The message is still logged when no delegate is left to be told.
  if (auto d = delegate()) d->messageHasBeenSent(message, shared_from_this());
}

void GatewayMessageOperator::reportMessageAsUndeliverable(const TWMessagePtr& message, const Error& error) {
  // Recorded before the delegate is called, and also when there is none.
  LogGatewayErrorEvent(0, 2, message->identifier(), error.localizedDescription);
  if (auto d = delegate()) d->messageSendingFailed(message, shared_from_this(), error);
}

void installGatewayComponents() {
  // Starts from the present defaults, so just the gateway hook is replaced. The hook creates the
  // operator when it is called, on the device current at that moment.
  TransmitterComponents components = defaultTransmitterComponents();
  components.makeGatewayOperator = []() -> GatewayOperatorPtr { return GatewayMessageOperator::create(); };
  setDefaultTransmitterComponents(std::move(components));
}

}  // namespace tw
