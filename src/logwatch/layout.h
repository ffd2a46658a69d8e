#pragma once
// Reading time texts with a layout in the reference-date notation: the
// moment Mon Jan 2 15:04:05 MST 2006 written the way the text writes its
// times ("Jan _2 15:04:05", "2006-01-02T15:04:05.000Z07:00", ...).
//
// Components: 2006 06 | 01 1 Jan January | 02 2 _2 | 002 __2 (day of the
// year) | 15 03 3 | 04 4 | 05 5 | PM pm | MST (zone abbreviation) | -0700
// -07:00 -07 -070000 -07:00:00 and the Z forms (Z0700 Z07:00 Z07 ...),
// which also take "Z" for UTC | .000 ,000 .999 ,999 (any count of 0s or 9s;
// 0s want exactly that many digits, 9s take any) | Mon Monday (checked, not
// used). A fraction after the seconds is read even when the layout has none.
// Other layout text must match; a blank matches one or more blanks.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.h"

namespace vigil::logwatch {

// The local time zone as the parser needs it; an interface so tests can fix
// one. Implementations must be usable from any thread.
class TimeZone {
 public:
  virtual ~TimeZone() = default;
  // Offset east of UTC, in seconds, in effect at the Unix second `unix`.
  virtual int OffsetAt(int64_t unix) const = 0;
  // The offset the abbreviation `name` ("CEST") stands for near `unix`,
  // when the zone uses that name.
  virtual std::optional<int> OffsetOfName(std::string_view name, int64_t unix) const = 0;
};

// The process's zone (TZ, else /etc/localtime), through the C library.
const TimeZone& LocalTimeZone();

// A zone with one name and one offset.
class FixedTimeZone : public TimeZone {
 public:
  FixedTimeZone(std::string name, int offset_seconds) : name_(std::move(name)), offset_(offset_seconds) {}
  int OffsetAt(int64_t) const override { return offset_; }
  std::optional<int> OffsetOfName(std::string_view name, int64_t) const override;

 private:
  std::string name_;
  int offset_;
};

// Parses `value` by `layout`. Without a zone in the text the time is taken
// in `zone`; a numeric offset or "Z"/"UTC" in the text decides instead, and
// an abbreviation counts when `zone` knows it, else it is read as UTC.
// A parsed year 0 (a layout without year) becomes the year of `now` in
// `zone`, keeping month, day and clock time (29 February of a year that
// has none becomes 1 March). Times beyond what the clock's time point
// holds (about 1678..2261) are clamped to its ends.
// Errors are plain reasons such as
//   parsing time "x" as "Jan _2": cannot parse "x" as "Jan"
//   parsing time "Feb 30 10:00:00": day out of range
core::Result<std::chrono::system_clock::time_point> ParseTimeLayout(std::string_view layout, std::string_view value,
                                                                    std::chrono::system_clock::time_point now,
                                                                    const TimeZone& zone = LocalTimeZone());

}  // namespace vigil::logwatch
