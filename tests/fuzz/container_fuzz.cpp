// Encoded-data container: a container that decodes is exactly the writing of its items.
#include "foundation/EncodedData.h"
#include "tests/fuzz/FuzzTarget.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto items = tw::decodeTWData(tw::fuzz::input(data, size));
  if (!items) return 0;
  std::size_t total = 0;
  for (const auto& item : *items) total += 5 + item.size();
  TW_FUZZ_CHECK(total == size);  // nothing read beyond the input, nothing left over
  auto written = tw::createTWEncodedData(*items);
  TW_FUZZ_CHECK(written.has_value() && *written == tw::fuzz::bytes(data, size));
  return 0;
}
