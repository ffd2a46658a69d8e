#include "agent/startup.h"

#include <cstdlib>
#include <set>
#include <utility>

#include "agent/status.h"
#include "collect/cpu.h"
#include "collect/df.h"
#include "collect/disk.h"
#include "collect/interval.h"
#include "collect/io_inflight.h"
#include "collect/load.h"
#include "collect/loop.h"
#include "collect/mem.h"
#include "collect/netif.h"
#include "collect/ports.h"
#include "collect/proc.h"
#include "collect/rdma.h"
#include "collect/remote_config.h"
#include "collect/scrape.h"
#include "collect/uname.h"
#include "config/config.h"
#include "core/cmd.h"
#include "core/log.h"
#include "core/startup_pages.h"
#include "core/subprocess.h"
#include "events/before_gen.h"
#include "events/log_collector.h"
#include "events/nic_link.h"
#include "events/sys_event.h"
#include "gpu/gpu.h"
#include "npu/npu.h"
#include "plugins/plugin.h"
#include "remote/remote_write.h"
#include "storage/raid.h"
#include "wire/push.h"

namespace vigil::agent {
namespace {

using collect::Sync;

// How long the orderly stop gives the buffer to reach the server.
constexpr std::chrono::seconds kStopFlushLimit{5};

bool g_collecting = false;  // the group tasks run

// The collectors the agent runs, built once with their defaults and kept for
// the process: their tasks and the group table hold them.
struct Collectors {
  collect::CpuCollector cpu{core::SystemEnv()};
  collect::MemCollector mem{core::SystemEnv()};
  collect::LoadCollector load{core::SystemEnv(), cpu.stats()};
  collect::IoCollector io{core::SystemEnv()};
  collect::IfCollector ifs{core::SystemEnv(), events::QueueSink()};
  collect::DfCollector df{core::SystemEnv()};
  gpu::GpuCollector gpu;
  npu::NpuCollector npu;
  storage::StorageChecks storage;
  plugins::PluginDirectory plugins;
};
Collectors& Built() {
  static auto* built = new Collectors();
  return *built;
}

// Liveness: sent from the scheduler itself at half the manager's period, so
// a stalled scheduler gets the agent restarted.
core::Task<void> Watchdog(std::chrono::microseconds period) {
  for (;;) {
    Manager().Send("WATCHDOG=1");
    co_await core::SleepFor(period / 2);
  }
}

// The listening-port tool must work when the port collector is on.
core::Task<void> CheckPortTool() {
  if (!config::G.CollectorOn("port")) co_return;
  auto ports = co_await collect::ListeningPorts(core::SystemEnv(), "ss -t -l -n", core::kStartupCmdLimit);
  if (ports.err) {
    log::Logln("F: ss -tln exec fail", ports.err);
    std::exit(1);
  }
}

// Refuses to run beside the legacy agent. A check that cannot be made (the
// tool failed or hung; the runner logs why) does not keep the agent down.
core::Task<void> CheckLegacy() {
  std::string out = co_await core::GetCmdOutput(
      core::SystemEnv(), "ps -ef | grep \"/usr/local/vigil/sbin/vigil\"  | grep -v grep  | wc -l",
      core::kStartupCmdLimit);
  std::erase(out, '\n');
  if (out == "0" || out.empty()) co_return;
  co_await core::SleepFor(std::chrono::seconds(3));
  log::Logln("F: legacy version vigil is running");
  std::exit(1);
}

// A collector switch starts its tasks once per run of the agent: a reload
// that turns it on starts them, one that turns it off leaves them to the
// group's own check.
std::set<std::string>& Started() {
  static auto* started = new std::set<std::string>();
  return *started;
}

bool StartOnce(const char* key) { return config::G.CollectorOn(key) && Started().insert(key).second; }

void StartSwitchTasks() {
  if (StartOnce("cpu")) core::Spawn("PrepareCpuStat", Built().cpu.SampleLoop());
  if (StartOnce("io")) core::Spawn("PrepareDiskStats", Built().io.SampleLoop());
  if (StartOnce("gpu")) core::Spawn("GpuNvmlInitLoop", Built().gpu.InitLoop());
  if (StartOnce("npu")) core::Spawn("NpuInitLoop", Built().npu.InitLoop());
  if (StartOnce("io_event")) core::Spawn("RunIORInflightEvent", collect::RunIORInflightEvent(core::SystemEnv()));
  if (StartOnce("if_ms")) {
    collect::IfMsJob().Start();
    log::Debug("config start IfMsJob.");
  }
  if (StartOnce("disk")) core::Spawn("RunDiskStatusCollect", storage::RunDiskStatusCollect(Built().storage));
}

void SpawnGroup(const collect::funcsAndInterval& group) {
  core::Spawn("collect " + (group.Name.empty() ? std::string("scrape") : group.Name),
              collect::collect(group, wire::OutboundSink()));
}

// The remote configuration, the samplers, the warm-up, then a task per group.
core::Task<void> Collect() {
  co_await collect::Detect();
  co_await StartSamplers();
  const int64_t warmup = config::G.CollectWarmup;
  co_await core::SleepFor(std::chrono::seconds(warmup < 0 ? 60 : warmup));
  BuildGroups();
  g_collecting = true;
  for (const auto& group : Groups()) SpawnGroup(group);
}

}  // namespace

core::Notifier& Manager() {
  static core::Notifier n;
  return n;
}

core::Task<void> Run() {
  co_await CheckPortTool();
  co_await CheckLegacy();  // each start-up command is given up after core::kStartupCmdLimit
  if (core::Error e = wire::InitBuffer(wire::BufferSettingsFromConfig())) {
    log::Logln("F:", e);
    std::exit(1);
  }
  wire::InitPush();
  remote::StartRemoteWrite(config::G.RemoteWrite, wire::BufferSettingsFromConfig().memory);
  // Periods the configuration may shorten (demos, tests); absent or 0 keeps the default.
  events::EventTimings timings;
  if (config::G.EventFlush > 0) timings.flush = std::chrono::seconds(config::G.EventFlush);
  events::InitSysEvent(timings);
  events::NicLinkManager().SetFirstStage(config::G.LinkDownStage);
  events::NicLinkManager().Run();
  InstallEventHooks();
  StartStatusListeners();
  const int64_t self_every =
      config::G.AgentMetricsInterval < 0 ? config::kDefaultAgentMetricsInterval : config::G.AgentMetricsInterval;
  if (self_every > 0) {
    core::Spawn("agent metrics", collect::ReportSelf(std::chrono::seconds(self_every), wire::OutboundSink()));
  }
  // Ready: configuration, checks, buffer and spool, push and events are up;
  // the collector groups start after their warm-up.
  Manager().Send("READY=1");
  if (Manager().watchdog().count() > 0) core::Spawn("watchdog", Watchdog(Manager().watchdog()));
  co_await Collect();  // returns after the warm-up, with the groups running
  collect::SetGUname();
  Built().plugins.Start(config::G.PluginScan > 0 ? std::chrono::seconds(config::G.PluginScan)
                                                 : plugins::kDefaultScanPeriod);
  // What start-up alone needed leaves the resident set; the code that keeps
  // running faults back in page by page.
  core::ReleasedPages released = core::ReleaseStartupPages();
  log::Debug("released start-up pages:", released.bytes / 1024, "KiB in", released.segments, "segments");
  core::Spawn("log repeats", []() -> core::Task<void> {
    for (;;) {
      co_await core::SleepFor(std::chrono::seconds(log::RepeatFilter::kRepeatWindow));
      log::FlushRepeats();
    }
  }());
}

core::Task<void> Stop() {
  Manager().Send("STOPPING=1");
  events::FlushEventsNow();
  const size_t left = co_await wire::FlushForStop(kStopFlushLimit);
  if (left) log::Logf("[W] stop: {} requests could not be delivered or spooled", left);
  core::KillRunningChildren();
  std::_Exit(0);
}

std::vector<collect::funcsAndInterval>& Groups() {
  static auto* groups = new std::vector<collect::funcsAndInterval>();
  return *groups;
}

void BuildGroups(bool dry_run) {
  using namespace collect;
  // Built once per process, with the report it makes.
  static ProcCollector* proc = new ProcCollector(core::SystemEnv(), dry_run);
  const int64_t iv = config::G.Interval;
  auto& m = Groups();
  m.clear();
  m.push_back({{Sync([] { return Built().cpu.Metrics(); })}, iv, "Cpu"});
  m.push_back({{Sync([] { return Built().mem.Metrics(); })}, iv, "Mem"});
  m.push_back({{Sync([] { return Built().load.Metrics(); })}, iv, "Load"});
  m.push_back({{Sync([] { return Built().io.Metrics(); })}, iv, "IO"});
  m.push_back({{[] { return proc->Metrics(); }}, iv, "Proc"});
  m.push_back({{[] { return ProcNetMetrics(core::SystemEnv()); }}, iv, "ProcNet"});
  m.push_back({{[] { return TCPPortMetrics(core::SystemEnv()); }}, iv, "TCPPort"});
  m.push_back({{[] { return UDPPortMetrics(core::SystemEnv()); }}, iv, "UDPPort"});
  m.push_back({{Sync(AgentMetrics)}, iv, "Agent"});
  if (config::IsExtendedProduct(config::G.ProductPrefx)) {
    m.push_back({{Sync([] { return Built().ifs.LumMetrics(); })}, config::G.LumIfInterval, "LumIF"});
  } else {
    m.push_back({{[] { return Built().ifs.Metrics(); }}, iv, "IF"});
  }
  m.push_back({{[] { return Built().gpu.Metrics(); }}, iv, "GpuNvml"});
  // Its runs are empty until the NPU initialiser, which retries, succeeds.
  m.push_back({{[] { return Built().npu.Metrics(); }}, iv, "Npu"});
  for (const auto& sc : config::G.ScrapeConfigs) {
    m.push_back({{ScrapeGroupFunc(sc)}, sc.Interval, "", ScrapeGeneration()});
  }
  m.push_back({{[] { return Built().df.Metrics(); }}, iv, "Df"});
}

void InstallEventHooks() {
  events::SetBeforeGenEvent("NicLinkUpDown", events::NicLinkDownLogHook);
  events::SetBeforeGenEvent("EthLinkUpDown", events::NicLinkDownLogHook);
  events::SetBeforeGenEvent("IBLinkUpDown", events::NicLinkDownLogHook);
  events::SetBeforeGenEvent("VigilNoxEvent", events::VigilNoxEventHook);
}

core::Task<void> StartSamplers() {
  StartSwitchTasks();
  core::Spawn("PrepareIfStats", Built().ifs.SampleLoop());
  co_await events::Logs();
}

std::vector<std::string> ApplyCollectorSwitches() {
  StartSwitchTasks();
  std::vector<std::string> stay;
  for (const char* key : {"io_event", "if_ms", "disk"}) {
    if (Started().contains(key) && !config::G.CollectorOn(key)) stay.emplace_back(key);
  }
  return stay;
}

void RescanPlugins() { Built().plugins.Scan(); }

void ReloadScrapes() {
  if (!g_collecting) return;  // the groups are built from the configuration as it is then
  collect::EndScrapeGroups();
  auto& m = Groups();
  std::erase_if(m, [](const collect::funcsAndInterval& g) { return g.Name.empty(); });
  for (const auto& sc : config::G.ScrapeConfigs) {
    m.push_back({{collect::ScrapeGroupFunc(sc)}, sc.Interval, "", collect::ScrapeGeneration()});
    SpawnGroup(m.back());
  }
}

}  // namespace vigil::agent
