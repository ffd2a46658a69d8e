// vigil-nox: start-up order and command line. Everything it starts lives in
// the module named at each step.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/signal_set.hpp>

#include <malloc.h>
#include <signal.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "agent/reload.h"
#include "cli/check.h"
#include "cli/test_pass.h"
#include "collect/loop.h"
#include "collect/ports.h"
#include "collect/rdma.h"
#include "collect/uname.h"
#include "config/config.h"
#include "core/cmd.h"
#include "core/flags.h"
#include "core/log.h"
#include "core/notify.h"
#include "core/pprof.h"
#include "core/scheduler.h"
#include "core/startup_pages.h"
#include "core/subprocess.h"
#include "core/version.h"
#include "events/before_gen.h"
#include "events/log_collector.h"
#include "events/nic_link.h"
#include "events/sys_event.h"
#include "gpu/gpu.h"
#include "npu/npu.h"
#include "plugins/plugin.h"
#include "storage/raid.h"
#include "wire/push.h"

namespace vigil {
namespace {

// How long the orderly stop gives the buffer to reach the server.
constexpr std::chrono::seconds kStopFlushLimit{5};

// The service manager, when one started the agent (Type=notify).
core::Notifier& Manager() {
  static core::Notifier n;
  return n;
}

// Liveness: sent from the scheduler itself at half the manager's period, so
// a stalled scheduler gets the agent restarted.
core::Task<void> Watchdog(std::chrono::microseconds period) {
  for (;;) {
    Manager().Send("WATCHDOG=1");
    co_await core::SleepFor(period / 2);
  }
}

// SIGHUP: the file is read again; the manager hears of the reload.
void ListenForReload(boost::asio::signal_set& hup, const std::string& path) {
  hup.async_wait([&hup, &path](const boost::system::error_code& ec, int) {
    if (ec) return;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    Manager().Send("RELOADING=1\nMONOTONIC_USEC=" +
                   std::to_string(int64_t{now.tv_sec} * 1'000'000 + now.tv_nsec / 1000));
    agent::Reload(path);
    Manager().Send("READY=1");
    ListenForReload(hup, path);
  });
}

struct Options {
  std::string c;
  bool v = false;
  bool h = false;
  bool check = false;
  bool test = false;
  std::string group;
  bool rdma_enable = false;
  std::string rdma_filter;
  int64_t rdma_duration = 0;
};

void handleVersion(bool v) {
  if (!v) return;
  std::printf("(version=%s, branch=%s, revision=%s)\n", core::Version, core::Branch, core::Revision);
  std::exit(0);
}

void handleHelp(bool h, const core::FlagSet& fs) {
  if (!h) return;
  std::fputs(fs.Usage().c_str(), stdout);
  std::exit(0);
}

// -check: what a start would make of the file, without starting.
void handleCheck(bool check, const std::string& path) {
  if (!check) return;
  const cli::CheckReport report = cli::CheckConfigFile(path);
  std::fputs(report.Text(path).c_str(), stdout);
  std::exit(report.ok() ? 0 : 1);
}

void handleConfig(const std::string& path) {
  if (core::Error e = config::Parse(path); e) {
    log::Logln(e.message());
    std::exit(1);
  }
}

void handleRdma(bool enable, const std::string& filter, int64_t duration) {
  if (!enable) return;
  if (duration <= 0) {
    std::puts("duration must be greater than 0");
    std::exit(0);
  }
  // Only the sampler's tasks run on the scheduler, which a timer stops after
  // `duration` seconds.
  auto& job = collect::IfMsJob();
  job.EnablePrint();
  job.SetFilter(collect::SplitFilter(filter));
  job.Start();
  core::Spawn("rdma-duration", [](int64_t seconds) -> core::Task<void> {
    co_await core::SleepFor(std::chrono::seconds(seconds));
    core::Loop().stop();
  }(duration));
  core::Loop().run();
  job.Stop();
  std::exit(0);
}

// The listening-port tool must work when the port collector is on.
core::Task<void> check() {
  if (!config::G.CollectorOn("port")) co_return;
  auto ports = co_await collect::ListeningPorts("ss -t -l -n", core::kStartupCmdLimit);
  if (ports.err) {
    log::Logln("F: ss -tln exec fail", ports.err);
    std::exit(1);
  }
}

// Refuses to run beside the legacy agent. A check that cannot be made (the
// tool failed or hung; the runner logs why) does not keep the agent down.
core::Task<void> checkLegacy() {
  std::string out = co_await core::GetCmdOutputWithin(
      "ps -ef | grep \"/usr/local/vigil/sbin/vigil\"  | grep -v grep  | wc -l", core::kStartupCmdLimit);
  std::erase(out, '\n');
  if (out == "0" || out.empty()) co_return;
  co_await core::SleepFor(std::chrono::seconds(3));
  log::Logln("F: legacy version vigil is running");
  std::exit(1);
}

// The event hooks and the collectors of the vendor folders.
void WireCollectors() {
  events::SetBeforeGenEvent("NicLinkUpDown", events::NicLinkDownLogHook);
  events::SetBeforeGenEvent("EthLinkUpDown", events::NicLinkDownLogHook);
  events::SetBeforeGenEvent("IBLinkUpDown", events::NicLinkDownLogHook);
  events::SetBeforeGenEvent("VigilNoxEvent", events::VigilNoxEventHook);
  collect::Accelerators accelerators;
  accelerators.GpuInit = gpu::GpuNvmlInitLoop;
  accelerators.GpuMetrics = gpu::GpuNvmlMetrics;
  accelerators.NpuInit = npu::NpuInitLoop;
  accelerators.NpuMetrics = npu::NpuMetrics;
  accelerators.StorageInit = storage::RunDiskStatusCollect;
  collect::SetAccelerators(std::move(accelerators));
}

// -test: one pass printed on standard output, then exit 0.
core::Task<void> TestRun(std::string group) {
  WireCollectors();
  collect::SetGUname();
  co_await cli::RunTestPass(std::move(group), stdout);
  core::KillRunningChildren();
  std::_Exit(0);
}

core::Task<void> Run() {
  co_await check();
  co_await checkLegacy();  // each start-up command is given up after core::kStartupCmdLimit
  if (core::Error e = wire::InitBuffer(wire::BufferSettingsFromConfig())) {
    log::Logln("F:", e);
    std::exit(1);
  }
  wire::InitPush();
  // Periods the configuration may shorten (demos, tests); absent or 0 keeps the default.
  if (config::G.EventFlush > 0) events::SysEventTimings().flush = std::chrono::seconds(config::G.EventFlush);
  events::InitSysEvent();
  events::NicLinkManager().Run();
  WireCollectors();
  // Ready: configuration, checks, buffer and spool, push and events are up;
  // the collector groups start after their warm-up.
  Manager().Send("READY=1");
  if (Manager().watchdog().count() > 0) core::Spawn("watchdog", Watchdog(Manager().watchdog()));
  co_await collect::Collect();  // returns after the warm-up, with the groups running
  collect::SetGUname();
  plugins::Detect(config::G.PluginScan > 0 ? std::chrono::seconds(config::G.PluginScan) : plugins::kDefaultScanPeriod);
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
  if (config::G.Pprof) {
    // Serving ends only by an error, which is of no consequence to the agent.
    core::Spawn("pprof", []() -> core::Task<void> { co_await core::ServePprof(config::G.PprofListen); }());
  }
}

// The orderly stop: the event lists are pushed, then the buffer goes to the
// server for at most 5 s, what is left to the spool.
core::Task<void> Stop() {
  Manager().Send("STOPPING=1");
  events::FlushEventsNow();
  const size_t left = co_await wire::FlushForStop(kStopFlushLimit);
  if (left) log::Logf("[W] stop: {} requests could not be delivered or spooled", left);
  core::KillRunningChildren();
  std::_Exit(0);
}

}  // namespace
}  // namespace vigil

