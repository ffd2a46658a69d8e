// vigil-nox: the command line and the signals. The start-up itself, in its
// order, is agent/startup.cpp.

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
#include "agent/startup.h"
#include "agent/test_pass.h"
#include "cli/check.h"
#include "collect/rdma.h"
#include "collect/uname.h"
#include "config/config.h"
#include "core/flags.h"
#include "core/log.h"
#include "core/notify.h"
#include "core/scheduler.h"
#include "core/subprocess.h"
#include "core/version.h"

namespace vigil {
namespace {

// SIGHUP: the file is read again; the manager hears of the reload.
void ListenForReload(boost::asio::signal_set& hup, const std::string& path) {
  hup.async_wait([&hup, &path](const boost::system::error_code& ec, int) {
    if (ec) return;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    agent::Manager().Send("RELOADING=1\nMONOTONIC_USEC=" +
                   std::to_string(int64_t{now.tv_sec} * 1'000'000 + now.tv_nsec / 1000));
    agent::Reload(path);
    agent::Manager().Send("READY=1");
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

// -test: one pass printed on standard output, then exit 0.
core::Task<void> TestRun(std::string group) {
  agent::InstallEventHooks();
  collect::SetGUname();
  co_await agent::RunTestPass(std::move(group), stdout);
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
  agent::Manager() = core::Notifier::FromEnvironment();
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
    core::Spawn("stop", agent::Stop());
  });
  boost::asio::signal_set hup(loop, SIGHUP);
  ListenForReload(hup, o.c);
  core::Spawn("start-up", agent::Run());
  loop.run();
  return 0;
}
