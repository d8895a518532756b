/*
 * Writes instants as fixed-layout timestamps with milliseconds and a zone, and reads that layout
 * back. All the writers end in timestampWithOffset and differ only in where the offset comes from:
 * a clock, the caller, or a constant zero. The reader goes the other way in strict steps: layout
 * and ranges, then the zone, then a range check in milliseconds before the conversion to clock
 * ticks.
 */
#include "foundation/DateUtils.h"

#include <cstdio>
#include <cstdlib>
#include <limits>

namespace tw {

namespace {
using namespace std::chrono;

// Reads `n` ASCII digits at `pos`; -1 when any is missing.
int digitsAt(std::string_view s, std::size_t pos, std::size_t n) {
  // Signs and spaces are not digits, so a valid field is never negative and -1 can only mean
  // failure.
  if (pos + n > s.size()) return -1;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}
}  // namespace

std::string timestampWithOffset(WallTime date, int offsetSeconds) {
  // floor rounds towards the past, also before 1970: half a millisecond before the epoch becomes
  // 1969-12-31T23:59:59.999. The offset is added first and the sum split as if it were GMT, which
  // gives the local date and time; flooring to days keeps the time of day non-negative.
  const auto local = floor<milliseconds>(date) + seconds(offsetSeconds);
  const auto day = floor<days>(local);
  const year_month_day ymd(day);
  const hh_mm_ss<milliseconds> tod(local - day);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03d", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                        static_cast<int>(tod.seconds().count()), static_cast<int>(tod.subseconds().count()));
  std::string out(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  if (offsetSeconds == 0) {
    out += 'Z';
    return out;
  }
  // The sign is written separately, so the divisions work on the magnitude: -19800 gives "-05:30".
  // Widening first matters because the lowest int has no positive counterpart in int.
  const long long abs = std::llabs(static_cast<long long>(offsetSeconds));
  n = std::snprintf(buf, sizeof buf, "%c%02lld:%02lld", offsetSeconds < 0 ? '-' : '+', abs / 3600, abs / 60 % 60);
  out.append(buf, static_cast<std::size_t>(n));
  if (abs % 60 != 0) {
    n = std::snprintf(buf, sizeof buf, ":%02lld", abs % 60);
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::string dateToTimestamp(WallTime date, bool addingTimezone, const platform::Clock& clock) {
  // The offset is asked for at the date being written, not at the present moment, so a zone whose
  // offset changes over the year is written correctly. Without the flag the clock is not
  // consulted.
  return timestampWithOffset(date, addingTimezone ? clock.timeZoneOffsetSeconds(date) : 0);
}

std::string dateToTimestamp(WallTime date, bool addingTimezone, int timeZoneOffsetSeconds) {
  return timestampWithOffset(date, addingTimezone ? timeZoneOffsetSeconds : 0);
}

std::string dateToUTCTimestamp(WallTime date, const platform::Clock& clock) { return dateToTimestamp(date, true, clock); }

std::string dateToUTCTimestamp(WallTime date, int timeZoneOffsetSeconds) {
  return dateToTimestamp(date, true, timeZoneOffsetSeconds);
}

std::string dateToZeroUTCTimestamp(WallTime date) { return timestampWithOffset(date, 0); }

std::optional<WallTime> dateFromUTCTimestamp(std::string_view s) {
  // yyyy-MM-ddTHH:mm:ss.SSS is 23 characters, then the zone.
  if (s.size() < 24) return std::nullopt;
  // The length check above makes every fixed index up to 23 valid, here and in the separator test.
  const int y = digitsAt(s, 0, 4), mo = digitsAt(s, 5, 2), d = digitsAt(s, 8, 2);
  const int h = digitsAt(s, 11, 2), mi = digitsAt(s, 14, 2), sec = digitsAt(s, 17, 2), ms = digitsAt(s, 20, 3);
  if (y < 0 || mo < 0 || d < 0 || h < 0 || mi < 0 || sec < 0 || ms < 0) return std::nullopt;
  if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':' || s[19] != '.') return std::nullopt;
  // Second 60 is refused, so a leap second does not parse.
  if (h > 23 || mi > 59 || sec > 59) return std::nullopt;
  const year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // Rejects months and days that do not exist, such as 30 February, which sys_days would otherwise
  // carry over into March.
  if (!ymd.ok()) return std::nullopt;

  long long offset = 0;
  const std::string_view zone = s.substr(23);
  if (zone != "Z") {
    // The size is tested first, so that zone[3] is read only when it exists. Six characters are
    // +hh:mm, nine are +hh:mm:ss.
    if ((zone.size() != 6 && zone.size() != 9) || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') {
      return std::nullopt;
    }
    const int oh = digitsAt(zone, 1, 2), om = digitsAt(zone, 4, 2);
    int os = 0;
    if (zone.size() == 9) {
      if (zone[6] != ':') return std::nullopt;
      os = digitsAt(zone, 7, 2);
    }
    if (oh < 0 || om < 0 || os < 0 || oh > 23 || om > 59 || os > 59) return std::nullopt;
    offset = (oh * 3600LL + om * 60LL + os) * (zone[0] == '-' ? -1 : 1);
  }

  // The offset is subtracted because the fields are local time: 12:00 at +02:00 is 10:00 GMT.
  const long long totalMs = (sys_days(ymd).time_since_epoch().count() * 86400LL + h * 3600LL + mi * 60LL + sec - offset) * 1000LL + ms;
  // The wall clock counts in a finer unit than milliseconds and covers a narrower range of years.
  constexpr long long kPerMs = duration_cast<WallTime::duration>(milliseconds(1)).count();
  // With nanosecond ticks kPerMs is 1000000 and the limit falls in the year 2262. Testing before
  // the cast keeps its multiplication from overflowing.
  constexpr long long kMaxMs = std::numeric_limits<WallTime::rep>::max() / kPerMs;
  if (totalMs > kMaxMs || totalMs < -kMaxMs) return std::nullopt;
  return WallTime(duration_cast<WallTime::duration>(milliseconds(totalMs)));
}

}  // namespace tw
