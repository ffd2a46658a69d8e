#pragma once
// The plugin runner: executable files dropped into the "plugin" directory of
// the configuration, each run on a timer of the period its name gives
// ("60_disk_check.sh" every 60 s). What a plugin prints on standard output,
// a JSON list of points, goes straight to the server with wire::Push.
//
// The directory is scanned at start (PluginDirectory::Start) and every 10 s
// after (`pluginScan`): a new file
// starts its timer, a removed one stops it, a touched one (new modification
// time) restarts it. Everything here runs on the scheduler thread; the two
// tables are touched only by the scan.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "core/result.h"
#include "core/scheduler.h"
#include "core/ticker.h"
#include "wire/point.h"
#include "wire/point_sink.h"

namespace vigil::plugins {

struct Plugin {
  std::string FilePath;  // directory + "/" + file name, cleaned
  int64_t MTime = 0;     // modification time, whole Unix seconds
  int64_t Cycle = 0;     // seconds between runs, from the name
  friend bool operator==(const Plugin&, const Plugin&) = default;
};

// Output kept per stream of one run. Plugins print a few points; a plugin
// that prints more than this is broken or hostile, so it is killed and what
// it printed is dropped rather than held in memory and pushed.
inline constexpr size_t kMaxPluginOutput = size_t{4} << 20;  // 4 MiB

// Plugin runs under way at once, across all plugins. A run that finds every
// slot taken waits for one, for at most its plugin's period; past that it is
// skipped (counted and logged once a minute). So a directory of thousands of
// plugins costs a bounded number of processes and descriptors, and spawning
// never crowds the scheduler's other tasks out.
inline constexpr size_t kMaxPluginRuns = 16;

// A counting gate on the scheduler: waiters are served in order.
class RunSlots {
 public:
  explicit RunSlots(size_t slots);
  RunSlots(const RunSlots&) = delete;
  RunSlots& operator=(const RunSlots&) = delete;

  // Takes a slot, waiting at most `max_wait` (the scheduler's clock); false
  // when none came in time.
  core::Task<bool> Acquire(std::chrono::steady_clock::duration max_wait);
  // Gives a slot back: to the first waiter, else to the pool.
  void Release();

  size_t free() const { return free_; }
  size_t waiting() const { return waiters_.size(); }

  struct Waiter;

 private:
  size_t free_;
  std::deque<Waiter*> waiters_;
};

// The period of a plugin file name: the text before the first "_", a decimal
// integer with an optional sign. Nothing when the name has no "_" or the text
// is no such integer. A period of 0 or less never gets a timer.
std::optional<int64_t> PluginPeriod(std::string_view name);

// The plugins directly inside dir (subdirectories are not entered), by path.
// Empty for an empty text, a missing path or a file; an unreadable directory
// is logged ("[E] can not list files under DIR") and gives an empty table.
std::map<std::string, Plugin> listPlugins(const std::string& dir);

// The timer task of one plugin (a core::PeriodicTask of Cycle seconds):
// Schedule() once to start it, Stop() or destruction to end it; a run in
// progress completes. A Cycle of 0 or less never ticks.
class PluginScheduler {
 public:
  PluginScheduler(core::Env env, wire::PointSink& sink, Plugin p);

  void Schedule();
  void Stop();
  const Plugin& plugin() const;

 private:
  std::shared_ptr<const Plugin> plugin_;  // shared with the runs
  core::PeriodicTask task_;
};

std::unique_ptr<PluginScheduler> NewPluginScheduler(core::Env env, wire::PointSink& sink, Plugin p);

// The period of the scans unless the configuration's "pluginScan" names one.
inline constexpr std::chrono::seconds kDefaultScanPeriod(10);

// The plugin directory as the agent runs it: the known plugins and their
// schedulers, by path. Plugins whose period is 0 or less are known (so they
// are looked at once) but have no scheduler. Dropping it stops every
// scheduler. Scheduler thread only.
class PluginDirectory {
 public:
  // Its plugins run through `env`; their points go to `sink`, which
  // outlives the directory and its runs.
  explicit PluginDirectory(core::Env env = core::SystemEnv(), wire::PointSink& sink = wire::OutboundSink())
      : env_(env), sink_(&sink) {}
  PluginDirectory(const PluginDirectory&) = delete;
  PluginDirectory& operator=(const PluginDirectory&) = delete;

  // One scan of "plugin" of the configuration: stops and forgets plugins
  // that are gone or changed, then Add.
  void Scan();

  // Starts the plugins of a scan that are not known, or known with another
  // modification time (their old scheduler is stopped).
  void Add(const std::map<std::string, Plugin>& found);

  // The first scan, on the caller; then a task scans every `period` for as
  // long as the directory lives.
  void Start(std::chrono::steady_clock::duration period = kDefaultScanPeriod);

  const std::map<std::string, Plugin>& known() const { return known_; }
  const std::map<std::string, std::unique_ptr<PluginScheduler>>& scheduled() const { return schedulers_; }

 private:
  core::Env env_;
  wire::PointSink* sink_;
  std::map<std::string, Plugin> known_;
  std::map<std::string, std::unique_ptr<PluginScheduler>> schedulers_;
  // Shared with the scan task, which ends once the directory is gone.
  std::shared_ptr<PluginDirectory*> self_ = std::make_shared<PluginDirectory*>(this);
};

// Decodes a plugin's standard output: a JSON list of points with the keys
// "metric", "tags", "value", "time" and "replace_uuid" (matched exactly,
// else without regard to ASCII case; others ignored). Numbers become 64-bit
// floats; a missing "time" is 0.
core::Result<std::vector<wire::Point>> ParsePluginOutput(std::string_view out);
// The same for output already parsed (PluginRun parses in slices).
core::Result<std::vector<wire::Point>> DecodePluginOutput(const nlohmann::json& doc);

// One run: a slot of the process-wide RunSlots (kMaxPluginRuns), then
// "sh -c PATH" (the path shell-quoted) through the Env's runner, in the
// agent's environment, killed with its group at Cycle seconds less 500 ms;
// its points are pushed to `sink` when it exited 0 and printed a valid list.
// Logs every failure.
core::Task<void> PluginRun(core::Env env, wire::PointSink& sink, Plugin p);

}  // namespace vigil::plugins