int main(int argc, char** argv) {
  using namespace vigil;
  auto version = core::ParseAgentVersion(core::Version);
  if (!version) {
    std::fputs("version is not configured properly!\n", stdout);
    return 255;
  }
  core::AgentVersion = *version;
  // Large buffers (a scrape body, a command's output) come from their own
  // mappings and go back to the system when freed; glibc would otherwise
  // raise this threshold after the first such buffer and keep the memory.
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  // Every task of the agent runs on the one scheduler thread of core::Loop().

  Options o;
  core::FlagSet fs(argc > 0 ? argv[0] : "vigil-nox");
  fs.String(&o.c, "c", config::kDefaultConfigPath, "configuration file");
  fs.Bool(&o.v, "v", false, "show version");
  fs.Bool(&o.h, "h", false, "help");
  fs.Bool(&o.test, "test", false, "collect once, print the points and events as JSON lines instead of sending them, exit");
  fs.String(&o.group, "group", "", "with -test: the one collector group to run (Cpu, Mem, Load, IO, ...)");
  fs.Bool(&o.check, "check", false, "check the configuration file and exit: 0 when the agent would start with it, 1 when not");
  fs.Bool(&o.rdma_enable, "rdma-enable", false, "enable rdma detail print");
  fs.String(&o.rdma_filter, "rdma-filter", "all",
            "enable rdma detail filter,all: print all  ,other example: eth0x,eth1x");
  fs.Int(&o.rdma_duration, "rdma-duration", 10, "enable rdma detail duration,unit second,default 10s");
  switch (fs.Parse(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc))) {
    case core::FlagSet::Outcome::kOk:
      break;
    case core::FlagSet::Outcome::kHelp:
      std::fputs(fs.Usage().c_str(), stderr);
      return 0;
    case core::FlagSet::Outcome::kError:
      std::fprintf(stderr, "%s\n%s", fs.error().c_str(), fs.Usage().c_str());
      return 2;
  }

  handleVersion(o.v);
  handleHelp(o.h, fs);
  handleCheck(o.check, o.c);
  if (o.test) {
    if (core::Error e = config::Parse(o.c, false); e) {
      log::Logln(e.message());
      return 1;
    }
    core::Spawn("test", TestRun(o.group));
    core::Loop().run();
    return 0;
  }
  if (!o.group.empty()) {
    std::fprintf(stderr, "-group is used with -test\n%s", fs.Usage().c_str());
    return 2;
  }
  handleConfig(o.c);
  agent::RememberLoaded(config::G);
  Manager() = core::Notifier::FromEnvironment();
  handleRdma(o.rdma_enable, o.rdma_filter, o.rdma_duration);

  auto& loop = core::Loop();
  auto keep_running = boost::asio::make_work_guard(loop);
  // SIGTERM or SIGINT: the commands under way end with the agent, with every
  // process they started.
  boost::asio::signal_set stop_signals(loop, SIGTERM, SIGINT);
  stop_signals.async_wait([&stop_signals](const boost::system::error_code& ec, int signal) {
    if (ec) return;
    log::Logf("[I] signal {} received; stopping", ::strsignal(signal));
    // A second signal ends the agent at once.
    stop_signals.async_wait([](const boost::system::error_code& again, int) {
      if (again) return;
      core::KillRunningChildren();
      std::_Exit(0);
    });
    core::Spawn("stop", Stop());
  });
  boost::asio::signal_set hup(loop, SIGHUP);
  ListenForReload(hup, o.c);
  core::Spawn("start-up", Run());
  loop.run();
  return 0;
}
