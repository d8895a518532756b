#include "foundation/Gzip.h"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <new>

namespace tw {

namespace {

constexpr int kGzipWindowBits = 15 + 16;  // 32 KiB window, gzip wrapper
// Output is produced into a per-thread scratch buffer and copied out at its exact length. The buffer
// grows to the bound of what it must hold, up to this size; longer outputs pass through it in pieces.
constexpr std::size_t kMinScratch = 64 * 1024;
constexpr std::size_t kMaxScratch = 256 * 1024;
// zlib counts in uInt; feed larger inputs in pieces.
constexpr std::size_t kMaxFeed = std::numeric_limits<uInt>::max();

Bytef* bytesIn(std::span<const std::uint8_t> data) {
  // zlib's next_in is not const-qualified but is never written through.
  return const_cast<Bytef*>(data.data());
}

// One deflate and one inflate stream per thread, reset between uses: setting a stream up (and
// the allocations behind it) costs more than compressing a small payload. zlib never calls back,
// so a call cannot find its thread's stream in use.
class ThreadStreams {
 public:
  ThreadStreams() = default;
  ThreadStreams(const ThreadStreams&) = delete;
  ThreadStreams& operator=(const ThreadStreams&) = delete;
  ~ThreadStreams() {
    if (deflating_) deflateEnd(&deflate_);
    if (inflating_) inflateEnd(&inflate_);
  }

  // A stream at the start of a member; nothing when zlib has no memory for one.
  z_stream* deflater() {
    if (deflating_) return deflateReset(&deflate_) == Z_OK ? &deflate_ : nullptr;
    deflate_ = z_stream{};
    if (deflateInit2(&deflate_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      return nullptr;
    }
    deflating_ = true;
    return &deflate_;
  }
  // A reset keeps the input pointers: a call that stopped early would hand its leftover input on.
  z_stream* inflater() {
    if (inflating_) {
      if (inflateReset(&inflate_) != Z_OK) return nullptr;
    } else {
      inflate_ = z_stream{};
      if (inflateInit2(&inflate_, kGzipWindowBits) != Z_OK) return nullptr;
      inflating_ = true;
    }
    inflate_.next_in = nullptr;
    inflate_.avail_in = 0;
    return &inflate_;
  }

  // Uninitialised room for at least min(wanted, kMaxScratch) bytes (never less than kMinScratch);
  // `size` receives how much.
  std::uint8_t* scratch(std::size_t wanted, std::size_t& size) {
    wanted = std::clamp(wanted, kMinScratch, kMaxScratch);
    if (scratchSize_ < wanted) {
      scratch_.reset();
      scratchSize_ = 0;
      scratch_.reset(new std::uint8_t[wanted]);
      scratchSize_ = wanted;
    }
    size = scratchSize_;
    return scratch_.get();
  }

 private:
  z_stream deflate_{};
  z_stream inflate_{};
  bool deflating_ = false;
  bool inflating_ = false;
  std::unique_ptr<std::uint8_t[]> scratch_;
  std::size_t scratchSize_ = 0;
};

ThreadStreams& threadStreams() {
  thread_local ThreadStreams streams;
  return streams;
}

// Appends `n` bytes, growing by doubling but never past `cap` (a plain insert could double beyond it).
void append(Bytes& out, const std::uint8_t* data, std::size_t n, std::size_t cap) {
  const std::size_t size = out.size() + n;
  if (size > out.capacity()) out.reserve(std::min(std::max(out.capacity() * 2, size), std::max(cap, size)));
  out.insert(out.end(), data, data + n);
}

}  // namespace

Bytes gzipCompress(std::span<const std::uint8_t> data) {
  ThreadStreams& streams = threadStreams();
  z_stream* zs = streams.deflater();
  if (!zs) throw std::bad_alloc();
  std::size_t room = 0;
  std::uint8_t* scratch = streams.scratch(deflateBound(zs, static_cast<uLong>(std::min(data.size(), kMaxFeed))), room);
  const std::size_t cap = std::numeric_limits<std::size_t>::max();
  Bytes out;
  std::size_t consumed = 0;
  int rc = Z_OK;
  do {
    const std::size_t feed = std::min(data.size() - consumed, kMaxFeed);
    zs->next_in = bytesIn(data.subspan(consumed));
    zs->avail_in = static_cast<uInt>(feed);
    consumed += feed;
    const int flush = consumed == data.size() ? Z_FINISH : Z_NO_FLUSH;
    do {
      zs->next_out = scratch;
      zs->avail_out = static_cast<uInt>(room);
      rc = deflate(zs, flush);
      append(out, scratch, room - zs->avail_out, cap);
    } while (zs->avail_out == 0);
  } while (rc != Z_STREAM_END);
  return out;
}

std::optional<Bytes> gzipDecompress(std::span<const std::uint8_t> data, std::size_t maxOutput) {
  if (!isGzip(data)) return std::nullopt;
  ThreadStreams& streams = threadStreams();
  z_stream* zs = streams.inflater();
  if (!zs) return std::nullopt;

  Bytes out;
  std::size_t consumed = 0;  // input bytes handed to zlib so far
  try {
    std::size_t room = 0;
    std::uint8_t* scratch = streams.scratch(0, room);
    for (;;) {
      if (zs->avail_in == 0) {
        if (consumed == data.size()) return std::nullopt;  // truncated member
        const std::size_t feed = std::min(data.size() - consumed, kMaxFeed);
        zs->next_in = bytesIn(data.subspan(consumed));
        zs->avail_in = static_cast<uInt>(feed);
        consumed += feed;
      }
      const std::size_t allowed = std::min(room, maxOutput - out.size());
      int rc;
      if (allowed == 0) {
        // At the cap: one more byte of output means the stream is too large.
        zs->next_out = scratch;
        zs->avail_out = 1;
        rc = inflate(zs, Z_NO_FLUSH);
        if (zs->avail_out == 0) return std::nullopt;
      } else {
        zs->next_out = scratch;
        zs->avail_out = static_cast<uInt>(allowed);
        rc = inflate(zs, Z_NO_FLUSH);
        append(out, scratch, allowed - zs->avail_out, maxOutput);
      }
      if (rc == Z_STREAM_END) {
        if (zs->avail_in == 0 && consumed == data.size()) return out;
        // More input: it must be another member; zlib's header check refuses anything else.
        if (inflateReset(zs) != Z_OK) return std::nullopt;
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
