#pragma once
// MessagePack form of tw::Value, the wire form of every dictionary the library sends.
//
// Writing: integers in their smallest form (non-negative ones as the unsigned forms, negative ones as
// the signed forms), doubles always as float64 (so a time in whole milliseconds stays a float on the
// wire), text as str, bytes as bin, booleans as true/false, maps in sorted key order. The same value
// always gives the same bytes.
//
// Reading (outside bytes): exactly one value filling the whole input. float32 reads as a double. Refused
// as a whole: truncated or malformed input, trailing bytes, ext types, a map key that is not text, a
// repeated map key, and anything over the DecodeLimits. Declared lengths are checked before anything is
// allocated for them. Never throws.
//
// Pure functions; any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "foundation/Value.h"

namespace tw::msgpack {

using Limits = DecodeLimits;

Bytes encode(const Value& value);
// The same bytes as encode(Value(map)), without copying the map into a value first.
Bytes encode(const Map& map);

// The value, or nothing; `error` (optional) receives a short reason for logs.
std::optional<Value> decode(std::span<const std::uint8_t> data, const Limits& limits = {},
                            std::string* error = nullptr);

}  // namespace tw::msgpack
