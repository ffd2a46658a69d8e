/*
 * Samples interface counters and turns pairs of samples into rates. Sample reads the lines of
 * net/dev, stamps them with one time, adds each link speed and hands them to IfStats, which shifts
 * the current sample to the previous one. Metrics and LumMetrics only read those pairs, so they
 * can run at any moment between passes and report nothing for an interface until it has two
 * samples. SampleLoop drives the passes and starts the discovery task, which shares the watched
 * names with Sample through the global configuration.
 */
#include "collect/netif.h"

#include <dirent.h>

#include <fmt/format.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <limits>
#include <utility>

#include "collect/interval.h"
#include "config/config.h"
#include "core/cmd.h"
#include "core/log.h"
#include "core/proc_file.h"
#include "core/text.h"
#include "core/timer.h"
#include "events/sink.h"
#include "events/sys_event.h"

namespace vigil::collect {
namespace {

constexpr int64_t kBitsPerMegabit = 1'000'000;
// ethtool may hang on a wedged driver; a sample must not wait longer than this for it.
constexpr auto kEthtoolLimit = std::chrono::seconds(5);
// Bounds the commands one sample runs on a host with many watched interfaces
// that have no readable speed file.
constexpr int kMaxEthtoolPerPass = 32;
// Interfaces whose sysfs files stay open between reads; beyond this many the
// files are opened for each read, so descriptors stay few on any host.
constexpr size_t kMaxKeptOpen = 64;

// Succeeds only if the number fills the whole text, so blanks, units and an empty string are
// refused. On failure `out` may already hold the leading digits and must not be used.
template <class T>
bool ParseWhole(std::string_view s, T& out) {
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && ec == std::errc() && ptr == s.data() + s.size();
}

bool ValidIfName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// Milliseconds between two samples: from their times, else the interval's.
int64_t ElapsedMs(const IfState& previous, const IfState& current, int64_t interval) {
  constexpr std::chrono::steady_clock::time_point kUnknown{};
  if (previous.At != kUnknown && current.At != kUnknown) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(current.At - previous.At).count();
  }
  // Saturates instead of overflowing; Rate then refuses such a span because it lies beyond 2^50
  // ms.
  return interval > std::numeric_limits<int64_t>::max() / 1000 ? std::numeric_limits<int64_t>::max() : interval * 1000;
}

// (current − previous) × mult per second over `ms` milliseconds, truncated;
// nothing when the counter went back, no time passed, or the result does
// not fit a signed 64-bit value.
std::optional<int64_t> Rate(uint64_t previous, uint64_t current, uint64_t mult, int64_t ms) {
  // Beyond 2^50 ms (35,000 years) the time is no sample interval.
  if (current < previous || ms <= 0 || ms > (int64_t{1} << 50)) return std::nullopt;
  // Example: 600 bytes, mult 8 and 60000 ms give q = 0 and r = 600, so the result is 600 × 8000 /
  // 60000 = 80 bit/s.
  const uint64_t delta = current - previous;
  const uint64_t i = static_cast<uint64_t>(ms);
  // The time is in milliseconds, so the factor 1000 brings the result back to per second.
  mult *= 1000;
  // delta × mult ÷ i exactly, without the product overflowing: q × i + r = delta.
  const uint64_t q = delta / i, r = delta % i;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // Tested before the multiplication, since a wrapped product could look like a valid rate.
  if (q > kMax / mult) return std::nullopt;
  const uint64_t whole = q * mult;
  const uint64_t part = r * mult / i;  // r < i ≤ 2^50 and mult ≤ 8000: no overflow
  if (whole > kMax - part) return std::nullopt;
  return static_cast<int64_t>(whole + part);
}

void AddRate(std::vector<Point>& out, const char* metric, std::vector<std::string> tags, std::optional<int64_t> rate) {
  if (rate) out.push_back(MakePoint(metric, std::move(tags), *rate));
}

void AddMac(std::vector<Point>& out, const std::string& name, const MacLookup& mac) {
  std::string addr = mac(name);
  if (!addr.empty()) out.push_back(MakePoint("system.hw.macaddr", {std::move(addr)}, name));
}

wire::SysEvent SpeedDropEvent(const std::string& name, int64_t current, int64_t previous) {
  wire::SysEvent e;
  e.EventName = "NicLinkError";
  // The speeds were made by multiplying whole Mb/s, so dividing back loses nothing, also for -1.
  e.Content = fmt::format("网卡故障,NicLinkError,SpeedSlowDown ,nic: {},current speed={} Mb/s,last speed={} Mb/s", name,
                          current / kBitsPerMegabit, previous / kBitsPerMegabit);
  e.Tags = {"reason=SpeedSlowDown", "nic=" + name};
  return e;
}

// Reads the interval anew on each round, so a changed setting applies after the sleep in progress.
// The sleep lasts at least one second, which keeps a zero or negative setting from turning this
// into a busy loop on the shared thread.
core::Task<void> DiscoveryLoop(core::Env env) {
  for (;;) {
    LoopDiscoveryUpIfs(env.paths());
    const int64_t seconds = config::G.CollectorConfig.If.AutoDiscoveryInterval;
    co_await core::SleepFor(std::chrono::seconds(std::max<int64_t>(seconds, 1)));
  }
}

}  // namespace

