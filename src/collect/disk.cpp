#include "collect/disk.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <optional>

#include "collect/interval.h"
#include "config/config.h"
#include "core/log.h"
#include "core/proc_file.h"
#include "core/text.h"
#include "core/timer.h"

namespace vigil::collect {
namespace {

constexpr uint64_t DiskCounters::*kCounterSlots[] = {
    &DiskCounters::ReadIOs,  &DiskCounters::ReadMerges,  &DiskCounters::ReadSectors,  &DiskCounters::ReadTicks,
    &DiskCounters::WriteIOs, &DiskCounters::WriteMerges, &DiskCounters::WriteSectors, &DiskCounters::WriteTicks,
    &DiskCounters::InFlight, &DiskCounters::IoTicks,     &DiskCounters::TimeInQueue,
};
constexpr size_t kCounters = std::size(kCounterSlots);

// The millisecond fields the kernel prints as 32-bit numbers: they wrap
// (time_in_queue every ~19 h at queue depth 64).
bool Is32BitTicks(uint64_t DiskCounters::*slot) {
  return slot == &DiskCounters::ReadTicks || slot == &DiskCounters::WriteTicks || slot == &DiskCounters::IoTicks ||
         slot == &DiskCounters::TimeInQueue;
}

// How much one counter grew between two samples `elapsed_ms` apart; nothing
// when it went back. A 32-bit millisecond field that went back is taken as
// wrapped when the growth modulo 2^32 is one a device can make in that time
// (at most 65,536 milliseconds per millisecond, far beyond any queue);
// otherwise it was reset.
std::optional<uint64_t> Growth(const DiskCounters& current, const DiskCounters& previous, uint64_t DiskCounters::*slot,
                               int64_t elapsed_ms) {
  const uint64_t c = current.*slot, p = previous.*slot;
  if (c >= p) return c - p;
  constexpr uint64_t k32 = uint64_t{1} << 32;
  if (!Is32BitTicks(slot) || p >= k32) return std::nullopt;
  const uint64_t wrapped = c + k32 - p;
  if (elapsed_ms <= 0 || wrapped > static_cast<uint64_t>(elapsed_ms) * 65536) return std::nullopt;
  return wrapped;
}

// Growth per second over `elapsed_ms`, truncated; 0 when the counter went
// back (it voids its own figures only).
uint64_t PerSecond(std::optional<uint64_t> growth, int64_t elapsed_ms) {
  if (!growth || elapsed_ms <= 0) return 0;
  const uint64_t ms = static_cast<uint64_t>(elapsed_ms);
  // growth × 1000 ÷ ms without overflow: q × ms + r = growth.
  const uint64_t q = *growth / ms, r = *growth % ms;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  if (q > kMax / 1000) return kMax;
  return q * 1000 + r * 1000 / ms;  // r < ms, and ms is far below 2^54
}

// Parses one line into out[count], reusing the slot's memory when it has
// one; a sampled line advances count.
core::Error Take(std::string_view line, std::vector<DiskSample>& out, size_t& count) {
  DiskSample beyond;  // a line past the limit is still checked, but not kept
  DiskSample* slot = &beyond;
  if (count < kMaxDiskDevices) {
    if (count == out.size()) out.emplace_back();
    slot = &out[count];
  }
  auto r = ParseDiskStatsLine(line, *slot);
  if (r.err) return r.err;
  if (r.value == DiskLine::kSkipped) return {};
  if (count == kMaxDiskDevices) return core::Error("more than " + std::to_string(kMaxDiskDevices) + " devices");
  ++count;
  return {};
}

// /proc/diskstats into `out` (reusing its slots), through `file`.
core::Error ReadDiskStats(core::ProcLines& file, const std::string& path, std::vector<DiskSample>& out) {
  size_t count = 0;
  bool missing = false;
  core::Error err = file.ForEachLine(
      path,
      [&](std::string_view line) -> core::Error {
        if (core::Error e = Take(line, out, count)) return e.Wrap("parse " + path + ": ");
        return {};
      },
      &missing);
  if (missing) return core::Error(path + " not exists");
  if (err) return err;
  out.resize(count);
  return {};
}

}  // namespace

core::Result<DiskLine> ParseDiskStatsLine(std::string_view line, DiskSample& out) {
  core::NextWord(line);  // major
  core::NextWord(line);  // minor
  std::string_view name = core::NextWord(line);
  std::array<std::string_view, kCounters> words;
  for (auto& w : words) w = core::NextWord(line);
  if (words.back().empty()) return DiskLine::kSkipped;  // fewer than 14 fields
  if (words[0] == "0") return DiskLine::kSkipped;
  DiskCounters c;
  for (size_t i = 0; i < kCounters; ++i) {
    if (!core::ParseUint64(words[i], c.*kCounterSlots[i])) {
      return core::Error("device " + std::string(name) + ": field " + std::to_string(i + 4) + " \"" +
                         std::string(words[i]) + "\" is not an unsigned 64-bit number");
    }
  }
  out.Name.assign(name);
  out.Counters = c;
  return DiskLine::kSampled;
}

core::Error ParseDiskStats(std::string_view text, std::vector<DiskSample>& out) {
  out.clear();
  size_t count = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (core::Error err = Take(line, out, count)) return err;
  }
  out.resize(count);
  return {};
}

