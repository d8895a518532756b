#pragma once
// The encoded-data container of the wire format: items one after the other, each as the marker 0x16,
// its length as four big-endian bytes, then its bytes. No header, count or checksum. Pure; any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "foundation/Value.h"

namespace tw {

using ByteView = std::span<const std::uint8_t>;

// The container of `items` in order; none for an empty list or an item of 2^32 bytes or more (its
// length does not fit the field).
std::optional<Bytes> createTWEncodedData(const std::vector<Bytes>& items);
std::optional<Bytes> createTWEncodedData(std::span<const ByteView> items);

// The items of a well-formed container; none for empty input, a wrong marker, a fragment shorter than
// the five header bytes or a length that runs past the end. Never a partial list.
std::optional<std::vector<Bytes>> decodeTWData(ByteView data);

}  // namespace tw
