#pragma once
// Process count, uptime and socket counts, and the reboot detection that
// rides on the uptime: the "Proc" group keeps a state file with the time of
// its last run, so a fresh boot less than ten minutes after a running agent
// last wrote it is reported as "SystemReboot".

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collect/host_report.h"
#include "collect/point.h"
#include "core/env.h"
#include "core/proc_file.h"
#include "core/result.h"
#include "core/scheduler.h"

namespace vigil::collect {

// The state file, under "rootfs": Unix seconds, no line end, mode 0644.
inline constexpr char kUptimeStateFile[] = "/usr/local/vigil-nox/.uptime";

// The first field of /proc/uptime (seconds); at least two fields are required.
core::Result<double> ParseUptime(std::string_view text);
// ParseUptime of /proc/uptime under `paths`, read through `file`.
core::Result<double> SystemUptime(core::ProcFile& file, const core::HostPaths& paths);

// True when the state file's time lies at most 600 s before `now`.
bool RebootEventDue(std::string_view state_file_text, int64_t now);
// Reads the state file and sends "SystemReboot" on SysEventChan when due.
core::Task<void> SendSystemRebootEvent(core::Env env);

// The "proc.uptime" point: the kernel release, then the firmware's vendor
// (commas removed), serial number and model, "-" for what is missing.
Point UptimePoint(double uptime, const std::string& release, const std::map<std::string, std::string>& facts);

// "tcp.count" and "udp.count" from /proc/net/sockstat's "TCP:" and "UDP:" lines.
std::vector<Point> SockstatPoints(std::string_view text);
// The "estab" count of "ss -s" (its first "TCP" line after the first line).
std::optional<uint64_t> ParseSsEstab(std::string_view text);

// The "Proc" collector (key "proc"): the process count and the uptime, with
// the one reboot check and the host report of the process.
class ProcCollector {
 public:
  // A dry run (-test): no report is sent and no state file is written.
  explicit ProcCollector(core::Env env, bool dry_run = false) : env_(env), report_(env, dry_run) {}

  core::Task<std::vector<Point>> Metrics();

  const HostReport& report() const { return report_; }

 private:
  core::Env env_;
  core::ProcFile uptime_;
  HostReport report_;
  bool reboot_checked_ = false;  // made once, in the first run of a fresh boot
};

// The "ProcNet" collector (key "net").
core::Task<std::vector<Point>> ProcNetMetrics(core::Env env);

}  // namespace vigil::collect
