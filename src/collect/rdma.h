#pragma once
// Per-millisecond RDMA (RoCE) traffic. While the job runs, one task per
// active port reads the port's receive and transmit data counters every
// 10 ms and records the rate of each step; every 10 s a summary task pushes
// max, min, avg, p90 and p50 of the window's rates per port. In print mode
// the rates go to standard output instead and nothing is pushed.
//
// Everything here lives on the scheduler thread: the job, its tables and its
// tasks are touched by scheduler tasks only, so nothing takes a lock. The
// calculation sits in plain functions and ifMsStatMap; the tasks only read
// files, call them and push.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collect/point.h"
#include "core/env.h"
#include "core/proc_file.h"
#include "core/result.h"
#include "core/scheduler.h"
#include "wire/point_sink.h"

namespace vigil::collect {

// Lists "device port N interface (STATE)" for every active, non-bond port.
inline constexpr char kRoceIfNamesCmd[] =
    "ibdev2netdev -v | awk '{print $2 \" port \" $(NF-4) \" \" $(NF-1) \" \" $(NF-3) }'| grep -v -E \"bond\" | grep "
    "\"ACTIVE\"";

// RDMA device (mlx5_0) -> network interface (eth0x).
using RoceIfNames = std::map<std::string, std::string>;

// Every trimmed line with more than four blank-separated fields maps its
// first field to its fourth; other lines are ignored.
RoceIfNames ParseRoceIfNames(std::string_view output);

// Runs kRoceIfNamesCmd through the command runner; empty when the tool is
// missing or no port is active.
core::Task<RoceIfNames> getRoceIfNames(core::Env env);

// The text cut at every ",": "" gives one empty entry, "a," gives "a" and "".
std::vector<std::string> SplitFilter(std::string_view text);

// The devices to sample: every device, in device order, when the filter is
// empty or is the single entry "all" (any case); otherwise, in filter order,
// the devices whose interface a filter entry names, each once. Entries
// naming no RDMA interface are ignored.
std::vector<std::string> SelectPorts(const RoceIfNames& names, const std::vector<std::string>& filter);

// A port's data counters, in the kernel's units of four octets.
struct IfCounter {
  uint64_t rx = 0;
  uint64_t tx = 0;
};

// A counter file's content: the text without its last character (the line
// end) as a decimal unsigned 64-bit number.
core::Result<uint64_t> ParseCounter(std::string_view content);

// Reads port 1's port_rcv_data and port_xmit_data of one device under the
// sysfs root. The files stay open between reads, so a sample costs two
// preads each, no open.
class PortCounters {
 public:
  PortCounters(const core::HostPaths& paths, const std::string& device);
  // The first failure (open, read or parse) is returned.
  core::Result<IfCounter> stats();

 private:
  core::ProcFile rcv_;
  core::ProcFile xmit_;
};

// Bits per second over one step: the counter difference (unsigned, so a
// counter that goes back gives a huge rate) times 32 over the step in
// microseconds, times 10^6. `elapsed_us` must not be 0.
uint64_t StepRate(uint64_t now, uint64_t before, uint64_t elapsed_us);

struct RateSummary {
  uint64_t max = 0;
  uint64_t min = 0;
  uint64_t avg = 0;
  uint64_t p90 = 0;
  uint64_t p50 = 0;
  bool operator==(const RateSummary&) const = default;
};

// Summary of a window; sorts `rates` ascending. min is the smallest rate
// except that a 0 is kept only when it comes last (a later rate replaces a
// 0). avg is truncated; p90 and p50 are the elements at n*90/100 and n*50/100
// of the sorted list. All zero for an empty list.
RateSummary calcSummary(std::vector<uint64_t>& rates);

// The ten points of one port, tagged with its interface, time 0: rx then tx,
// each max, min, avg, p90, p50.
std::vector<Point> SummaryPoints(const std::string& if_name, const RateSummary& rx, const RateSummary& tx);

// Counters, last sample time and window of rates per device.
class ifMsStatMap {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  // A window stops growing once its receive list holds more than this many
  // rates, so it holds at most kWindowCap + 1.
  static constexpr size_t kWindowCap = 2000;

