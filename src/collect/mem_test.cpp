/*
 * Checks the memory metrics at three levels: parsing text into MemInfo, deriving points from a
 * MemInfo, and the collector reading a file below a temporary proc directory. The first two run as
 * tables of cases without a host. The collector tests share the global configuration, so the order
 * in which they set the "mem" key and the product prefix decides what each call returns.
 */
#include "collect/mem.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "config/config.h"
#include "core/host_paths.h"
#include "core/text.h"
#include "support/commands.h"
#include "support/coro_test.h"
#include "support/host_tree.h"
#include "support/points.h"
#include "support/temp_tree.h"

namespace vigil::collect {
namespace {

using testing::Fixture;

using testing::ExpectPoints;
using testing::Want;

constexpr uint64_t kKiB = 1024;

// Expected values follow the member order of MemInfo: total, free, available, buffers, cached,
// then swap total, free and used. In the overflow case 18014398509481984 kB is exactly 2^64 bytes
// and is dropped, while one kB less is kept.
TEST(ParseMemInfo, Lines) {
  struct Case {
    std::string name;
    std::string text;
    MemInfo want;
  } cases[] = {
      {"captured",
       Fixture("proc--meminfo--vm.txt"),
       {24683548 * kKiB, 23930896 * kKiB, 24285724 * kKiB, 210216 * kKiB, 285940 * kKiB, 0, 0, 0}},
      {"swap in use", "SwapTotal: 1000 kB\nSwapFree: 400 kB\n", {0, 0, 0, 0, 0, 1000 * kKiB, 400 * kKiB, 600 * kKiB}},
      {"only lines of three words count",
       "MemTotal: 100\nMemFree: 50 kB extra\nBuffers:\t7\tkB\nCached: 8 kB",
       {0, 0, 0, 7 * kKiB, 8 * kKiB, 0, 0, 0}},
      {"names need the colon and the exact spelling",
       "MemTotal 100 kB\nmemfree: 5 kB\nSwapCached: 9 kB\nCached: 3 kB\n",
       {0, 0, 0, 0, 3 * kKiB, 0, 0, 0}},
      {"figures that are no unsigned number or overflow in bytes",
       "MemTotal: -1 kB\nMemFree: 1.5 kB\nMemAvailable: 18014398509481984 kB\nBuffers: 18014398509481983 kB\n",
       {0, 0, 0, 18014398509481983 * kKiB, 0, 0, 0, 0}},
      {"the later of two lines wins", "MemTotal: 1 kB\nMemTotal: 2 kB\n", {2 * kKiB, 0, 0, 0, 0, 0, 0, 0}},
      {"free swap above total", "SwapTotal: 1 kB\nSwapFree: 2 kB\n", {0, 0, 0, 0, 0, kKiB, 2 * kKiB, 0}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseMemInfo(c.text), c.want) << c.name;
}

// Both layouts are built from the same reading, so a figure that differs between them comes from
// MemPoints and not from the input.
TEST(MemPoints, PlainAndExtended) {
  MemInfo vm = ParseMemInfo(Fixture("proc--meminfo--vm.txt"));
  uint64_t total = 24683548 * kKiB, mem_free = 23930896 * kKiB, avail = 24285724 * kKiB;
  // Free memory here includes buffers and cache: 24427052 kB of 24683548 kB, which leaves a use of
  // about 1.04 percent.
  uint64_t free_all = (23930896 + 210216 + 285940) * kKiB;
  double util = 100 - static_cast<double>(free_all) * 100 / static_cast<double>(total);
  MemInfo empty{};
  // With the total still 0, utilisation comes out as 100 and the differences as 0, although 5 kB
  // are free.
  empty.MemFree = 5 * kKiB;  // no total: nothing to divide by
  struct Case {
    std::string name;
    MemInfo info;
    bool extended;
    std::vector<Want> want;
  } cases[] = {
      {"plain",
       vm,
       false,
       {{"vm.memory.size", {}, total}, {"vm.memory.free", {}, free_all}, {"vm.memory.util", {}, util}}},
      {"extended",
       vm,
       true,
       {{"vm.memory.size", {"available"}, avail},
        {"vm.memory.size", {"total"}, total},
        {"vm.memory.size", {"pavailable"}, static_cast<double>(free_all) / static_cast<double>(total) * 100},
        {"vm.memory.size", {"free"}, mem_free},
        {"vm.memory.size", {"actual"}, total - avail},
        {"vm.memory.size", {"used"}, static_cast<double>(total - mem_free)},
        {"memory.utilizition.total", {}, util}}},
      {"plain, no total",
       empty,
       false,
       {{"vm.memory.size", {}, uint64_t{0}}, {"vm.memory.free", {}, 5 * kKiB}, {"vm.memory.util", {}, 100.0}}},
      {"extended, no total",
       empty,
       true,
       {{"vm.memory.size", {"available"}, uint64_t{0}},
        {"vm.memory.size", {"total"}, uint64_t{0}},
        {"vm.memory.size", {"pavailable"}, 0.0},
        {"vm.memory.size", {"free"}, 5 * kKiB},
        {"vm.memory.size", {"actual"}, uint64_t{0}},
        {"vm.memory.size", {"used"}, 0.0},
        {"memory.utilizition.total", {}, 100.0}}},
  };
  for (const auto& c : cases) ExpectPoints(MemPoints(c.info, c.extended), c.want, c.name);
}

class MemMetricsTest : public testing::HostTreeTest {
 protected:
  // Points the collector at the temporary tree, so "meminfo" is looked up there and not on the
  // machine running the test.
  void SetUp() override { env_.paths.procfs = tree_.Path("proc"); }
  testing::TestEnv env_;
  // Declared after env_ because its initialiser calls env_.env(), and members are built in
  // declaration order.
  MemCollector mem_{env_.env()};
};

TEST_F(MemMetricsTest, ReadsTheFileForTheProduct) {
  tree_.Write("proc/meminfo", Fixture("proc--meminfo--vm.txt"));
  // The file is already there, so the empty result can only come from the collector being off.
  EXPECT_TRUE(mem_.Metrics().empty()) << "collector key missing";
  config::G.Collector["mem"] = true;
  double util =
      100 - static_cast<double>((23930896 + 210216 + 285940) * kKiB) * 100 / static_cast<double>(24683548 * kKiB);
  struct Case {
    std::string prefix;
    // The number of points tells the layouts apart: 3 for the plain set, 7 for the extended one.
    size_t want;
  } cases[] = {{"", 3}, {"qrtnox--", 3}, {"lum", 7}, {"dpu_nox", 7}, {"dpu_lum", 7}};
  for (const auto& c : cases) {
    config::G.ProductPrefx = c.prefix;
    auto points = mem_.Metrics();
    ASSERT_EQ(points.size(), c.want) << c.prefix;
    // Utilisation is the last point in both layouts, under different names, so back() serves every
    // prefix. The tolerance allows for rounding in the floating-point steps.
    EXPECT_NEAR(std::get<double>(points.back().Value), util, 1e-9) << c.prefix;
  }
  config::G.Collector["mem"] = false;
  EXPECT_TRUE(mem_.Metrics().empty());
}

TEST_F(MemMetricsTest, ReadErrorIsLogged) {
  config::G.Collector["mem"] = true;
  // The capture starts before the call, since the message is logged while Metrics runs.
  testing::LogCapture cap;
  // No meminfo was written in this test, so opening it fails and the collector returns no points.
  EXPECT_TRUE(mem_.Metrics().empty());
  EXPECT_TRUE(cap.Contains(": open " + tree_.Path("proc/meminfo") + ": no such file or directory\n")) << cap.text();
}

}  // namespace
}  // namespace vigil::collect
