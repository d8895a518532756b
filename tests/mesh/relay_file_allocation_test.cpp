// What decoding a hostile relay file allocates: a declared element count is only a claim, so no
// reservation made from it may exceed what the input itself holds.
//
// The largest single allocation is recorded through the sanitizer's allocation hooks when the
// build has AddressSanitizer, and through a replaced operator new otherwise.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>

#include "foundation/MessagePack.h"
#include "mesh/RelayStore.h"
#include "tests/mesh/MeshFakes.h"

#if defined(__SANITIZE_ADDRESS__)
#define TW_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TW_TEST_ASAN 1
#endif
#endif

#ifdef TW_TEST_ASAN
// From the sanitizer runtime (not every compiler ships its header).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                                         void (*free_hook)(const volatile void*));
#endif

namespace {

std::atomic<bool> gRecording{false};
std::atomic<std::size_t> gLargest{0};

void record(std::size_t size) {
  if (!gRecording.load(std::memory_order_relaxed)) return;
  std::size_t seen = gLargest.load(std::memory_order_relaxed);
  while (size > seen && !gLargest.compare_exchange_weak(seen, size)) {
  }
}

#ifdef TW_TEST_ASAN
void onMalloc(const volatile void*, std::size_t size) { record(size); }
void onFree(const volatile void*) {}
[[maybe_unused]] const int gHooks = __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree);
#endif

// The largest single allocation made while `f` runs.
template <class F>
std::size_t largestAllocationDuring(F&& f) {
  gLargest.store(0);
  gRecording.store(true);
  f();
  gRecording.store(false);
  return gLargest.load();
}

}  // namespace

#ifndef TW_TEST_ASAN
// The replacement pairs malloc with free; GCC's optimiser checks new against free once inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t size) {
  record(size);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace tw {
namespace {

void appendText(Bytes& out, const std::string& text) {
  out.push_back(static_cast<std::uint8_t>(0xa0 | text.size()));  // fixstr (< 32 bytes)
  out.insert(out.end(), text.begin(), text.end());
}

// A forward list file that declares `count` packets and then holds only filler: the count passes
// the input-size check (every element takes at least one byte), the content is not a list of
// packets.
Bytes fileDeclaring(std::uint32_t count) {
  Bytes out{0x83};
  appendText(out, "format");
  appendText(out, "tw.mesh.forward-list");
  appendText(out, "version");
  out.push_back(0x01);
  appendText(out, "packets");
  out.push_back(0xdd);  // array 32
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(count >> shift));
  out.push_back(0xc1);  // never used: the parser stops here
  out.resize(out.size() + count, 0xc0);
  return out;
}

TEST(RelayFileAllocationTest, ADeclaredCountReservesNoMoreThanTheInputHolds) {
  constexpr std::uint32_t kDeclared = 8'000'000;
  const Bytes file = fileDeclaring(kDeclared);
  std::optional<std::vector<MeshObjectPtr>> decoded;
  const std::size_t largest = largestAllocationDuring([&] { decoded = decodeForwardList(file); });
  EXPECT_FALSE(decoded);
  // The input is about 8 MB; a reservation from the count alone would be 8 million values.
  EXPECT_LE(largest, 2 * file.size()) << "largest allocation " << largest << " bytes for a " << file.size()
                                      << "-byte file";
}

// An honest list still decodes, reservations or not.
TEST(RelayFileAllocationTest, AnHonestLongListStillDecodes) {
  meshtest::SimDevice sim;
  std::vector<MeshObjectPtr> objects;
  for (int i = 0; i < 40; ++i) {
    objects.push_back(std::make_shared<MeshObject>(
        meshtest::makePacket({.id = "p" + std::to_string(i)}, sim.now()), i, sim.now(), std::nullopt, 0));
  }
  const auto decoded = decodeForwardList(encodeForwardList(objects));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->size(), 40u);
}

}  // namespace
}  // namespace tw
