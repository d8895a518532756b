// Memory taken by a decoder is bounded by its input, never by a size the input claims: each case is
// a short input that declares a huge length or count, and the peak of live allocations while it is
// decoded must stay small.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "foundation/EncodedData.h"
#include "foundation/Gzip.h"
#include "foundation/Json.h"
#include "foundation/MessagePack.h"
#include "mesh/RelayStore.h"
#include "platform/real/RealBackend.h"
#include "security/KeychainUtil.h"

#if defined(__SANITIZE_ADDRESS__)
#define TW_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TW_ASAN 1
#endif
#endif

#ifdef TW_ASAN
// The sanitizer runtime's allocator interface (GCC ships no header for it).
extern "C" {
std::size_t __sanitizer_get_current_allocated_bytes();
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                              void (*free_hook)(const volatile void*));
}
#else
#include <malloc.h>
#endif

namespace {

std::atomic<bool> gTracking{false};
std::atomic<std::size_t> gPeak{0};

#ifdef TW_ASAN
// Every allocation (C and C++) passes the sanitizer's hook; the allocator knows what is live.
std::size_t liveBytes() { return __sanitizer_get_current_allocated_bytes(); }
void onMalloc(const volatile void*, std::size_t) {
  if (!gTracking.load(std::memory_order_relaxed)) return;
  const std::size_t now = liveBytes();
  std::size_t peak = gPeak.load(std::memory_order_relaxed);
  while (now > peak && !gPeak.compare_exchange_weak(peak, now)) {
  }
}
void onFree(const volatile void*) {}
const int gHooks = __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree);
#else
// Without the sanitizer only C++ allocations are counted, which is where the decoders allocate.
std::atomic<std::size_t> gLive{0};
std::size_t liveBytes() { return gLive.load(); }
#endif

// Peak growth of live bytes while `run` runs.
std::size_t peakGrowth(const std::function<void()>& run) {
  const std::size_t base = liveBytes();
  gPeak.store(base);
  gTracking.store(true);
  run();
  gTracking.store(false);
  const std::size_t peak = gPeak.load();
  return peak > base ? peak - base : 0;
}

using tw::Bytes;

Bytes bigEndian32(std::uint8_t marker, std::uint32_t n) {
  return Bytes{marker, static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
               static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Case {
  std::string name;
  std::function<void()> decode;
  std::size_t limit = std::size_t{1} << 20;
};

class BoundedMemory : public ::testing::TestWithParam<Case> {};

TEST_P(BoundedMemory, ClaimedSizeDoesNotAllocate) {
  const std::size_t growth = peakGrowth(GetParam().decode);
  EXPECT_LT(growth, GetParam().limit) << GetParam().name << " grew live memory by " << growth << " bytes";
}

const Bytes kBomb = tw::gzipCompress(Bytes(4u << 20, 0));  // made before anything is measured

INSTANTIATE_TEST_SUITE_P(
    Decoders, BoundedMemory,
    ::testing::Values(
        Case{"msgpack_array32", [] { (void)tw::msgpack::decode(bigEndian32(0xdd, 0xffffffffu) + Bytes{0xc0}); }},
        Case{"msgpack_map32", [] { (void)tw::msgpack::decode(bigEndian32(0xdf, 0x7fffffffu) + Bytes{0xa1, 'k'}); }},
        Case{"msgpack_str32", [] { (void)tw::msgpack::decode(bigEndian32(0xdb, 0xfffffff0u) + Bytes{'a'}); }},
        Case{"msgpack_bin32", [] { (void)tw::msgpack::decode(bigEndian32(0xc6, 0xfffffff0u) + Bytes{1}); }},
        Case{"container_item", [] { (void)tw::decodeTWData(bigEndian32(0x16, 0xffffffffu) + Bytes{1, 2, 3}); }},
        // 4 MiB of zeros compress to a few KiB; the output buffer may not pass the 300 KiB cap. The
        // limit leaves room for the old and the new buffer while it grows, and the inflater's state.
        Case{"gzip_bomb", [] {
               (void)tw::gzipDecompress(kBomb, 300u << 10);
             }, 2 * (300u << 10) + (64u << 10)},
        Case{"relay_forward_list", [] {
               (void)tw::decodeForwardList(
                   tw::msgpack::encode(tw::Value(tw::makeMap({{"format", "forward"}, {"version", 1}}))) +
                   bigEndian32(0xdd, 8'000'000u));
             }},
        Case{"keychain_file_count", [] {
               (void)tw::platform::real::decodeKeychainFile(
                   std::vector<std::uint8_t>{'T', 'W', 'K', 'C', 0, 0, 0, 1, 0xff, 0xff, 0xff, 0xff, 0});
             }},
        Case{"keychain_file_item_length", [] {
               (void)tw::platform::real::decodeKeychainFile(std::vector<std::uint8_t>{
                   'T', 'W', 'K', 'C', 0, 0, 0, 1, 0, 0, 0, 1, 0, 0xff, 0xff, 0xff, 0xf0, 's'});
             }},
        // A binary property list whose trailer claims 2^40 objects and a huge offset table.
        Case{"plist_object_count", [] {
               Bytes p{'b', 'p', 'l', 'i', 's', 't', '0', '0', 0xd0, 0x08};
               Bytes trailer(32, 0);
               trailer[6] = 1;                    // offset size
               trailer[7] = 1;                    // reference size
               trailer[11] = 0x01;                // object count: 2^40
               trailer[31] = 8;                   // offset table at byte 8
               (void)tw::KeychainUtil::dictionaryFromData(p + trailer);
             }}),
    [](const ::testing::TestParamInfo<Case>& p) { return p.param.name; });

}  // namespace

#ifndef TW_ASAN
// The replacement pairs malloc with free; GCC's optimiser checks new against free once inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  if (gTracking.load(std::memory_order_relaxed)) {
    const std::size_t now = gLive.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
    std::size_t peak = gPeak.load();
    while (now > peak && !gPeak.compare_exchange_weak(peak, now)) {
    }
  } else {
    gLive.fetch_add(malloc_usable_size(p));
  }
  return p;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  gLive.fetch_sub(malloc_usable_size(p));
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }
#endif
