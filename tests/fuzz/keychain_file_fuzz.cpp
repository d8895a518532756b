// Keychain file: a file that loads writes again to exactly the same bytes.
#include <vector>

#include "platform/real/RealBackend.h"
#include "tests/fuzz/FuzzTarget.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> file(data, data + size);
  auto items = tw::platform::real::decodeKeychainFile(file);
  if (!items) return 0;
  const auto written = tw::platform::real::encodeKeychainFile(*items);
  auto back = tw::platform::real::decodeKeychainFile(written);
  TW_FUZZ_CHECK(back.has_value() && back->size() == items->size());
  TW_FUZZ_CHECK(tw::platform::real::encodeKeychainFile(*back) == written);
  return 0;
}
