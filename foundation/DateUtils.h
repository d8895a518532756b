#pragma once
// Timestamps in the format yyyy-MM-dd'T'HH:mm:ss.SSSZZZZZ (en_US_POSIX): milliseconds truncated,
// the offset written as +02:00 or -05:00 (with :SS when the offset has seconds) and as Z when it is
// zero. The device's time zone comes from its Clock; nothing here reads the real clock. Pure; any
// thread.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Clock.h"

namespace tw {

using WallTime = std::chrono::system_clock::time_point;

// `date` in the zone `offsetSeconds` east of GMT.
std::string timestampWithOffset(WallTime date, int offsetSeconds);

// With `addingTimezone` in the device's zone (its offset at `date`), otherwise in GMT.
std::string dateToTimestamp(WallTime date, bool addingTimezone, const platform::Clock& clock);
std::string dateToTimestamp(WallTime date, bool addingTimezone, int timeZoneOffsetSeconds);
// dateToTimestamp with the flag set: the device's zone.
std::string dateToUTCTimestamp(WallTime date, const platform::Clock& clock);
std::string dateToUTCTimestamp(WallTime date, int timeZoneOffsetSeconds);
// dateToTimestamp with the flag clear: GMT, ending in Z.
std::string dateToZeroUTCTimestamp(WallTime date);

// The instant a text of exactly this format names; none for anything else (another layout, a field
// out of range, a day the month does not have, an instant the wall clock cannot hold).
std::optional<WallTime> dateFromUTCTimestamp(std::string_view text);

}  // namespace tw