const std::vector<std::string>& BuiltinIfNames() {
  static const std::vector<std::string> names = {"ethx0", "ethx1", "ethx2", "ethx3", "eth0",
                                                 "eth1",  "bond0", "bond1", "bond2"};
  return names;
}

// No prefixes match nothing, while an empty prefix matches every name.
bool HasIfPrefix(std::string_view name, const std::vector<std::string>& prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string& p) { return name.starts_with(p); });
}

std::optional<IfReading> ParseNetDevLine(std::string_view line) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view name = core::TrimSpace(line.substr(0, colon));
  if (!ValidIfName(name)) return std::nullopt;
  std::string_view rest = line.substr(colon + 1);
  std::array<uint64_t, 16> v{};
  size_t n = 0;
  for (std::string_view w = core::NextWord(rest); !w.empty(); w = core::NextWord(rest)) {
    // The count is tested first, so a seventeenth number ends the parse before v[16] could be
    // written.
    if (n == v.size() || !ParseWhole(w, v[n])) return std::nullopt;
    ++n;
  }
  if (n != v.size()) return std::nullopt;
  // Receive: bytes, packets, ... (8 fields); transmit: bytes, packets, ...
  return IfReading{std::string(name), IfState{v[0], v[8], v[1], v[9], 0}};
}

// Applies the same two tests as the line callback in Sample, but to text already in memory.
std::vector<IfReading> ParseNetDev(std::string_view text, const std::vector<std::string>& watched) {
  std::vector<IfReading> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    auto r = ParseNetDevLine(line);
    if (r && HasIfPrefix(r->Name, watched)) out.push_back(std::move(*r));
  }
  return out;
}

std::optional<int64_t> ParseSpeedFile(std::string_view text) {
  int64_t v;
  if (!ParseWhole(core::TrimSpace(text), v)) return std::nullopt;
  return v;
}

std::optional<int64_t> ParseEthtoolSpeed(std::string_view output) {
  while (!output.empty()) {
    size_t nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    output.remove_prefix(nl == std::string_view::npos ? output.size() : nl + 1);
    while (!line.empty() && line.front() == '\t') line.remove_prefix(1);
    while (!line.empty() && line.back() == '\t') line.remove_suffix(1);
    constexpr std::string_view kHead = "Speed:", kTail = "Mb/s";
    // The length test comes first so that the length passed to substr below cannot wrap under
    // zero.
    if (line.size() < kHead.size() + kTail.size() || !line.starts_with(kHead) || !line.ends_with(kTail)) continue;
    std::string_view number = core::TrimSpace(line.substr(kHead.size(), line.size() - kHead.size() - kTail.size()));
    int64_t v;
    // A matching line with a bad number ends the search; later speed lines are not tried.
    if (!ParseWhole(number, v)) return std::nullopt;
    return v;
  }
  return std::nullopt;
}

int64_t SpeedBitsOf(std::optional<int64_t> mbps) {
  // The largest whole Mb/s whose product still fits is 9223372036854; beyond it, on either side of
  // zero, the speed counts as unknown.
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / kBitsPerMegabit;
  if (!mbps || *mbps > kLimit || *mbps < -kLimit) return 0;
  return *mbps * kBitsPerMegabit;
}

// Builds the new map beside the old one and moves over what is still present. Whatever stays
// behind in m_ belongs to interfaces missing from this pass and goes when the map is replaced.
void IfStats::Update(std::vector<IfReading> readings) {
  std::map<std::string, Pair> next;
  for (auto& r : readings) {
    if (auto it = next.find(r.Name); it != next.end()) {
      // Only the current sample is replaced for a repeated name. After a pass with 1, the readings
      // 7 and 8 in one pass leave the pair 1 and 8, not 7 and 8.
      it->second.Current = r.State;
      continue;
    }
    // Taking the map node out reuses its key and pair without a new allocation.
    auto node = m_.extract(r.Name);
    if (node) {
      node.mapped().Previous = node.mapped().Current;
      node.mapped().Current = r.State;
      next.insert(std::move(node));
    } else {
      next.emplace(std::move(r.Name), Pair{std::nullopt, r.State});
    }
  }
  m_ = std::move(next);
}

