#include "foundation/Gzip.h"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <new>

namespace tw {

namespace {

constexpr int kGzipWindowBits = 15 + 16;  // 32 KiB window, gzip wrapper
constexpr std::size_t kChunk = 64 * 1024;
// zlib counts in uInt; feed larger inputs in pieces.
constexpr std::size_t kMaxFeed = std::numeric_limits<uInt>::max();

Bytef* bytesIn(std::span<const std::uint8_t> data) {
  // zlib's next_in is not const-qualified but is never written through.
  return const_cast<Bytef*>(data.data());
}

}  // namespace

Bytes gzipCompress(std::span<const std::uint8_t> data) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::bad_alloc();
  }
  Bytes out;
  std::size_t consumed = 0;
  int rc = Z_OK;
  try {
    do {
      const std::size_t feed = std::min(data.size() - consumed, kMaxFeed);
      zs.next_in = bytesIn(data.subspan(consumed));
      zs.avail_in = static_cast<uInt>(feed);
      consumed += feed;
      const int flush = consumed == data.size() ? Z_FINISH : Z_NO_FLUSH;
      do {
        const std::size_t old = out.size();
        out.resize(old + kChunk);
        zs.next_out = out.data() + old;
        zs.avail_out = static_cast<uInt>(kChunk);
        rc = deflate(&zs, flush);
        out.resize(old + kChunk - zs.avail_out);
      } while (zs.avail_out == 0);
    } while (rc != Z_STREAM_END);
  } catch (...) {
    deflateEnd(&zs);
    throw;
  }
  deflateEnd(&zs);
  return out;
}

std::optional<Bytes> gzipDecompress(std::span<const std::uint8_t> data, std::size_t maxOutput) {
  if (!isGzip(data)) return std::nullopt;
  z_stream zs{};
  if (inflateInit2(&zs, kGzipWindowBits) != Z_OK) return std::nullopt;
  struct End {
    z_stream& zs;
    ~End() { inflateEnd(&zs); }
  } end{zs};

  Bytes out;
  std::size_t consumed = 0;  // input bytes handed to zlib so far
  try {
    for (;;) {
      if (zs.avail_in == 0) {
        if (consumed == data.size()) return std::nullopt;  // truncated member
        const std::size_t feed = std::min(data.size() - consumed, kMaxFeed);
        zs.next_in = bytesIn(data.subspan(consumed));
        zs.avail_in = static_cast<uInt>(feed);
        consumed += feed;
      }
      const std::size_t old = out.size();
      const std::size_t room = std::min(kChunk, maxOutput - old);
      int rc;
      if (room == 0) {
        // At the cap: one more byte of output means the stream is too large.
        std::uint8_t probe = 0;
        zs.next_out = &probe;
        zs.avail_out = 1;
        rc = inflate(&zs, Z_NO_FLUSH);
        if (zs.avail_out == 0) return std::nullopt;
      } else {
        // Grow by doubling, but never past the cap (a plain resize could double beyond it).
        if (old + room > out.capacity()) {
          out.reserve(std::min(std::max(out.capacity() * 2, old + room), maxOutput));
        }
        out.resize(old + room);
        zs.next_out = out.data() + old;
        zs.avail_out = static_cast<uInt>(room);
        rc = inflate(&zs, Z_NO_FLUSH);
        out.resize(old + room - zs.avail_out);
      }
      if (rc == Z_STREAM_END) {
        if (zs.avail_in == 0 && consumed == data.size()) return out;
        // More input: it must be another member; zlib's header check refuses anything else.
        if (inflateReset(&zs) != Z_OK) return std::nullopt;
        continue;
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR) return std::nullopt;  // data, stream or memory error
    }
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

bool isGzip(std::span<const std::uint8_t> data) {
  return data.size() >= 10 && data[0] == 0x1f && data[1] == 0x8b && data[2] == 8 && (data[3] & 0xe0) == 0;
}

}  // namespace tw
