// gzip reader: output never passes its cap, and what inflates compresses and inflates back.
#include "foundation/Gzip.h"
#include "tests/fuzz/FuzzTarget.h"

namespace {
constexpr std::size_t kCap = 256u << 10;  // small, so bombs reach it quickly
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto out = tw::gzipDecompress(tw::fuzz::input(data, size), kCap);
  if (!out) return 0;
  TW_FUZZ_CHECK(out->size() <= kCap);
  TW_FUZZ_CHECK(tw::isGzip(tw::fuzz::input(data, size)));
  auto back = tw::gzipDecompress(tw::gzipCompress(*out), kCap);
  TW_FUZZ_CHECK(back.has_value() && *back == *out);
  return 0;
}
