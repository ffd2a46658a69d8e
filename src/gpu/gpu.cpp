/*
 * Brings NVML up and turns one pass over the GPUs into points and events, with the library calls
 * made as jobs on the executor. Init has to succeed first: it stores the function table and
 * capabilities that later jobs copy. A pass reads the count, runs the health script when the run
 * is a low-frequency one, reads the versions, then takes the GPUs by index. Each reading fills the
 * tag tables, gives the points and is compared with the fault history. Events go out during the
 * pass, points are returned at its end.
 */
#include "gpu/gpu.h"

#include <boost/asio/use_awaitable.hpp>

#include <execinfo.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "collect/collector.h"
#include "collect/counter.h"
#include "config/config.h"
#include "core/clock.h"
#include "core/cmd.h"
#include "core/host_paths.h"
#include "core/log.h"
#include "core/text.h"
#include "core/timer.h"
#include "core/vendor_call.h"
#include "events/sys_event.h"
#include "gpu/device.h"
#include "gpu/faults.h"
#include "gpu/hooks.h"
#include "gpu/metrics.h"
#include "gpu/tables.h"
#include "wire/config_map.h"

namespace vigil::gpu {

namespace {

constexpr auto kFirstRetry = std::chrono::seconds(600);
constexpr auto kLaterRetry = std::chrono::hours(60);
constexpr const char* kHealthScript = "/usr/local/vigil-nox/script/check_gpu.sh";

// The frames of the place a failure was caught.
std::string StackText() {
  // Deeper stacks are cut at 32 frames.
  void* frames[32];
  int n = ::backtrace(frames, 32);
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  // backtrace_symbols returns null when it cannot allocate, and the text then stays empty. The
  // names share one block, so a single free releases them.
  for (int i = 0; names && i < n; ++i) out.append("\n").append(names[i]);
  std::free(names);  // NOLINT: allocated by backtrace_symbols
  return out;
}

// Carries the library's own failure out of the job, apart from the error of the call itself, such
// as a missed deadline. The api is usable only when err is empty.
struct InitOutcome {
  NvmlApi api;
  core::Error err;
};

}  // namespace

GpuCollector::GpuCollector(GpuSettings settings) : settings_(std::move(settings)) {}

// Defined here because gpu.h only forward-declares VendorExecutor, and unique_ptr needs the
// complete type to delete it.
GpuCollector::~GpuCollector() = default;

core::VendorExecutor& GpuCollector::Executor() {
  if (!exec_) exec_ = std::make_unique<core::VendorExecutor>(settings_.library, settings_.callDeadline);
  return *exec_;
}

core::Task<void> GpuCollector::Emit(wire::SysEvent e) {
  co_await settings_.sink->Send(events::QueueId::kSys, std::move(e));
}

core::Task<void> GpuCollector::EmitAll(std::vector<wire::SysEvent> events) {
  // Each send is awaited before the next starts, which keeps the events in the order they were
  // raised.
  for (auto& e : events) co_await Emit(std::move(e));
}

core::Task<std::vector<collect::Point>> GpuCollector::CollectRun() {
  // The jobs get copies, not this: after a missed deadline a job may still be running on the
  // library's thread when the coroutine, or the collector, is gone.
  const NvmlApi api = api_;
  const NvmlCaps caps = caps_;
  auto countJob = [api] { return ReadCount(api); };
  auto counted = co_await Executor().Call(countJob);
  if (counted.err) co_return std::vector<collect::Point>{};  // the executor logged it

  GpuRunState::Start start = run_.Begin(counted.value, mockNum_);
  // Sent before the error check, so a drop is reported even when the run ends there.
  if (start.decrease) co_await Emit(std::move(*start.decrease));
  if (!start.error.empty()) {
    log::Logln(start.error);
    co_return std::vector<collect::Point>{};
  }
  if (start.lowFrequency) {
    // A bad script output is only logged; the GPUs are still collected.
    if (core::Error e = co_await CheckHealth(); e) log::Error("check gpu health:", e);
  }
  auto versionsJob = [api, caps] { return ReadVersions(api, caps); };
  auto versions = co_await Executor().Call(versionsJob);
  if (versions.err) co_return std::vector<collect::Point>{};

  std::vector<collect::Point> points;
  // Reports the full count, even when the cap below limits how many GPUs are read.
  points.push_back(GpuNumPoint(versions.value, start.count));
  const unsigned n = std::min(start.count, kMaxGpus);
  // The exchange runs only when the count is above the cap, so the warning appears once per
  // collector.
  if (n < start.count && !std::exchange(warnedCap_, true)) {
    log::Warnf("gpu count {} is above {}; only the first {} are collected", start.count, kMaxGpus, kMaxGpus);
  }
  // Taken once, so all GPUs of a run carry the same time, and ForgetAbsentGpus gets the very value
  // the tags were set with.
  const int64_t now = core::UnixSeconds();
  for (unsigned i = 0; i < n; ++i) {
    log::Debug("begin collect gpu", i);
    std::vector<collect::Point> got = co_await CollectOne(i, now, start.lowFrequency);
    log::Debug("end collect gpu", i);
    points.insert(points.end(), std::make_move_iterator(got.begin()), std::make_move_iterator(got.end()));
  }
  ForgetAbsentGpus(now);
  co_return points;
}

core::Task<void> InitLoop(std::function<core::Task<bool>()> attempt) {
  auto wait = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kFirstRetry);
  bool up = false;
  for (;;) {
    // Once up is true the loop only sleeps. With failing attempts they start at 0 s, 600 s and
    // 216600 s, plus the time the attempts take.
    if (!up) up = co_await attempt();
    co_await core::SleepFor(wait);
    wait = kLaterRetry;
  }
}

