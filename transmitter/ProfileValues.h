#pragma once
// The mesh relay's limits for a profile number. Pure; any thread.

#include <cstdint>

namespace tw {

struct ProfileValues {
  std::uint64_t profile = 0;        // the profile number the record was made for
  std::int32_t hopsLimit = 0;       // hop budget of a new mesh packet
  std::int32_t ttl = 0;             // lifetime of a new mesh packet, seconds
  std::int32_t low_ttl = 0;         // kept for the record's layout; nothing sets or reads it
  std::int32_t sharingTime = 0;     // how long a device keeps relaying a packet, seconds
  std::int32_t maxPropagation = 0;  // how many users a device may give a packet to
  std::int32_t tracklistLimit = 0;  // most track points a packet keeps

  friend bool operator==(const ProfileValues&, const ProfileValues&) = default;
};

// Profiles 1, 2 and 3 have rows of their own; every other number (0 included) gets the default row.
ProfileValues createProfileValues(std::uint64_t profile);

}  // namespace tw
