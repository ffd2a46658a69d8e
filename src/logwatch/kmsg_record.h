#pragma once
// One record of /dev/kmsg as a read(2) returns it:
//   "6,1234,5678901,-;text\n KEY=value\n"
// a header of at least three comma-separated decimal fields (priority,
// sequence number, microseconds since boot, then possibly more), a ";",
// and the message: everything after the first ";", continuation lines and
// the final line feed included, byte for byte.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace vigil::logwatch {

struct KmsgRecord {
  int64_t Priority = 0;  // facility * 8 + level, as the kernel writes it
  int64_t Sequence = 0;
  std::chrono::system_clock::time_point Timestamp;  // boot time + the microseconds
  std::string Message;

  // "{Priority:6 Sequence:1234 Timestamp:<microseconds since the epoch> Message:text}"
  std::string ToString() const;
};

// Parses one record; any bytes are accepted as input (no size limit, NULs,
// invalid UTF-8). Errors: no ";", fewer than three header fields, or a
// field that is not a decimal number (optionally signed) fitting 64 bits,
// or a time beyond the range of the time point. The caller logs them as
// "unable to parse kmsg message %q: %v".
core::Result<KmsgRecord> ParseKmsgRecord(std::string_view bytes, std::chrono::system_clock::time_point boot_time);

}  // namespace vigil::logwatch
