// JSON reader: whatever decodes writes again, and that text reads back to the same writing.
#include <string_view>

#include "foundation/Json.h"
#include "tests/fuzz/FuzzTarget.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = tw::json::decode(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;
  auto text = tw::json::encode(*value);
  TW_FUZZ_CHECK(text.has_value());  // decoded JSON holds no bytes, NaN or infinity
  auto again = tw::json::decode(*text);
  TW_FUZZ_CHECK(again.has_value());
  TW_FUZZ_CHECK(tw::json::encode(*again) == text);
  return 0;
}
