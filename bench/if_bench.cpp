// The interface collectors on a host tree of 32 interfaces (written to a
// temporary directory): one "IF" collection (rates, MAC files), one sampler
// pass (/proc/net/dev and the speed files), and the rate logic alone.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>

#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "collect/collector.h"
#include "collect/netif.h"
#include "config/config.h"
#include "core/host_paths.h"
#include "core/scheduler.h"
#include "support/event_sink.h"

namespace {

namespace fs = std::filesystem;
using namespace vigil;

// Times the interface collector against a generated host tree that all three benchmarks share. The
// first call of TheHost() writes the tree, sets the global configuration and takes the samples, so
// this cost falls outside the timed loops. Coroutines go through RunSync(), which makes blocking
// calls of them. The counters advance only through Host::Sample(), which rewrites the file before
// it samples.
constexpr int kInterfaces = 32;

void WriteFile(const fs::path& p, const std::string& text) {
  // An ofstream does not create missing directories, so the parents have to exist before the file
  // is opened.
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

std::string NetDev(uint64_t round) {
  std::string text =
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier "
      "compressed\n";
  for (int i = 0; i < kInterfaces; ++i) {
    // Each round adds the same 1250000000 received bytes to every interface: eth0 goes from
    // 987654321 in round 0 to 2237654321 in round 1. Sent bytes are a third of that base.
    const uint64_t base = 987654321ULL * (i + 1) + round * 1250000000ULL;
    // After the name come eight receive and eight transmit columns. The index i lands in the
    // eighth, multicast; the error and drop columns stay zero.
    text +=
        fmt::format("{:>6}: {} {}    0    0    0     0          0   {} {} {}    0    0    0     0       0          0\n",
                    fmt::format("eth{}", i), base, base / 900, i, base / 3, base / 1000);
  }
  return text;
}

// The host tree, sampled twice so every interface has a pair.
class Host {
 public:
  Host() {
    std::string tmpl = (fs::temp_directory_path() / "vigil-if-bench-XXXXXX").string();
    // mkdtemp() replaces the X's in place, so the path is copied to root_ only after the call.
    if (!::mkdtemp(tmpl.data())) std::terminate();
    root_ = tmpl;
    for (int i = 0; i < kInterfaces; ++i) {
      const fs::path dir = root_ / "sys/class/net" / fmt::format("eth{}", i);
      WriteFile(dir / "speed", "25000\n");
      WriteFile(dir / "operstate", "up\n");
      WriteFile(dir / "address", fmt::format("b4:96:91:a1:{:02x}:{:02x}\n", i / 256, i % 256));
    }
    paths_.procfs = (root_ / "proc").string();
    paths_.sysfs = (root_ / "sys").string();
    config::G.Interval = 60;
    config::G.CollectorConfig.If.SetDefaultIfNames({"eth"});
    Sample(0);
    Sample(1);
  }
  ~Host() {
    // With an error code remove_all() does not throw, which matters in a destructor; a failed
    // removal is ignored.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  void Sample(uint64_t round) {
    WriteFile(root_ / "proc/net/dev", NetDev(round));
    RunSync(ifs.Sample());
  }

  // Blocks until the coroutine has ended: the completion handler stores the value in `out`, and
  // run() returns once the loop has no work left. A task that left an operation pending on the
  // loop would hold this call up.
  template <class T>
  T RunSync(core::Task<T> task) {
    std::optional<T> out;
    boost::asio::co_spawn(loop_.ctx(), std::move(task), [&](std::exception_ptr, T v) { out = std::move(v); });
    loop_.ctx().restart();
    loop_.ctx().run();
    return std::move(*out);
  }

 private:
  fs::path root_;
  core::HostPaths paths_;
  std::string command_path_;
  testing::DiscardSink discard_;
  core::ScopedLoop loop_;

 public:
  // Declared last, so the paths, sink and loop above are constructed before the collector and
  // destroyed after it.
  collect::IfCollector ifs{core::Env(core::SystemClock(), core::SystemCommands(), paths_, command_path_), discard_};
};

Host& TheHost() {
  static Host h;
  return h;
}

void BM_IFMetrics(benchmark::State& state) {
  Host& h = TheHost();
  size_t points = 0;
  for (auto _ : state) {
    auto got = h.RunSync(h.ifs.Metrics());
    points = got.size();
    benchmark::DoNotOptimize(got);
  }
  // Five points for each of the 32 interfaces make 160; any other count marks the run as failed
  // instead of reporting a time for different work.
  if (points != 5 * kInterfaces) state.SkipWithError("unexpected number of points");
  state.counters["interfaces"] = kInterfaces;
  state.counters["points"] = static_cast<double>(points);
}
BENCHMARK(BM_IFMetrics)->Unit(benchmark::kMicrosecond);

// The rates and MAC points alone, MAC addresses from memory.
void BM_IfPointsLogic(benchmark::State& state) {
  Host& h = TheHost();
  std::map<std::string, std::string> macs;
  for (int i = 0; i < kInterfaces; ++i) macs[fmt::format("eth{}", i)] = "b4:96:91:a1:00:01";
  // at() throws for an unknown name, so the map has to cover every interface of the tree; both use
  // the names eth0 to eth31.
  auto mac = [&](const std::string& n) { return macs.at(n); };
  for (auto _ : state) {
    auto got = collect::IfPoints(h.ifs.stats(), 60, mac);
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_IfPointsLogic)->Unit(benchmark::kMicrosecond);

// One sampler pass: /proc/net/dev and 32 speed files, no ethtool.
void BM_UpdateIfStats(benchmark::State& state) {
  Host& h = TheHost();
  for (auto _ : state) {
    // Calls the collector directly, not Host::Sample(), so no file is written within the timing
    // and each pass reads the counters of round 1 again.
    core::Error err = h.RunSync(h.ifs.Sample());
    if (err) state.SkipWithError(err.message().c_str());
  }
}
BENCHMARK(BM_UpdateIfStats)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
