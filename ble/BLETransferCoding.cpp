/*
 * Encodes the dictionary and the binary block of a transfer into two separately encrypted parts,
 * and reverses this for received parts. Sending and receiving must mirror each other: the
 * dictionary is packed, compressed, then encrypted, and is read back in the opposite order.
 * Failures are returned in the result, as an error when encoding and as a short text when
 * decoding.
 */
#include "ble/BLETransferCoding.h"

#include "foundation/Format.h"
#include "foundation/Gzip.h"
#include "foundation/MessagePack.h"
#include "security/TWEncryptionManager.h"

namespace tw::ble {

Error BLEBinaryTooLargeError(std::size_t length) {
  return makeBLEError(
      blecode::kBinaryTooLarge, format("The message won't be sent because the binary size ( %lu bytes) exceeds the maximum allowed for "
                  "BLE connections (%d bytes). Regularly BLE connections are established with android devices.",
                  static_cast<unsigned long>(length), static_cast<int>(kBLEMaxBinarySize)));
}

EncodedPart encodeTransactionDictionary(const Map* dictionary) {
  EncodedPart out;
  if (dictionary != nullptr) {
    const Bytes packed = msgpack::encode(Value(*dictionary));
    // Compressed before encryption, because encrypted bytes hardly compress.
    auto sealed = TWEncryptionManager::shared().aes128EncryptedData(gzipCompress(packed));
    // The encrypted size counts: 143360 + 16 = 143376 bytes pass, one more does not. A null
    // dictionary, a cipher failure and an oversized part all reach the same error below.
    if (sealed && sealed->size() <= kBLEMaxEncodedPartSize) {
      out.bytes = std::move(sealed);
      return out;
    }
  }
  out.error = makeBLEError(blecode::kNotEncodable, kBLEErrorTextNotEncodable);
  return out;
}

EncodedPart encodeTransactionData(const Bytes& block) {
  EncodedPart out;
  // Here the plain size counts. A block of exactly 143360 bytes passes, and with its 16 bytes of
  // padding it just meets the receiver's cap.
  if (block.size() > kBLEMaxBinarySize) {
    out.error = BLEBinaryTooLargeError(block.size());
    return out;
  }
  out.bytes = TWEncryptionManager::shared().aes128EncryptedData(block);
  if (!out.bytes) out.error = makeBLEError(blecode::kNotEncodable, kBLEErrorTextNotEncodable);
  return out;
}

DecodeOutcome decodeIncomingTransfer(const Bytes& dictionaryPart, const Bytes& dataPart) {
  DecodeOutcome out;
  // Checked first, so an oversized part costs no decryption.
  if (dictionaryPart.size() > kBLEMaxEncodedPartSize || dataPart.size() > kBLEMaxEncodedPartSize) {
    out.reason = "part too large";
    return out;
  }
  auto& cipher = TWEncryptionManager::shared();
  // A binary part that does not decode is left out; the dictionary still goes (with the reason).
  std::optional<Bytes> data;
  std::string dataReason;
  if (!dataPart.empty()) {
    data = cipher.aes128DecryptedData(dataPart);
    if (!data) {
      // Decrypted data that is not gzip is kept as it is.
      dataReason = "binary part does not decrypt";
    } else if (isGzip(*data)) {
      data = gzipDecompress(*data, kBLEMaxInflatedBinarySize);
      if (!data) dataReason = "binary part does not inflate";
    }
  }
  const auto plain = cipher.aes128DecryptedData(dictionaryPart);
  if (!plain) {
    out.reason = "dictionary part does not decrypt";
    return out;
  }
  // The cap bounds the memory that a small but highly compressed part can claim.
  const auto packed = gzipDecompress(*plain, kBLEMaxInflatedDictionarySize);
  if (!packed) {
    out.reason = "dictionary part does not inflate";
    return out;
  }
  std::string why;
  auto value = msgpack::decode(*packed, {}, &why);
  if (!value || !value->isMap()) {
    out.reason = value ? "dictionary part is no map" : "dictionary part does not decode: " + why;
    return out;
  }
  out.transfer = DecodedTransfer{std::move(*value->ifMap()), std::move(data)};
  // The reason can be set although a transfer was decoded, so success is told by the transfer and
  // not by an empty reason.
  out.reason = std::move(dataReason);
  return out;
}

}  // namespace tw::ble
