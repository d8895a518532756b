/*
 * Looks up a mesh profile's limits in a constant table whose row 0 serves any number outside 1 to
 * 3.
 */
#include "transmitter/ProfileValues.h"

namespace tw {

namespace {

struct Row {
  std::int32_t hopsLimit, ttl, sharingTime, maxPropagation;
};

constexpr Row kProfileRows[] = {
    {100, 86400, 15000, 200},    // default (every number but 1, 2 and 3)
    {50, 3600, 10000, 50},       // 1
    {100, 302400, 10000, 250},   // 2
    {250, 604800, 15000, 1000},  // 3
};

}  // namespace

ProfileValues createProfileValues(std::uint64_t profile) {
  // The range test keeps the index in bounds for any 64-bit input: 2 reads the row with ttl
  // 302400, while 7 reads row 0.
  const Row& row = kProfileRows[profile >= 1 && profile <= 3 ? profile : 0];
  ProfileValues v;
  v.profile = profile;
  v.hopsLimit = row.hopsLimit;
  v.ttl = row.ttl;
  v.sharingTime = row.sharingTime;
  v.maxPropagation = row.maxPropagation;
  v.tracklistLimit = 50;
  return v;
}

}  // namespace tw
