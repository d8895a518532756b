/*
 * Checks the writing and strict parsing of timestamps with milliseconds and a zone suffix. Times
 * are built in UTC by at(), written for a given offset or for the zone of a fake clock, and
 * compared as text. The parser must bring such text back to the same instant and refuse anything
 * that deviates from the form.
 */
#include "foundation/DateUtils.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

using namespace std::chrono;

// A clock that only answers the time-zone question.
class ZoneClock : public platform::Clock {
 public:
  // The offset is the same for every instant, so no daylight-saving change can affect a result.
  explicit ZoneClock(int offset) : offset_(offset) {}
  MonoTime monotonicNow() const override { return {}; }
  WallTime wallNow() const override { return {}; }
  int timeZoneOffsetSeconds(WallTime) const override { return offset_; }

 private:
  int offset_;
};

// The fields are taken as UTC and are not checked, so callers must pass a real calendar date.
WallTime at(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms) {
  return sys_days(year(y) / mo / d) + hours(h) + minutes(mi) + seconds(s) + milliseconds(ms);
}

TEST(TimestampTest, DeviceZoneAndGmt) {
  const WallTime t = at(2017, 3, 1, 12, 5, 9, 42);
  EXPECT_EQ(dateToUTCTimestamp(t, ZoneClock(7200)), "2017-03-01T14:05:09.042+02:00");
  EXPECT_EQ(dateToZeroUTCTimestamp(t), "2017-03-01T12:05:09.042Z");
  // With false the clock's two hours are ignored and the time is written in GMT. With true the
  // local time and its offset appear: 12:05 less five hours is 07:05.
  EXPECT_EQ(dateToTimestamp(t, false, ZoneClock(7200)), "2017-03-01T12:05:09.042Z");
  EXPECT_EQ(dateToTimestamp(t, true, -5 * 3600), "2017-03-01T07:05:09.042-05:00");
}

TEST(TimestampTest, Formatting) {
  struct Case {
    WallTime t;
    int offset;
    const char* text;
  };
  // The offset is added before the date is split into fields, so it can move the day, month or
  // year. Half a second before 1970 must round down to 23:59:59.500, not towards zero. An offset
  // of -2670 s is not a whole number of minutes, so the suffix gains seconds: -00:44:30.
  const Case cases[] = {
      {at(2017, 3, 1, 12, 5, 9, 42), 0, "2017-03-01T12:05:09.042Z"},  // a device in GMT also writes Z
      {at(2017, 3, 1, 0, 30, 0, 0), -3600, "2017-02-28T23:30:00.000-01:00"},  // back over a month end
      {at(2016, 2, 29, 23, 59, 59, 999), 5 * 3600 + 45 * 60, "2016-03-01T05:44:59.999+05:45"},
      {at(1969, 12, 31, 23, 59, 59, 500), 0, "1969-12-31T23:59:59.500Z"},  // before the epoch
      {at(2020, 1, 1, 0, 0, 0, 0), -(44 * 60 + 30), "2019-12-31T23:15:30.000-00:44:30"},
      {at(2020, 1, 1, 0, 0, 0, 0) + microseconds(999), 0, "2020-01-01T00:00:00.000Z"},  // truncated
  };
  for (const Case& c : cases) EXPECT_EQ(timestampWithOffset(c.t, c.offset), c.text);
}

TEST(TimestampTest, ParsingRoundTripsAndIsStrict) {
  const WallTime t = at(2017, 3, 1, 12, 5, 9, 42);
  EXPECT_EQ(dateFromUTCTimestamp("2017-03-01T12:05:09.042Z"), t);
  EXPECT_EQ(dateFromUTCTimestamp("2017-03-01T14:05:09.042+02:00"), t);
  EXPECT_EQ(dateFromUTCTimestamp("2017-03-01T07:05:09.042-05:00"), t);
  EXPECT_EQ(dateFromUTCTimestamp("2019-12-31T23:15:30.000-00:44:30"), at(2020, 1, 1, 0, 0, 0, 0));
  EXPECT_EQ(dateFromUTCTimestamp("1969-12-31T23:59:59.500Z"), at(1969, 12, 31, 23, 59, 59, 500));
  EXPECT_EQ(dateFromUTCTimestamp("2016-02-29T00:00:00.000Z"), at(2016, 2, 29, 0, 0, 0, 0));
  // Includes a half-hour offset, -19800 s or -05:30, and +14:00.
  for (int offset : {0, 3600, -19800, 50400}) {
    EXPECT_EQ(dateFromUTCTimestamp(timestampWithOffset(t, offset)), t) << offset;
  }

  // Nearly every entry differs from a valid timestamp in one respect. The signs in "+017" and
  // "-42" fit the field width, so each field must be tested for digits, not just converted.
  // February 29 fails for 2017 while the parse of 2016 above succeeds. The last two are well
  // formed and fail on range alone.
  for (const char* bad : {"", "2017-03-01T12:05:09.042", "2017-03-01T12:05:09Z", "2017-03-01T12:05:09.04Z",
                          "2017-03-01T12:05:09.0420Z", "2017-03-01 12:05:09.042Z", "2017-3-01T12:05:09.042Z",
                          "2017-13-01T12:05:09.042Z", "2017-00-01T12:05:09.042Z", "2017-02-29T12:05:09.042Z",
                          "2017-04-31T12:05:09.042Z", "2017-03-01T24:00:00.000Z", "2017-03-01T12:60:09.042Z",
                          "2017-03-01T12:05:60.042Z", "2017-03-01T12:05:09.042z", "2017-03-01T12:05:09.042+0200",
                          "2017-03-01T12:05:09.042+02", "2017-03-01T12:05:09.042+02:60", "2017-03-01T12:05:09.042 Z",
                          "2017-03-01T12:05:09.042Z ", "+017-03-01T12:05:09.042Z", "2017-03-01T12:05:09.-42Z",
                          "9999-12-31T23:59:59.999Z",  // beyond what the wall clock holds
                          "0001-01-01T00:00:00.000Z"}) {
    EXPECT_FALSE(dateFromUTCTimestamp(bad)) << bad;
  }
}

}  // namespace
}  // namespace tw
