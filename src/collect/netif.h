#pragma once
// Network-interface traffic from /proc/net/dev. A sampler task reads the
// watched interfaces once per "IF" interval and keeps each one's last two
// samples (ifsMap); the "IF" collector (plain products) and the "LumIF"
// collector (extended products) turn a sample pair into bit and packet rates
// per second of the "IF" interval. Watched interfaces are those whose name
// begins with one of the configured names (collectorConfig.if), the built-in
// list when there are none, or, with discovery on, the interfaces found up.
// Everything here runs on the scheduler thread.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collect/point.h"
#include "core/env.h"
#include "core/proc_file.h"
#include "core/result.h"
#include "core/scheduler.h"
#include "events/sink.h"
#include "wire/records.h"

namespace vigil::collect {

// One sample of an interface. The counters are the kernel's unsigned 64-bit
// ones.
struct IfState {
  uint64_t InBytes = 0;
  uint64_t OutBytes = 0;
  uint64_t InOps = 0;     // packets received
  uint64_t OutOps = 0;    // packets sent
  int64_t SpeedBits = 0;  // link speed in bit/s; 0 when none could be read
  // When the counters were read (the scheduler's clock); the epoch when unknown.
  std::chrono::steady_clock::time_point At{};

  bool operator==(const IfState&) const = default;
};

struct IfReading {
  std::string Name;
  IfState State;

  bool operator==(const IfReading&) const = default;
};

// Watched when the configuration names no interface: "ethx0".."ethx3",
// "eth0", "eth1", "bond0".."bond2".
const std::vector<std::string>& BuiltinIfNames();

// True when `name` begins with one of `prefixes`.
bool HasIfPrefix(std::string_view name, const std::vector<std::string>& prefixes);

// One line of /proc/net/dev: the name (the trimmed text before the first
// ":") and the counters, when the text after the ":" is exactly 16 unsigned
// decimal numbers that fit 64 bits. Names that could not be an interface's
// (empty, ".", "..", holding "/") are refused too, since they go into paths.
std::optional<IfReading> ParseNetDevLine(std::string_view line);

// The lines of watched interfaces, in file order (speed 0).
std::vector<IfReading> ParseNetDev(std::string_view text, const std::vector<std::string>& watched);

// Mb/s from the text of a sysfs speed file (a decimal number, may be
// negative: some drivers write -1 without carrier); nullopt otherwise.
std::optional<int64_t> ParseSpeedFile(std::string_view text);

// Mb/s from ethtool's output: the first line that, tabs trimmed, begins with
// "Speed:" and ends with "Mb/s" gives the number between; nullopt when there
// is no such line or its number does not parse ("Speed: Unknown!").
std::optional<int64_t> ParseEthtoolSpeed(std::string_view output);

// Mb/s to bit/s; 0 for no number, 0, or a value beyond 64 bits.
int64_t SpeedBitsOf(std::optional<int64_t> mbps);

// The sample pairs of the watched interfaces.
class IfStats {
 public:
  struct Pair {
    std::optional<IfState> Previous;  // none after an interface's first sample
    IfState Current;
  };

  // One pass of the sampler: each reading becomes its interface's current
  // sample and the current one the previous. Interfaces missing from the pass
  // are dropped, so one that comes back starts afresh. Should a name occur
  // twice in one pass, the later reading replaces the earlier.
  void Update(std::vector<IfReading> readings);

  // By name.
  const std::map<std::string, Pair>& Interfaces() const { return m_; }

