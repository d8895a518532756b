// Sending: validation, the message record, end-to-end encryption, the attempts over the operators,
// the failure reports, the mesh hand-off, the gateway path and the binary-only path.

#include <algorithm>
#include <chrono>
#include <exception>

#include "foundation/Format.h"
#include "foundation/Gzip.h"
#include "foundation/Json.h"
#include "foundation/Log.h"
#include "foundation/MessagePack.h"
#include "foundation/TWLogger.h"
#include "platform/DeviceContext.h"
#include "security/TWEncryptionManager.h"
#include "transmitter/TWTransmitter.h"
#include "transmitter/TransmitterInternal.h"

namespace tw {

using namespace transmitter_detail;

namespace {

// The reserved user whose end-to-end session encrypts gateway messages.
constexpr const char* kGatewayUser = "eef_krgq";
constexpr auto kMeshStartNoticeDelay = std::chrono::milliseconds(100);
constexpr const char* kBinaryDiscardedText =
    "Mesh messages can't contain binary data, the binary part will be discarded.";
// Reported with code 50004 on both encrypted paths: the MessagePack one for users and the JSON one
// for the gateway.
constexpr const char* kSerializationFailedText =
    "The message can't be encrypted because there is an issue serializing the dictionary.";
// Stands in for the operator's error in a 50004 report when the operator gave none.
constexpr const char* kNoOperatorErrorText = "The operator did not accept the message.";
// Used for a message that goes straight to the mesh and for one that falls back to it; the
// fallback uses it only if no failure was reported before.
constexpr const char* kMeshNotTakenText = "The message could not be added to the mesh.";
// Covers two cases: no gateway operator exists at send time, or a gateway failure report carries
// no error of its own.
constexpr const char* kNoGatewayText = "The gateway is not available.";
constexpr const char* kNoMediumText = "There are no mediums available to send the packet.";
// Given to messages without the mesh option whose direct send was still open when endSendsInFlight
// ran.
constexpr const char* kStoppedText = "The transmitter stopped before the message was sent.";

// gzip(MessagePack(dictionary)); nothing when it cannot be built (nothing may throw out of a send).
std::optional<Bytes> packDictionary(const Map& dictionary) {
  try {
    return gzipCompress(msgpack::encode(Value(dictionary)));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Error binaryOnlyMeshError() {
  LogInfo("WARNING: Mesh packets can't contain client's binary data, binary section in the packet will be removed.");
  return transmitterError(transmitter_error::kNotAvailable, "A message with just binary data can't be sent with mesh options.");
}

Error directFailure(const std::optional<Error>& error) {
  return transmitterError(transmitter_error::kDirectSendFailed, format("Error sending direct message. %@",
                                        error ? error->localizedDescription : std::string(kNoOperatorErrorText)));
}

Error gatewayFailure(const std::optional<Error>& error) {
  return transmitterError(transmitter_error::kGatewaySendFailed, format("Error sending gateway message. %@",
                                        error ? error->localizedDescription : std::string(kNoGatewayText)));
}

}  // namespace

// --- Public send operations ------------------------------------------------------------------------

std::optional<std::string> TWTransmitter::sendDictionary(const std::optional<Map>& dictionary,
                                                         const std::optional<std::string>& user,
                                                         SendingOptions options, Error* error) {
  // Inside the overloads without a profile argument, profile() is the transmitter's own value,
  // read on the calling thread at the time of the call and not when the queue gets to the message.
  return sendDictionary(dictionary, std::nullopt, user, options, profile(), error);
}

std::optional<std::string> TWTransmitter::sendDictionary(const std::optional<Map>& dictionary,
                                                         const std::optional<std::string>& user,
                                                         SendingOptions options, std::uint64_t profile, Error* error) {
  return sendDictionary(dictionary, std::nullopt, user, options, profile, error);
}

std::optional<std::string> TWTransmitter::sendDictionary(const std::optional<Map>& dictionary,
                                                         const std::optional<Bytes>& data,
                                                         const std::optional<std::string>& user,
                                                         SendingOptions options, Error* error) {
  return sendDictionary(dictionary, data, user, options, profile(), error);
}

std::optional<std::string> TWTransmitter::sendDictionary(const std::optional<Map>& dictionary,
                                                         const std::optional<Bytes>& data,
                                                         const std::optional<std::string>& user,
                                                         SendingOptions options, std::uint64_t profile, Error* error) {
  // A refusal is given at once through the error argument and no id. Once an id is returned, later
  // trouble reaches the host through the delegate under that id, for example a missing session or
  // a missing transmission type, which validation does not check.
  if (auto refused = validateSendingMessageOptions(options, dictionary, data, user)) {
    setError(error, std::move(*refused));
    return std::nullopt;
  }
  // The id is made before queueing so that the caller can have it while the message record itself
  // is built later on the queue.
  std::string id = TWMessage::createIdentifier();
  // The arguments are captured by copy because the caller's references may be gone when the block
  // runs. The body goes through t and not through this, so no bare this pointer is stored in the
  // queue.
  platform::asyncWeak(*queue_, shared_from_this(), [=](TWTransmitter& t) {
    t.sendDictionaryInternal(dictionary, data, id, user, options, profile);
  });
  return id;
}

std::optional<std::string> TWTransmitter::sendData(const Bytes& data, const std::optional<std::string>& user,
                                                   SendingOptions options, Error* error) {
  return sendData(data, user, options, profile(), error);
}

std::optional<std::string> TWTransmitter::sendData(const Bytes& data, const std::optional<std::string>& user,
                                                   SendingOptions options, std::uint64_t profile, Error* error) {
  // The mesh carries no binary data, so a data-only mesh message would arrive empty.
  if ((options & (SendingOptionMesh | SendingOptionBroadcast)) != 0) {
    setError(error, binaryOnlyMeshError());
    return std::nullopt;
  }
  // Unlike a dictionary send, the record is built here on the calling thread. The queued block
  // shares the same object, so nothing may change it after it has been queued.
  auto message = std::make_shared<TWMessage>();
  message->setData(data);
  // Nothing is encrypted on this path, so the message must not claim it is.
  message->setOptions(options & ~SendingOptionEncrypted);
  message->setReceiver(user);
  message->setSender(workingUUID());
  message->setProfile(profile);
  // Read before queueing; from then on the queue works with the shared message.
  std::string id = message->identifier();
  platform::asyncWeak(*queue_, shared_from_this(), [message](TWTransmitter& t) {
    LogTransmitterEvent(6, message->identifier(), message->toDictionary(), message->receiver());
    t.sendMessageInternal(message, false);
  });
  return id;
}

std::optional<std::string> TWTransmitter::sendDictionaryThroughGateway(const std::optional<Map>& dictionary,
                                                                       std::uint64_t options, Error* error) {
  return sendDictionaryThroughGateway(dictionary, options, profile(), error);
}

std::optional<std::string> TWTransmitter::sendDictionaryThroughGateway(const std::optional<Map>& dictionary,
                                                                       std::uint64_t options, std::uint64_t profile,
                                                                       Error* error) {
  if (auto refused = validateSendingGatewayMessageOptions(options, dictionary)) {
    setError(error, std::move(*refused));
    return std::nullopt;
  }
  std::string id = TWMessage::createIdentifier();
  // Dereferencing is valid here because validation has already refused an absent dictionary.
  platform::asyncWeak(*queue_, shared_from_this(), [dict = *dictionary, id, options, profile](TWTransmitter& t) {
    t.sendGatewayDictionaryInternal(dict, id, options, profile);
  });
  return id;
}

// Runs the same packing as encryptDictionary without sending anything. A result of 0 means that
// the dictionary could not be packed.
std::uint64_t TWTransmitter::transmissionSizeFor(const Map& dictionary, bool encryption) {
  const auto packed = packDictionary(dictionary);
  if (!packed) return 0;
  std::uint64_t size = packed->size();
  // Rounds up to a multiple of 256: 300 packed bytes give 555 / 256 = 2 blocks, so 512, while
  // exactly 256 stays 256.
  if (encryption) size = (size + 255) / 256 * 256;
  return size;
}

// --- Validation ------------------------------------------------------------------------------------

std::optional<Error> TWTransmitter::validateSendingMessageOptions(SendingOptions options,
                                                                  const std::optional<Map>& dictionary,
                                                                  const std::optional<Bytes>& data,
                                                                  const std::optional<std::string>& user) {
  if (!dictionary && !data) return transmitterError(transmitter_error::kNothingToSend, "Neither data or dictionary were provided");
  if ((options & SendingOptionEncrypted) && (options & SendingOptionBroadcast)) {
    return transmitterError(transmitter_error::kContradictoryOptions, "A message can't be encrypted and broadcasted at the same time");
  }
  if ((options & SendingOptionBroadcast) && user) {
    return transmitterError(transmitter_error::kContradictoryOptions, "A message can't have a receiver user and be broadcast type at the same time");
  }
  // The mesh never delivers a packet back to its originator, so it would only wander.
  if ((options & SendingOptionMesh) && user && user == workingUUID()) {
    return transmitterError(transmitter_error::kContradictoryOptions, "A mesh message can't be addressed to this device's own user");
  }
  // A broadcast travels through the mesh too.
  if (data && !dictionary && (options & (SendingOptionMesh | SendingOptionBroadcast))) return binaryOnlyMeshError();
  return std::nullopt;
}

std::optional<Error> TWTransmitter::validateSendingGatewayMessageOptions(std::uint64_t,
                                                                         const std::optional<Map>& dictionary) {
  if (!dictionary) return transmitterError(transmitter_error::kNothingToSend, "No dictionary was provided.");
  return std::nullopt;
}

// --- The queued part of a dictionary send ----------------------------------------------------------

void TWTransmitter::sendDictionaryInternal(const std::optional<Map>& dictionary, const std::optional<Bytes>& data,
                                           const std::string& messageId, const std::optional<std::string>& user,
                                           SendingOptions options, std::uint64_t profile) {
  auto message = std::make_shared<TWMessage>(messageId);
  message->setDictionary(dictionary);
  message->setData(data);
  message->setOptions(options);
  message->setReceiver(user);
  message->setSender(workingUUID());
  message->setProfile(profile);

  if (connectionMode() == ConnectionModeOnDemand && !message->direct()) {
    failNow(messageId, transmitterError(transmitter_error::kDirectOnlyOnDemand, "On-Demand mode only allows sending direct messages."));
    return;
  }
  if (message->encrypted() && !message->broadcast()) {
    const std::string receiver = message->receiver().value_or("");
    if (!encryption().existsSessionForUUID(receiver)) {
      failNow(messageId, transmitterError(transmitter_error::kNoSession,
                                          "The message can't be encrypted because there isn't a key for this user or a "
                                          "secure connection has never been established before."));
      return;
    }
    auto encrypted = encryptDictionary(message->dictionary().value_or(Map{}), receiver);
    if (!encrypted) {
      failNow(messageId, transmitterError(transmitter_error::kDirectSendFailed, kSerializationFailedText));
      return;
    }
    message->setEncryptedData(std::move(encrypted));
  }
  if (message->direct() && !message->broadcast()) {
    LogTransmitterEvent(6, messageId, message->toDictionary(), message->receiver());
    sendMessageInternal(message, false);
    return;
  }
  if (message->mesh()) {
    checkForBinaryDiscardedInMesh(message);
    const MeshHandOff handOff = forwardToMesh(message);
    if (handOff == MeshHandOff::RejectedBySize) return;  // the rejection is its report
    if (handOff == MeshHandOff::NotTaken) {
      failNow(messageId, transmitterError(transmitter_error::kDirectSendFailed, kMeshNotTakenText));
      return;
    }
    auto d = delegate();
    if (d && d->respondsTo(TWTransmitterDelegate::kMeshDidAddPacket)) d->meshDidAddPacket(*this, messageId);
    return;
  }
  failNow(messageId, transmitterError(transmitter_error::kNoSession, "Indicate the transmission type for this packet."));
}

void TWTransmitter::sendGatewayDictionaryInternal(const Map& dictionary, const std::string& messageId,
                                                  std::uint64_t options, std::uint64_t profile) {
  auto message = std::make_shared<TWMessage>(messageId);
  message->setDictionary(dictionary);
  message->setGatewayOptions(options);
  message->setSender(workingUUID());
  message->setProfile(profile);
  if (!encryption().existsSessionForUUID(kGatewayUser)) {
    failNow(messageId,
            transmitterError(transmitter_error::kNoSession, "The message can't be encrypted because there isn't a key for gateway transmission."));
    return;
  }
  auto encrypted = encryptGatewayDictionary(dictionary, kGatewayUser);
  if (!encrypted) {
    failNow(messageId, transmitterError(transmitter_error::kDirectSendFailed, kSerializationFailedText));
    return;
  }
  message->setEncryptedData(std::move(encrypted));
  // The content travels encrypted, so the log does not show it either.
  Map info = message->toDictionary();
  info.erase("dictionary");
  LogTransmitterEvent(11, messageId, info);
  auto gateway = gatewayOperator();
  if (!gateway) {
    failNow(messageId, gatewayFailure(std::nullopt));
    return;
  }
  std::optional<Error> ignored;
  gateway->sendMessage(message, ignored);  // the outcome comes back as a report
}

// --- Attempts --------------------------------------------------------------------------------------

std::int64_t TWTransmitter::maxRetriesPerMessage() const {
  std::lock_guard lock(listMutex_);
  return messageOperators_ ? 2 * static_cast<std::int64_t>(messageOperators_->size()) : 0;
}

// Finds the operator by pointer identity. The result is -1 for a null operator, when there is no
// list, and for an operator left over from an earlier list; callers use that to tell a stale
// report from a current one.
std::int64_t TWTransmitter::operatorIndex(const MessageOperatorPtr& op) const {
  std::lock_guard lock(listMutex_);
  if (!op || !messageOperators_) return -1;
  for (std::size_t i = 0; i < messageOperators_->size(); ++i) {
    if ((*messageOperators_)[i] == op) return static_cast<std::int64_t>(i);
  }
  return -1;
}

bool TWTransmitter::sendMessageInternal(const TWMessagePtr& message, bool reset) {
  const auto ops = messageOperators().value_or(std::vector<MessageOperatorPtr>{});
  const auto max = 2 * static_cast<std::int64_t>(ops.size());
  std::optional<Error> error;
  MessageOperatorPtr op;
  if (max == 0) {
    LogDebug("There are no mediums available to send the packet.");
  } else {
    std::int64_t index = reset ? 0 : message->retries();
    if (index < 0 || index >= max) index = ((index % max) + max) % max;
    message->setRetries(index);
    LogDebug("Retry number: %zd", index);
    op = ops[static_cast<std::size_t>(index / 2)];
    {
      // Recorded before the call, so that an outcome the operator reports at once finds it.
      std::lock_guard lock(listMutex_);
      sendsInFlight_[message->identifier()] = message;
    }
    if (sendMessage(message, op, error) && !error) return true;
    {
      std::lock_guard lock(listMutex_);
      if (auto it = sendsInFlight_.find(message->identifier()); it != sendsInFlight_.end() && it->second == message) {
        sendsInFlight_.erase(it);
      }
    }
    if (error) LogDebug("Packet could not be sent directly due to an operator error: %@", error->localizedDescription);
  }
  if (message->incrementRetries() >= max) {
    bool reported = reportFailSendingMessage(message, error, op);
    if (!reported && !message->mesh() && !message->gateway()) {
      // Nothing else would ever tell the host about this message.
      failLater(message->identifier(), directFailure(transmitterError(transmitter_error::kDirectSendFailed, kNoMediumText)));
      reported = true;
    }
    addMessagetoMesh(message, reported);
    return false;
  }
  return sendMessageInternal(message, false);
}

bool TWTransmitter::sendMessage(const TWMessagePtr& message, const MessageOperatorPtr& op,
                                std::optional<Error>& error) {
  // A disabled operator fails without an error. The attempt still uses up a retry number, and a
  // resulting report falls back to kNoOperatorErrorText.
  if (!op->enabled()) return false;
  return op->sendMessage(message, error);
}

// Entry point for failures reported after an operator accepted a message. It closes the open send
// first, then either tries again or ends the direct attempts.
void TWTransmitter::messageSendingFailed(const TWMessagePtr& message, const MessageOperatorPtr& op,
                                         const std::optional<Error>& error) {
  if (!message) return;
  // Only gateway messages go to a gateway operator; an earlier start's gateway operator counts too.
  if (message->gateway() || isGatewayOperator(op)) {
    // This branch must come before the lookup below: gateway sends are not entered in
    // sendsInFlight_, so their reports would be dropped there as late.
    reportFailSendingGatewayMessage(message, error);
    addMessagetoMesh(message, true);
    return;
  }
  {
    std::lock_guard lock(listMutex_);
    auto it = sendsInFlight_.find(message->identifier());
    if (it == sendsInFlight_.end()) {
      // Its send ended already (a stop or restart reported it): one outcome per send.
      LogDebug("A late failure report for %@ was ignored: its send had ended.", message->identifier());
      return;
    }
    // Removed before any retry, because sendMessageInternal enters the message again for its next
    // attempt. A second report for the same attempt, arriving before that, finds nothing and is
    // ignored.
    sendsInFlight_.erase(it);
  }
  if (operatorIndex(op) >= 0) {
    // The increment has to come before the report, which compares the already raised count with
    // the operator's last number.
    const auto retries = message->incrementRetries();
    const bool reported = reportFailSendingMessage(message, error, op);
    if (retries >= maxRetriesPerMessage()) {
      addMessagetoMesh(message, reported);
    } else {
      sendMessageInternal(message, false);
    }
    return;
  }
  // An operator that is no longer in the list: its position means nothing now, so the message's
  // direct attempts end here.
  failLater(message->identifier(), directFailure(error));
  // The failure has just been reported, so a mesh that does not take the message adds no second
  // report.
  addMessagetoMesh(message, true);
}

void TWTransmitter::endSendsInFlight() {
  std::map<std::string, TWMessagePtr> ended;
  {
    std::lock_guard lock(listMutex_);
    ended.swap(sendsInFlight_);
  }
  // Nothing can be reported for a transmitter that is going away.
  if (weak_from_this().expired()) return;
  for (const auto& [id, message] : ended) {
    if (message->mesh()) {
      addMessagetoMesh(message);
    } else {
      failLater(id, directFailure(transmitterError(transmitter_error::kDirectSendFailed, kStoppedText)));
    }
  }
}

// Reports only when the count has just passed the operator's second attempt: for index 0 that is
// 2, for index 1 it is 4. After a first attempt, with count 1 or 3, it returns false and the host
// hears nothing yet.
bool TWTransmitter::reportFailSendingMessage(const TWMessagePtr& message, const std::optional<Error>& error,
                                             const MessageOperatorPtr& op) {
  const auto index = operatorIndex(op);
  if (index < 0 || message->retries() != 2 * index + 2) return false;
  failLater(message->identifier(), directFailure(error));
  return true;
}

void TWTransmitter::reportFailSendingGatewayMessage(const TWMessagePtr& message, const std::optional<Error>& error) {
  failLater(message->identifier(), gatewayFailure(error));
}

// --- Mesh hand-off ---------------------------------------------------------------------------------

void TWTransmitter::addMessagetoMesh(const TWMessagePtr& message, bool failureReported) {
  if (!message->mesh() && !message->gateway()) return;
  checkForBinaryDiscardedInMesh(message);
  LogDebug("The packet will be added to the mesh process");
  switch (forwardToMesh(message)) {
    case MeshHandOff::Taken:
      notifyAboutMessageForward(message);
      return;
    case MeshHandOff::RejectedBySize:
      return;
    case MeshHandOff::NotTaken:
      // One failure report per packet: a direct or gateway failure already told the host.
      if (failureReported) {
        LogDebug("The packet %@ could not be added to the mesh either.", message->identifier());
      } else {
        failLater(message->identifier(), transmitterError(transmitter_error::kDirectSendFailed, kMeshNotTakenText));
      }
      return;
  }
}

TWTransmitter::MeshHandOff TWTransmitter::forwardToMesh(const TWMessagePtr& message) {
  auto mesh = meshForwarder();
  if (!mesh) return MeshHandOff::NotTaken;
  // Called without the lock, because the rejection is written to rejectedBySize_ during this call.
  const bool taken = mesh->forwardMessage(message);
  std::lock_guard lock(listMutex_);
  // The forwarder reports a size rejection from inside forwardMessage, on this thread.
  if (auto it = std::find(rejectedBySize_.begin(), rejectedBySize_.end(), message->identifier()); it != rejectedBySize_.end()) {
    // The entry is used up here so that it cannot be applied to a later hand-off with the same id.
    // It also overrides whatever forwardMessage returned.
    rejectedBySize_.erase(it);
    return MeshHandOff::RejectedBySize;
  }
  return taken ? MeshHandOff::Taken : MeshHandOff::NotTaken;
}

void TWTransmitter::checkForBinaryDiscardedInMesh(const TWMessagePtr& message) {
  if (message->data()) notifyAboutEvent(9, kBinaryDiscardedText);
}

void TWTransmitter::notifyAboutMessageForward(const TWMessagePtr& message) {
  // The delegate is looked up when the delay has passed, so one set in the meantime gets the call.
  // The log entry is written even when no delegate wants the notice.
  platform::asyncAfterWeak(*queue_, kMeshStartNoticeDelay, shared_from_this(), [message](TWTransmitter& t) {
    auto d = t.delegate();
    if (d && d->respondsTo(TWTransmitterDelegate::kMeshDidStartProcessForPacket)) {
      d->meshDidStartProcessForPacket(t, message->identifier());
    }
    LogTransmitterEvent(8, message->identifier(), message->toDictionary(), message->receiver());
  });
}

// --- Reports ---------------------------------------------------------------------------------------

void TWTransmitter::failNow(const std::string& messageId, const Error& error) {
  if (auto d = delegate()) d->didFailForPacket(*this, messageId, error);
}

// Queues the report, so the host's code does not run in the middle of retry or hand-off work. Id
// and error are copied, since the originals may not outlive the caller.
void TWTransmitter::failLater(const std::string& messageId, const Error& error) {
  queueToDelegate([messageId, error](TWTransmitter& t, TWTransmitterDelegate& d) {
    d.didFailForPacket(t, messageId, error);
  });
}

// --- End-to-end encoding ---------------------------------------------------------------------------

std::optional<Bytes> TWTransmitter::encryptDictionary(const Map& dictionary, const std::string& uuid) {
  const auto packed = packDictionary(dictionary);
  if (!packed) return std::nullopt;
  return encryption().encryptData(*packed, uuid);
}

// The gateway format is plain JSON text, with neither MessagePack nor gzip, so transmissionSizeFor
// does not describe these messages.
std::optional<Bytes> TWTransmitter::encryptGatewayDictionary(const Map& dictionary, const std::string& uuid) {
  const auto text = json::encode(Value(dictionary));
  if (!text) return std::nullopt;
  return encryption().encryptData(Bytes(text->begin(), text->end()), uuid);
}

}  // namespace tw
