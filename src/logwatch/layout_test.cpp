/*
 * Checks ParseTimeLayout against tables that pair a layout and a text with either the expected UTC
 * instant or the exact error message. Each parsed time goes through FormatUtc, so a failure shows
 * two readable texts, while Utc builds the fixed "now" that supplies missing years. Most cases run
 * in a constant +08:00 zone and do not depend on the machine's settings. The LocalZoneTest cases
 * go through LocalTimeZone instead, so their fixture replaces the process-wide TZ variable before
 * the test and puts it back afterwards.
 */
#include "logwatch/layout.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace vigil::logwatch {
namespace {

using namespace std::chrono;
using TimePoint = system_clock::time_point;

// "2024-03-04T23:08:09.5Z": the expectation side, through the C library.
std::string FormatUtc(TimePoint t) {
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  // Rounds down rather than toward zero, so the fraction below is never negative for times before
  // 1970. For ns = -1500000000 this gives secs = -2 and frac = 500000000, which is half a second
  // after 23:59:58; plain division would give -1 and a negative fraction.
  time_t secs = static_cast<time_t>(ns >= 0 ? ns / 1000000000 : (ns - 999999999) / 1000000000);
  long frac = static_cast<long>(ns - static_cast<int64_t>(secs) * 1000000000);
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (frac != 0) {
    // Adding 1000000000 and dropping the leading 1 keeps the leading zeros: 1000000 ns becomes
    // "1001000000", then "001000000", and is trimmed to "001". The trimming loop must stop because
    // frac is not 0, so some digit is not '0'.
    std::string digits = std::to_string(frac + 1000000000).substr(1);
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + "Z";
}

// Takes the calendar year and a month from 1 to 12, which struct tm wants as years since 1900 and
// months from 0. timegm reads the fields as UTC whatever TZ says, so the result stays the same
// while LocalZoneTest has TZ changed.
TimePoint Utc(int y, int mo, int d, int h, int mi, int s) {
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return system_clock::from_time_t(timegm(&tm));
}

// At +08:00 any local time before 08:00 falls on the previous UTC day, so a lost or reversed
// offset shows up in the date too. The name matters as well: the CST row resolves through it,
// while PDT is unknown here.
const FixedTimeZone kShanghai("CST", 8 * 3600);

TEST(ParseTimeLayout, RealFormats) {
  // Only the year of this moment shows in the results, in rows whose layout has none. A missing
  // month and day read as 1 January: "3:04PM" is 15:04 on 2024-01-01 at +08:00, hence 07:04 UTC.
  const TimePoint now = Utc(2024, 6, 15, 12, 0, 0);
  struct Case {
    const char* layout;
    const char* value;
    const char* want;  // UTC
  } cases[] = {
      // syslog: no year, local zone (+08:00 here)
      {"Jan _2 15:04:05", "Mar  5 07:08:09", "2024-03-04T23:08:09Z"},
      {"Jan _2 15:04:05", "Dec 31 23:59:59", "2024-12-31T15:59:59Z"},
      {"Jan _2 15:04:05", "Oct 10 13:55:36", "2024-10-10T05:55:36Z"},
      {"Jan 2 15:04:05", "Oct 10 13:55:36", "2024-10-10T05:55:36Z"},
      // RFC 3339 with fraction and zone
      {"2006-01-02T15:04:05.999999999Z07:00", "2024-05-06T07:08:09.123456789+02:00", "2024-05-06T05:08:09.123456789Z"},
      {"2006-01-02T15:04:05.999999999Z07:00", "2024-05-06T07:08:09Z", "2024-05-06T07:08:09Z"},
      {"2006-01-02T15:04:05Z07:00", "2024-05-06T07:08:09.25-03:30", "2024-05-06T10:38:09.25Z"},
      {"2006-01-02T15:04:05.000Z0700", "2024-05-06T07:08:09.500-0130", "2024-05-06T08:38:09.5Z"},
      {"2006-01-02T15:04:05,000Z07", "2024-05-06T07:08:09,001Z", "2024-05-06T07:08:09.001Z"},
      // application logs
      {"2006-01-02 15:04:05.000", "2024-01-02 03:04:05.678", "2024-01-01T19:04:05.678Z"},
      {"2006-01-02 15:04:05", "2024-01-02 03:04:05.25", "2024-01-01T19:04:05.25Z"},  // unannounced fraction
      {"2006/01/02 15:04:05", "2024/01/02   03:04:05", "2024-01-01T19:04:05Z"},      // a blank matches several
      {"2006-01-02 15:04:05 -07", "2024-01-02 03:04:05 +05", "2024-01-01T22:04:05Z"},
      // nginx / Apache
      {"02/Jan/2006:15:04:05 -0700", "10/Oct/2023:13:55:36 -0700", "2023-10-10T20:55:36Z"},
      // Unix date and friends: zone abbreviations
      {"Mon Jan _2 15:04:05 MST 2006", "Tue Mar  5 07:08:09 UTC 2024", "2024-03-05T07:08:09Z"},
      {"Mon Jan _2 15:04:05 MST 2006", "Tue Mar  5 07:08:09 CST 2024", "2024-03-04T23:08:09Z"},  // known to the zone
      {"Mon Jan _2 15:04:05 MST 2006", "Tue Mar  5 07:08:09 PDT 2024", "2024-03-05T07:08:09Z"},  // unknown: as UTC
      {"Monday, 02-Jan-06 15:04:05 MST", "Tuesday, 05-Mar-24 07:08:09 UTC", "2024-03-05T07:08:09Z"},
      {"January 2, 2006", "march 5, 2024", "2024-03-04T16:00:00Z"},  // names ignore case
      // 12-hour clocks
      {"3:04PM", "3:04PM", "2024-01-01T07:04:00Z"},
      {"3:04PM", "12:30AM", "2023-12-31T16:30:00Z"},
      {"06-1-2 3:4:5 pm", "24-1-2 3:4:5 pm", "2024-01-02T07:04:05Z"},
      {"06-1-2 03:04:05 PM", "69-1-2 12:00:00 PM", "1969-01-02T04:00:00Z"},
      // day of the year
      {"2006-002 15:04", "2024-060 08:00", "2024-02-29T00:00:00Z"},
      {"2006 __2", "2023  60", "2023-02-28T16:00:00Z"},
  };
  for (const auto& c : cases) {
    auto got = ParseTimeLayout(c.layout, c.value, now, kShanghai);
    // Stops the test at the first text that fails to parse, since the next line reads the value; a
    // merely wrong time is reported and the remaining rows still run.
    ASSERT_FALSE(got.err) << c.layout << " / " << c.value << ": " << got.err.message();
    EXPECT_EQ(FormatUtc(got.value), c.want) << c.layout << " / " << c.value;
  }
}

// The messages are compared whole, so any change of wording must be made here too. A text that
// does not fit the layout is reported with the layout, the unread rest of the text and the element
// that failed; a value out of range or extra text is reported without the layout. In the last row
// the value holds the single byte 0xFF, while the raw string expects it spelled out as the four
// characters \xff.
TEST(ParseTimeLayout, Errors) {
  const TimePoint now = Utc(2024, 6, 15, 12, 0, 0);
  struct Case {
    const char* layout;
    const char* value;
    const char* error;
  } cases[] = {
      {"Jan _2 15:04:05", "Foo  5 07:08:09",
       R"(parsing time "Foo  5 07:08:09" as "Jan _2 15:04:05": cannot parse "Foo  5 07:08:09" as "Jan")"},
      {"2006-01-02", "2024/01/02", R"(parsing time "2024/01/02" as "2006-01-02": cannot parse "/01/02" as "-")"},
      {"2006-01-02 15:04:05.000", "2024-01-02 03:04:05.6",
       R"(parsing time "2024-01-02 03:04:05.6" as "2006-01-02 15:04:05.000": cannot parse ".6" as ".000")"},
      {"Jan _2", "", R"(parsing time "" as "Jan _2": cannot parse "" as "Jan")"},
      {"2006-01-02", "2024-13-01", R"(parsing time "2024-13-01": month out of range)"},
      {"2006-01-02", "2024-02-30", R"(parsing time "2024-02-30": day out of range)"},
      {"2006-01-02", "2023-02-29", R"(parsing time "2023-02-29": day out of range)"},
      {"15:04:05", "25:00:00", R"(parsing time "25:00:00": hour out of range)"},
      {"15:04:05", "10:60:00", R"(parsing time "10:60:00": minute out of range)"},
      {"2006-01-02", "2024-01-02 extra", R"(parsing time "2024-01-02 extra": extra text: " extra")"},
      {"15:04 -0700", "10:00 +2500", R"(parsing time "10:00 +2500": time zone offset hour out of range)"},
      {"15:04 -0700", "10:00 *0100", R"(parsing time "10:00 *0100" as "15:04 -0700": cannot parse "*0100" as "-0700")"},
      {"2006-002", "2023-366", R"(parsing time "2023-366": day-of-year out of range)"},
      {"Jan 2006-002", "Mar 2024-060", R"(parsing time "Mar 2024-060": day-of-year does not match month)"},
      {"3PM", "3XM", R"(parsing time "3XM" as "3PM": cannot parse "XM" as "PM")"},
      {"Jan _2 15:04:05", "Mar\xff 5",
       R"(parsing time "Mar\xff 5" as "Jan _2 15:04:05": cannot parse "\xff 5" as " ")"},
  };
  for (const auto& c : cases) {
    auto got = ParseTimeLayout(c.layout, c.value, now, kShanghai);
    // The streamed text is evaluated only when the assertion fails, so FormatUtc sees a value only
    // if parsing unexpectedly succeeded.
    ASSERT_TRUE(got.err) << c.layout << " / " << c.value << " gave " << FormatUtc(got.value);
    EXPECT_EQ(got.err.message(), c.error);
  }
}

TEST(ParseTimeLayout, YearlessTextsTakeTheCurrentYearOfTheZone) {
  // 2023 has no 29 February: the day runs on into March, as date arithmetic does.
  auto leap = ParseTimeLayout("Jan _2 15:04:05", "Feb 29 10:00:00", Utc(2023, 6, 1, 0, 0, 0), kShanghai);
  ASSERT_FALSE(leap.err) << leap.err.message();
  EXPECT_EQ(FormatUtc(leap.value), "2023-03-01T02:00:00Z");

  // 20:00 UTC on 31 December is already the new year at +08:00.
  auto turn = ParseTimeLayout("Jan _2 15:04:05", "Jan  1 00:00:01", Utc(2023, 12, 31, 20, 0, 0), kShanghai);
  ASSERT_FALSE(turn.err) << turn.err.message();
  // Now is 04:00 on 1 January 2024 in the zone, so the year is 2024. Taking the year from UTC
  // would give 2023 and a result twelve months too early.
  EXPECT_EQ(FormatUtc(turn.value), "2023-12-31T16:00:01Z");

  // A text with its own offset keeps it; only the year comes from now.
  auto offset = ParseTimeLayout("Jan _2 15:04:05 -0700", "Jul  4 12:00:00 +0000", Utc(2021, 1, 1, 0, 0, 0), kShanghai);
  ASSERT_FALSE(offset.err) << offset.err.message();
  // Noon stays noon because of the +0000 in the text; the zone's +08:00 would have given 04:00.
  EXPECT_EQ(FormatUtc(offset.value), "2021-07-04T12:00:00Z");
}

// The process zone through the C library, with a POSIX rule so no zone
// database is needed: CET (+1) in winter, CEST (+2) from the last Sunday of
// March 02:00 to the last Sunday of October 03:00.
class LocalZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string before setenv runs, because the pointer from getenv may not survive a
    // change to the variable.
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    // POSIX counts offsets west of Greenwich as positive, so "CET-1" means one hour ahead of UTC.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    // Makes the C library take up the new TZ; localtime_r is not required to look at the variable
    // by itself.
    tzset();
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty when TZ was not set at all, in which case TearDown removes the variable instead of
  // setting it.
  std::optional<std::string> saved_;
};

// The skipped-hour row takes 02:30 at the winter offset of +1, giving 01:30 UTC. The CET row in
// July gives 11:00 rather than 10:00 UTC, which shows that the written name wins over the offset
// in effect.
TEST_F(LocalZoneTest, OffsetsFollowDaylightSaving) {
  const TimePoint now = Utc(2024, 6, 15, 12, 0, 0);
  struct Case {
    const char* layout;
    const char* value;
    const char* want;
  } cases[] = {
      {"2006-01-02 15:04:05", "2024-07-01 12:00:00", "2024-07-01T10:00:00Z"},
      {"2006-01-02 15:04:05", "2024-01-15 12:00:00", "2024-01-15T11:00:00Z"},
      // In the hour the clocks skip, the offset before the change applies.
      {"2006-01-02 15:04:05", "2024-03-31 02:30:00", "2024-03-31T01:30:00Z"},
      {"Jan _2 15:04:05 MST", "Jul  1 12:00:00 CEST", "2024-07-01T10:00:00Z"},
      // A name of the zone not in effect at that time still counts.
      {"Jan _2 15:04:05 MST", "Jul  1 12:00:00 CET", "2024-07-01T11:00:00Z"},
  };
  for (const auto& c : cases) {
    auto got = ParseTimeLayout(c.layout, c.value, now, LocalTimeZone());
    ASSERT_FALSE(got.err) << c.value << ": " << got.err.message();
    EXPECT_EQ(FormatUtc(got.value), c.want) << c.value;
  }
}

}  // namespace
}  // namespace vigil::logwatch
