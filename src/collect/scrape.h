#pragma once
// Scrape collectors: read a Prometheus text exposition from an HTTP endpoint
// or a command's output, keep the configured families, rename and rescale
// them, turn counters into rates or deltas, and yield points.
//
// Two kinds of users: the collection loop runs one group per "scrapeConfig"
// entry of the file (ScrapeGroupFunc; those obey the "scrape" switches and go
// through the push queue), and the remote configuration runs one
// CollectorScheduler per server entry (its own task, pushes directly).
// Everything here runs on the scheduler, HTTP transfers included.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "collect/collector.h"
#include "collect/exposition.h"
#include "collect/http_get.h"
#include "collect/point.h"
#include "config/models.h"
#include "core/result.h"
#include "core/scheduler.h"
#include "core/ticker.h"
#include "wire/point_sink.h"

namespace vigil::collect {

using MetricConfigs = std::map<std::string, config::MetricTransConfig>;

// Points of the configured families at Unix second `now` (the time the
// counter converter sees; the points' Time is left for the caller). Summary
// and histogram samples give no value. A parse error, or any sample lacking
// a configured tag label ("tags error"), returns no points at all.
core::Result<std::vector<Point>> ParsePrometheusMetric(std::string_view text, const MetricConfigs& config, int64_t now);
// The points of parsed families (the second half of the above).
core::Result<std::vector<Point>> PointsOf(const std::vector<MetricFamily>& families, const MetricConfigs& config,
                                          int64_t now);
// The same at the current wall-clock second.
core::Result<std::vector<Point>> ParsePrometheusMetric(std::string_view text, const MetricConfigs& config);

// Samples of the configured metrics kept from one scrape; the rest are left
// out with a warning, so one huge endpoint cannot exhaust memory.
inline constexpr size_t kMaxScrapeSamples = 50'000;

// GET of cfg.Url on the scheduler (HttpGet), within ScrapeHttpLimits; the
// body is parsed a slice at a time. With file_entry set, the "scrape"
// switches apply first. Failures are logged and give no points.
// `limits`: the whole request's deadline and the body's cap.
core::Task<std::vector<Point>> ScrapeMetric(bool file_entry, config::ScrapeConfig cfg, HttpLimits limits = {});
// The same over the output of cfg.Cmd run through the shell; CmdArgs unused.
core::Task<std::vector<Point>> ScrapeMetricCmd(bool file_entry, config::ScrapeConfig cfg);

// The collector of one "scrapeConfig" entry of the file: the URL when set,
// else the command, with the switches applied.
CollectorFunc ScrapeGroupFunc(config::ScrapeConfig cfg);

// "url_cmd_arg1@arg2_interval": identifies a server entry across answers.
std::string Key(const config::ScrapeConfig& cfg);

// A server scrape collector.
struct Collector {
  config::ScrapeConfig Config;
  int64_t MTime = 0;                                                   // the entry's Version
  int64_t Cycle = 0;                                                   // seconds between runs (the entry's Interval)
  std::chrono::steady_clock::duration Unit = std::chrono::seconds(1);  // one Cycle second (tests shorten it)
  wire::PointSink* Sink = &wire::OutboundSink();                       // where its runs push; outlives them
};
Collector MakeCollector(config::ScrapeConfig cfg);

// One run: scrape, stamp with the start of the interval slot, push to the
// collector's sink.
core::Task<void> CollectorRun(Collector c);

// Owns the timer and the quit queue of one server collector. Create, then
// Schedule() once to start the task; the first run comes one Cycle after
// creation; a Cycle of 0 or less never runs. Stop() (or destruction) closes
// the quit queue, from any task: a run in progress completes, no run starts
// after that, and the task ends. The task shares the state, so the object
// may be dropped at any time. Scheduler thread only.
class CollectorScheduler {
 public:
  explicit CollectorScheduler(Collector c);

  void Schedule();
  void Stop();
  const Collector& collector() const;

 private:
  std::shared_ptr<const Collector> collector_;  // shared with the runs
  core::PeriodicTask task_;
};

// Creating a scheduler writes the debug line
// "NewCollectorScheduler begin to add collector: KEY".
std::unique_ptr<CollectorScheduler> NewCollectorScheduler(Collector c);

// HTTP limits of ScrapeMetric: whole-request deadline (30 s) and body cap (64 MiB).
using ScrapeHttpLimits = HttpLimits;

}  // namespace vigil::collect
