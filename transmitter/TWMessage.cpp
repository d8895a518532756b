/*
 * Implements the copying of a message record, its option rules and its two outgoing maps, one for
 * the event log and one for the relay. setOptions and setReceiver call each other, with tests that
 * end the recursion after one round. setGatewayOptions turns the gateway flag on and setOptions
 * turns it off, so the order of these calls decides what the message becomes.
 */
#include "transmitter/TWMessage.h"

#include <cmath>

#include "foundation/Uuid.h"
#include "platform/DeviceContext.h"

namespace tw {

std::string TWMessage::createIdentifier() { return Uuid::random().uuidString(); }

TWMessage::TWMessage() : TWMessage(createIdentifier()) {}

TWMessage::TWMessage(std::string identifier) : identifier_(std::move(identifier)) {}

TWMessage::TWMessage(const TWMessage& other) { *this = other; }

// The atomic counter rules out a generated copy, so fields are listed by hand; one left out here
// would be missing from copies.
TWMessage& TWMessage::operator=(const TWMessage& other) {
  if (this == &other) return *this;
  gateway_ = other.gateway_;
  dictionary_ = other.dictionary_;
  encryptedData_ = other.encryptedData_;
  data_ = other.data_;
  options_ = other.options_;
  retries_.store(other.retries_.load());
  identifier_ = other.identifier_;
  receiver_ = other.receiver_;
  sender_ = other.sender_;
  receiverCRC_ = other.receiverCRC_;
  senderCRC_ = other.senderCRC_;
  privateInfo_ = other.privateInfo_;
  profile_ = other.profile_;
  gatewayOptions_ = other.gatewayOptions_;
  return *this;
}

void TWMessage::setOptions(SendingOptions options) {
  gateway_ = false;
  options_ = options;
  if (options_ & SendingOptionBroadcast) {
    setReceiver(std::nullopt);
    options_ |= SendingOptionMesh;
  }
}

void TWMessage::setReceiver(std::optional<std::string> receiver) {
  receiver_ = std::move(receiver);
  // Options 13 (direct, encrypted, broadcast) become 5 here; with the broadcast bit gone,
  // setOptions does not take the new receiver away again.
  if (receiver_) setOptions(options_ & (SendingOptionDirect | SendingOptionMesh | SendingOptionEncrypted));
}

void TWMessage::setGatewayOptions(std::uint64_t gatewayOptions) {
  gateway_ = true;
  gatewayOptions_ = gatewayOptions;
}

Map TWMessage::toDictionary() const {
  Map out;
  if (dictionary_ && !encrypted()) out["dictionary"] = *dictionary_;
  if (data_) out["data_lenght"] = static_cast<std::uint64_t>(data_->size());
  out["message_id"] = identifier_;
  if (options_ != 0) out["sending_options"] = options_;
  if (sender_) out["sender_crc"] = *sender_;
  if (receiver_) out["receiver_crc"] = *receiver_;
  return out;
}

std::optional<Map> TWMessage::toGatewayDictionary() const {
  return toGatewayDictionary(platform::DeviceContext::current().clock().wallNow());
}

std::optional<Map> TWMessage::toGatewayDictionary(std::chrono::system_clock::time_point now) const {
  if (!encryptedData_) return std::nullopt;
  // 2001-01-01 00:00:00 UTC, the reference date of the relay's timestamps.
  constexpr std::chrono::seconds kReferenceDate{978307200};
  const auto sinceReference = now - std::chrono::system_clock::time_point(kReferenceDate);
  // floor drops part milliseconds towards the past, also before the reference date: 1.2345 s gives
  // 1234.
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(sinceReference).count();
  Map out;
  out["id"] = Bytes(identifier_.begin(), identifier_.end());
  out["date"] = static_cast<double>(ms);
  out["payload"] = *encryptedData_;
  return out;
}

}  // namespace tw