core::Task<void> GpuCollector::InitLoop() {
  // Captures this, so the collector must outlive the loop, which never returns.
  std::function<core::Task<bool>()> attempt = [this] { return Init(); };
  // Qualified, since the plain name would find this member again.
  co_await gpu::InitLoop(std::move(attempt));
}

core::Task<bool> GpuCollector::Init() {
  if (up_) co_return true;
  // Loading runs the library's own start-up code: on its thread too.
  auto job = [lib = settings_.library]() -> InitOutcome {
    auto api = LoadNvml(lib);
    if (api.err) return {{}, api.err};
    if (NvmlReturn r = api.value.Init(); r != kNvmlSuccess) {
      return {{}, core::Error("nvmlInit_v2 returned " + std::to_string(r))};
    }
    return {api.value, {}};
  };
  auto r = co_await Executor().Call(job);
  // Two levels: r.err means the call did not complete, r.value.err that loading or nvmlInit_v2
  // failed. The outer one is tested first because the value means nothing without it.
  if (r.err || r.value.err) {
    log::Logln("[E]: failed to init nvml");
    log::Debug("nvml:", r.err ? r.err : r.value.err);
    up_ = false;
    co_return false;
  }
  log::Debug("nvml init success");
  api_ = r.value.api;
  caps_ = CapsOf(api_);
  // No co_await lies between storing the api and this line, so Metrics cannot see up_ set without
  // its table.
  up_ = true;
  RegisterPushHooks();
  // Read only in the successful attempt; a later change of the setting has no effect on this
  // collector. Zero keeps the real count.
  if (int64_t n = config::G.DebugConf.GpuNum; n != 0) {
    mockNum_ = n;
    log::Debug("GpuMockNum now is ", n);
  }
  co_return true;
}

namespace {
void ReportPanic(const std::string& failure) { log::Logln("[E]: gpu nvml panic", failure, "stack:", StackText()); }
}  // namespace

core::Task<std::vector<collect::Point>> GpuCollector::Metrics() {
  if (wire::DisableMap().HasKey("gpu") || !config::G.CollectorOn("gpu") || !up_) {
    co_return std::vector<collect::Point>{};
  }
  core::Task<std::vector<collect::Point>> run = CollectRun();
  co_return co_await collect::Guarded(std::move(run), ReportPanic);
}

core::Task<std::vector<collect::Point>> GpuCollector::CollectOne(unsigned index, int64_t now, bool lowFrequency) {
  collectMap_.Touch(index);
  const NvmlApi api = api_;
  const NvmlCaps caps = caps_;
  auto job = [api, caps, index, lowFrequency] { return ReadGpu(api, caps, index, lowFrequency); };
  auto read = co_await Executor().Call(job);
  if (read.err) co_return std::vector<collect::Point>{};
  const GpuReading& g = read.value;
  if (g.handle != kNvmlSuccess) {
    log::Logln("[E]: get gpu device handle error: ", "nvml return value", g.handle, "index", index);
    co_return std::vector<collect::Point>{};
  }
  // Without PCI data the bus id is empty, and the tags are still set under the index.
  const std::string busId = g.pciOk ? BusIdOf(g.busIdLegacy) : "";
  SetGpuTags(busId, MetaTags(g), index, IndexTags(g, busId), now);
  std::vector<collect::Point> points = GpuPoints(g, caps, collect::GCounterToGauge(), now);
  co_await EmitAll(collectMap_.Check(g));
  co_return points;
}

core::Task<core::Error> GpuCollector::CheckHealth() {
  const std::string script = settings_.env.paths().Root(kHealthScript);
  std::string out = co_await core::GetCmdOutput(settings_.env, core::ShellQuote(script), settings_.healthDeadline);
  // Trimming makes output of white space alone count as empty, which gives no events instead of a
  // parse error.
  auto events = HealthEvents(std::string(core::TrimSpace(out)));
  if (events.err) co_return events.err;
  co_await EmitAll(std::move(events.value));
  co_return core::Error{};
}

}  // namespace vigil::gpu