IfCollection IfPoints(const IfStats& stats, int64_t interval, const MacLookup& mac) {
  IfCollection out;
  if (interval <= 0) return out;
  for (const auto& [name, pair] : stats.Interfaces()) {
    // An interface seen once has no rate yet; the others still report.
    if (!pair.Previous) continue;
    const IfState& p = *pair.Previous;
    const IfState& c = pair.Current;
    // Zero means the speed is unknown and raises no event, but -1 from a link without carrier does
    // count as a drop from 1000.
    if (c.SpeedBits != 0 && c.SpeedBits < p.SpeedBits)
      out.Events.push_back(SpeedDropEvent(name, c.SpeedBits, p.SpeedBits));
    const int64_t ms = ElapsedMs(p, c, interval);
    AddRate(out.Points, "net.if.in_bps", {name}, Rate(p.InBytes, c.InBytes, 8, ms));
    AddRate(out.Points, "net.if.out_bps", {name}, Rate(p.OutBytes, c.OutBytes, 8, ms));
    AddRate(out.Points, "net.if.in_pps", {name}, Rate(p.InOps, c.InOps, 1, ms));
    AddRate(out.Points, "net.if.out_pps", {name}, Rate(p.OutOps, c.OutOps, 1, ms));
    // Added whether or not the rates above gave points, since the address does not depend on the
    // counters.
    AddMac(out.Points, name, mac);
  }
  return out;
}

std::vector<Point> LumIfPoints(const IfStats& stats, int64_t interval, const MacLookup& mac) {
  std::vector<Point> out;
  if (interval <= 0) return out;
  for (const auto& [name, pair] : stats.Interfaces()) {
    if (!pair.Previous) continue;
    const IfState& p = *pair.Previous;
    const IfState& c = pair.Current;
    const int64_t ms = ElapsedMs(p, c, interval);
    AddRate(out, "net.if.in", {name}, Rate(p.InBytes, c.InBytes, 8, ms));
    AddRate(out, "net.if.out", {name}, Rate(p.OutBytes, c.OutBytes, 8, ms));
    AddRate(out, "net.if.in", {name, "packets"}, Rate(p.InOps, c.InOps, 1, ms));
    AddRate(out, "net.if.out", {name, "packets"}, Rate(p.OutOps, c.OutOps, 1, ms));
    AddMac(out, name, mac);
  }
  return out;
}

std::vector<std::string> DiscoveryUpIfs(const core::HostPaths& paths, const std::vector<std::string>& prefixes) {
  std::vector<std::string> up;
  const std::string dir = paths.Sys("class/net");
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return up;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == ".." || !HasIfPrefix(name, prefixes)) continue;
    // The entry's name is copied into the path and into the result, because the next readdir call
    // may overwrite it.
    auto state = core::SysReadFile(dir + "/" + std::string(name) + "/operstate");
    if (!state.err && state.value == "up") up.emplace_back(name);
  }
  ::closedir(d);
  // readdir returns entries in no set order; sorting keeps the watched list the same from pass to
  // pass.
  std::sort(up.begin(), up.end());
  return up;
}

void LoopDiscoveryUpIfs(const core::HostPaths& paths) {
  auto& ifc = config::G.CollectorConfig.If;
  std::vector<std::string> up = DiscoveryUpIfs(paths, ifc.AutoDiscoveryPrefix);
  // An empty result may just mean that the directory could not be read, so the last known names
  // stay in use.
  if (!up.empty()) ifc.SetDefaultIfNames(std::move(up));
}

core::Result<std::string> IfSysFiles::Read(const core::HostPaths& paths, const std::string& name, Attr attr) {
  std::string path = paths.Sys("class/net/" + name + (attr == Attr::kSpeed ? "/speed" : "/address"));
  auto it = open_.find(name);
  // An interface claims its slot on its first read, even if that read then fails. One that came
  // too late can still get a slot once Keep has released another.
  if (it == open_.end() && open_.size() < kMaxKeptOpen) {
    it = open_.try_emplace(name).first;
    for (auto& f : it->second) f.SetSingleRead(true);
  }
  if (it == open_.end()) return core::SysReadFile(path);
  // The enum's value is the index: speed in element 0, address in element 1.
  core::ProcFile& f = it->second[static_cast<size_t>(attr)];
  f.SetPath(path);
  auto text = f.Read();
  if (text.err) return text.err;
  return std::string(core::TrimSpace(text.value));
}

