#pragma once
// Block-device throughput, operation rates, latencies, utilisation and queue
// size from /proc/diskstats ("IO" group). A background task samples the file
// every "IO" interval and keeps the last two samples of each device; the
// collector turns the pair into per-second figures, so a group run never
// waits for a second sample. Everything runs on the scheduler thread, so the
// table needs no lock.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "collect/point.h"
#include "core/env.h"
#include "core/proc_file.h"
#include "core/result.h"
#include "core/scheduler.h"

namespace vigil::collect {

// The counters of one /proc/diskstats line (fields 4 to 14).
struct DiskCounters {
  uint64_t ReadIOs = 0;       // reads completed
  uint64_t ReadMerges = 0;    // reads merged
  uint64_t ReadSectors = 0;   // sectors read
  uint64_t ReadTicks = 0;     // milliseconds reading
  uint64_t WriteIOs = 0;      // writes completed
  uint64_t WriteMerges = 0;   // writes merged
  uint64_t WriteSectors = 0;  // sectors written
  uint64_t WriteTicks = 0;    // milliseconds writing
  uint64_t InFlight = 0;      // IOs in progress
  uint64_t IoTicks = 0;       // milliseconds doing IO
  uint64_t TimeInQueue = 0;   // weighted milliseconds doing IO

  bool operator==(const DiskCounters&) const = default;
};

struct DiskSample {
  std::string Name;
  DiskCounters Counters;

  bool operator==(const DiskSample&) const = default;
};

enum class DiskLine { kSampled, kSkipped };

// One line. Skipped: fewer than 14 fields, or a reads-completed field of
// exactly "0" (a device never read from). The error names a counter that is
// not an unsigned 64-bit decimal number; the fields after the 14th (discard
// and flush counters) are not looked at.
core::Result<DiskLine> ParseDiskStatsLine(std::string_view line, DiskSample& out);

// The most devices one reading takes; a file with more is an error. Bounds
// the table (about 200 bytes a device) whatever the file holds.
inline constexpr size_t kMaxDiskDevices = 65536;

// Every line of a whole text into `out` (cleared first); the first error,
// or a sampled line beyond kMaxDiskDevices, ends the parse. For texts at
// hand; the sampler reads the file in pieces.
core::Error ParseDiskStats(std::string_view text, std::vector<DiskSample>& out);

// Elapsed milliseconds from `previous` to `current` divided by the "IO"
// interval in seconds (integer division); 0 when either is not positive.
int64_t TS(std::chrono::steady_clock::time_point current, std::chrono::steady_clock::time_point previous,
           int64_t interval);

// The last two readings of every device (`dsMap`).
class DiskStatsTable {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // One reading taken at `at`: each device's current sample becomes its
  // previous one. Devices missing from the reading are dropped, so a device
  // that went away yields no points, and one that comes back starts afresh.
  void Update(const std::vector<DiskSample>& reading, TimePoint at);

  // The points of every device except "dm-*", "rbd*" and "loop*", by name,
  // each tagged with its device name (none when the "IO" interval
  // `interval` is not positive):
  //   rates r = growth per second over the time between the two samples
  //   (not the interval: a late sample must not inflate them), truncated
  //   integers: rio, wio (reads, writes), rsec, wsec (sectors), ruse, wuse
  //   (ms reading, writing), use (ms doing IO), qsum (weighted ms);
  //   n = rio + wio.
  //   "disk.read.Bps" rsec*512, "disk.write.Bps" wsec*512, "disk.read.ops"
  //   rio, "disk.write.ops" wio, "disk.io.await" (ruse+wuse)/n,
  //   "disk.io.svctm" use/n, "disk.io.util" use/10 (percent) capped at 100,
  //   "disk.io.avgrq_sz" (extended: "disk.io.avgrq") (rsec+wsec)/n,
  //   "disk.io.avgqu-sz" (extended: "disk.io.avgqu") qsum/1000 — all doubles,
  //   0 where the divisor is 0; extended products add "disk.read.await"
  //   ruse/rio and "disk.write.await" wuse/wio, the integer 0 when the
  //   divisor is 0.
  // A device with one sample only has all rates 0. A counter that went back
  // since the previous sample (a reset, a 64-bit wrap) voids only its own
  // rates (0). The four millisecond fields, which the kernel prints as
  // 32-bit numbers, are differenced modulo 2^32 when that gives a growth a
  // device can make in the time that passed.
  std::vector<Point> Points(int64_t interval, bool extended) const;

  size_t size() const { return devices_.size(); }

 private:
  struct Entry {
    DiskCounters current, previous;
    TimePoint current_at, previous_at;
    bool has_previous = false;
    uint64_t seen = 0;  // the reading that last had this device
  };
  std::map<std::string, Entry, std::less<>> devices_;
  uint64_t readings_ = 0;
};

// The "IO" collector (key "io") and its sampler.
class IoCollector {
 public:
  explicit IoCollector(core::Env env) : env_(env) {}

  // One reading of /proc/diskstats into the table. A missing file is the
  // error "PATH not exists"; a read or parse error leaves the table as it
  // was. The file is read in pieces into a reused buffer, so its size does
  // not bound what is accepted, only kMaxDiskDevices does.
  core::Error Sample();
  // Never returns: Sample, logging "E: update disk stats fail" with the
  // error, then a pause of the current "IO" interval (1 s while it is not
  // positive).
  core::Task<void> SampleLoop();

  // Points of the table for the configured product and "IO" interval;
  // empty when the "io" collector is off.
  std::vector<Point> Metrics() const;

  const DiskStatsTable& table() const { return table_; }

 private:
  core::Env env_;
  core::ProcLines file_;
  std::vector<DiskSample> reading_;
  DiskStatsTable table_;
};

}  // namespace vigil::collect
