// Relay list files: a file that loads writes again to a file that loads to the same writing. The
// first input byte picks the file kind.
#include "mesh/RelayStore.h"
#include "tests/fuzz/FuzzTarget.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const tw::ByteView file = tw::fuzz::input(data + 1, size - 1);
  if (data[0] & 1) {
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
