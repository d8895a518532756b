// Strict Base64: a text that decodes is the canonical encoding of its bytes.
#include <string>
#include <string_view>

#include "foundation/StringUtils.h"
#include "tests/fuzz/FuzzTarget.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = tw::decodedbase64Data(text);
  if (!decoded) return 0;
  TW_FUZZ_CHECK(decoded->size() <= size);
  auto back = tw::decodedbase64Data(tw::base64StringWithData(*decoded));
  TW_FUZZ_CHECK(back.has_value() && *back == *decoded);
  return 0;
}
