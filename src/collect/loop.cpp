#include "collect/loop.h"

#include <boost/asio/redirect_error.hpp>

#include <algorithm>
#include <cctype>
#include <set>

#include "collect/cpu.h"
#include "collect/df.h"
#include "collect/disk.h"
#include "collect/interval.h"
#include "collect/io_inflight.h"
#include "collect/load.h"
#include "collect/mem.h"
#include "collect/netif.h"
#include "collect/ports.h"
#include "collect/proc.h"
#include "collect/rdma.h"
#include "collect/remote_config.h"
#include "collect/scrape.h"
#include "config/config.h"
#include "core/channel.h"
#include "core/log.h"
#include "core/ticker.h"
#include "core/version.h"
#include "events/log_collector.h"
#include "wire/push.h"

namespace vigil::collect {

namespace asio = boost::asio;

namespace {

std::chrono::steady_clock::duration g_unit = std::chrono::seconds(1);
Accelerators g_accelerators;
uint64_t g_scrape_generation = 0;  // scrape groups of an older one end
bool g_collecting = false;         // the group tasks run

std::chrono::steady_clock::duration Period(int64_t interval) {
  return interval > 0 ? g_unit * interval : std::chrono::steady_clock::duration::zero();
}

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

core::Task<void> RunGroup(funcsAndInterval& g, int64_t interval) {
  std::vector<Point> points;
  for (auto& f : g.Fs) {
    std::vector<Point> got = co_await f();
    points.insert(points.end(), std::make_move_iterator(got.begin()), std::make_move_iterator(got.end()));
  }
  const int64_t slot = SlotStart(NowSeconds(), interval);
  for (auto& p : points) p.Time = slot;
  if (log::DebugEnabled()) {
    log::Logf("I: >>> {} push {} metrics", g.Name, points.size());
    log::Logln(points);
  }
  if (!points.empty()) wire::pointsList().Append(std::move(points));
}

}  // namespace

void SetAccelerators(Accelerators a) { g_accelerators = std::move(a); }

std::vector<funcsAndInterval>& mappers() {
  static std::vector<funcsAndInterval> groups;
  return groups;
}

void buildMappers() {
  const int64_t iv = config::G.Interval;
  auto& m = mappers();
  m.clear();
  m.push_back({{Sync(CpuMetrics)}, iv, "Cpu"});
  m.push_back({{Sync(MemMetrics)}, iv, "Mem"});
  m.push_back({{Sync(LoadMetrics)}, iv, "Load"});
  m.push_back({{Sync(IOMetrics)}, iv, "IO"});
  m.push_back({{ProcMetrics}, iv, "Proc"});
  m.push_back({{ProcNetMetrics}, iv, "ProcNet"});
  m.push_back({{TCPPortMetrics}, iv, "TCPPort"});
  m.push_back({{UDPPortMetrics}, iv, "UDPPort"});
  m.push_back({{Sync(AgentMetrics)}, iv, "Agent"});
  if (config::IsExtendedProduct(config::G.ProductPrefx)) {
    m.push_back({{Sync(LumIFMetrics)}, config::G.LumIfInterval, "LumIF"});
  } else {
    m.push_back({{IFMetrics}, iv, "IF"});
  }
  if (g_accelerators.GpuMetrics) m.push_back({{g_accelerators.GpuMetrics}, iv, "GpuNvml"});
  // Its runs are empty until the NPU initialiser, which retries, succeeds.
  if (g_accelerators.NpuMetrics) m.push_back({{g_accelerators.NpuMetrics}, iv, "Npu"});
  for (const auto& sc : config::G.ScrapeConfigs) m.push_back({{ScrapeGroupFunc(sc)}, sc.Interval, "", g_scrape_generation});
  m.push_back({{DfMetrics}, iv, "Df"});
}

core::Task<void> collect(funcsAndInterval group) {
  int64_t interval = group.Name.empty() ? group.Interval : GetInterval(group.Name);
  core::Ticker ticker(Period(interval));
  core::Channel<int> wakeup(co_await asio::this_coro::executor, 1);
  IntervalWakeup listed(&wakeup);
  for (;;) {
    auto [tick, woke] = co_await core::Select(ticker.channel(), wakeup);
    // A tick and a wake-up may arrive together: the run uses the interval
    // it was scheduled with, then the change takes effect.
    if (group.Name.empty() && group.Generation != g_scrape_generation) co_return;  // replaced by a reload
    if (tick && interval > 0) co_await RunGroup(group, interval);
    if (woke && !group.Name.empty()) {
      int64_t now = GetInterval(group.Name);
      if (now != interval) {
        interval = now;
        ticker.Reset(Period(interval));
      }
    }
  }
}

std::vector<Point> AgentMetrics() {
  std::vector<Point> out;
  out.push_back(MakePoint(config::G.ProductPrefx == "dpu_nox" ? "agent.ping" : "agent.alive", {}, int64_t{1}));
  out.push_back(MakePoint("agent.version", {}, core::AgentVersion));
  return out;
}

namespace {

// The tasks a collector switch starts (samplers that rates need, vendor
// start-up, event watchers, storage checks), each once: a reload that turns
// a switch on starts them, one that turns it off leaves them to the group's
// own check.
std::set<std::string>& Started() {
  static auto* started = new std::set<std::string>();
  return *started;
}

bool StartOnce(const char* key) { return config::G.CollectorOn(key) && Started().insert(key).second; }

void StartSwitchTasks() {
  if (StartOnce("cpu")) core::Spawn("PrepareCpuStat", PrepareCpuStat());
  if (StartOnce("io")) core::Spawn("PrepareDiskStats", PrepareDiskStats());
  if (g_accelerators.GpuInit && StartOnce("gpu")) core::Spawn("GpuNvmlInitLoop", g_accelerators.GpuInit());
  if (g_accelerators.NpuInit && StartOnce("npu")) core::Spawn("NpuInitLoop", g_accelerators.NpuInit());
  if (StartOnce("io_event")) core::Spawn("RunIORInflightEvent", RunIORInflightEvent());
  if (StartOnce("if_ms")) {
    IfMsJob().Start();
    log::Debug("config start IfMsJob.");
  }
  if (g_accelerators.StorageInit && StartOnce("disk")) {
    core::Spawn("RunDiskStatusCollect", g_accelerators.StorageInit());
  }
}

// What runs beside the groups.
core::Task<void> StartSamplers() {
  StartSwitchTasks();
  core::Spawn("PrepareIfStats", PrepareIfStats());
  co_await events::Logs();
}

}  // namespace

core::Task<void> Collect() {
  co_await Detect();
  co_await StartSamplers();
  const int64_t warmup = config::G.CollectWarmup;
  co_await core::SleepFor(std::chrono::seconds(warmup < 0 ? 60 : warmup));
  buildMappers();
  g_collecting = true;
  for (const auto& group : mappers()) {
    core::Spawn("collect " + (group.Name.empty() ? std::string("scrape") : group.Name), collect(group));
  }
}

std::vector<std::string> ApplyCollectorSwitches() {
  StartSwitchTasks();
  std::vector<std::string> stay;
  for (const char* key : {"io_event", "if_ms", "disk"}) {
    if (Started().contains(key) && !config::G.CollectorOn(key)) stay.emplace_back(key);
  }
  return stay;
}

void ReloadScrapes() {
  if (!g_collecting) return;  // the groups are built from the configuration as it is then
  ++g_scrape_generation;
  auto& m = mappers();
  std::erase_if(m, [](const funcsAndInterval& g) { return g.Name.empty(); });
  NotifyIntervalChange();  // the old scrape tasks end at once
  for (const auto& sc : config::G.ScrapeConfigs) {
    m.push_back({{ScrapeGroupFunc(sc)}, sc.Interval, "", g_scrape_generation});
    core::Spawn("collect scrape", collect(m.back()));
  }
}

core::Task<std::vector<GroupPoints>> TestPass(std::string only, std::chrono::seconds warmup) {
  co_await StartSamplers();
  co_await core::SleepFor(warmup);
  buildMappers();
  std::vector<GroupPoints> out;
  for (auto& group : mappers()) {
    const std::string name = group.Name.empty() ? "scrape" : group.Name;
    if (!only.empty() && !std::equal(only.begin(), only.end(), name.begin(), name.end(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      continue;
    }
    GroupPoints run;
    run.group = name;
    for (auto& f : group.Fs) {
      std::vector<Point> got = co_await f();
      run.points.insert(run.points.end(), std::make_move_iterator(got.begin()), std::make_move_iterator(got.end()));
    }
    const int64_t interval = group.Name.empty() ? group.Interval : GetInterval(group.Name);
    const int64_t slot = SlotStart(NowSeconds(), interval > 0 ? interval : 1);
    for (auto& p : run.points) {
      if (p.Time == 0) p.Time = slot;
    }
    out.push_back(std::move(run));
  }
  if (!only.empty() && out.empty()) {
    std::string names;
    for (const auto& group : mappers()) names += (names.empty() ? "" : ", ") + (group.Name.empty() ? "scrape" : group.Name);
    log::Logf("[W] -test: no collector group is named {}; the groups: {}", only, names);
  }
  co_return out;
}

void SetIntervalUnitForTest(std::chrono::steady_clock::duration unit) { g_unit = unit; }

}  // namespace vigil::collect
