#pragma once
// CPU time shares from /proc/stat. A background task samples the counters
// every 3 seconds; the metrics are the shares of the interval between the
// last two samples. Everything here runs on the scheduler thread, so the
// sample pair needs no lock.

#include <cstdint>
#include <string_view>
#include <vector>

#include "collect/point.h"
#include "core/env.h"
#include "core/proc_file.h"
#include "core/result.h"
#include "core/scheduler.h"

namespace vigil::collect {

// One "cpu..." line of /proc/stat, in clock ticks.
struct CpuCounters {
  uint64_t User = 0;     // field 1
  uint64_t Nice = 0;     // field 2
  uint64_t System = 0;   // field 3
  uint64_t Idle = 0;     // field 4
  uint64_t Iowait = 0;   // field 5
  uint64_t Irq = 0;      // field 6
  uint64_t SoftIrq = 0;  // field 7
  uint64_t Steal = 0;    // field 8
  uint64_t Guest = 0;    // field 9
  // Every numeric field except guest, which the kernel already counts in
  // user; guest_nice and any later field are included.
  uint64_t Total = 0;

  bool operator==(const CpuCounters&) const = default;
};

// The counters of a line whose first word is the CPU name. A field that is
// not an unsigned decimal number is neither stored nor added to Total.
CpuCounters ParseCpuCounters(std::string_view line);

struct CpuSample {
  CpuCounters All;                  // the "cpu" line
  std::vector<CpuCounters> PerCpu;  // slot N from "cpuN"
};

// Fills `sample` from the text of /proc/stat, keeping the number of per-CPU
// slots it already has (and their memory): "cpuN" fills slot N when there is
// one and is ignored otherwise; slots without a line stay zero. Lines with
// fewer than two words, and lines not naming a CPU, are skipped.
void ParseCpuStat(std::string_view text, CpuSample& sample);

// The current and previous samples and the shares of the interval between
// them.
class CpuStats {
 public:
  // cpu_count: per-CPU slots of every sample.
  explicit CpuStats(int cpu_count);

  // The text of /proc/stat becomes the current sample; the current one
  // becomes the previous.
  void Update(std::string_view stat_text);

  // A previous sample exists, so shares can be computed.
  bool Prepared() const { return samples_ >= 2; }
  // Per-CPU slots of the current sample; 0 before the first sample.
  int Count() const { return samples_ >= 1 ? static_cast<int>(current_.PerCpu.size()) : 0; }

  // Percent of the interval's ticks on the aggregate line:
  // 100 / (C.Total - P.Total) * (C.x - P.x); 0 without a previous sample or
  // when no tick passed.
  double Idle() const { return Share(&CpuCounters::Idle); }
  double User() const { return Share(&CpuCounters::User); }
  double System() const { return Share(&CpuCounters::System); }
  double Iowait() const { return Share(&CpuCounters::Iowait); }
  double SoftIrq() const { return Share(&CpuCounters::SoftIrq); }
  double Steal() const { return Share(&CpuCounters::Steal); }

 private:
  double Share(uint64_t CpuCounters::*field) const;

  CpuSample current_;
  CpuSample previous_;
  CpuSample spare_;  // parse target, so updates reuse the slot vectors
  int samples_ = 0;  // how many updates so far, capped at 2
};

// Logical CPUs this process may run on (its affinity mask).
int UsableCpuCount();

// The points for a prepared pair: "cpu.utilizition.total" alone for plain
// products, followed by the "system.cpu.util" set and
// "cpu.utilizition.other" for extended ones. All values are doubles.
std::vector<Point> CpuPoints(const CpuStats& stats, bool extended);

// The "Cpu" collector (key "cpu") and its sampler: SampleLoop reads
// /proc/stat every 3 seconds into the pair; a run reports the shares
// between its two samples. The load collector reads its CPU count.
class CpuCollector {
 public:
  explicit CpuCollector(core::Env env, int cpus = UsableCpuCount()) : env_(env), stats_(cpus) {}

  // Reads /proc/stat into the pair; on a read error the pair is left as it
  // was and the error returned.
  core::Error Sample();
  // Never returns: Sample at once, then every 3 seconds, logging failures.
  core::Task<void> SampleLoop();

  // CpuPoints of the pair for the configured product; empty when the "cpu"
  // collector is off or fewer than two samples exist.
  std::vector<Point> Metrics() const;

  const CpuStats& stats() const { return stats_; }

 private:
  core::Env env_;
  core::ProcFile file_;
  CpuStats stats_;
};

}  // namespace vigil::collect
