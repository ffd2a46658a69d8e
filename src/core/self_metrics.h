#pragma once
// The agent's figures about itself: counters and gauges in named families,
// kept by the scheduler thread without a lock. Instrumented code adds to the
// slot of its series; figures that live elsewhere (the buffer, the process)
// are read by refreshers just before the series are. Readers: the periodic
// "agent.*" points and the status listener's /metrics page.
//
// Every family is declared below, so the whole set is on one page. A series
// is made at zero on first use and lives for the process; a family takes at
// most kMaxSeriesPerFamily label sets, further ones count under "other".

#include <cstddef>
#include <deque>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace vigil::core {

struct SelfFamily {
  std::string_view key;                       // the point key, "agent.push.sent"
  std::string_view help;                      // one line
  bool counter = false;                       // else a gauge
  std::vector<std::string_view> labels = {};  // names, in tag order
};

inline constexpr size_t kMaxSeriesPerFamily = 1000;

// The families, in the order they are reported.
namespace self {
inline const SelfFamily kBufferBytes{"agent.buffer.bytes", "Bytes held in the outbound buffer, memory and spool."};
inline const SelfFamily kBufferCapacity{"agent.buffer.capacity",
                                        "Bytes the outbound buffer may hold, memory cap plus spool cap."};
inline const SelfFamily kBufferDropped{
    "agent.buffer.dropped", "Items dropped by the outbound buffer since the start.", true, {"kind", "reason"}};
inline const SelfFamily kPushSent{"agent.push.sent", "Requests written to the push server.", true};
inline const SelfFamily kPushFailures{"agent.push.failures", "Requests that could not be written (each try).", true};
inline const SelfFamily kPushSeconds{"agent.push.seconds", "Seconds spent writing the requests counted as sent.", true};
inline const SelfFamily kPushLatency{"agent.push.latency", "Seconds the last request written took."};
inline const SelfFamily kGroupRuns{"agent.group.runs", "Runs of a collector group.", true, {"group"}};
inline const SelfFamily kGroupOverruns{
    "agent.group.overruns", "Slots a collector group missed because its run was still going.", true, {"group"}};
inline const SelfFamily kGroupDuration{
    "agent.group.duration", "Seconds the last run of a collector group took.", false, {"group"}};
inline const SelfFamily kVendorTimeouts{
    "agent.vendor.timeouts", "Vendor library calls given up at their deadline.", true, {"library"}};
inline const SelfFamily kVendorHung{
    "agent.vendor.hung", "1 while a vendor library has a call stuck, else 0.", false, {"library"}};
inline const SelfFamily kCommandTimeouts{"agent.commands.timeouts", "Child processes killed at their deadline.", true};
inline const SelfFamily kCommandCapped{"agent.commands.capped", "Child processes killed for output past their cap.",
                                       true};
inline const SelfFamily kEventsRaised{"agent.events.raised", "Events handed to the event pipeline.", true, {"name"}};
inline const SelfFamily kEventsLimited{"agent.events.limited", "Events dropped by the rate limit.", true, {"name"}};
inline const SelfFamily kEventsAggregated{
    "agent.events.aggregated", "Events folded into an aggregate.", true, {"name"}};
inline const SelfFamily kLogLines{"agent.log.lines", "Log lines read by the log collectors.", true, {"source"}};
inline const SelfFamily kProcessRss{"agent.process.rss", "Resident memory of the agent process, bytes."};
inline const SelfFamily kProcessCpu{"agent.process.cpu", "User and system CPU seconds of the agent process.", true};
inline const SelfFamily kProcessFds{"agent.process.fds", "Open descriptors of the agent process."};
inline const SelfFamily kRemoteSamples{
    "agent.remote_write.samples", "Samples a remote-write endpoint accepted.", true, {"endpoint"}};
inline const SelfFamily kRemoteFailures{
    "agent.remote_write.failures", "Remote-write requests that failed, by reason.", true, {"endpoint", "reason"}};
inline const SelfFamily kRemoteSkipped{"agent.remote_write.skipped",
                                       "Points left out of remote write: the value is not a number.", true};
inline const SelfFamily kRemoteDropped{
    "agent.remote_write.dropped", "Points dropped from a remote-write backlog at its cap.", true, {"endpoint"}};
}  // namespace self

class SelfMetrics {
 public:
  struct Series {
    const SelfFamily* family = nullptr;
    std::vector<std::string> labels;  // values, in the family's label order
    double value = 0;
  };
  struct Family {
    const SelfFamily* family;
    std::deque<Series> series;  // first use order; references stay valid
  };
  // A deque, so a new family never moves the series of the others.
  using Families = std::deque<Family>;

  // The series' value; the reference stays valid for the registry's life.
  // Label values beyond the family's are ignored; missing ones are "".
  double& At(const SelfFamily& f, std::initializer_list<std::string_view> labels = {});
  void Add(const SelfFamily& f, std::initializer_list<std::string_view> labels = {}, double n = 1) {
    At(f, labels) += n;
  }

  // A function run before every read; the id removes it.
  int AddRefresher(std::function<void()> fn);
  void RemoveRefresher(int id);

  // Runs the refreshers, then gives every family with a series, in the
  // order of first use.
  const Families& Read();

 private:
  Families families_;
  std::vector<std::pair<int, std::function<void()>>> refreshers_;
  int next_id_ = 1;
};

// The agent's registry (scheduler thread only).
SelfMetrics& Self();

// The families in the Prometheus text exposition format (0.0.4): HELP and
// TYPE lines, names "vigil_nox_" + the key with "." as "_", counters with
// "_total", label values escaped.
std::string SelfExposition(const SelfMetrics::Families& families);

// Reads the agent process's resident bytes, CPU seconds and open
// descriptors into their series (a refresher of the agent's registry).
void RefreshProcessFigures(SelfMetrics& m);

}  // namespace vigil::core