// Runs after Update, so it compares with the interfaces of the newest pass; each entry removed
// frees a slot for another interface.
void IfSysFiles::Keep(const IfStats& stats) {
  std::erase_if(open_, [&](const auto& kv) { return !stats.Interfaces().contains(kv.first); });
}

core::Task<int64_t> IfCollector::LinkSpeedBits(const std::string& name, int& ethtool_runs) {
  auto text = files_.Read(env_.paths(), name, IfSysFiles::Attr::kSpeed);
  // A readable file settles the matter, even when its text is no number and the speed becomes 0;
  // ethtool is only for files that cannot be read.
  if (!text.err) co_return SpeedBitsOf(ParseSpeedFile(text.value));
  // The counter belongs to the caller and covers the whole pass, so the limit is per sample and
  // not per interface.
  if (ethtool_runs >= kMaxEthtoolPerPass) co_return 0;
  ++ethtool_runs;
  // The name comes from the host: quoted, it stays one argument whatever it holds.
  std::string out = co_await core::GetCmdOutput(env_, "ethtool " + core::ShellQuote(name), kEthtoolLimit);
  co_return SpeedBitsOf(ParseEthtoolSpeed(out));
}

core::Task<core::Error> IfCollector::Sample() {
  auto& ifc = config::G.CollectorConfig.If;
  if (ifc.GetDefaultIfNamesLen() == 0) ifc.SetDefaultIfNames(BuiltinIfNames());
  const std::vector<std::string> watched = ifc.GetDefaultIfNames();

  std::vector<IfReading> readings;
  core::Error err = reader_.ForEachLine(env_.paths().Proc("net/dev"), [&](std::string_view line) {
    auto r = ParseNetDevLine(line);
    if (r && HasIfPrefix(r->Name, watched)) readings.push_back(std::move(*r));
    return core::Error();
  });
  // Leaving before Update keeps the old pairs, so the collectors go on reporting the last good
  // rates.
  if (err) co_return err;
  // Taken right after the counters and before any ethtool run. With 32 runs of up to 5 s the
  // speeds may take 160 s, which must not count towards the time between samples.
  const auto at = core::SchedulerNow();
  for (auto& r : readings) r.State.At = at;

  int ethtool_runs = 0;
  for (auto& r : readings) r.State.SpeedBits = co_await LinkSpeedBits(r.Name, ethtool_runs);
  // The pairs change in one step after the last wait, so a collector that runs while ethtool is
  // pending still sees the complete previous pass.
  stats_.Update(std::move(readings));
  files_.Keep(stats_);
  co_return core::Error();
}

core::Task<void> IfCollector::SampleLoop() {
  auto& ifc = config::G.CollectorConfig.If;
  if (ifc.AutoDiscoveryInterval > 0) {
    if (ifc.AutoDiscoveryPrefix.empty()) ifc.AutoDiscoveryPrefix = {"eth", "bond"};
    // This pass comes before the first sample, so that sample already watches the interfaces found
    // up.
    LoopDiscoveryUpIfs(env_.paths());
    core::Spawn("LoopDiscoveryUpIfs", DiscoveryLoop(env_));
  }
  for (;;) {
    // Asked again each round, so a changed interval takes effect without a restart.
    const int64_t interval = GetInterval("IF");
    if (interval <= 0) {
      co_await core::SleepFor(std::chrono::seconds(1));
      continue;
    }
    if (core::Error err = co_await Sample()) log::Logln(err);
    // The sleep follows the sampling, so passes lie further apart than the interval by the time a
    // sample took. This is why the rates use the recorded times.
    co_await core::SleepFor(std::chrono::seconds(interval));
  }
}

core::Task<std::vector<Point>> IfCollector::Metrics() {
  IfCollection c = IfPoints(stats_, GetInterval("IF"), [this](const std::string& name) { return Mac(name); });
  // The events are local copies, so a sample taken while a send waits cannot alter them.
  for (auto& e : c.Events) co_await sink_->Send(events::QueueId::kSys, std::move(e));
  // A member of a local is not moved implicitly on return; without the move the points would be
  // copied.
  co_return std::move(c.Points);
}

std::vector<Point> IfCollector::LumMetrics() {
  return LumIfPoints(stats_, GetInterval("IF"), [this](const std::string& name) { return Mac(name); });
}

std::string IfCollector::Mac(const std::string& name) {
  auto text = files_.Read(env_.paths(), name, IfSysFiles::Attr::kAddress);
  // A failed read becomes an empty string, which AddMac takes as a reason to add no point.
  return text.err ? std::string() : std::move(text.value);
}

}  // namespace vigil::collect
