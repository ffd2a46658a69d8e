/*
 * Runs the real collector against fake NVML libraries and checks the points it returns, the events
 * it sends and the calls the library saw. State writes a JSON file whose path the fake library
 * gets from the environment; Run initialises the collector and performs collection runs on a test
 * scheduler; events end in a recording sink. Settings must be changed before the first use of
 * Gpu() or after Fresh(), because the collector takes a copy. The library's call counters outlive
 * a test, so most tests compare them with a value read beforehand. The last test checks only the
 * retry timing, on a manual clock.
 */
#include "gpu/gpu.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "collect/counter.h"
#include "config/config.h"
#include "core/host_paths.h"
#include "core/scheduler.h"
#include "core/text.h"
#include "core/timer.h"
#include "gpu/tables.h"
#include "support/commands.h"
#include "support/coro_test.h"
#include "support/event_sink.h"
#include "support/temp_tree.h"

namespace vigil::gpu {
namespace {

using Texts = std::vector<std::string>;

// The points every GPU gets, whatever the driver and the part.
const Texts kEveryGpuMetric = {"gpu.meta",
                               "gpu.temperature",
                               "gpu.utilization",
                               "gpu.memory.free",
                               "gpu.memory.total",
                               "gpu.memory.used",
                               "gpu.memory.utilization",
                               "gpu.decoder.utilization",
                               "gpu.encoder.utilization",
                               "gpu.clock.mem",
                               "gpu.clock.sm",
                               "gpu.power.draw"};


// Each variant (full, old, noinit) is a directory with a library of the same file name, so the
// path alone decides which one the collector loads.
std::string FakeLibrary(const std::string& variant) {
  return std::string(VIGIL_FAKE_NVML_DIR) + "/" + variant + "/libnvidia-ml.so.1";
}

// A counter of the fake library, which must be loaded already.
unsigned long FakeCount(const std::string& variant, const char* hook, const char* arg = nullptr) {
  // RTLD_NOLOAD gives a handle only if the library is already in the process, so the counters are
  // those of the instance the collector uses. Before the first load the result is 0, which still
  // serves as a starting value. A handle obtained this way holds a reference too, hence the
  // dlclose.
  void* lib = ::dlopen(FakeLibrary(variant).c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!lib) return 0;
  unsigned long n = 0;
  if (arg) {
    auto fn = reinterpret_cast<unsigned long (*)(const char*)>(::dlsym(lib, hook));
    n = fn ? fn(arg) : 0;
  } else {
    auto fn = reinterpret_cast<unsigned long (*)()>(::dlsym(lib, hook));
    n = fn ? fn() : 0;
  }
  ::dlclose(lib);
  return n;
}

// A healthy Ampere part: ECC is on and exactly half of the memory is used, which gives the 50
// percent expected below.
const char* kA100 = R"({"name": "NVIDIA A100-SXM4-80GB", "uuid": "GPU-a100", "serial": "1650", "arch": 7,
  "bus_id_legacy": "0000:3B:00.0", "temperature": 40, "memory_total": 85899345920, "memory_used": 42949672960,
  "memory_free": 42949672960, "power_mw": 250000, "clock_sm": 1410, "clock_mem": 1593,
  "ecc_current": 1, "ecc_pending": 1})";
// Carries 9 retired pages and a remap failure on purpose. Either would raise an event if it were
// read, so a silent run proves that the collector does not ask a Volta part for them.
const char* kV100 = R"({"name": "Tesla V100-SXM2-32GB", "uuid": "GPU-v100", "arch": 5,
  "bus_id_legacy": "0000:5E:00.0", "retired_dbe": 9, "remap_failure": true})";

class GpuRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tag tables are shared by the whole process, so entries of an earlier test would show up
    // in this one.
    ClearGpuTables();
    collect::GCounterToGauge().Clear();  // replay counts of earlier tests' GPUs
    settings_.sink = &sink_;
    settings_.library = FakeLibrary("full");
    config::G = config::GlobalConfig{};
    // Without this entry Metrics returns nothing, whatever the library reports.
    config::G.Collector["gpu"] = true;
    env_.paths.rootfs = root_.root();
    settings_.env = env_.env();
    state_ = root_.root() + "/nvml-state.json";
    ::setenv("VIGIL_FAKE_NVML_STATE", state_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("VIGIL_FAKE_NVML_STATE");
    // The configuration is global as well; a debug GPU count left behind would change the runs of
    // later tests.
    config::G = config::GlobalConfig{};
    ClearGpuTables();
  }

  // The collector of the settings as they are; a fresh one after Fresh().
  GpuCollector& Gpu() {
    if (!gpu_) gpu_ = std::make_unique<GpuCollector>(settings_);
    return *gpu_;
  }
  // Back to "not initialised", empty history and counters.
  void Fresh() {
    // The recording sink is not emptied, so Emitted() goes on listing events from before the
    // reset.
    gpu_.reset();  // a hung executor leaves its thread behind, detached
    ClearGpuTables();
  }
  std::vector<wire::SysEvent> Emitted() const { return sink_.events(); }

  // The gpus argument is a comma-separated list of objects. The extra text lands between two
  // members of the JSON object and must therefore end with its own comma.
  void State(const std::string& gpus, const std::string& extra = "") {
    std::ofstream(state_ + ".tmp") << R"({"driver_version": "535.309.01", "nvml_version": "12.535.309.01",
      "cuda_version": 12040, )" << extra
                                   << R"( "gpus": [)" << gpus << "]}";
    // The stream is a temporary and is closed by the end of its statement, before this rename.
    // Renaming within one directory replaces the file in one step, so the library's thread sees
    // either the old state or the new one, never half of it.
    ASSERT_EQ(::rename((state_ + ".tmp").c_str(), state_.c_str()), 0);
  }

  // The command line that runs the health script, answered by the table.
  std::string HealthLine() const { return core::ShellQuote(root_.Path("usr/local/vigil-nox/script/check_gpu.sh")); }
  // The answer is found by the exact command line, so HealthLine has to quote and root the path
  // just as CheckHealth does.
  void HealthScript(const std::string& output) { env_.commands.Answer(HealthLine(), output); }

  // Initialises and runs the collector `runs` times; the points of the last run.
  std::vector<collect::Point> Run(int runs = 1) {
    std::vector<collect::Point> out;
    testing::run_coro_test(
        [&]() -> core::Task<void> {
          // Returns at once when the collector is already up, so a test can call Run again and
          // keep the history and the last count.
          EXPECT_TRUE(co_await Gpu().Init());
          for (int i = 0; i < runs; ++i) out = co_await Gpu().Metrics();
        },
        std::chrono::seconds(30));
    return out;
  }

  static std::vector<std::string> Metrics(const std::vector<collect::Point>& points, const std::string& index) {
    std::vector<std::string> out;
    for (const auto& p : points) {
      // A GPU's points carry its index as first tag; gpu.num has the driver version there and
      // belongs to no GPU.
      if (!p.Tags.empty() && p.Tags[0] == index && p.Metric != "gpu.num") out.push_back(p.Metric);
    }
    return out;
  }

  testing::TempTree root_;
  testing::TestEnv env_;
  std::string state_;
  testing::RecordingSink sink_;
  GpuSettings settings_;
  // Declared last and so destroyed first, while the sink that its settings point to still exists.
  std::unique_ptr<GpuCollector> gpu_;
};

