// Ascii85: decoded bytes encode to a text that decodes to the same bytes.
#include <string_view>

#include "foundation/Ascii85.h"
#include "tests/fuzz/FuzzTarget.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto decoded = tw::dataWithAscii85String(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!decoded) return 0;
  auto text = tw::ascii85EncodedString(*decoded);
  if (decoded->empty()) return 0;
  TW_FUZZ_CHECK(text.has_value());
  auto back = tw::dataWithAscii85String(*text);
  TW_FUZZ_CHECK(back.has_value() && *back == *decoded);
  return 0;
}
