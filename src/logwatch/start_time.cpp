/*
 * Works out the earliest time from which log lines count. GetStartTime takes the clock reading and
 * the uptime as arguments, parses the two duration texts, and returns the later of two candidates:
 * boot time plus delay, and the lookback floor. GetUptimeDuration reads an uptime from the kernel
 * in the unit that argument takes.
 */
#include "logwatch/start_time.h"

#include <errno.h>
#include <sys/sysinfo.h>

#include <cstdint>

#include "core/text.h"
#include "logwatch/duration.h"
#include "logwatch/template.h"

namespace vigil::logwatch {
namespace {

using TimePoint = std::chrono::system_clock::time_point;

// t + d, held at the ends of the time point's range instead of wrapping.
TimePoint AddSaturating(TimePoint t, std::chrono::nanoseconds d) {
  using Dur = TimePoint::duration;
  const auto step = std::chrono::duration_cast<Dur>(d).count();
  Dur::rep sum = 0;
  if (__builtin_add_overflow(t.time_since_epoch().count(), step, &sum)) {
    // The sum can only overflow in the direction of step, so its sign picks the end.
    return step < 0 ? TimePoint::min() : TimePoint::max();
  }
  return TimePoint(Dur(sum));
}

// -d without overflow for the most negative duration.
std::chrono::nanoseconds Negate(std::chrono::nanoseconds d) {
  // INT64_MIN has no positive counterpart, so the result is one nanosecond short.
  if (d.count() == INT64_MIN) return std::chrono::nanoseconds(INT64_MAX);
  return -d;
}

}  // namespace

core::Result<std::chrono::nanoseconds> GetUptimeDuration() {
  struct sysinfo info {};
  if (sysinfo(&info) != 0) return core::Error("failed to get system info: " + core::ErrnoText(errno));
  return std::chrono::nanoseconds(std::chrono::seconds(info.uptime));
}

core::Result<TimePoint> GetStartTime(TimePoint now, std::chrono::nanoseconds uptime, std::string_view lookback,
                                     std::string_view delay) {
  TimePoint start = AddSaturating(now, Negate(uptime));
  if (!delay.empty()) {
    auto d = ParseDuration(delay);
    if (d.err) return core::Error("failed to parse delay duration " + Quote(delay) + ": " + d.err.message());
    start = AddSaturating(start, d.value);
  }
  TimePoint floor = now;
  if (!lookback.empty()) {
    auto l = ParseDuration(lookback);
    if (l.err) return core::Error("failed to parse lookback duration " + Quote(lookback) + ": " + l.err.message());
    floor = AddSaturating(now, Negate(l.value));
  }
  // With an uptime of 1h, a delay of 10m and a lookback of 2h, start is now - 50m and floor is now
  // - 2h, so now - 50m wins.
  return start < floor ? floor : start;
}

}  // namespace vigil::logwatch