TEST_F(GpuRuns, TwoGpusTheirPointsTablesAndEvents) {
  State(std::string(kA100) + "," + kV100);
  const auto remapped = FakeCount("full", "vigilFakeNvmlCallsOf", "nvmlDeviceGetRemappedRows");
  const auto retired = FakeCount("full", "vigilFakeNvmlCallsOf", "nvmlDeviceGetRetiredPages");
  auto points = Run();

  ASSERT_FALSE(points.empty());
  EXPECT_EQ(points[0].Metric, "gpu.num");
  // NVML packs the CUDA version as major times 1000 plus minor times 10: 12040 becomes 12.4.
  EXPECT_EQ(points[0].Tags, (Texts{"535.309.01", "12.535.309.01", "12.4"}));
  EXPECT_EQ(points[0].Value, wire::Value(2.0));
  Texts a100 = kEveryGpuMetric;
  // The comparison covers the order too: the optional metrics follow the ones every GPU has.
  a100.insert(a100.end(), {"gpu.memory.usage", "gpu.memory.reserved", "gpu.remap.failure", "gpu.remap.pending"});
  Texts v100 = kEveryGpuMetric;
  v100.push_back("gpu.memory.reserved");
  EXPECT_EQ(Metrics(points, "0"), a100);
  EXPECT_EQ(Metrics(points, "1"), v100) << "Volta: no remapping points";
  auto usage = std::find_if(points.begin(), points.end(), [](auto& p) { return p.Metric == "gpu.memory.usage"; });
  // 42949672960 used of 85899345920 bytes in total.
  EXPECT_EQ(usage->Value, wire::Value(50.0));

  // The key is the legacy bus id in lower case without its function number: 0000:3B:00.0 becomes
  // 0000:3b:00.
  EXPECT_EQ(GpuMetaMap()["0000:3b:00"], (Texts{"gpu_name=NVIDIA A100-SXM4-80GB", "gpu_uuid=GPU-a100", "index=0"}));
  EXPECT_EQ(GpuIndexMap()["1"], (Texts{"gpu_name=Tesla V100-SXM2-32GB", "gpu_uuid=GPU-v100", "pci=0000:5e:00"}));
  // Remapping is read on the Ampere part only; retired pages on neither (the
  // A100 remaps rows instead, the V100 is no Ampere or Hopper).
  EXPECT_EQ(FakeCount("full", "vigilFakeNvmlCallsOf", "nvmlDeviceGetRemappedRows"), remapped + 1);
  EXPECT_EQ(FakeCount("full", "vigilFakeNvmlCallsOf", "nvmlDeviceGetRetiredPages"), retired);
  // The text after the operator is evaluated only when the check fails, so index 0 is not touched
  // on an empty list.
  EXPECT_TRUE(Emitted().empty()) << Emitted()[0].Content;
}

TEST_F(GpuRuns, NoLibraryCallOnTheSchedulerThread) {
  std::string eight;
  for (int i = 0; i < 8; ++i) eight += std::string(i ? "," : "") + kA100;
  State(eight);
  Run();  // loads the library
  using Watch = void (*)(unsigned long);
  void* lib = ::dlopen(FakeLibrary("full").c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(lib, nullptr);
  // Names this thread to the fake library as the one to watch. It is set after the first run
  // because the hook can be looked up only in a loaded library.
  reinterpret_cast<Watch>(::dlsym(lib, "vigilFakeNvmlWatchThread"))(static_cast<unsigned long>(::gettid()));
  ::dlclose(lib);
  const auto before = FakeCount("full", "vigilFakeNvmlCalls");
  auto points = Run(2);  // run_coro_test runs the scheduler on this thread
  EXPECT_EQ(std::count_if(points.begin(), points.end(), [](auto& p) { return p.Metric == "gpu.meta"; }), 8);
  // Guards the next check: no calls on the watched thread proves something only if the library was
  // really used, here more than 160 times for eight GPUs in two runs.
  EXPECT_GT(FakeCount("full", "vigilFakeNvmlCalls"), before + 8 * 20);
  EXPECT_EQ(FakeCount("full", "vigilFakeNvmlCallsOnWatchedThread"), 0u);
}

TEST_F(GpuRuns, CountDropRaisesOneEvent) {
  std::string eight;
  for (int i = 0; i < 8; ++i) eight += std::string(i ? "," : "") + kV100;
  State(eight);
  Run();
  EXPECT_TRUE(Emitted().empty());
  // Cuts the list at the start of its last entry, leaving seven GPUs. The collector is kept, as it
  // must remember the eight.
  State(eight.substr(0, eight.rfind(",{")));
  // The first run sees 8 become 7 and raises the event; the second compares 7 with 7 and must stay
  // silent.
  Run(2);
  ASSERT_EQ(Emitted().size(), 1u);
  EXPECT_EQ(Emitted()[0].EventName, "GpuCheckHealthError");
  EXPECT_EQ(Emitted()[0].Content, "GPU数量减少,当前数量:7,上一次数量:8");
}

TEST_F(GpuRuns, DebugCountAboveTheRealOne) {
  State(kA100);
  // Has to be set before Run, because Init reads it once.
  config::G.DebugConf.GpuNum = 2;
  testing::LogCapture log;
  auto points = Run();
  // 2 is NVML's invalid-argument code: index 1 does not exist in the state. The double space is
  // the message's own trailing blank plus the separator of the log call.
  EXPECT_TRUE(log.Contains("[E]: get gpu device handle error:  nvml return value 2 index 1")) << log.text();
  // gpu.num follows the debug count although only one GPU could be read.
  EXPECT_EQ(points[0].Value, wire::Value(2.0));
  EXPECT_FALSE(Metrics(points, "0").empty());
  EXPECT_TRUE(Metrics(points, "1").empty());
}

TEST_F(GpuRuns, MemoryFaultsAndTextsFromAHostileLibrary) {
  // Each value just reaches its limit: 60 errors fill the first bucket and 6 pages are one above
  // 5.
  State(R"({"name": "NVIDIA A30", "arch": 7, "bus_id_legacy": "0000:3B:00.0", "remap_failure": true,
    "dram_uncorrected_volatile": 60, "retired_dbe": 6, "ecc_current": 0, "ecc_pending": 0,
    "unterminated": ["nvmlDeviceGetName", "nvmlDeviceGetUUID"]})");
  auto points = Run();
  ASSERT_GT(points.size(), 1u);
  ASSERT_EQ(points[1].Metric, "gpu.meta");
  EXPECT_EQ(points[1].Tags[1].size(), 96u) << "a name without its NUL is read to the buffer's end only";
  Texts reasons;
  // The reason is the last tag of an event, so this list shows both which checks fired and in what
  // order.
  for (const auto& e : Emitted()) reasons.push_back(e.Tags.back());
  // An A30 is no data-centre part whose ECC mode is checked, but it has retired pages.
  EXPECT_EQ(reasons, (Texts{"reason=RowRemapperFailureOccurred", "reason=Volatile DRAM Uncorrected",
                            "reason=Retried Pages DBE"}));
}

