// One collection run of the GPU collector over eight GPUs of the fake NVML
// library: the calls go to the library's own thread and back, so this is the
// collector's whole cost per interval, thread hand-offs included.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "core/host_paths.h"
#include "core/scheduler.h"
#include "gpu/gpu.h"
#include "support/event_sink.h"

namespace {

using namespace vigil;


// Prepares a directory under /tmp holding the GPU list and a script, points the settings at it,
// and brings one collector up before the timed loop. Init() and Metrics() are coroutines, so both
// go through this helper, which spawns the body on the loop and runs the loop until it has no work
// left. A result captured by reference is therefore ready when the helper returns.
template <class F>
void RunToEnd(core::ScopedLoop& loop, F body) {
  boost::asio::co_spawn(loop.ctx(), body(), boost::asio::detached);
  // Once run() has returned, the context counts as stopped and a further run() would return at
  // once; the restart lets one loop serve every iteration.
  loop.ctx().restart();
  loop.ctx().run();
}

void BM_CollectEightGpus(benchmark::State& state) {
  const std::string dir = "/tmp/vigil-gpu-bench";
  std::system(("mkdir -p " + dir + "/usr/local/vigil-nox/script").c_str());
  std::ofstream(dir + "/usr/local/vigil-nox/script/check_gpu.sh") << "exit 0\n";
  std::string gpus;
  for (int i = 0; i < 8; ++i) {
    // The comma goes before each entry except the first, which keeps the array valid JSON. For i =
    // 3 the entry gets the UUID GPU-3 and the bus ID 0000:13:00.0.
    gpus += std::string(i ? "," : "") + R"({"name": "NVIDIA H100 80GB HBM3", "uuid": "GPU-)" + std::to_string(i) +
            R"(", "arch": 9, "bus_id_legacy": "0000:)" + std::to_string(10 + i) +
            R"(:00.0", "memory_total": 85899345920, "memory_used": 1073741824, "ecc_current": 1, "ecc_pending": 1})";
  }
  std::ofstream(dir + "/nvml.json") << R"({"driver_version": "550.54.15", "cuda_version": 12040, "gpus": [)" << gpus
                                    << "]}";
  ::setenv("VIGIL_FAKE_NVML_STATE", (dir + "/nvml.json").c_str(), 1);
  core::HostPaths paths;
  paths.rootfs = dir;
  const std::string command_path;
  config::G.Collector["gpu"] = true;
  testing::DiscardSink discard;
  gpu::GpuSettings settings;
  settings.library = VIGIL_FAKE_NVML;
  settings.sink = &discard;
  settings.env = core::Env(core::SystemClock(), core::SystemCommands(), paths, command_path);
  gpu::GpuCollector collector(settings);

  core::ScopedLoop loop;
  bool up = false;
  RunToEnd(loop, [&]() -> core::Task<void> { up = co_await collector.Init(); });
  if (!up) {
    state.SkipWithError("the fake NVML library did not initialise");
    return;
  }
  size_t points = 0;
  for (auto _ : state) {
    RunToEnd(loop, [&]() -> core::Task<void> { points = (co_await collector.Metrics()).size(); });
  }
  // Holds the count of the last iteration, not a sum.
  state.counters["points"] = double(points);
}
BENCHMARK(BM_CollectEightGpus)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
