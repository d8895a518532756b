#pragma once
// Service identifiers derived from the application key, so that devices with the same key and
// connection mode find each other without any exchange. Pure; any thread.

#include <cstdint>
#include <string_view>

#include "foundation/Uuid.h"
#include "foundation/Value.h"

namespace tw {

// The 32-byte SHA-256 of the text's UTF-8 bytes up to its first zero byte.
Bytes sha256ForString(std::string_view text);

// The UUID of the first 15 digest bytes of `text` followed by the mode byte (0xFF for mode 0, 0xEE
// for mode 1, 0x00 for any other). With `replacingBytes`, bytes 2 and 3 become bytes 14 and 15, so
// that the 16-bit form repeats them.
Uuid uuidFromString(std::string_view text, std::int64_t mode, bool replacingBytes);

// The Bluetooth base UUID 00000000-0000-1000-8000-00805F9B34FB carrying the 16-bit identifier (byte 2
// of `uuid`, mode byte); for a mode other than 0 and 1 byte 3 stays 0x00.
Uuid uuid16BitFromUUID(const Uuid& uuid, std::int64_t mode);

}  // namespace tw
