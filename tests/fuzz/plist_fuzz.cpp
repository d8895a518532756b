// Binary property lists (keychain item dictionaries): a dictionary that reads writes again to one
// that reads back, and from then on writing and reading are exact. (Text that is no valid UTF-8 in
// the input is repaired by the first writing, so only the second one is compared.)
#include "security/KeychainUtil.h"
#include "tests/fuzz/FuzzTarget.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto dictionary = tw::KeychainUtil::dictionaryFromData(tw::fuzz::bytes(data, size));
  if (!dictionary) return 0;
  auto written = tw::KeychainUtil::dataFromDictionary(*dictionary);
  if (!written) return 0;  // a read value the writer refuses (text holding NUL) is not written
  auto back = tw::KeychainUtil::dictionaryFromData(*written);
  TW_FUZZ_CHECK(back.has_value());
  auto rewritten = tw::KeychainUtil::dataFromDictionary(*back);
  TW_FUZZ_CHECK(rewritten.has_value());
  auto again = tw::KeychainUtil::dictionaryFromData(*rewritten);
  TW_FUZZ_CHECK(again.has_value());
  TW_FUZZ_CHECK(tw::KeychainUtil::dataFromDictionary(*again) == rewritten);  // bytes: NaN never equals itself
  return 0;
}
