#pragma once
// Duration texts of the configuration ("90s", "1h30m", "-1.5h", "300ms"):
// a possibly signed sequence of decimal numbers, each with an optional
// fraction and a unit (ns, us, µs, μs, ms, s, m, h). "0" alone needs no unit.

#include <chrono>
#include <string>
#include <string_view>

#include "core/result.h"

namespace vigil::logwatch {

// Parses `text`. Errors read `time: invalid duration "x"`,
// `time: missing unit in duration "1"` or
// `time: unknown unit "d" in duration "1d"`; a value beyond the range of
// int64 nanoseconds is an invalid duration.
core::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// `text` in double quotes the way the time messages quote it: '"' and '\'
// escaped with a backslash, every byte below 0x20 or above 0x7f as \xhh.
std::string QuoteTimeText(std::string_view text);

}  // namespace vigil::logwatch
