#include "collect/loop.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "collect/counter.h"
#include "config/config.h"
#include "support/coro_test.h"
#include "wire/push.h"

namespace vigil::collect {
namespace {

namespace asio = boost::asio;
using core::Task;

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

// Counts runs of a group through a collector that records the run times.
struct Runs {
  std::vector<std::chrono::steady_clock::time_point> starts, ends;
};

funcsAndInterval CountingGroup(std::string name, int64_t interval, Runs& runs,
                               std::chrono::milliseconds busy = std::chrono::milliseconds(0)) {
  funcsAndInterval g;
  g.Name = std::move(name);
  g.Interval = interval;
  g.Fs.push_back([&runs, busy]() -> Task<std::vector<Point>> {
    runs.starts.push_back(std::chrono::steady_clock::now());
    if (busy.count() > 0) co_await core::SleepFor(busy);
    runs.ends.push_back(std::chrono::steady_clock::now());
    co_return std::vector<Point>{MakePoint("m", {}, int64_t{1})};
  });
  return g;
}

class GroupLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    SetIntervalUnitForTest(std::chrono::milliseconds(10));
    config::G = config::GlobalConfig();
    SetInterval({});
    wire::pointsList().ReadAll();
  }
  void TearDown() override {
    SetIntervalUnitForTest(std::chrono::seconds(1));
    SetInterval({});
  }
};

TEST_F(GroupLoop, WakeupChangesOnlyTheNamedGroupsInterval) {
  testing::run_coro_test([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    config::G.Interval = 10;  // 100 ms
    Runs a, b, zero, scrape;
    asio::co_spawn(ex, collect(CountingGroup("A", 0, a)), asio::detached);
    asio::co_spawn(ex, collect(CountingGroup("B", 0, b)), asio::detached);
    asio::co_spawn(ex, collect(CountingGroup("", 0, zero)), asio::detached);       // interval 0: idle
    asio::co_spawn(ex, collect(CountingGroup("", 10, scrape)), asio::detached);    // own interval
    co_await core::SleepFor(std::chrono::milliseconds(20));
    SetInterval({{"A", 2}, {"B", 10}});
    co_await NotifyIntervalChange();
    co_await core::SleepFor(std::chrono::milliseconds(500));
    // A: every 20 ms; B and the scrape group keep 100 ms.
    EXPECT_GE(a.starts.size(), 15u);
    EXPECT_LE(b.starts.size(), 6u);
    EXPECT_GE(b.starts.size(), 3u);
    EXPECT_LE(scrape.starts.size(), 6u);
    EXPECT_TRUE(zero.starts.empty());
    EXPECT_FALSE(wire::pointsList().ReadAll().empty());

    // A table without "A": back to the default at the next wake-up; 0 stops it.
    SetInterval({{"B", 0}});
    co_await NotifyIntervalChange();
    size_t b_before = b.starts.size();
    size_t a_before = a.starts.size();
    co_await core::SleepFor(std::chrono::milliseconds(300));
    EXPECT_EQ(b.starts.size(), b_before);
    EXPECT_LE(a.starts.size() - a_before, 4u);
  }, std::chrono::seconds(10));
}

TEST_F(GroupLoop, OverrunKeepsOneTickOnly) {
  testing::run_coro_test([]() -> Task<void> {
    Runs r;
    // Period 10 ms, each run 45 ms: ticks pile up but only one is kept.
    asio::co_spawn(co_await asio::this_coro::executor, collect(CountingGroup("", 1, r, std::chrono::milliseconds(45))),
                   asio::detached);
    co_await core::SleepFor(std::chrono::milliseconds(400));
    EXPECT_GE(r.ends.size(), 4u);
    EXPECT_LE(r.starts.size(), 10u);  // not one run per 10 ms tick
    for (size_t i = 1; i < r.ends.size(); ++i) {
      // The kept tick starts the next run at once.
      EXPECT_LT(r.starts[i] - r.ends[i - 1], std::chrono::milliseconds(9));
    }
  });
}

}  // namespace
}  // namespace vigil::collect
