// Binary property lists (keychain item dictionaries): a dictionary that reads writes again to a list
// that reads back, and that one too. (Bytes are not compared: libplist's writing of some hostile
// inputs is not stable from one run to the next.)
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
  TW_FUZZ_CHECK(tw::KeychainUtil::dictionaryFromData(*rewritten).has_value());
  return 0;
}
