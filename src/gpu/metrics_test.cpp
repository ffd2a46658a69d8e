/*
 * Exercises the collector's decisions with hand-made readings, so neither NVML nor a GPU is
 * needed. Text helpers are checked with small tables and GpuPoints against full ordered lists of
 * expected points. The GpuPoints test calls it twice with one counter object, since differences
 * need a previous value, and then once with a bare reading. GpuRunState is driven through
 * sequences of runs, because its answers depend on what earlier runs saw.
 */
#include "gpu/metrics.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/points.h"

namespace vigil::gpu {
namespace {

using testing::ExpectPoints;
using testing::Want;

// Bytes in one MiB, the inverse of the factor of the same name in metrics.cpp; here it builds byte
// counts from MiB.
constexpr unsigned long long kMiB = 1024 * 1024;

TEST(GpuTexts, ArchBusIdAndCudaVersion) {
  // Codes 2 and 9 are the ends of the known range; 0, 10 and the largest 32-bit value must all
  // fall through to the default.
  struct ArchCase {
    unsigned code;
    std::string want;
  } archs[] = {{2, "KEPLER"},  {5, "VOLTA"},    {7, "AMPERE"},          {9, "HOPPER"},
               {0, "UNKNOWN"}, {10, "UNKNOWN"}, {0xFFFFFFFF, "UNKNOWN"}};
  for (const auto& c : archs) EXPECT_EQ(ArchName(c.code), c.want) << c.code;

  // The NUL case passes the length 13 explicitly, because building the string from the bare
  // literal would stop at the NUL and never test the cut.
  struct BusCase {
    std::string name, legacy, want;
  } buses[] = {
      {"upper case, function cut", "0000:3B:00.0", "0000:3b:00"},
      {"no function number", "0000:AF:00", "0000:af:00"},
      {"only the first 16 bytes count", "0000:3B:00123456789.0", "0000:3b:00123456"},
      {"a NUL inside ends it", std::string("0000:3B\0:00.0", 13), "0000:3b"},
      {"empty", "", ""},
  };
  for (const auto& c : buses) EXPECT_EQ(BusIdOf(c.legacy), c.want) << c.name;

  // 12345 shows the last digit being dropped: 345 / 10 is 34 in integer division.
  struct CudaCase {
    int v;
    std::string want;
  } cudas[] = {{12040, "12.4"}, {12020, "12.2"}, {11080, "11.8"}, {12345, "12.34"}, {0, "0.0"}};
  for (const auto& c : cudas) EXPECT_EQ(CudaVersionText(c.v), c.want) << c.v;
}

// A typical reading that the tests adjust. The serial is left unset and is therefore expected as
// "UNKNOWN", and the clock-reason and remap fields are left for the tests that need them.
GpuReading A100() {
  GpuReading g;
  g.index = 3;
  g.name = "NVIDIA A100-SXM4-80GB";
  g.uuid = "GPU-1";
  g.arch = 7;
  g.pciOk = true;
  g.busIdLegacy = "0000:3B:00.0";
  g.temperature = 41;
  g.util = {87, 12};
  g.decoder = 2;
  g.encoder = 1;
  g.memTotal = 81920 * kMiB;
  g.memUsed = 40960 * kMiB;
  g.memFree = 40448 * kMiB;
  g.memReserved = 512 * kMiB;
  g.powerMw = 250500;
  g.clockSm = 1410;
  g.clockMem = 1593;
  return g;
}

TEST(GpuPoints, EveryPointInOrderWithItsCondition) {
  NvmlCaps all{true, true, true, true, true, true, true, true, true};
  GpuReading a100 = A100();
  a100.clockReasonsOk = true;
  a100.clockReasons = 0x4;
  a100.remapOk = true;
  a100.remapFailure = true;
  a100.remapCorrected = 2;

  const std::vector<std::string> t{"3"};
  // The points that need no capability or status flag, in emission order. The last one does depend
  // on a non-zero total: 40960 / 81920 * 100 = 50. Power is converted from 250500 mW to 250.5 W.
  std::vector<Want> table = {
      {"gpu.meta", {"3", "NVIDIA A100-SXM4-80GB", "GPU-1", "UNKNOWN", "AMPERE", "0000:3b:00"}, int64_t{1}},
      {"gpu.temperature", t, 41.0},
      {"gpu.utilization", t, 87.0},
      {"gpu.memory.free", t, 40448.0},
      {"gpu.memory.total", t, 81920.0},
      {"gpu.memory.used", t, 40960.0},
      {"gpu.memory.utilization", t, 12.0},
      {"gpu.decoder.utilization", t, 2.0},
      {"gpu.encoder.utilization", t, 1.0},
      {"gpu.clock.mem", t, int64_t{1593}},
      {"gpu.clock.sm", t, int64_t{1410}},
      {"gpu.power.draw", t, 250.5},
      {"gpu.memory.usage", t, 50.0},
  };
  // The conditional points follow the common ones, so both expected lists extend the same table.
  // The remap flags appear as 1 and 0, while the three counters are still absent.
  std::vector<Want> first = table;
  first.push_back({"gpu.memory.reserved", t, 512.0});
  first.push_back({"gpu.clocks.event.reason", t, 4.0});
  first.push_back({"gpu.remap.failure", t, int64_t{1}});
  first.push_back({"gpu.remap.pending", t, int64_t{0}});

  // Shared by the next two calls on purpose: the first stores the baselines and the second is
  // measured against them.
  collect::CounterToGauge counters;
  ExpectPoints(GpuPoints(a100, all, counters, 1000), first, "first run: no counter differences yet");

  // Replays go from 0 to 5 and corrected remaps from 2 to 3, giving 5 and 1. The uncorrected count
  // does not move, yet its point is still expected, with value 0.
  GpuReading later = a100;
  later.pcieReplay = 5;
  later.remapCorrected = 3;
  std::vector<Want> second = table;
  second.push_back({"gpu.memory.reserved", t, 512.0});
  second.push_back({"gpu.pcie.replay", t, 5.0});
  second.push_back({"gpu.clocks.event.reason", t, 4.0});
  second.push_back({"gpu.remap.failure", t, int64_t{1}});
  second.push_back({"gpu.remap.pending", t, int64_t{0}});
  second.push_back({"gpu.remap.correctable", t, 1.0});
  second.push_back({"gpu.remap.uncorrectable", t, 0.0});
  // The calls are 60 seconds apart, so a per-second rate would show here as about 0.083 instead of
  // 5.
  ExpectPoints(GpuPoints(later, all, counters, 1060), second, "second run: differences, not rates");

  // An older driver, a part without remapping, no clock reasons, no memory.
  GpuReading bare = A100();
  // A zero total removes only the usage percentage; the three memory sizes are still reported as
  // 0.
  bare.memTotal = bare.memUsed = bare.memFree = 0;
  bare.pciOk = false;
  bare.name.clear();
  std::vector<Want> old = {
      {"gpu.meta", {"3", "UNKNOWN", "GPU-1", "UNKNOWN", "AMPERE", ""}, int64_t{1}},
      {"gpu.temperature", t, 41.0},
      {"gpu.utilization", t, 87.0},
      {"gpu.memory.free", t, 0.0},
      {"gpu.memory.total", t, 0.0},
      {"gpu.memory.used", t, 0.0},
      {"gpu.memory.utilization", t, 12.0},
      {"gpu.decoder.utilization", t, 2.0},
      {"gpu.encoder.utilization", t, 1.0},
      {"gpu.clock.mem", t, int64_t{1593}},
      {"gpu.clock.sm", t, int64_t{1410}},
      {"gpu.power.draw", t, 250.5},
  };
  // A fresh counter object keeps the baselines of the earlier calls out of this check.
  collect::CounterToGauge fresh;
  ExpectPoints(GpuPoints(bare, NvmlCaps{}, fresh, 1000), old, "no caps, no total, no pci");
}

TEST(GpuTables, TagsOfBothLookupTables) {
  GpuReading g = A100();
  EXPECT_EQ(MetaTags(g), (GpuTags{"gpu_name=NVIDIA A100-SXM4-80GB", "gpu_uuid=GPU-1", "index=3"}));
  EXPECT_EQ(IndexTags(g, "0000:3b:00"),
            (GpuTags{"gpu_name=NVIDIA A100-SXM4-80GB", "gpu_uuid=GPU-1", "pci=0000:3b:00"}));
}

// Empty version texts become "UNKNOWN", but a CUDA version of 0 is formatted like any other number
// and gives "0.0".
TEST(GpuNumPoint, VersionsOrUnknown) {
  ExpectPoints({GpuNumPoint({"535.309.01", "12.535.309.01", 12040}, 8)},
               {{"gpu.num", {"535.309.01", "12.535.309.01", "12.4"}, 8.0}}, "versions");
  ExpectPoints({GpuNumPoint({"", "", 0}, 2)}, {{"gpu.num", {"UNKNOWN", "UNKNOWN", "0.0"}, 2.0}}, "empty texts");
}

TEST(GpuRunState, CountDropsErrorsAndLowFrequencyRuns) {
  // One run and its expected outcome. The reading holds the return value first and the count
  // second, so {3, 0} is a failed call. A mock of 0 leaves the library's count in force.
  struct Step {
    CountReading reading;
    int64_t mock;
    std::string decrease;  // the event's content, "" for none
    std::string error;
    unsigned count;
    bool low;
  };
  // Steps within a case share one state, so their order matters. In the failing case the count
  // falls from 2 to 0, and the same run yields both a drop event and an error. In the last case
  // the debug count of 2 prevents a drop, but return value 9 still ends the run.
  struct Case {
    std::string name;
    std::vector<Step> steps;
  } cases[] = {
      {"eight then seven: one drop event",
       {{{0, 8}, 0, "", "", 8, true},
        {{0, 7}, 0, "GPU数量减少,当前数量:7,上一次数量:8", "", 7, false},
        {{0, 7}, 0, "", "", 7, false}}},
      {"a failing count reads as none, after the drop is judged",
       {{{0, 2}, 0, "", "", 2, true},
        {{3, 0},
         0,
         "GPU数量减少,当前数量:0,上一次数量:2",
         "[E]: get gpu device count error:  nvml return value 3",
         0,
         false}}},
      {"no GPU", {{{0, 0}, 0, "", "no gpu bound on nvidia driver", 0, false}}},
      {"the debug count replaces the library's", {{{0, 1}, 2, "", "", 2, true}}},
      {"the debug count does not hide a failing call",
       {{{9, 0}, 2, "", "[E]: get gpu device count error:  nvml return value 9", 0, false}}},
  };
  for (const auto& c : cases) {
    // Each case starts anew, with a previous count of 0 and the first successful run due as a
    // low-frequency one.
    GpuRunState st;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      auto got = st.Begin(s.reading, s.mock);
      std::string ctx = c.name + " step " + std::to_string(i);
      EXPECT_EQ(got.decrease ? got.decrease->Content : "", s.decrease) << ctx;
      if (got.decrease) {
        EXPECT_EQ(got.decrease->EventName, "GpuCheckHealthError") << ctx;
        EXPECT_EQ(got.decrease->Tags, (std::vector<std::string>{"type=nvml", "reason=gpu_num_error"})) << ctx;
      }
      EXPECT_EQ(got.error, s.error) << ctx;
      // After an error the count and the low-frequency flag are not compared, so those columns in
      // the error rows are fillers.
      if (s.error.empty()) {
        EXPECT_EQ(got.count, s.count) << ctx;
        EXPECT_EQ(got.lowFrequency, s.low) << ctx;
      }
    }
  }
}

TEST(GpuRunState, EverySixtyFirstCollectingRunIsLowFrequency) {
  GpuRunState st;
  std::vector<int> low;
  for (int run = 1; run <= 130; ++run) {
    // An extra failing run slipped in before run 50. If it advanced the counter, the second
    // low-frequency run would come at 61 instead of 62.
    if (run == 50) {
      EXPECT_FALSE(st.Begin({3, 0}, 0).error.empty());  // runs without GPUs do not count
    }
    if (st.Begin({0, 1}, 0).lowFrequency) low.push_back(run);
  }
  // The gap is 61 because the run that resets the counter does not also increment it. 130 runs are
  // enough to see two full cycles.
  EXPECT_EQ(low, (std::vector<int>{1, 62, 123}));
}

}  // namespace
}  // namespace vigil::gpu
