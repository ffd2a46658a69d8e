#pragma once
// Load averages from /proc/loadavg.

#include <cstdint>
#include <string_view>
#include <vector>

#include "collect/cpu.h"
#include "collect/point.h"
#include "core/env.h"
#include "core/proc_file.h"
#include "core/result.h"

namespace vigil::collect {

struct LoadAvg {
  double Avg1 = 0;
  double Avg5 = 0;
  double Avg15 = 0;
  int64_t Running = 0;  // runnable tasks
  int64_t Total = 0;    // all tasks

  bool operator==(const LoadAvg&) const = default;
};

// Reads "avg1 avg5 avg15 running/total ...". Fewer than four fields, or a
// fourth without "/", reads "invalid loadavg <trimmed text>"; an average that
// is not a finite number, or a task count that is not a decimal integer,
// reads "invalid loadavg number \"<word>\"".
core::Result<LoadAvg> ParseLoadAvg(std::string_view text);

// Plain products: "load.1min", "load.5min", "load.15min". Extended ones: six
// "system.cpu.load" points, the averages per CPU and then for the whole
// machine; none when cpu_count is not positive.
std::vector<Point> LoadPoints(const LoadAvg& load, bool extended, int cpu_count);

// The "Load" collector (key "load"): LoadPoints of /proc/loadavg for the
// configured product, with the CPU count of the CPU collector's sample;
// empty when "load" is off or the file cannot be read or parsed (the error
// is logged). `cpus` must outlive it.
class LoadCollector {
 public:
  LoadCollector(core::Env env, const CpuStats& cpus) : env_(env), cpus_(&cpus) {}
  std::vector<Point> Metrics();

 private:
  core::Env env_;
  const CpuStats* cpus_;
  core::ProcFile file_;
};

}  // namespace vigil::collect