 private:
  std::map<std::string, Pair> m_;
};

// An interface's MAC address text; empty when unknown.
using MacLookup = std::function<std::string(const std::string& name)>;

struct IfCollection {
  std::vector<Point> Points;
  std::vector<wire::SysEvent> Events;  // for SysEventChan
};

// The "IF" points of every interface with two samples, `interval` being the
// "IF" interval in seconds: "net.if.in_bps", "net.if.out_bps" ((current −
// previous bytes) × 8 ÷ seconds), "net.if.in_pps", "net.if.out_pps"
// (packets ÷ seconds), tagged with the name, as integers, where the seconds
// are those between the two samples' times (the interval when a time is
// unknown): a slow pass (a hung ethtool) must not inflate them; then
// "system.hw.macaddr" [mac] = name when the MAC is known. A counter that went
// back (driver reset, wrap) or a rate beyond 64 bits gives no point for that
// pair, rather than a wrong one. A speed that fell to a lower non-zero value
// gives a "NicLinkError" event. Nothing without a positive interval.
IfCollection IfPoints(const IfStats& stats, int64_t interval, const MacLookup& mac);

// The same for the extended products, without the speed event:
// "net.if.in" [name] and "net.if.out" [name] in bit/s, "net.if.in"
// [name, "packets"] and "net.if.out" [name, "packets"] in packets/s, then the
// MAC point.
std::vector<Point> LumIfPoints(const IfStats& stats, int64_t interval, const MacLookup& mac);

// ---- The shell: host files, the ethtool command and the tasks ----

// The entries of /sys/class/net whose name begins with one of `prefixes` and
// whose operstate reads "up", sorted by name; none when the directory cannot
// be read.
std::vector<std::string> DiscoveryUpIfs(const core::HostPaths& paths, const std::vector<std::string>& prefixes);

// One discovery pass: the interfaces up under AutoDiscoveryPrefix replace the
// watched names, unless there are none.
void LoopDiscoveryUpIfs(const core::HostPaths& paths);

// The per-interface sysfs files read every interval (speed, address), kept
// open for the first 64 interfaces; the others' are opened for each read,
// so descriptors stay few on any host.
class IfSysFiles {
 public:
  enum class Attr { kSpeed, kAddress };
  // The file's text, trimmed.
  core::Result<std::string> Read(const core::HostPaths& paths, const std::string& name, Attr attr);
  // Closes the files of interfaces no longer sampled.
  void Keep(const IfStats& stats);

 private:
  std::map<std::string, std::array<core::ProcFile, 2>> open_;
};

// The interface collectors ("IF", "LumIF") and the sampler they share.
class IfCollector {
 public:
  // The "IF" collector's events go to `sink`, which must outlive it.
  IfCollector(core::Env env, events::EventSink& sink) : env_(env), sink_(&sink) {}

  // One sample of the watched interfaces (the built-in names are stored
  // first when none are configured). Link speed from
  // /sys/class/net/NAME/speed; when that cannot be read, from ethtool NAME
  // (killed after 5 s; at most 32 runs per pass, the rest read speed 0). An
  // unreadable /proc/net/dev is returned and leaves the pairs as they were.
  core::Task<core::Error> Sample();

  // The sampler task; never returns. With AutoDiscoveryInterval > 0 it
  // first sets an empty AutoDiscoveryPrefix to "eth", "bond", runs one
  // discovery pass and starts the discovery task (a pass, then a sleep of
  // that many seconds, for ever). Then: Sample, sleep the "IF" interval, for
  // ever; while that interval is not positive it samples nothing and looks
  // again every second.
  core::Task<void> SampleLoop();

  // The "IF" collector: IfPoints of the pairs; its events go to the sink's
  // SysEventChan.
  core::Task<std::vector<Point>> Metrics();
  // The "LumIF" collector.
  std::vector<Point> LumMetrics();

  // /sys/class/net/NAME/address, trimmed; empty when it cannot be read.
  std::string Mac(const std::string& name);

  const IfStats& stats() const { return stats_; }

 private:
  core::Task<int64_t> LinkSpeedBits(const std::string& name, int& ethtool_runs);

  core::Env env_;
  events::EventSink* sink_;
  IfSysFiles files_;
  IfStats stats_;
  // Thousands of interfaces cost time, not memory; a line longer than any
  // real one is left out.
  core::ProcLines reader_{core::ProcLines::LongLine::kSkip};
};

}  // namespace vigil::collect
