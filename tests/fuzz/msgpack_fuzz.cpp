// MessagePack reader: whatever decodes writes again, and the canonical writing is a fixed point.
#include "foundation/MessagePack.h"
#include "tests/fuzz/FuzzTarget.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = tw::msgpack::decode(tw::fuzz::input(data, size));
  if (!value) return 0;
  const tw::Bytes canonical = tw::msgpack::encode(*value);
  auto again = tw::msgpack::decode(canonical);
  TW_FUZZ_CHECK(again.has_value());
  TW_FUZZ_CHECK(tw::msgpack::encode(*again) == canonical);
  return 0;
}
