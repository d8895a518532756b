#pragma once
// gzip (RFC 1952) compression of payloads, on zlib.
//
// gzipDecompress accepts any gzip stream, also several members one after the other (their outputs
// joined), and refuses (nothing) corrupt or truncated input, bytes after the last member that are not
// another member, and output that would pass maxOutput: a small hostile input cannot make it allocate
// more than the cap; it never throws. Pure functions; any thread (each thread keeps one stream of
// each kind and an output buffer between calls).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "foundation/Value.h"

namespace tw {

inline constexpr std::size_t kDefaultMaxGunzipSize = 32u << 20;

// The data as one gzip member (default compression level, no name or time in the header). Throws
// only std::bad_alloc.
Bytes gzipCompress(std::span<const std::uint8_t> data);

std::optional<Bytes> gzipDecompress(std::span<const std::uint8_t> data,
                                    std::size_t maxOutput = kDefaultMaxGunzipSize);

// Whether the data begins with a gzip member header: magic 1F 8B, method 8 (deflate), no reserved
// flag bits, and room for the fixed 10-byte header.
bool isGzip(std::span<const std::uint8_t> data);

}  // namespace tw
