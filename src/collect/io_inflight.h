#pragma once
// The in-flight stall detector of the virtio disks ("lum" products only):
// every 5 seconds it reads each /sys/block/vd* device's completed-IO counters
// (stat) and its requests in flight (inflight). Requests in flight while the
// completed counter stands still at three checks in a row raise one
// "IOInflightError" event (aggregated, on SysEventCounterChan); the count
// starts again after a check without stall. The device list is refreshed
// every 300 seconds.
//
// The watch table and the device files are used by the detector's task only,
// on the scheduler, so they need no lock.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "core/proc_file.h"
#include "core/result.h"
#include "core/scheduler.h"
#include "wire/records.h"

namespace vigil::collect {

// The completed-IO counters of a device's stat file (fields 1 and 5).
struct BlockStat {
  uint64_t ReadIOs = 0;
  uint64_t WriteIOs = 0;

  bool operator==(const BlockStat&) const = default;
};

// A device's inflight file: requests in flight.
struct InflightSample {
  uint64_t Reads = 0;
  uint64_t Writes = 0;

  bool operator==(const InflightSample&) const = default;
};

// Fields 1 (reads completed) and 5 (writes completed) of a stat file; an
// error when there are fewer than 5 fields or either is not an unsigned
// 64-bit decimal number.
core::Result<BlockStat> ParseBlockStat(std::string_view text);

// The trimmed text as two unsigned decimal numbers separated by blanks
// (reads, writes in flight); anything else is an error.
core::Result<InflightSample> parseSysBlockDeviceInflight(std::string_view text);

// "IOInflightError" for `op` ("read" or "write") on `dev`: content
// "IOInflightError,op:<op>,dev:<dev>", tags "op=<op>", "dev=<dev>".
wire::SysEvent InflightEvent(const std::string& op, const std::string& dev);

// The watch table (`bs`): per device the two last samples of both files and
// the stall counts.
class InflightWatch {
 public:
  // Adds an empty record for each listed device not yet watched; drops the
  // records of devices not listed.
  void Update(const std::vector<std::string>& devices);
  // Shifts the device's samples and stores the new ones; only for a watched device.
  void Add(const std::string& dev, InflightSample inflight, BlockStat stat);
  void DelMap(const std::string& dev);
  std::vector<std::string> Keys() const;

  // One check of every record with two samples of each kind: a direction
  // with requests in flight and no completion since the previous sample
  // counts one more stalled check, and its third makes an event; any other
  // check sets the count back to 0. Returns the events, by device.
  std::vector<wire::SysEvent> IOEvent();

 private:
  struct Record {
    std::optional<BlockStat> stat, prev_stat;
    std::optional<InflightSample> inflight, prev_inflight;
    int64_t read_stalls = 0;
    int64_t write_stalls = 0;
  };
  std::map<std::string, Record> records_;
};

// Where the detector reads: `sys_prefix` followed by the sysfs block
// directory (sys_prefix + "/sys/block" with the default sysfs).
std::string BlockRoot(const core::HostPaths& paths);

// The detector's steps over the devices under one block directory.
class InflightDetector {
 public:
  explicit InflightDetector(std::string block_root);

  // Watches the "vd*" entries of the block directory; none when it cannot be listed.
  void PrepareBlocks();
  // GetBlockData for every watched device.
  void PrepareBlockData();
  // Reads the device's stat, then its inflight file; a failed read or parse
  // stops watching the device until the next PrepareBlocks.
  void GetBlockData(const std::string& dev);
  std::vector<wire::SysEvent> IOEvent() { return watch_.IOEvent(); }

  const InflightWatch& watch() const { return watch_; }

 private:
  struct Files {
    core::ProcFile stat, inflight;
  };
  void DropFilesOfUnwatched();

  std::string root_;
  InflightWatch watch_;
  std::map<std::string, Files> files_;  // kept open between checks
};

// Takes one event to send; waits while the queue is full.
using InflightEventSink = std::function<core::Task<void>(wire::SysEvent)>;

// The detector's loop: PrepareBlocks at once and every 300 s; every 5 s
// PrepareBlockData, then IOEvent, each event handed to `sink`. Never returns.
core::Task<void> WatchInflight(InflightDetector& detector, InflightEventSink sink);

// The task of the "io_event" key: returns at once unless the product prefix
// is exactly "lum"; otherwise starts the hourly "IOInflightError" summaries
// and runs WatchInflight on BlockRoot(), sending on SysEventCounterChan.
core::Task<void> RunIORInflightEvent(core::Env env);

}  // namespace vigil::collect
