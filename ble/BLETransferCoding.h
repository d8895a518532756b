#pragma once
// How a transfer's two parts are encoded for the link and decoded again, and the bounds that hold
// for every part a peer sends.
//
// Sending: the dictionary becomes MessagePack, then gzip, then the link cipher; the binary block
// only goes through the link cipher (its producers compress their own items). A block above
// 143360 bytes is refused (304), a dictionary that cannot be encoded too (303).
//
// Receiving: each part is decrypted with the link cipher; a binary part that decrypts to gzip data is
// inflated, the dictionary part always is, and then read as one MessagePack map. Every step is
// bounded: the reassembly caps below, inflation caps well above what a sender can legitimately
// produce, and MessagePack limits. A binary part that does not decrypt or inflate is left out and the
// dictionary still delivered; any other failure, a part over its cap included, drops the whole
// transfer. Either comes with a short reason.
//
// The link cipher runs under the current device's encryption manager.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "ble/BLETypes.h"
#include "foundation/Error.h"
#include "foundation/Value.h"

namespace tw::ble {

// The largest plain binary block a transfer takes.
inline constexpr std::size_t kBLEMaxBinarySize = 143360;
// The largest encoded part a receiver gathers: the largest block plus its padding block. The
// dictionary part is held to the same bound on both sides.
inline constexpr std::size_t kBLEMaxEncodedPartSize = kBLEMaxBinarySize + 16;
// Inflation caps on receipt: far above what the bounded parts legitimately inflate to, far below
// what a gzip bomb of that size would.
inline constexpr std::size_t kBLEMaxInflatedDictionarySize = 8u << 20;
inline constexpr std::size_t kBLEMaxInflatedBinarySize = 16u << 20;

// Sends that wait for a suspended peer, at most.
inline constexpr std::size_t kBLEMaxPendingTransactions = 64;

// Texts of the transfer errors.
inline constexpr const char* kBLEErrorTextNotReady = "Peer is not ready yet";
inline constexpr const char* kBLEErrorTextNotEncodable =
    "The message won't be sent because was not possible to encode it. Just NSData objects or JSON serializable "
    "types can be encoded to be sent.";
inline constexpr const char* kBLEErrorTextWritingTimeout = "Writing timeout";
inline constexpr const char* kBLEErrorTextNilCharacteristic = "Nil characteristic";
inline constexpr const char* kBLEErrorTextInitialConnection = "Initial connection not completed";
inline constexpr const char* kBLEErrorTextCharacteristicNull = "Characteristic is null";

// 304 with the block's length in its text.
Error BLEBinaryTooLargeError(std::size_t length);

struct EncodedPart {
  std::optional<Bytes> bytes;
  std::optional<Error> error;
};

// The dictionary part; 303 without a dictionary, when the cipher fails, or when the part would pass
// kBLEMaxEncodedPartSize (no receiver would take it).
EncodedPart encodeTransactionDictionary(const Map* dictionary);
// The binary part; 304 above kBLEMaxBinarySize. An empty block is one padding block, not no part.
EncodedPart encodeTransactionData(const Bytes& block);

struct DecodedTransfer {
  Map dictionary;
  std::optional<Bytes> data;
};

struct DecodeOutcome {
  std::optional<DecodedTransfer> transfer;
  std::string reason;  // why nothing was decoded, or why the transfer's binary part was left out
};

// Decodes a reassembled transfer; an empty binary buffer means no binary part.
DecodeOutcome decodeIncomingTransfer(const Bytes& dictionaryPart, const Bytes& dataPart);

}  // namespace tw::ble
