/*
 * Builds UUIDs deterministically from SHA-256 digest bytes and a mode byte. The bytes go in as
 * they are, with no version or variant bits set.
 */
#include "foundation/UuidUtils.h"

#include <openssl/sha.h>

namespace tw {

namespace {
std::uint8_t modeByte(std::int64_t mode) {
  switch (mode) {
    case 0: return 0xFF;
    case 1: return 0xEE;
    default: return 0x00;
  }
}

constexpr Uuid::Storage kBluetoothBase = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                          0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};
}  // namespace

Bytes sha256ForString(std::string_view text) {
  // Without a zero byte, find gives npos and substr keeps the whole text.
  text = text.substr(0, text.find('\0'));
  Bytes digest(SHA256_DIGEST_LENGTH);
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  return digest;
}

Uuid uuidFromString(std::string_view text, std::int64_t mode, bool replacingBytes) {
  const Bytes h = sha256ForString(text);
  Uuid::Storage b{};
  for (std::size_t i = 0; i < 15; ++i) b[i] = h[i];
  b[15] = modeByte(mode);
  if (replacingBytes) {
    // Runs after b[15] is set, because the mode byte is copied from there into b[3].
    b[2] = b[14];
    b[3] = b[15];
  }
  return Uuid(b);
}

Uuid uuid16BitFromUUID(const Uuid& uuid, std::int64_t mode) {
  Uuid::Storage b = kBluetoothBase;
  b[2] = uuid[2];
  if (mode == 0 || mode == 1) b[3] = modeByte(mode);
  return Uuid(b);
}

}  // namespace tw
