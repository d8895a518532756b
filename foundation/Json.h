#pragma once
// JSON text form of tw::Value, for the event log, the pre-key bundle text, the gateway's dictionaries
// and the token reply.
//
// Writing gives compact text (no white space), map members in sorted key order. JSON holds no binary
// data and no NaN or infinity: a value containing bytes or a non-finite double is refused as a whole
// (nothing), so callers that may hold such values sanitise first. Text that is not valid UTF-8 is
// written with U+FFFD in place of each bad sequence. Integers are written exactly, doubles in their
// shortest exact form (1.0 as "1.0").
//
// Reading (outside text): one JSON value filling the whole input (white space around it allowed).
// Integers read as Int or UInt, other numbers as doubles. Refused: malformed text, invalid UTF-8,
// numbers out of the double range, a repeated member name, and anything over the DecodeLimits.
//
// Neither function throws. Pure; any thread.

#include <optional>
#include <string>
#include <string_view>

#include "foundation/Value.h"

namespace tw::json {

using Limits = DecodeLimits;

std::optional<std::string> encode(const Value& value);

// The value, or nothing; `error` (optional) receives a short reason for logs.
std::optional<Value> decode(std::string_view text, const Limits& limits = {}, std::string* error = nullptr);

}  // namespace tw::json