int64_t TS(DiskStatsTable::TimePoint current, DiskStatsTable::TimePoint previous, int64_t interval) {
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(current - previous).count();
  if (interval <= 0 || ms <= 0) return 0;
  return ms / interval;
}

void DiskStatsTable::Update(const std::vector<DiskSample>& reading, TimePoint at) {
  ++readings_;
  for (const DiskSample& s : reading) {
    auto it = devices_.find(s.Name);
    if (it == devices_.end()) {
      Entry& e = devices_[s.Name];
      e.current = s.Counters;
      e.current_at = at;
      e.seen = readings_;
      continue;
    }
    Entry& e = it->second;
    if (e.seen == readings_) continue;  // a name twice in one reading: the first line counts
    e.previous = e.current;
    e.previous_at = e.current_at;
    e.current = s.Counters;
    e.current_at = at;
    e.has_previous = true;
    e.seen = readings_;
  }
  std::erase_if(devices_, [this](const auto& kv) { return kv.second.seen != readings_; });
}

std::vector<Point> DiskStatsTable::Points(int64_t interval, bool extended) const {
  std::vector<Point> out;
  if (interval <= 0) return out;
  out.reserve(devices_.size() * (extended ? 11 : 9));
  for (const auto& device : devices_) {
    const std::string& name = device.first;
    const auto& e = device.second;  // a plain reference: the rate lambda captures it
    if (name.starts_with("dm-") || name.starts_with("rbd") || name.starts_with("loop")) continue;
    uint64_t rio = 0, wio = 0, rsec = 0, wsec = 0, ruse = 0, wuse = 0, use = 0, qsum = 0;
    if (e.has_previous) {
      // Over the time that really passed between the samples: a late
      // sample (a slow pass) must not inflate the rates.
      const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(e.current_at - e.previous_at).count();
      auto rate = [&](uint64_t DiskCounters::*slot) { return PerSecond(Growth(e.current, e.previous, slot, ms), ms); };
      rio = rate(&DiskCounters::ReadIOs);
      wio = rate(&DiskCounters::WriteIOs);
      rsec = rate(&DiskCounters::ReadSectors);
      wsec = rate(&DiskCounters::WriteSectors);
      ruse = rate(&DiskCounters::ReadTicks);
      wuse = rate(&DiskCounters::WriteTicks);
      use = rate(&DiskCounters::IoTicks);
      qsum = rate(&DiskCounters::TimeInQueue);
    }
    // In doubles from here: sums and products of the rates could wrap.
    const double n = static_cast<double>(rio) + static_cast<double>(wio);
    auto per_op = [n](double v) { return n == 0 ? 0.0 : v / n; };
    // Milliseconds doing IO per second, as a share of the second.
    const double util = std::min(100.0, static_cast<double>(use) / 10);
    std::vector<std::string> tag{name};
    out.push_back(MakePoint("disk.read.Bps", tag, static_cast<double>(rsec) * 512));
    out.push_back(MakePoint("disk.write.Bps", tag, static_cast<double>(wsec) * 512));
    out.push_back(MakePoint("disk.read.ops", tag, static_cast<double>(rio)));
    out.push_back(MakePoint("disk.write.ops", tag, static_cast<double>(wio)));
    out.push_back(MakePoint("disk.io.await", tag, per_op(static_cast<double>(ruse) + static_cast<double>(wuse))));
    out.push_back(MakePoint("disk.io.svctm", tag, per_op(static_cast<double>(use))));
    out.push_back(MakePoint("disk.io.util", tag, util));
    out.push_back(MakePoint(extended ? "disk.io.avgrq" : "disk.io.avgrq_sz", tag,
                            per_op(static_cast<double>(rsec) + static_cast<double>(wsec))));
    out.push_back(MakePoint(extended ? "disk.io.avgqu" : "disk.io.avgqu-sz", tag, static_cast<double>(qsum) / 1000));
    if (!extended) continue;
    auto await = [](uint64_t ticks, uint64_t ops) -> wire::Value {
      if (ops == 0) return int64_t{0};
      return static_cast<double>(ticks) / static_cast<double>(ops);
    };
    out.push_back(MakePoint("disk.read.await", tag, await(ruse, rio)));
    out.push_back(MakePoint("disk.write.await", std::move(tag), await(wuse, wio)));
  }
  return out;
}

core::Error IoCollector::Sample() {
  if (core::Error err = ReadDiskStats(file_, env_.paths().Proc("diskstats"), reading_)) return err;
  table_.Update(reading_, core::SchedulerNow());
  return {};
}

core::Task<void> IoCollector::SampleLoop() {
  for (;;) {
    if (core::Error err = Sample()) log::Logln("E: update disk stats fail", err);
    const int64_t interval = GetInterval("IO");
    co_await core::SleepFor(std::chrono::seconds(interval > 0 ? interval : 1));
  }
}

std::vector<Point> IoCollector::Metrics() const {
  if (!config::G.CollectorOn("io")) return {};
  return table_.Points(GetInterval("IO"), config::IsExtendedProduct(config::G.ProductPrefx));
}

}  // namespace vigil::collect
