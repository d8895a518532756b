/*
 * Checks the limits that createProfileValues returns for a profile number, one table row per
 * number.
 */
#include <gtest/gtest.h>

#include <limits>

#include "transmitter/ProfileValues.h"

namespace tw {
namespace {

struct ProfileCase {
  std::uint64_t profile;
  std::int32_t hops, ttl, sharing, propagation;
};

class ProfileValuesTest : public ::testing::TestWithParam<ProfileCase> {};

TEST_P(ProfileValuesTest, FillsTheProfileRow) {
  const ProfileCase& c = GetParam();
  const ProfileValues v = createProfileValues(c.profile);
  EXPECT_EQ(v.profile, c.profile);
  EXPECT_EQ(v.hopsLimit, c.hops);
  EXPECT_EQ(v.ttl, c.ttl);
  EXPECT_EQ(v.sharingTime, c.sharing);
  EXPECT_EQ(v.maxPropagation, c.propagation);
  EXPECT_EQ(v.tracklistLimit, 50);
  EXPECT_EQ(v.low_ttl, 0);
}

// Profiles 1 to 3 have rows of their own. Numbers outside that range, tried here with 0, 4 and the
// largest 64-bit value, get the same fallback row, with 100 hops and a ttl of 86400.
const ProfileCase kProfiles[] = {
    {1, 50, 3600, 10000, 50},
    {2, 100, 302400, 10000, 250},
    {3, 250, 604800, 15000, 1000},
    {0, 100, 86400, 15000, 200},
    {4, 100, 86400, 15000, 200},
    {std::numeric_limits<std::uint64_t>::max(), 100, 86400, 15000, 200},
};

INSTANTIATE_TEST_SUITE_P(Rows, ProfileValuesTest, ::testing::ValuesIn(kProfiles));

}  // namespace
}  // namespace tw
