#pragma once
// Ascii85 (four bytes as five base-85 digits "!".."u", "z" for four zero bytes) without delimiters,
// line breaks or other shortcuts, as two wire texts carry bytes. Pure; any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "foundation/Value.h"

namespace tw {

// The text of `data`; none for empty bytes. A final partial group of r bytes gives r + 1 characters.
std::optional<std::string> ascii85EncodedString(std::span<const std::uint8_t> data);

// The bytes of `text` (UTF-8). White space and line breaks are ignored. None for an empty text, a text
// of only white space, a "z" that does not begin a group, or bytes that are no UTF-8 (no text at all).
// A text holding any other non-ASCII character gives empty bytes. Digits are not range-checked: a
// group's value wraps modulo 2^32.
std::optional<Bytes> dataWithAscii85String(std::string_view text);

// The five digit characters of `value`, most significant first.
std::string encodeChunkWithValue(std::uint32_t value);

// The four big-endian bytes of five digit characters; none unless exactly five bytes are given.
std::optional<Bytes> decodeChunkWithData(std::span<const std::uint8_t> chars);

}  // namespace tw
