#include "collect/loop.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "collect/counter.h"
#include "collect/interval.h"
#include "config/config.h"
#include "core/self_metrics.h"
#include "core/timer.h"
#include "support/points.h"
#include "wire/push.h"

namespace vigil::collect {
namespace {

namespace asio = boost::asio;
using core::Task;

// Series not read for two minutes give no rate anyway: they are forgotten,
// so labels that churn cost bounded memory.
TEST(CounterToGauge, ForgetsSeriesNotReadForTwoMinutes) {
  CounterToGauge c;
  for (int i = 0; i < 1000; ++i) c.NewPoint("m", 1000, true, {"id=" + std::to_string(i)}, 1);
  EXPECT_EQ(c.size(), 1000u);
  c.NewPoint("m", 1100, true, {"id=7"}, 2);
  EXPECT_EQ(c.size(), 1000u) << "none is two minutes old yet";
  c.NewPoint("m", 1160, true, {"id=8"}, 2);
  EXPECT_EQ(c.size(), 2u) << "only the series read in the last two minutes are left";
  auto p = c.NewPoint("m", 1200, true, {"id=7"}, 12);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(std::get<double>(p->Value), 0.1);
}

TEST(CounterToGauge, RatesDifferencesAndGaps) {
  CounterToGauge c;
  struct Step {
    int64_t t;
    double v;
    std::optional<double> rate, diff;
  } steps[] = {
      {100, 50, std::nullopt, std::nullopt},  // first reading
      {110, 80, 3.0, 30.0},
      {300, 90, std::nullopt, std::nullopt},  // gap above 120 s
      {310, 100, 1.0, 10.0},
      {310, 120, std::nullopt, std::nullopt},  // no time passed
      {250, 0, std::nullopt, std::nullopt},    // clock went back
      {370, 60, 0.5, 60.0},                    // 120 s is still a rate
  };
  for (const auto& s : steps) {
    auto rate = c.NewPoint("m", s.t, true, {"x", "y"}, s.v);
    ASSERT_EQ(rate.has_value(), s.rate.has_value()) << s.t;
    if (rate) {
      EXPECT_EQ(std::get<double>(rate->Value), *s.rate) << s.t;
      EXPECT_EQ(rate->Tags, (std::vector<std::string>{"x", "y"}));
    }
  }
  // Without the per-second flag: the plain difference, a drop stays negative.
  CounterToGauge d;
  EXPECT_FALSE(d.NewPoint("n", 100, false, {}, 50));
  EXPECT_EQ(std::get<double>(d.NewPoint("n", 110, false, {}, 80)->Value), 30.0);
  EXPECT_EQ(std::get<double>(d.NewPoint("n", 120, false, {}, 70)->Value), -10.0);
  // Tag order makes another series.
  EXPECT_FALSE(d.NewPoint("n", 130, false, {"b", "a"}, 1));
  // Cleared: every series starts again.
  d.Clear();
  EXPECT_FALSE(d.NewPoint("n", 140, false, {}, 90));
  EXPECT_EQ(std::get<double>(d.NewPoint("n", 150, false, {}, 95)->Value), 5.0);
}

TEST(SlotStart, AlignsToTheInterval) {
  EXPECT_EQ(SlotStart(119, 60), 60);
  EXPECT_EQ(SlotStart(120, 60), 120);
  EXPECT_EQ(SlotStart(1765766401, 1), 1765766401);
  EXPECT_EQ(SlotStart(7, 0), 7);
}

TEST(AgentMetrics, ByProduct) {
  for (const char* prefix : {"qrtnox--", "dpu_lum", "lum", "dpu_nox"}) {
    config::G.ProductPrefx = prefix;
    auto pts = AgentMetrics();
    ASSERT_EQ(pts.size(), 2u);
    EXPECT_EQ(pts[0].Metric, std::string(prefix) == "dpu_nox" ? "agent.ping" : "agent.alive");
    EXPECT_EQ(std::get<int64_t>(pts[0].Value), 1);
    EXPECT_TRUE(pts[1].Tags.empty());
    EXPECT_EQ(pts[1].Metric, "agent.version");
    EXPECT_TRUE(std::holds_alternative<double>(pts[1].Value));
  }
}

TEST(GetInterval, ServerTableThenDefaults) {
  config::G.Interval = 60;
  config::G.LumIfInterval = 15;
  SetInterval({{"Cpu", 30}});
  EXPECT_EQ(GetInterval("Cpu"), 30);
  EXPECT_EQ(GetInterval("Mem"), 60);
  EXPECT_EQ(GetInterval("LumIF"), 15);  // not "interval"
  SetInterval({});
  EXPECT_EQ(GetInterval("Cpu"), 60);
}

// Counts runs of a group through a collector that records the run times, in
// milliseconds of the manual time.
struct Runs {
  std::vector<int64_t> starts, ends;
};

int64_t Ms(core::MonoClock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(core::SchedulerNow() - t0).count();
}

// Run i lasts busy[i] (0 past the end of the list).
funcsAndInterval CountingGroup(std::string name, int64_t interval, Runs& runs, core::MonoClock::time_point t0,
                               std::vector<std::chrono::milliseconds> busy = {}) {
  funcsAndInterval g;
  g.Name = std::move(name);
  g.Interval = interval;
  g.Fs.push_back([&runs, t0, busy]() -> Task<std::vector<Point>> {
    const size_t run = runs.starts.size();
    runs.starts.push_back(Ms(t0));
    if (run < busy.size()) co_await core::SleepFor(busy[run]);
    runs.ends.push_back(Ms(t0));
    co_return std::vector<Point>{MakePoint("m", {}, int64_t{1})};
  });
  return g;
}

// The groups run on a manual time: every count below is exact.
class GroupLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    config::G = config::GlobalConfig();
    SetInterval({});
  }
  void TearDown() override { SetInterval({}); }
  // One interval second lasts 10 ms here; the points take the slot of wall_.
  void Start(funcsAndInterval g) {
    asio::co_spawn(loop_.ctx(), collect(std::move(g), sink_, std::chrono::milliseconds(10), wall_), asio::detached);
  }
  void Notify() { NotifyIntervalChange(); }

