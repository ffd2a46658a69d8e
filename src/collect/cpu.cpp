/*
 * Turns the cpu lines of the kernel's stat file into percentages of the time between two readings.
 * Sample reads the text and passes it to CpuStats::Update, which parses it and rotates it in as
 * the current sample; Share then works on the differences to the previous one. Until Prepared()
 * holds, Share gives 0 and Metrics gives no points. SampleLoop takes a reading about every three
 * seconds, so the figures cover roughly that span.
 */
#include "collect/cpu.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <iterator>
#include <utility>

#include "config/config.h"
#include "core/log.h"
#include "core/proc_file.h"
#include "core/text.h"

namespace vigil::collect {
namespace {

// The place in this table is the place of the number on the line, so the order must follow the
// kernel's format.
constexpr uint64_t CpuCounters::*kFieldSlots[] = {
    &CpuCounters::User, &CpuCounters::Nice,    &CpuCounters::System, &CpuCounters::Idle,  &CpuCounters::Iowait,
    &CpuCounters::Irq,  &CpuCounters::SoftIrq, &CpuCounters::Steal,  &CpuCounters::Guest,
};
constexpr size_t kGuestField = 9;

// The counters after the name word, which the caller has taken off.
CpuCounters ParseFields(std::string_view rest) {
  CpuCounters c;
  size_t field = 0;
  for (std::string_view w = core::NextWord(rest); !w.empty(); w = core::NextWord(rest)) {
    ++field;
    uint64_t v;
    // The position has already been counted, so a word that is no number leaves the later columns
    // matched to their fields.
    if (!core::ParseUint64(w, v)) continue;
    if (field <= std::size(kFieldSlots)) c.*kFieldSlots[field - 1] = v;
    // The kernel includes guest time in user time, so adding this column would count it twice.
    if (field != kGuestField) c.Total += v;
  }
  return c;
}

}  // namespace

CpuCounters ParseCpuCounters(std::string_view line) {
  core::NextWord(line);
  return ParseFields(line);
}

void ParseCpuStat(std::string_view text, CpuSample& sample) {
  // The sample is a reused buffer: without clearing, a CPU that has no line this time would keep
  // its old numbers.
  sample.All = CpuCounters{};
  std::fill(sample.PerCpu.begin(), sample.PerCpu.end(), CpuCounters{});
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);

    std::string_view rest = line;
    std::string_view name = core::NextWord(rest);
    if (name.substr(0, 3) != "cpu") continue;
    std::string_view probe = rest;
    if (core::NextWord(probe).empty()) continue;  // fewer than two words

    if (name.size() == 3) {
      sample.All = ParseFields(rest);
      continue;
    }
    uint64_t n;
    // PerCpu is not grown here, so a CPU numbered at or beyond the count given to the constructor
    // is left out.
    if (core::ParseUint64(name.substr(3), n) && n < sample.PerCpu.size()) sample.PerCpu[n] = ParseFields(rest);
  }
}

// All three samples get the same size because Update rotates them through each role.
CpuStats::CpuStats(int cpu_count) {
  size_t n = cpu_count > 0 ? static_cast<size_t>(cpu_count) : 0;
  current_.PerCpu.resize(n);
  previous_.PerCpu.resize(n);
  spare_.PerCpu.resize(n);
}

void CpuStats::Update(std::string_view stat_text) {
  ParseCpuStat(stat_text, spare_);
  // After both swaps current_ holds the new reading, previous_ the one before it, and spare_ the
  // oldest, to be overwritten next time.
  std::swap(previous_, current_);
  std::swap(current_, spare_);
  if (samples_ < 2) ++samples_;
}

double CpuStats::Share(uint64_t CpuCounters::*field) const {
  if (!Prepared()) return 0;
  uint64_t total = current_.All.Total - previous_.All.Total;
  // Two readings with equal totals would otherwise divide by zero.
  if (total == 0) return 0;
  uint64_t part = current_.All.*field - previous_.All.*field;
  // If the total rose by 400 and the field by 100, the share is 25.
  return 100.0 / static_cast<double>(total) * static_cast<double>(part);
}

int UsableCpuCount() {
  // The fixed cpu_set_t holds 1024 CPUs; larger machines need a bigger mask.
  for (int size = 1024; size <= (1 << 20); size *= 2) {
    cpu_set_t* set = CPU_ALLOC(size);
    if (set == nullptr) break;
    size_t bytes = CPU_ALLOC_SIZE(size);
    CPU_ZERO_S(bytes, set);
    int rc = ::sched_getaffinity(0, bytes, set);
    // Saved at once, since CPU_FREE could change errno before it is tested.
    int err = errno;
    int count = rc == 0 ? CPU_COUNT_S(bytes, set) : 0;
    CPU_FREE(set);
    if (rc == 0) return count;
    // EINVAL is the answer to a mask too small for the kernel, so only then is a doubled size
    // worth trying.
    if (err != EINVAL) break;
  }
  long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int>(online) : 1;
}

core::Error CpuCollector::Sample() {
  file_.SetPath(env_.paths().Proc("stat"));
  auto text = file_.Read();
  // A failed read leaves the samples as they are, so the next good one covers the longer gap.
  if (text.err) return text.err;
  stats_.Update(text.value);
  return {};
}

core::Task<void> CpuCollector::SampleLoop() {
  for (;;) {
    if (core::Error err = Sample()) log::Logln("E: update cpu stat fail", err);
    co_await core::SleepFor(std::chrono::seconds(3));
  }
}

std::vector<Point> CpuPoints(const CpuStats& stats, bool extended) {
  double system = stats.System();
  double user = stats.User();
  double idle = stats.Idle();
  double iowait = stats.Iowait();

  std::vector<Point> out;
  out.reserve(extended ? 8 : 1);
  // Only idle is subtracted, so time spent in iowait counts as used here.
  out.push_back(MakePoint("cpu.utilizition.total", {}, 100 - idle));
  if (!extended) return out;
  out.push_back(MakePoint("system.cpu.util", {"", "idle", "avg1"}, idle));
  out.push_back(MakePoint("system.cpu.util", {"all", "system", "avg1"}, system));
  out.push_back(MakePoint("system.cpu.util", {"all", "user", "avg1"}, user));
  out.push_back(MakePoint("system.cpu.util", {"all", "iowait", "avg1"}, iowait));
  out.push_back(MakePoint("system.cpu.util", {"all", "softirq", "avg1"}, stats.SoftIrq()));
  out.push_back(MakePoint("system.cpu.util", {"", "steal", "avg1"}, stats.Steal()));
  // Rounding, or counters that went backwards, can push the remainder below zero.
  out.push_back(MakePoint("cpu.utilizition.other", {}, std::max(0.0, 100 - system - user - idle - iowait)));
  return out;
}

std::vector<Point> CpuCollector::Metrics() const {
  if (!config::G.CollectorOn("cpu") || !stats_.Prepared()) return {};
  return CpuPoints(stats_, config::IsExtendedProduct(config::G.ProductPrefx));
}

}  // namespace vigil::collect
