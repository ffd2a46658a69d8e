/*
 * Checks the CPU shares from the bottom up: one parsed line, a whole /proc/stat text, the pair of
 * samples, the points made from it, and then the collector with its timed loop. The lower tests
 * pass text straight in; the collector tests write proc/stat into a temporary tree. Most expected
 * shares rest on kFirst, kSecond and kTicks, which have to change together. The last test stands
 * apart and uses the real affinity mask.
 */
#include "collect/cpu.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "config/config.h"
#include "core/text.h"
#include "core/timer.h"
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

// The fixture's aggregate line, then the same counters some ticks later:
// user +100, system +50, idle +150, iowait +10, softirq +10, steal +20, and
// guest +5, which is not part of the total: 340 ticks.
constexpr char kFirst[] = "cpu  17111 158 24706 159894 549 0 483 0 0 0\n";
constexpr char kSecond[] = "cpu  17211 158 24756 160044 559 0 493 20 5 0\n";
constexpr double kTicks = 340;

// Whole structs are compared, so a number in the wrong field fails as well as a wrong total. The
// fields x, -4, +5 and 18446744073709551616 (one more than uint64_t holds) stay 0 but still use up
// a position, so 6 is read as Irq and the total is 1 + 3 + 6 + 7 + 10 = 27.
TEST(ParseCpuCounters, Fields) {
  struct Case {
    std::string name;
    std::string line;
    CpuCounters want;
  } cases[] = {
      {"captured aggregate",
       "cpu  17111 158 24706 159894 549 0 483 0 0 0",
       {17111, 158, 24706, 159894, 549, 0, 483, 0, 0, 17111 + 158 + 24706 + 159894 + 549 + 483}},
      {"guest left out of total, guest_nice counted",
       "cpu0 1 2 3 4 5 6 7 8 1000 10",
       {1, 2, 3, 4, 5, 6, 7, 8, 1000, 1 + 2 + 3 + 4 + 5 + 6 + 7 + 8 + 10}},
      {"fields after guest_nice counted", "cpu 1 2 3 4 5 6 7 8 9 10 11", {1, 2, 3, 4, 5, 6, 7, 8, 9, 66 - 9}},
      {"old kernel, four fields", "cpu 1 2 3 4", {1, 2, 3, 4, 0, 0, 0, 0, 0, 10}},
      {"fields that are no unsigned number keep their place",
       "cpu 1 x 3 -4 +5 6 7 18446744073709551616 9 10 0x1",
       {1, 0, 3, 0, 0, 6, 7, 0, 9, 1 + 3 + 6 + 7 + 10}},
      {"tabs and largest counter", "cpu\t18446744073709551615\t0", {UINT64_MAX, 0, 0, 0, 0, 0, 0, 0, 0, UINT64_MAX}},
      {"name only", "cpu", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseCpuCounters(c.line), c.want) << c.name;
}

// Expected counters are lines run through ParseCpuCounters, so this test checks only which line
// reaches which slot. In the mixed case leading blanks are allowed ("  cpu1 3 3" fills slot 1),
// while "cpux" and "cpu-1" match no slot.
TEST(ParseCpuStat, SlotsAndSkippedLines) {
  std::string captured = Fixture("proc--stat--vm.txt");
  struct Case {
    std::string name;
    std::string text;
    size_t slots;
    std::string want_all;                // a line to parse for the expected aggregate
    std::vector<std::string> want_cpus;  // likewise per slot; "" = zero
  } cases[] = {
      {"captured, two CPUs",
       captured,
       2,
       "cpu  17111 158 24706 159894 549 0 483 0 0 0",
       {"cpu0 6940 70 8705 85443 66 0 168 0 0 0", "cpu1 10171 88 16001 74451 482 0 315 0 0 0"}},
      {"captured, CPU beyond the count ignored",
       captured,
       1,
       "cpu  17111 158 24706 159894 549 0 483 0 0 0",
       {"cpu0 6940 70 8705 85443 66 0 168 0 0 0"}},
      {"slots without a line stay zero", "cpu 1 1\ncpu2 7 7\n", 4, "cpu 1 1", {"", "", "cpu2 7 7", ""}},
      {"short lines, other names and no trailing line feed",
       "cpu\ncpu0\ncpux 5 5\ncpu-1 5 5\nintr 5 5\n  cpu1 3 3\ncpu0 4",
       2,
       "",
       {"cpu0 4", "cpu1 3 3"}},
      {"empty", "", 2, "", {"", ""}},
  };
  CpuSample sample;
  for (const auto& c : cases) {
    // Stale counters from the previous case must not survive.
    sample.All = CpuCounters{9, 9, 9, 9, 9, 9, 9, 9, 9, 99};
    // The size set here is the number of slots ParseCpuStat must keep: with one slot, the captured
    // cpu1 line has nowhere to go.
    sample.PerCpu.assign(c.slots, sample.All);
    ParseCpuStat(c.text, sample);
    EXPECT_EQ(sample.All, ParseCpuCounters(c.want_all)) << c.name;
    ASSERT_EQ(sample.PerCpu.size(), c.slots) << c.name;
    for (size_t i = 0; i < c.slots; ++i) {
      EXPECT_EQ(sample.PerCpu[i], ParseCpuCounters(c.want_cpus[i])) << c.name << " cpu" << i;
    }
  }
}

// One sample already gives a CPU count but no shares, so Idle is 0 until the second Update. From
// kFirst to kSecond idle gains 150 of 340 ticks, about 44.1 percent.
TEST(CpuStats, SharesNeedTwoSamples) {
  CpuStats stats(4);
  EXPECT_FALSE(stats.Prepared());
  EXPECT_EQ(stats.Count(), 0);
  stats.Update(kFirst);
  EXPECT_FALSE(stats.Prepared());
  // The count comes from the constructor's 4 slots, although kFirst has no cpuN line at all.
  EXPECT_EQ(stats.Count(), 4);
  EXPECT_EQ(stats.Idle(), 0);
  stats.Update(kSecond);
  EXPECT_TRUE(stats.Prepared());
  EXPECT_EQ(stats.Count(), 4);
  EXPECT_DOUBLE_EQ(stats.Idle(), 100 / kTicks * 150);
  EXPECT_DOUBLE_EQ(stats.User(), 100 / kTicks * 100);
  EXPECT_DOUBLE_EQ(stats.System(), 100 / kTicks * 50);
  EXPECT_DOUBLE_EQ(stats.Iowait(), 100 / kTicks * 10);
  EXPECT_DOUBLE_EQ(stats.SoftIrq(), 100 / kTicks * 10);
  EXPECT_DOUBLE_EQ(stats.Steal(), 100 / kTicks * 20);

  // The pair moves on: the shares now cover only the last interval.
  stats.Update("cpu  17211 158 24756 160054 559 0 493 20 5 0\n");  // idle +10 only
  // The total also grew by 10, so idle is 100 / 10 * 10. Measured from kFirst it would be 160 of
  // 350 ticks instead.
  EXPECT_DOUBLE_EQ(stats.Idle(), 100);
  EXPECT_DOUBLE_EQ(stats.User(), 0);
}

// From kFirst to kSecond, total is 100 - 44.1 = 55.9, and other is what system, user, idle and
// iowait leave: 340 - 310 = 30 ticks, about 8.8 percent. Those are the softirq and steal ticks,
// which have their own points but are not subtracted from other.
TEST(CpuPoints, PlainAndExtended) {
  double idle = 100 / kTicks * 150, user = 100 / kTicks * 100, system = 100 / kTicks * 50;
  double iowait = 100 / kTicks * 10;
  struct Case {
    std::string name;
    std::string first, second;
    bool extended;
    std::vector<Want> want;
  } cases[] = {
      {"plain", kFirst, kSecond, false, {{"cpu.utilizition.total", {}, 100 - idle}}},
      {"extended",
       kFirst,
       kSecond,
       true,
       {{"cpu.utilizition.total", {}, 100 - idle},
        {"system.cpu.util", {"", "idle", "avg1"}, idle},
        {"system.cpu.util", {"all", "system", "avg1"}, system},
        {"system.cpu.util", {"all", "user", "avg1"}, user},
        {"system.cpu.util", {"all", "iowait", "avg1"}, iowait},
        {"system.cpu.util", {"all", "softirq", "avg1"}, 100 / kTicks * 10},
        {"system.cpu.util", {"", "steal", "avg1"}, 100 / kTicks * 20},
        {"cpu.utilizition.other", {}, 100 - system - user - idle - iowait}}},
      // No tick passed: every share is 0, so total and other are 100.
      {"no ticks",
       kFirst,
       kFirst,
       true,
       {{"cpu.utilizition.total", {}, 100.0},
        {"system.cpu.util", {"", "idle", "avg1"}, 0.0},
        {"system.cpu.util", {"all", "system", "avg1"}, 0.0},
        {"system.cpu.util", {"all", "user", "avg1"}, 0.0},
        {"system.cpu.util", {"all", "iowait", "avg1"}, 0.0},
        {"system.cpu.util", {"all", "softirq", "avg1"}, 0.0},
        {"system.cpu.util", {"", "steal", "avg1"}, 0.0},
        {"cpu.utilizition.other", {}, 100.0}}},
      // Steal goes back by 50 (the difference wraps) while user, system and
      // idle gain 25 each: 25 ticks in all, each of the three claims the whole
      // interval, and other stays at 0 instead of -200.
      {"other not below zero",
       "cpu  17111 158 24706 159894 549 0 483 50 0 0\n",
       "cpu  17136 158 24731 159919 549 0 483 0 0 0\n",
       true,
       {{"cpu.utilizition.total", {}, 0.0},
        {"system.cpu.util", {"", "idle", "avg1"}, 100.0},
        {"system.cpu.util", {"all", "system", "avg1"}, 100.0},
        {"system.cpu.util", {"all", "user", "avg1"}, 100.0},
        {"system.cpu.util", {"all", "iowait", "avg1"}, 0.0},
        {"system.cpu.util", {"all", "softirq", "avg1"}, 0.0},
        {"system.cpu.util", {"", "steal", "avg1"}, 100 / 25.0 * static_cast<double>(uint64_t{0} - 50)},
        {"cpu.utilizition.other", {}, 0.0}}},
  };
  for (const auto& c : cases) {
    CpuStats stats(2);
    stats.Update(c.first);
    stats.Update(c.second);
    ExpectPoints(CpuPoints(stats, c.extended), c.want, c.name);
  }
}

// The collector over a fixture /proc, two CPUs.
class CpuMetricsTest : public testing::HostTreeTest {
 protected:
  // config::G is global state, so the switch is set again before each test; one test below turns
  // it off and then erases it.
  void SetUp() override {
    env_.paths.procfs = tree_.Path("proc");
    config::G.Collector["cpu"] = true;
  }
  // Declared before cpu_, whose initializer calls env_.env(): members are built in this order.
  testing::TestEnv env_;
  CpuCollector cpu_{env_.env(), 2};
};

// Each prefix gets a new collector, which must report nothing after one sample and, after two, one
// point for plain products or eight for extended ones. EXPECT_FALSE on Sample means that no error
// came back.
TEST_F(CpuMetricsTest, EmptyUntilSecondSampleThenByProduct) {
  struct Case {
    std::string prefix;
    size_t want;
  } cases[] = {{"", 1}, {"qrtnox--", 1}, {"lum", 8}, {"dpu_nox", 8}, {"dpu_lum", 8}};
  for (const auto& c : cases) {
    config::G.ProductPrefx = c.prefix;
    CpuCollector cpu(env_.env(), 2);
    tree_.Write("proc/stat", Fixture("proc--stat--vm.txt"));
    EXPECT_FALSE(cpu.Sample()) << c.prefix;
    EXPECT_TRUE(cpu.Metrics().empty()) << c.prefix;
    EXPECT_EQ(cpu.stats().Count(), 2);
    EXPECT_FALSE(cpu.stats().Prepared());

    tree_.Write("proc/stat", kSecond);
    EXPECT_FALSE(cpu.Sample()) << c.prefix;
    EXPECT_TRUE(cpu.stats().Prepared());
    auto points = cpu.Metrics();
    ASSERT_EQ(points.size(), c.want) << c.prefix;
    EXPECT_EQ(points[0].Metric, "cpu.utilizition.total");
    EXPECT_DOUBLE_EQ(std::get<double>(points[0].Value), 100 - 100 / kTicks * 150) << c.prefix;
  }
  // A prepared pair, but the collector off or not configured: no points.
  ASSERT_FALSE(cpu_.Sample());
  // Both samples read the same file, so no tick passes between them; the pair is prepared all the
  // same and Metrics has points.
  ASSERT_FALSE(cpu_.Sample());
  ASSERT_FALSE(cpu_.Metrics().empty());
  config::G.Collector["cpu"] = false;
  EXPECT_TRUE(cpu_.Metrics().empty());
  config::G.Collector.erase("cpu");
  EXPECT_TRUE(cpu_.Metrics().empty());
}

// A failed read must not move the pair on: Sample returns the error, and the shares of the last
// good interval stay available.
TEST_F(CpuMetricsTest, ReadErrorKeepsThePair) {
  tree_.Write("proc/stat", kFirst);
  ASSERT_FALSE(cpu_.Sample());
  tree_.Write("proc/stat", kSecond);
  ASSERT_FALSE(cpu_.Sample());
  double idle = cpu_.stats().Idle();

  // Changed after cpu_ was built, and the expected error names the new path, so the collector has
  // to look the path up at each Sample.
  env_.paths.procfs = tree_.Path("gone");
  EXPECT_EQ(cpu_.Sample().message(), "open " + tree_.Path("gone/stat") + ": no such file or directory");
  EXPECT_TRUE(cpu_.stats().Prepared());
  EXPECT_EQ(cpu_.stats().Idle(), idle);
  EXPECT_EQ(cpu_.stats().Count(), 2);
}

// The sampler reads at once, then every 3 s, and logs a failed read.
TEST_F(CpuMetricsTest, SamplerEveryThreeSecondsLogsFailures) {
  testing::LogCapture cap;
  core::ScopedLoop loop;
  core::ManualTime time;
  // SampleLoop never returns, so it is started detached. It works on cpu_, a fixture member that
  // outlives the local loop.
  boost::asio::co_spawn(loop.ctx(), cpu_.SampleLoop(), boost::asio::detached);
  // Advancing by zero lets the first read happen without any wait. proc/stat is not there yet, so
  // that read fails.
  time.Advance(std::chrono::milliseconds(0));
  EXPECT_TRUE(cap.Contains("E: update cpu stat fail open " + tree_.Path("proc/stat") + ": no such file or directory\n"))
      << cap.text();
  EXPECT_EQ(cpu_.stats().Count(), 0);

  // Written before the clock moves, so a count of 0 after 2999 ms shows the timing and not a
  // missing file.
  tree_.Write("proc/stat", kFirst);
  time.Advance(std::chrono::milliseconds(2999));
  EXPECT_EQ(cpu_.stats().Count(), 0) << "no read before the 3 s are up";
  time.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(cpu_.stats().Count(), 2);
  EXPECT_FALSE(cpu_.stats().Prepared());

  tree_.Write("proc/stat", kSecond);
  time.Advance(std::chrono::seconds(3));
  EXPECT_TRUE(cpu_.stats().Prepared());
  EXPECT_DOUBLE_EQ(cpu_.stats().Idle(), 100 / kTicks * 150);
}

TEST(UsableCpuCount, FollowsTheAffinityMask) {
  int all = UsableCpuCount();
  EXPECT_GE(all, 1);
  int pinned = 0;
  // A thread of its own, so the test runner keeps its mask.
  std::thread([&] {
    cpu_set_t set;
    // Process id 0 means the calling thread. A failed ASSERT here leaves only the lambda, and
    // pinned stays 0, so the final check fails too.
    ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
    // Searches for the lowest CPU in the mask, as CPU 0 may not be allowed to this process.
    int first = 0;
    while (!CPU_ISSET(first, &set)) ++first;
    CPU_ZERO(&set);
    CPU_SET(first, &set);
    ASSERT_EQ(::sched_setaffinity(0, sizeof set, &set), 0);
    pinned = UsableCpuCount();
  }).join();
  EXPECT_EQ(pinned, 1);
}

}  // namespace
}  // namespace vigil::collect