  core::ScopedLoop loop_;
  core::ManualTime time_;
  const core::MonoClock::time_point t0_ = time_.Now();
  core::FakeClock wall_{core::Clock::TimePoint(std::chrono::seconds(1'000'007))};
  testing::RecordingPointSink sink_;
};

std::vector<int64_t> Grid(int64_t first, int64_t step, int64_t last) {
  std::vector<int64_t> out;
  for (int64_t t = first; t <= last; t += step) out.push_back(t);
  return out;
}

TEST_F(GroupLoop, WakeupChangesOnlyTheNamedGroupsInterval) {
  using std::chrono::milliseconds;
  config::G.Interval = 10;  // 100 ms
  Runs a, b, zero, scrape;
  Start(CountingGroup("A", 0, a, t0_));
  Start(CountingGroup("B", 0, b, t0_));
  Start(CountingGroup("", 0, zero, t0_));     // interval 0: idle
  Start(CountingGroup("", 10, scrape, t0_));  // own interval
  time_.Advance(milliseconds(20));
  SetInterval({{"A", 2}, {"B", 10}});
  Notify();
  time_.Advance(milliseconds(500));
  // A: every 20 ms on a grid from the change; B and the scrape group keep theirs.
  EXPECT_EQ(a.starts, Grid(40, 20, 520));
  EXPECT_EQ(b.starts, Grid(100, 100, 500));
  EXPECT_EQ(scrape.starts, Grid(100, 100, 500));
  EXPECT_TRUE(zero.starts.empty());
  EXPECT_EQ(sink_.queued.size(), 25u + 5u + 5u);
  EXPECT_TRUE(sink_.pushed.empty()) << "a group's points are queued, never pushed on their own";

  // A table without "A": back to the default at the next wake-up; 0 stops B.
  SetInterval({{"B", 0}});
  Notify();
  const size_t a_before = a.starts.size();
  time_.Advance(milliseconds(300));
  EXPECT_EQ(b.starts.size(), 5u);
  EXPECT_EQ(std::vector<int64_t>(a.starts.begin() + a_before, a.starts.end()), Grid(620, 100, 820));
  EXPECT_EQ(scrape.starts.size(), 8u);
}

