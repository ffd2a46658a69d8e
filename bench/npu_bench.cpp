// One collection run of the NPU collector over 16 chips (4 cards of 4) of the
// fake libdcmi.so: the per-chip jobs go to the library's own thread and back,
// so this is the collector's whole cost per interval, thread hand-offs
// included. On training cards every chip also runs the fake hccn_tool four
// times, in parallel across chips.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "core/host_paths.h"
#include "core/scheduler.h"
#include "npu/devmanager.h"
#include "npu/libpath.h"
#include "npu/npu.h"
#include "support/event_sink.h"

namespace {

using namespace vigil;

// Runs `body` to its end; tasks it spawned (the "NPUEvent" summary) stay
// suspended on the loop.
template <class F>
void RunToEnd(core::ScopedLoop& loop, F body) {
  bool done = false;
  boost::asio::co_spawn(loop.ctx(), body(), [&](std::exception_ptr) { done = true; });
  loop.ctx().restart();
  while (!done) loop.ctx().run_one();
}

// A host of 4 cards of 4 chips under /tmp, with the fake hccn_tool in place;
// its paths.
core::HostPaths Host(const std::string& dir, const std::string& chipName, int boardId) {
  namespace fs = std::filesystem;
  fs::create_directories(dir + "/usr/local/Ascend/driver/tools");
  const std::string tool = dir + "/usr/local/Ascend/driver/tools/hccn_tool";
  fs::copy_file(std::string(VIGIL_SOURCE_DIR) + "/tests/fakes/tools/hccn_tool", tool,
                fs::copy_options::overwrite_existing);
  ::chmod(tool.c_str(), 0755);
  std::string cards;
  for (int c = 0; c < 4; ++c) {
    std::string chips;
    for (int d = 0; d < 4; ++d) {
      const std::string id = std::to_string(c * 4 + d);
      chips += std::string(d ? "," : "") + R"({"chip_type": "Ascend", "chip_name": ")" + chipName +
               R"(", "logic_id": )" + id + R"(, "phy_id": )" + id + R"(, "board_id": )" + std::to_string(boardId) +
               R"(, "utilization": 30, "temperature": 50, "voltage": 86, "power": 1234, "frequency": 1000,
               "memory": {"memory_size": 32768, "memory_available": 8192},
               "hbm": {"memory_size": 65536, "memory_usage": 1024, "temp": 40}})";
    }
    cards += std::string(c ? "," : "") + R"({"card_id": )" + std::to_string(c) + R"(, "chips": [)" + chips + "]}";
  }
  std::ofstream(dir + "/dcmi.json") << R"({"cards": [)" << cards << "]}";
  ::setenv("VIGIL_FAKE_DCMI_STATE", (dir + "/dcmi.json").c_str(), 1);
  config::G.Collector["npu"] = true;
  core::HostPaths paths;
  paths.rootfs = dir;
  return paths;
}

void Collect16Chips(benchmark::State& state, const std::string& chipName, int boardId) {
  static core::HostPaths paths;  // the library's thread may outlive the run
  static const std::string command_path;
  paths = Host("/tmp/vigil-npu-bench", chipName, boardId);
  static testing::DiscardSink discard;  // the library's thread may deliver after the run
  npu::NpuSettings settings;
  settings.sink = &discard;
  settings.env = core::Env(core::SystemClock(), core::SystemCommands(), paths, command_path);
  settings.locator.ldLibraryPath = VIGIL_FAKE_DCMI_DIR;
  settings.locator.ldconfig = "/nonexistent/ldconfig";
  npu::NpuCollector npus(settings);
  core::ScopedLoop loop;
  bool up = false;
  RunToEnd(loop, [&]() -> core::Task<void> { up = co_await npus.Init(); });
  if (!up) {
    state.SkipWithError("the fake DCMI library did not initialise");
    return;
  }
  size_t points = 0;
  for (auto _ : state) {
    RunToEnd(loop, [&]() -> core::Task<void> { points = (co_await npus.Metrics()).size(); });
  }
  state.counters["points"] = double(points);
}

// 910B on boards with ID 40: inference cards, DCMI only.
void BM_Collect16InferenceChips(benchmark::State& state) { Collect16Chips(state, "910B3", 40); }
BENCHMARK(BM_Collect16InferenceChips)->Unit(benchmark::kMicrosecond);

// 910: training cards, DCMI plus 64 hccn_tool runs.
void BM_Collect16TrainingChips(benchmark::State& state) { Collect16Chips(state, "910A", 0); }
BENCHMARK(BM_Collect16TrainingChips)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
