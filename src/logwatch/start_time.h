#pragma once
// When a watcher starts accepting lines: never before boot (plus an
// optional delay), and never further back than an optional lookback.

#include <chrono>
#include <string_view>

#include "core/result.h"

namespace vigil::logwatch {

// The system uptime in whole seconds, from sysinfo(2). Error:
// "failed to get system info: <reason>".
core::Result<std::chrono::nanoseconds> GetUptimeDuration();

// max(now - uptime + delay, now - lookback); an empty delay counts as 0 and
// an empty lookback as 0 (so by default only lines from `now` on pass).
// Errors: "failed to parse delay duration \"x\": ..." and
// "failed to parse lookback duration \"x\": ..." (delay is read first).
// Sums beyond the range of the time point saturate.
core::Result<std::chrono::system_clock::time_point> GetStartTime(std::chrono::system_clock::time_point now,
                                                                 std::chrono::nanoseconds uptime,
                                                                 std::string_view lookback, std::string_view delay);

}  // namespace vigil::logwatch
