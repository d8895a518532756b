#pragma once
// Text helpers shared by the subsystems: the CRC-32 user number, hex digests, Base64 and number
// tests. Pure; any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "foundation/Value.h"

namespace tw {

// The zlib CRC-32 of the text's UTF-8 bytes (0 for the empty text): the number a user is known by.
std::uint32_t crc32(std::string_view text);
// The same as decimal text without leading zeros ("0" for the empty text).
std::string crc32String(std::string_view text);

// Lowercase hexadecimal digests of the text's UTF-8 bytes.
std::string md5(std::string_view text);     // 32 characters
std::string sha1(std::string_view text);    // 40
std::string sha224(std::string_view text);  // 56
std::string sha256(std::string_view text);  // 64
std::string sha384(std::string_view text);  // 96
std::string sha512(std::string_view text);  // 128

// Standard Base64 with padding, on one line.
std::string base64StringWithData(std::span<const std::uint8_t> data);
// Strict: none for any character outside the alphabet (line breaks and blanks included), padding
// anywhere but at the end, or a length that is no multiple of four. The empty text gives empty bytes.
std::optional<Bytes> decodedbase64Data(std::string_view text);
// The Base64 text of the text's UTF-8 bytes.
std::string base64String(std::string_view text);
// The text that `text` encodes; none when it does not decode or the bytes are no valid UTF-8.
std::optional<std::string> decodedbase64String(std::string_view text);

// True when every character is an ASCII digit 0-9; true for the empty text.
bool isNumber(std::string_view text);
// The number the whole text spells, read in the C locale whatever the process locale: an optional
// sign, digits with an optional fraction ("1.5", ".5", "5."), an optional exponent ("1e3"). Integers
// give Int (UInt beyond the signed range, a double beyond that); anything with a fraction or
// exponent gives a double. None for anything else: blanks, thousands separators, hex, "inf", "nan",
// and magnitudes outside the double range.
std::optional<Value> numberValue(std::string_view text);

}  // namespace tw