TEST_F(GpuRuns, HealthScriptInLowFrequencyRuns) {
  State(std::string(R"({"name": "NVIDIA H100 80GB HBM3", "arch": 9, "ecc_current": 0, "ecc_pending": 1})"));
  // The blanks and line ends around the JSON check that the output is trimmed before it is parsed.
  HealthScript("  {\"events\":[{\"reason\":\"xid\",\"content\":\"bad\",\"tags\":[\"gpu=0\"]}]}  \n");
  Run(2);
  Texts got;
  for (const auto& e : Emitted()) got.push_back(e.EventName + ": " + e.Content);
  // The script's event comes first because the health check runs before any GPU is read.
  EXPECT_EQ(got, (Texts{"GpuCheckHealthError: bad",
                        "GpuMemError: GPU出现内存故障,gpu:0,Current:0,Pending:1. EccMode Current and Pending should "
                        "both be Enabled."}))
      << "script and ECC mode in the first run only";
  EXPECT_EQ(Emitted()[0].Tags, (Texts{"gpu=0", "type=check_script", "reason=xid"}));
}

TEST_F(GpuRuns, HealthScriptThatHangsOrPrintsGarbage) {
  State(kV100);
  // Changed before the first Gpu() call, or the collector would keep the default of two minutes.
  settings_.healthDeadline = std::chrono::milliseconds(300);
  env_.commands.Hang(HealthLine());
  auto points = Run();
  EXPECT_FALSE(points.empty()) << "the GPUs are collected all the same";
  EXPECT_TRUE(Emitted().empty());
  ASSERT_EQ(env_.commands.asked().size(), 1u);
  // Shows that the deadline from the settings reaches the command runner.
  EXPECT_EQ(env_.commands.asked()[0].deadline, std::chrono::milliseconds(300));

  // A new collector starts with a low-frequency run, which is needed for the script to be run
  // again.
  Fresh();
  HealthScript("Segmentation fault\n");
  testing::LogCapture log;
  points = Run();
  EXPECT_FALSE(points.empty());
  EXPECT_TRUE(Emitted().empty());
  // CheckHealth returns the parse error and the run logs it, then goes on to the GPUs, so points
  // are still expected.
  EXPECT_TRUE(log.Contains("check gpu health:")) << log.text();
}

TEST_F(GpuRuns, OlderDriverLacksOptionalFunctions) {
  settings_.library = FakeLibrary("old");
  State(kA100);
  auto points = Run();
  Texts want = kEveryGpuMetric;
  want.push_back("gpu.memory.usage");
  EXPECT_EQ(Metrics(points, "0"), want) << "no reserved memory, no clock reasons, no remapping";
  // The variant is loaded by this test only, so a count above zero shows that this collector fell
  // back on the older memory call.
  EXPECT_GT(FakeCount("old", "vigilFakeNvmlCallsOf", "nvmlDeviceGetMemoryInfo"), 0u);
}