// A group stuck in a long run (a hung tool) neither delays the change for
// the others nor is skipped: it takes the new interval when its run ends.
TEST_F(GroupLoop, WakeupNeverWaitsForABusyGroup) {
  using std::chrono::milliseconds;
  config::G.Interval = 10;  // 100 ms
  Runs busy, other;
  Start(CountingGroup("Busy", 0, busy, t0_, {milliseconds(400)}));
  Start(CountingGroup("Other", 0, other, t0_));
  time_.Advance(milliseconds(150));  // Busy runs from 100 to 500
  SetInterval({{"Busy", 2}, {"Other", 2}});
  Notify();
  time_.Advance(milliseconds(100));
  EXPECT_EQ(other.starts, (std::vector<int64_t>{100, 170, 190, 210, 230, 250}));
  time_.Advance(milliseconds(300));
  // Its run ended at 500 (the tick it missed runs at once); from there it
  // runs every 20 ms.
  EXPECT_EQ(busy.ends.front(), 500);
  std::vector<int64_t> after;
  for (int64_t t : busy.starts) {
    if (t > 500) after.push_back(t);
  }
  EXPECT_EQ(after, Grid(520, 20, 550)) << ::testing::PrintToString(busy.starts);
}

// Points are stamped with the start of their interval slot on the wall
// clock the task was given.
TEST_F(GroupLoop, PointsCarryTheSlotOfTheWallClock) {
  using std::chrono::milliseconds;
  Runs r;
  Start(CountingGroup("", 10, r, t0_));  // every 100 ms, 10-second slots
  time_.Advance(milliseconds(100));
  wall_.Advance(std::chrono::seconds(6));  // 1'000'013
  time_.Advance(milliseconds(100));
  std::vector<int64_t> times;
  for (const auto& p : sink_.queued) times.push_back(p.Time);
  EXPECT_EQ(times, (std::vector<int64_t>{1'000'000, 1'000'010}));
}

TEST_F(GroupLoop, OverrunKeepsOneTickOnly) {
  using std::chrono::milliseconds;
  Runs r;
  core::SelfMetrics& self = core::Self();
  const double runs0 = self.At(core::self::kGroupRuns, {"scrape"});
  const double overruns0 = self.At(core::self::kGroupOverruns, {"scrape"});
  // Period 10 ms; the first three runs take 43 ms each, the rest no time.
  Start(CountingGroup("", 1, r, t0_, {milliseconds(43), milliseconds(43), milliseconds(43)}));
  time_.Advance(milliseconds(100));
  EXPECT_EQ(self.At(core::self::kGroupDuration, {"scrape"}), 0.043);
  time_.Advance(milliseconds(100));
  // Each overrun leaves one tick waiting, which starts the next run at once;
  // the other ticks missed meanwhile are gone, and the grid is kept.
  const std::vector<int64_t> want_starts = {10, 53, 96, 139, 140, 150, 160, 170, 180, 190, 200};
  const std::vector<int64_t> want_ends = {53, 96, 139, 139, 140, 150, 160, 170, 180, 190, 200};
  EXPECT_EQ(r.starts, want_starts);
  EXPECT_EQ(r.ends, want_ends);
  // The figures: every run, and the four slots each long run was still going at.
  EXPECT_EQ(self.At(core::self::kGroupRuns, {"scrape"}) - runs0, 11);
  EXPECT_EQ(self.At(core::self::kGroupOverruns, {"scrape"}) - overruns0, 12);
  EXPECT_EQ(self.At(core::self::kGroupDuration, {"scrape"}), 0);
}

TEST(SelfPoints, CountersAsWholeNumbersGaugesAsFloats) {
  static const core::SelfFamily kCount{"agent.t.count", "c", true, {"group"}};
  static const core::SelfFamily kLevel{"agent.t.level", "g"};
  core::SelfMetrics m;
  m.Add(kCount, {"Cpu"}, 3);
  m.At(kLevel) = 2.5;
  std::vector<Point> pts = SelfPoints(m.Read());
  ASSERT_EQ(pts.size(), 2u);
  EXPECT_EQ(wire::DataKey(pts[0]), "agent.t.count[Cpu]");
  EXPECT_EQ(std::get<uint64_t>(pts[0].Value), 3u);
  EXPECT_EQ(wire::DataKey(pts[1]), "agent.t.level");
  EXPECT_EQ(std::get<double>(pts[1].Value), 2.5);
}

}  // namespace
}  // namespace vigil::collect
