// JSON sanitiser: any value (read from MessagePack, which carries every kind) sanitises to JSON that
// writes, reads back, and writes again to the same text.
#include "foundation/Json.h"
#include "foundation/JsonSanitizer.h"
#include "foundation/MessagePack.h"
#include "tests/fuzz/FuzzTarget.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = tw::msgpack::decode(tw::fuzz::input(data, size));
  if (!value) return 0;
  const tw::Value clean = tw::sanitizedValueForJSON(*value);
  auto text = tw::json::encode(clean);
  TW_FUZZ_CHECK(text.has_value());
  auto back = tw::json::decode(*text);
  TW_FUZZ_CHECK(back.has_value());
  TW_FUZZ_CHECK(tw::json::encode(*back) == text);
  return 0;
}
