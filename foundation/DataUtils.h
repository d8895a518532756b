#pragma once
// Recognising data that is already compressed, so that it is sent as it stands rather than gzipped.
// Pure; any thread.

#include <cstdint>
#include <initializer_list>
#include <span>

#include "foundation/Value.h"

namespace tw {

// True when the bytes begin with the whole signature of BMP, JPEG, PNG, JPEG 2000, TIFF (either byte
// order), 7z, ZIP, GIF87a or GIF89a. gzip is deliberately not among them.
bool hasCompresedFormat(std::span<const std::uint8_t> data);

// A signature from integers, one byte each (the low eight bits), up to the first -1 or the end.
Bytes headerForBytes(std::span<const int> bytes);
Bytes headerForBytes(std::initializer_list<int> bytes);

}  // namespace tw
