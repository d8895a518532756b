#pragma once
// Shared by the fuzz targets: each defines LLVMFuzzerTestOneInput and checks properties of what it
// decodes with TW_FUZZ_CHECK, which aborts (a finding) in the fuzzer and in the corpus replay alike.
// The library's console stays off in every target: a long run would otherwise print a line for every
// malformed input, and standard error belongs to the fuzzer's own reports.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "foundation/Log.h"
#include "foundation/Value.h"

#define TW_FUZZ_CHECK(cond)                                                               \
  do {                                                                                    \
    if (!(cond)) {                                                                        \
      std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #cond);    \
      std::abort();                                                                       \
    }                                                                                     \
  } while (0)

namespace tw::fuzz {

inline const bool kConsoleOff = (setConsoleLogEnabled(false), true);

inline std::span<const std::uint8_t> input(const std::uint8_t* data, std::size_t size) { return {data, size}; }
inline Bytes bytes(const std::uint8_t* data, std::size_t size) { return Bytes(data, data + size); }

}  // namespace tw::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
