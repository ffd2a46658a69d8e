#include "core/timer.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <string>
#include <vector>

#include "core/ticker.h"

namespace vigil::core {
namespace {

using std::chrono::milliseconds;
using namespace std::chrono_literals;
using Times = std::vector<milliseconds>;  // offsets from the start of the manual time

milliseconds Since(MonoClock::time_point t0, MonoClock::time_point t) {
  return std::chrono::duration_cast<milliseconds>(t - t0);
}

// Sleeps `step` again and again, writing "<name>@<ms>" each time it wakes.
Task<void> Sleeper(std::string name, MonoClock::duration step, MonoClock::time_point t0,
                   std::vector<std::string>* log) {
  for (;;) {
    co_await SleepFor(step);
    log->push_back(name + "@" + std::to_string(Since(t0, SchedulerNow()).count()));
  }
}

TEST(ManualTime, SleepsWakeAtTheirDeadlinesInTimeOrder) {
  ScopedLoop loop;
  ManualTime time;
  const auto t0 = time.Now();
  std::vector<std::string> log;
  asio::co_spawn(loop.ctx(), Sleeper("a", 7ms, t0, &log), asio::detached);
  asio::co_spawn(loop.ctx(), Sleeper("b", 10ms, t0, &log), asio::detached);
  asio::co_spawn(loop.ctx(), Sleeper("never", MonoClock::duration::max(), t0, &log), asio::detached);
  time.Advance(0ms);
  EXPECT_TRUE(log.empty());  // the time stands still, however long the machine takes
  EXPECT_EQ(time.Now(), t0);

  time.Advance(30ms);
  EXPECT_EQ(log, (std::vector<std::string>{"a@7", "b@10", "a@14", "b@20", "a@21", "a@28", "b@30"}));
  EXPECT_EQ(SchedulerNow(), t0 + 30ms);
  log.clear();
  time.Advance(5ms);
  EXPECT_EQ(log, (std::vector<std::string>{"a@35"}));

  // A zero sleep wakes on a later turn, the time unmoved.
  log.clear();
  asio::co_spawn(loop.ctx(), Sleeper("zero", 0ms, t0, &log), asio::detached);
  loop.ctx().restart();
  for (int i = 0; i < 20 && log.size() < 3; ++i) loop.ctx().run_one();
  EXPECT_EQ(log, (std::vector<std::string>{"zero@35", "zero@35", "zero@35"}));
}

TEST(ManualTime, TickerKeepsItsGridAndOneMissedTick) {
  ScopedLoop loop;
  ManualTime time;
  const auto t0 = time.Now();
  Ticker ticker(10ms);
  auto drain = [&] {
    Times got;
    while (ticker.channel().try_receive(
        [&](boost::system::error_code, MonoClock::time_point t) { got.push_back(Since(t0, t)); })) {
    }
    return got;
  };
  time.Advance(35ms);  // ticks at 10, 20 and 30 with nobody reading: the first waits, the rest are dropped
  EXPECT_EQ(drain(), (Times{10ms}));
  time.Advance(5ms);
  EXPECT_EQ(drain(), (Times{40ms}));
  time.Advance(9ms);
  EXPECT_EQ(drain(), Times{});

  ticker.Reset(25ms);  // at 49: a new grid from now
  time.Advance(51ms);
  EXPECT_EQ(drain(), (Times{74ms}));
  time.Advance(24ms);
  EXPECT_EQ(drain(), (Times{124ms}));

  ticker.Stop();
  time.Advance(100ms);
  EXPECT_EQ(drain(), Times{});
}

// A periodic task's first run comes one period after Schedule(), then one
// per period; none after Stop().
TEST(ManualTime, PeriodicTaskRunsOncePerPeriodStartingOnePeriodIn) {
  ScopedLoop loop;
  ManualTime time;
  int runs = 0;
  PeriodicTask task(200ms, [&]() -> Task<void> {
    ++runs;
    co_return;
  });
  task.Schedule("counted");
  time.Advance(199ms);
  EXPECT_EQ(runs, 0);
  time.Advance(1ms);
  EXPECT_EQ(runs, 1);
  time.Advance(400ms);
  EXPECT_EQ(runs, 3);
  task.Stop();
  time.Advance(1s);
  EXPECT_EQ(runs, 3);
}

}  // namespace
}  // namespace vigil::core
