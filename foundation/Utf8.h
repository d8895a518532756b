#pragma once
// UTF-8 checks for text that comes from outside. Pure; any thread.

#include <string>
#include <string_view>

namespace tw {

// Appends the code points of `text` to `out`; false (out then unspecified) for malformed UTF-8:
// overlong forms, surrogates, code points past U+10FFFF, cut sequences.
bool decodeUtf8(std::string_view text, std::u32string& out);

bool isValidUtf8(std::string_view text);

// The text with every byte that does not begin a well-formed sequence replaced by U+FFFD.
std::string repairUtf8(std::string_view text);

}  // namespace tw
