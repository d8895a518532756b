// Relay list files: a file that loads writes again to a file that loads to the same writing. The
// first input byte picks the file kind (modulo 3: forward list, received ids, seen packets).
#include <cmath>
#include <map>

#include "mesh/RelayStore.h"
#include "tests/fuzz/FuzzTarget.h"

namespace {

// What loading the seen-packet record keeps: bounded, finite times, and, when nothing had to make
// room, every id with its latest time.
void checkSeenPackets(tw::ByteView file) {
  auto entries = tw::decodeSeenPackets(file);
  if (!entries) return;
  std::map<std::string, double> latest;
  for (const auto& e : *entries) {
    TW_FUZZ_CHECK(!e.id.empty() && e.id.size() <= tw::kMaxPacketIdLength);
    if (!std::isfinite(e.expiresAt)) continue;
    auto [it, added] = latest.emplace(e.id, e.expiresAt);
    if (!added && e.expiresAt > it->second) it->second = e.expiresAt;
  }
  tw::SeenPackets seen;
  seen.assign(*entries);
  const auto items = seen.items();
  TW_FUZZ_CHECK(items.size() == seen.size() && items.size() <= tw::SeenPackets::kCapacity);
  for (std::size_t i = 0; i < items.size(); ++i) {
    TW_FUZZ_CHECK(std::isfinite(items[i].expiresAt) && seen.contains(items[i].id));
    if (i > 0) TW_FUZZ_CHECK(items[i - 1].id < items[i].id);
    auto it = latest.find(items[i].id);
    TW_FUZZ_CHECK(it != latest.end());
    if (entries->size() <= tw::SeenPackets::kCapacity) TW_FUZZ_CHECK(it->second == items[i].expiresAt);
  }
  if (entries->size() <= tw::SeenPackets::kCapacity) TW_FUZZ_CHECK(items.size() == latest.size());
  auto back = tw::decodeSeenPackets(tw::encodeSeenPackets(items));
  TW_FUZZ_CHECK(back && *back == items);
  tw::SeenPackets again;
  again.assign(*back);
  TW_FUZZ_CHECK(again.items() == items);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const tw::ByteView file = tw::fuzz::input(data + 1, size - 1);
  if (data[0] % 3 == 2) {
    checkSeenPackets(file);
  } else if (data[0] % 3 == 1) {
    auto ids = tw::decodeReceivedIds(file);
    if (!ids) return 0;
    TW_FUZZ_CHECK(ids->size() <= tw::ReceivedIds::kCapacity);
    const tw::Bytes written = tw::encodeReceivedIds(*ids);
    auto back = tw::decodeReceivedIds(written);
    TW_FUZZ_CHECK(back && *back == *ids);
  } else {
    auto objects = tw::decodeForwardList(file);
    if (!objects) return 0;
    TW_FUZZ_CHECK(objects->size() <= tw::ForwardList::kCapacity);
    const tw::Bytes written = tw::encodeForwardList(*objects);
    auto back = tw::decodeForwardList(written);
    TW_FUZZ_CHECK(back && back->size() == objects->size());
    TW_FUZZ_CHECK(tw::encodeForwardList(*back) == written);
  }
  return 0;
}
