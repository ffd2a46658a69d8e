#pragma once
// The collection loop: collector groups, each run by its own task on a timer
// of its interval; their points are stamped with the start of the interval
// slot and handed to the push queue. The remote configuration changes
// intervals at run time through the interval table (collect/interval.h).

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "collect/collector.h"
#include "collect/point.h"
#include "core/scheduler.h"

namespace vigil::collect {

struct funcsAndInterval {
  std::vector<CollectorFunc> Fs;
  int64_t Interval = 0;  // seconds; used by groups without a name
  std::string Name;      // "" for the scrape groups
  uint64_t Generation = 0;  // scrape groups: the reload that made them
};

// The collectors of the folders that build on this one (GPU, ...), handed
// in by main before Collect; a null entry leaves its step out.
struct Accelerators {
  core::Task<void> (*GpuInit)() = nullptr;  // started when "gpu" is on
  CollectorFunc GpuMetrics;                 // the "GpuNvml" group
  core::Task<void> (*NpuInit)() = nullptr;  // started when "npu" is on
  CollectorFunc NpuMetrics;                 // the "Npu" group
  // The storage health task, started when "disk" is on.
  core::Task<void> (*StorageInit)() = nullptr;
};
void SetAccelerators(Accelerators a);

// The groups, in table order; built once.
std::vector<funcsAndInterval>& mappers();
void buildMappers();

// The group task; never returns.
core::Task<void> collect(funcsAndInterval group);

// "agent.alive" (or "agent.ping" for "dpu_nox") = 1 and "agent.version".
std::vector<Point> AgentMetrics();

// The collection start-up: samplers, warm-up, groups.
core::Task<void> Collect();

// A reload's collector switches: tasks of switches now on start (once per
// run of the agent). Returns the switches turned off whose tasks keep
// running until the next start (io_event, if_ms, disk); the others stop
// sending at their group's next run.
std::vector<std::string> ApplyCollectorSwitches();

// A reload's scrape jobs: the running scrape groups end, the configured ones
// start (nothing before the groups have started: they are built then).
void ReloadScrapes();

// The -test pass: the samplers (no remote configuration, no server), a
// `warmup` for the rates, then one run of each group, or of the one named
// (case aside; scrape groups are "scrape"), stamped as a run stamps them.
struct GroupPoints {
  std::string group;
  std::vector<Point> points;
};
core::Task<std::vector<GroupPoints>> TestPass(std::string only, std::chrono::seconds warmup);

// The length of one interval second (tests shorten it).
void SetIntervalUnitForTest(std::chrono::steady_clock::duration unit);

}  // namespace vigil::collect