TEST_F(GpuRuns, InitFailsWithoutDriverOrLibrary) {
  // One library is present but cannot be initialised, the other path does not exist; both must end
  // in the same log line and leave the collector down.
  for (std::string lib : {FakeLibrary("noinit"), std::string("/nonexistent/libnvidia-ml.so.1")}) {
    // Drops the collector of the previous round, which still holds the other library's path.
    Fresh();
    settings_.library = lib;
    State(kA100);
    testing::LogCapture log;
    std::vector<collect::Point> points;
    testing::run_coro_test([&]() -> core::Task<void> {
      EXPECT_FALSE(co_await Gpu().Init());
      // Called after the failed Init on purpose: Metrics must return empty without using the
      // function table, which was never filled.
      points = co_await Gpu().Metrics();
    });
    EXPECT_TRUE(points.empty()) << lib;
    EXPECT_TRUE(log.Contains("[E]: failed to init nvml")) << lib;
  }
}

TEST_F(GpuRuns, HungLibraryCostsOnlyItsOwnRuns) {
  settings_.callDeadline = std::chrono::milliseconds(300);
  // Only the count call hangs, so Init still succeeds. The call takes 2000 ms against a deadline
  // of 300 ms.
  State(kA100, R"("hang_ms": {"nvmlDeviceGetCount_v2": 2000},)");
  testing::LogCapture log;
  auto t0 = std::chrono::steady_clock::now();
  const auto count_calls = FakeCount("full", "vigilFakeNvmlCallsOf", "nvmlDeviceGetCount_v2");
  // The first run gives up after 300 ms. The other two follow while the library's thread is still
  // stuck, so they must fail without adding a call.
  auto points = Run(3);
  EXPECT_TRUE(points.empty());
  EXPECT_EQ(FakeCount("full", "vigilFakeNvmlCallsOf", "nvmlDeviceGetCount_v2"), count_calls + 1)
      << "later runs skip without calling the library";
  EXPECT_TRUE(log.Contains("did not return within 300 ms")) << log.text();

  // Once the stuck call returns, the library serves again (and no call of
  // ours is left inside it when the test ends).
  State(kA100);
  bool recovered = false;
  // Tries every 100 ms for up to 15 seconds from the start, as the moment when the stuck call
  // returns is not exact. No new Init is made: the same collector has to recover by itself.
  for (auto until = t0 + std::chrono::seconds(15); !recovered && std::chrono::steady_clock::now() < until;) {
    testing::run_coro_test([&]() -> core::Task<void> { recovered = !(co_await Gpu().Metrics()).empty(); });
    if (!recovered) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(recovered);
}

TEST(GpuInitLoop, RetriesAtTenMinutesThenEverySixtyHours) {
  core::ScopedLoop loop;
  core::ManualTime time;
  // Static, so that the attempt needs no captures and its data outlives the loop, which never
  // returns. They are therefore reset by hand before use.
  static std::vector<std::chrono::seconds> attempts;
  static core::MonoClock::time_point t0;
  static bool succeed;
  attempts.clear();
  t0 = time.Now();
  succeed = false;
  auto attempt = []() -> core::Task<bool> {
    attempts.push_back(std::chrono::duration_cast<std::chrono::seconds>(core::SchedulerNow() - t0));
    co_return succeed;
  };
  boost::asio::co_spawn(loop.ctx(), InitLoop(attempt), boost::asio::detached);
  // 121 hours are 435600 s: enough for the attempt at 432600 s, short of the next one at 648600 s.
  time.Advance(std::chrono::hours(121));
  using S = std::chrono::seconds;
  EXPECT_EQ(attempts, (std::vector<S>{S(0), S(600), S(600 + 216000), S(600 + 2 * 216000)}));
  succeed = true;
  // Ends at 301 hours, or 1083600 s. The fifth attempt at 648600 s succeeds; a sixth would have
  // been due at 864600 s, inside this window, so a count of five shows that the retries stopped.
  time.Advance(std::chrono::hours(180));
  EXPECT_EQ(attempts.size(), 5u) << "no attempt after one succeeded";
}

}  // namespace
}  // namespace vigil::gpu