  struct Window {
    std::map<std::string, std::vector<uint64_t>> rx;
    std::map<std::string, std::vector<uint64_t>> tx;
  };

  // Fresh state for a device: empty lists, counters 0, no sample time.
  // `if_name` labels its printed lines.
  void Init(const std::string& device, const std::string& if_name);

  // Records one sample taken at `now`. From the second sample on it appends
  // the step's rx and tx rates (and prints them when `print` is set) unless
  // both samples fall in the same microsecond. A full window drops the
  // sample entirely.
  void Add(const std::string& device, uint64_t rx, uint64_t tx, TimePoint now, bool print);

  // Copies of the rate lists of every device; the listed devices' lists
  // start over empty.
  Window Dump(const std::vector<std::string>& devices);

  // Where print mode writes; standard output unless set.
  void SetOutput(std::FILE* out) { out_ = out; }

 private:
  struct Port {
    std::string if_name;
    std::vector<uint64_t> rx;
    std::vector<uint64_t> tx;
    IfCounter counter;
    std::optional<TimePoint> t;
  };
  std::map<std::string, Port> ports_;
  std::FILE* out_ = stdout;
};

// The points of one summary round for `ports`, taking their lists out of
// `window`. A port with fewer than 5 receive rates gives no points (a debug
// line says so); the others log their lists at debug level.
std::vector<Point> SummarizeWindow(const std::vector<std::string>& ports, const RoceIfNames& names,
                                   ifMsStatMap::Window& window);

struct IfMsPeriods {
  std::chrono::steady_clock::duration sample = std::chrono::milliseconds(10);
  std::chrono::steady_clock::duration summary = std::chrono::seconds(10);
};

// The sampler job. Start discovers the ports and spawns the tasks on the
// scheduler; Stop raises the job's signal: each sampler ends at its next tick
// and the summary task at its next wake-up, which clears Running(). A Start
// before that is ignored. The object must outlive the tasks it started
// (the process-wide one does; tests keep theirs beyond their scheduler).
class ifMsJob {
 public:
  // Summaries go to `sink`, which outlives the job; the ports are found and
  // read through `env`.
  explicit ifMsJob(IfMsPeriods periods = IfMsPeriods(), wire::PointSink& sink = wire::OutboundSink(),
                   core::Env env = core::SystemEnv());
  ~ifMsJob();
  ifMsJob(const ifMsJob&) = delete;
  ifMsJob& operator=(const ifMsJob&) = delete;

  void Start();
  void Stop();
  // Print the rates instead of pushing summaries. Samplers take the flag
  // when they start; the summary task looks at it on every tick.
  void EnablePrint();
  void SetFilter(std::vector<std::string> filter);
  bool Running() const { return running_; }

  // The device -> interface table of the current run.
  const RoceIfNames& roceIfNames() const { return roce_if_names_; }
  ifMsStatMap& Stats() { return stats_; }

  struct Signal;  // the cancellation shared by one run's tasks

 private:
  static core::Task<void> RunIfMs(ifMsJob* job, std::shared_ptr<Signal> ctx);
  static core::Task<void> Sample(ifMsJob* job, std::shared_ptr<Signal> ctx, std::string device, bool print);
  static core::Task<void> Summarize(ifMsJob* job, std::shared_ptr<Signal> ctx, std::vector<std::string> ports);

  bool running_ = false;
  bool print_ = false;
  std::vector<std::string> filter_;
  std::shared_ptr<Signal> ctx_;
  IfMsPeriods periods_;
  wire::PointSink* sink_;
  core::Env env_;
  RoceIfNames roce_if_names_;
  ifMsStatMap stats_;
};

// The process-wide job.
ifMsJob& IfMsJob();

}  // namespace vigil::collect
