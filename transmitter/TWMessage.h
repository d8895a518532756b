#pragma once
// The one record in which a message travels through the library: built by the transmitter for every
// send, by the operators and the mesh for what they receive, turned into the relay form by the
// gateway operator. Shared between threads as TWMessagePtr: the builder fills it before handing it
// on; afterwards only `retries` changes (atomically), by whoever runs the current attempt.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "foundation/Value.h"

namespace tw {

// How a message travels (a bit set).
using SendingOptions = std::uint64_t;
inline constexpr SendingOptions SendingOptionDirect = 1;     // over a direct link to the receiver
inline constexpr SendingOptions SendingOptionMesh = 2;       // through the mesh relay
inline constexpr SendingOptions SendingOptionEncrypted = 4;  // dictionary encrypted end to end
inline constexpr SendingOptions SendingOptionBroadcast = 8;  // to every user; implies mesh

class TWMessage {
 public:
  // A new globally unique identifier (UUID text).
  static std::string createIdentifier();

  TWMessage();  // with a fresh identifier
  explicit TWMessage(std::string identifier);
  TWMessage(const TWMessage& other);
  TWMessage& operator=(const TWMessage& other);

  // Option rules, in the order every writer applies them:
  // setOptions clears `gateway`; a broadcast loses its receiver and gains the mesh bit.
  void setOptions(SendingOptions options);
  // A receiver keeps only the direct, mesh and encrypted bits (and so clears `gateway` too).
  void setReceiver(std::optional<std::string> receiver);
  // Marks a gateway message; call after setOptions and give it no receiver.
  void setGatewayOptions(std::uint64_t gatewayOptions);

  SendingOptions options() const { return options_; }
  const std::optional<std::string>& receiver() const { return receiver_; }
  bool gateway() const { return gateway_; }
  std::uint64_t gatewayOptions() const { return gatewayOptions_; }

  bool direct() const { return (options_ & SendingOptionDirect) != 0; }
  bool mesh() const { return (options_ & SendingOptionMesh) != 0; }
  bool encrypted() const { return (options_ & SendingOptionEncrypted) != 0; }
  bool broadcast() const { return (options_ & SendingOptionBroadcast) != 0; }

  const std::optional<Map>& dictionary() const { return dictionary_; }
  void setDictionary(std::optional<Map> d) { dictionary_ = std::move(d); }
  const std::optional<Bytes>& encryptedData() const { return encryptedData_; }
  void setEncryptedData(std::optional<Bytes> d) { encryptedData_ = std::move(d); }
  const std::optional<Bytes>& data() const { return data_; }
  void setData(std::optional<Bytes> d) { data_ = std::move(d); }
  std::int64_t retries() const { return retries_.load(); }
  void setRetries(std::int64_t r) { retries_.store(r); }
  // Counts one more attempt; answers the new count. Atomic, so the attempt loop and a failure
  // report on another thread never lose a count.
  std::int64_t incrementRetries() { return retries_.fetch_add(1) + 1; }
  const std::string& identifier() const { return identifier_; }
  void setIdentifier(std::string id) { identifier_ = std::move(id); }
  const std::optional<std::string>& sender() const { return sender_; }
  void setSender(std::optional<std::string> s) { sender_ = std::move(s); }
  std::uint64_t receiverCRC() const { return receiverCRC_; }
  void setReceiverCRC(std::uint64_t c) { receiverCRC_ = c; }
  std::uint64_t senderCRC() const { return senderCRC_; }
  void setSenderCRC(std::uint64_t c) { senderCRC_ = c; }
  const std::optional<Map>& privateInfo() const { return privateInfo_; }
  void setPrivateInfo(std::optional<Map> p) { privateInfo_ = std::move(p); }
  std::uint64_t profile() const { return profile_; }
  void setProfile(std::uint64_t p) { profile_ = p; }

  // Description for the event log: only the keys whose value is present ("dictionary",
  // "data_lenght", "message_id", "sending_options" when not 0, "sender_crc" and "receiver_crc" with
  // the UUID texts). An end-to-end-encrypted message never shows its dictionary here, so the log
  // holds no encrypted content in the clear.
  Map toDictionary() const;

  // Relay form of a gateway message: {"id": identifier as UTF-8 bytes, "date": whole milliseconds
  // since 2001-01-01 00:00:00 UTC as a float64, "payload": encryptedData}. Nothing when the message
  // carries no encrypted data (only encrypted gateway messages are relayed). The first form reads
  // the current device's wall clock.
  std::optional<Map> toGatewayDictionary() const;
  std::optional<Map> toGatewayDictionary(std::chrono::system_clock::time_point now) const;

 private:
  bool gateway_ = false;
  std::optional<Map> dictionary_;
  std::optional<Bytes> encryptedData_;
  std::optional<Bytes> data_;
  SendingOptions options_ = 0;
  std::atomic<std::int64_t> retries_{0};
  std::string identifier_;
  std::optional<std::string> receiver_;
  std::optional<std::string> sender_;
  std::uint64_t receiverCRC_ = 0;
  std::uint64_t senderCRC_ = 0;
  std::optional<Map> privateInfo_;
  std::uint64_t profile_ = 0;
  std::uint64_t gatewayOptions_ = 0;
};

using TWMessagePtr = std::shared_ptr<TWMessage>;

}  // namespace tw
