// Service names found by browsing, taken apart into group id, user UUID and time part: a name parses
// exactly when it has three "|"-separated parts, the user's CRC is the CRC-32 of the second part (all
// bits set otherwise), a name made again from what parsed gives the same parts, and the connection
// rule never lets both sides of a pair connect. The input is two names, split at the first NUL.
#include <algorithm>
#include <string>
#include <string_view>

#include "foundation/StringUtils.h"
#include "tests/fuzz/FuzzTarget.h"
#include "wifi/NTSPackets.h"

namespace {

void checkName(std::string_view name) {
  const auto ids = tw::nts::extractIdentifiersFromServiceName(name);
  const auto bars = std::count(name.begin(), name.end(), '|');
  TW_FUZZ_CHECK(ids.has_value() == (bars == 2));
  const auto uuid = tw::nts::extractUUIDFromServiceName(name);
  const std::uint64_t crc = tw::nts::extractCRCFromServiceName(name);
  TW_FUZZ_CHECK(tw::nts::extractCRCStringFromServiceName(name) == std::to_string(crc));
  if (!ids) {
    TW_FUZZ_CHECK(!uuid && crc == tw::nts::kUnparsableCRC);
    return;
  }
  TW_FUZZ_CHECK(uuid == ids->second);
  TW_FUZZ_CHECK(crc == tw::crc32(ids->second));
  const std::string prefix = ids->first + "|" + ids->second + "|";
  TW_FUZZ_CHECK(name.substr(0, prefix.size()) == prefix);
  // Only names of group ids and users without bars can be made again.
  const std::string again = tw::nts::makeServiceName(ids->first, ids->second, 123456789.5);
  TW_FUZZ_CHECK(tw::nts::extractIdentifiersFromServiceName(again) == ids);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = input.find('\0');
  const std::string_view local = input.substr(0, cut);
  const std::string_view found = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);
  checkName(local);
  checkName(found);
  TW_FUZZ_CHECK(!(tw::nts::shouldConnect(local, found) && tw::nts::shouldConnect(found, local)));
  TW_FUZZ_CHECK(!tw::nts::shouldConnect(local, local));
  return 0;
}
