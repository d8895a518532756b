#pragma once
// Copies of maps and arrays that the JSON writer always accepts, for the event log and logged error
// dictionaries:
//   null in a map            -> ""          (null directly in an array stays null)
//   bytes                    -> "(binary)"
//   NaN or an infinity       -> null        (JSON has no such numbers)
//   a map or array           -> its sanitised copy
//   a map or array nested deeper than kMaxSanitizedDepth -> null (it and everything in it)
//   anything else            -> unchanged   (text that is no valid UTF-8 the writer itself repairs)
// Keys and element order are kept, except that a key that is no valid UTF-8 has each bad byte
// written as "\xHH" (followed by "~" as often as needed to differ from every other key), so that
// distinct keys stay distinct in the written JSON. The input is not changed. Pure; any thread.

#include <cstddef>

#include "foundation/Value.h"

namespace tw {

// Containers up to this many levels (the top map or array is level 1) are kept: the depth our own
// decoder accepts by default, so a sanitised value also reads back.
inline constexpr std::size_t kMaxSanitizedDepth = DecodeLimits{}.maxDepth;

Map sanitizedDictionaryForJSON(const Map& dictionary);
Array sanitizeArrayForJSON(const Array& array);
// Either of the above by the value's type; any other value as it would stand inside an array.
Value sanitizedValueForJSON(const Value& value);

}  // namespace tw
