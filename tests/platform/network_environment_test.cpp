/*
 * Runs hasLocalMulticastInterface over a table of interface lists, one named test for each row,
 * and compares its answer with the one the row expects.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/Reachability.h"

namespace tw::platform {
namespace {

struct RuleCase {
  const char* name;
  std::vector<NetworkInterface> interfaces;
  bool wifi;
};

class LocalMulticastRuleTest : public ::testing::TestWithParam<RuleCase> {};

TEST_P(LocalMulticastRuleTest, NeedsAnUpMulticastInterfaceOtherThanLoopback) {
  EXPECT_EQ(hasLocalMulticastInterface(GetParam().interfaces), GetParam().wifi);
}

using I = NetworkInterface;
// The flags after the name are up, multicast and loopback, in that order. LoopbackOnly sets all
// three and still expects false.
const RuleCase kRuleCases[] = {
    {"UpMulticast", {{"lo", true, false, true}, {"wlan0", true, true, false}}, true},
    {"LoopbackOnly", {{"lo", true, true, true}}, false},
    {"Down", {{"wlan0", false, true, false}}, false},
    {"NoMulticast", {{"tun0", true, false, false}}, false},
    {"UnnamedStillCounts", {{std::nullopt, true, true, false}}, true},
    {"Empty", {}, false},
};

INSTANTIATE_TEST_SUITE_P(Interfaces, LocalMulticastRuleTest, ::testing::ValuesIn(kRuleCases),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace tw::platform
