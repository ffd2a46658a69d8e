/*
 * Runs groups of collectors on timers and queues their points under the start of the current
 * interval slot. collect waits for a tick or a wake-up; a tick leads through RunGroup and
 * RunCollectors to the sink, a wake-up makes a named group read its interval again. Scrape groups
 * are ended over the same wake-up, by a shared generation number that no longer matches theirs.
 * ReportSelf publishes the agent's own figures, among them the run counts and times that collect
 * records.
 */
#include "collect/loop.h"

#include "collect/interval.h"
#include "config/config.h"
#include "core/channel.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/self_metrics.h"
#include "core/ticker.h"
#include "core/timer.h"
#include "core/version.h"

namespace vigil::collect {

namespace asio = boost::asio;

namespace {

uint64_t g_scrape_generation = 0;  // scrape groups of an older one end

// Zero stands for an idle group: its ticker gives no runs until a wake-up sets a positive
// interval.
std::chrono::steady_clock::duration Period(int64_t interval, std::chrono::steady_clock::duration unit) {
  return interval > 0 ? unit * interval : std::chrono::steady_clock::duration::zero();
}

core::Task<void> RunGroup(funcsAndInterval& g, int64_t interval, wire::PointSink& sink, const core::Clock& clock) {
  std::vector<Point> points = co_await RunCollectors(g);
  // The clock is read after the collectors finish, so a run that crosses a boundary gets the later
  // slot. With interval 10, second 1000013 becomes 1000010.
  const int64_t slot = SlotStart(core::UnixSeconds(clock), interval);
  for (auto& p : points) p.Time = slot;
  if (log::DebugEnabled()) {
    log::Logf("I: >>> {} push {} metrics", g.Name, points.size());
    log::Logln(points);
  }
  if (!points.empty()) sink.Queue(std::move(points));
}

}  // namespace

core::Task<std::vector<Point>> RunCollectors(funcsAndInterval& group) {
  std::vector<Point> points;
  for (auto& f : group.Fs) {
    std::vector<Point> got = co_await f();
    points.insert(points.end(), std::make_move_iterator(got.begin()), std::make_move_iterator(got.end()));
  }
  co_return points;
}

uint64_t ScrapeGeneration() { return g_scrape_generation; }

void EndScrapeGroups() {
  // Raised before the notification, so that woken tasks compare against the new number. New scrape
  // groups must take ScrapeGeneration after this call, or they end at their next tick or wake-up.
  ++g_scrape_generation;
  NotifyIntervalChange();  // wakes them, and they see they are old
}

core::Task<void> collect(funcsAndInterval group, wire::PointSink& sink, std::chrono::steady_clock::duration unit,
                         const core::Clock& clock) {
  // Unnamed groups share the label "scrape": their runs and overruns add up, and the duration is
  // that of whichever finished last.
  const std::string_view label = group.Name.empty() ? std::string_view("scrape") : std::string_view(group.Name);
  double& runs = core::Self().At(core::self::kGroupRuns, {label});
  double& overruns = core::Self().At(core::self::kGroupOverruns, {label});
  double& duration = core::Self().At(core::self::kGroupDuration, {label});
  int64_t interval = group.Name.empty() ? group.Interval : GetInterval(group.Name);
  core::Ticker ticker(Period(interval, unit));
  // One place is enough, because a wake-up carries no interval: the table is read when it is
  // handled. One sent during a run waits here.
  core::Channel<int> wakeup(co_await asio::this_coro::executor, 1);
  IntervalWakeup listed(&wakeup);
  for (;;) {
    auto [tick, woke] = co_await core::Select(ticker.channel(), wakeup);
    // A tick and a wake-up may arrive together: the run uses the interval
    // it was scheduled with, then the change takes effect.
    if (group.Name.empty() && group.Generation != g_scrape_generation) co_return;  // replaced by a reload
    if (tick && interval > 0) {
      const auto start = core::SchedulerNow();
      co_await RunGroup(group, interval, sink, clock);
      // A run of 43 ms with a 10 ms period adds 43 / 10 = 4 overruns, and one of 9 ms adds none.
      const auto took = core::SchedulerNow() - start;
      ++runs;
      duration = std::chrono::duration<double>(took).count();
      // Every slot that began during the run found it still going.
      overruns += static_cast<double>(took / Period(interval, unit));
    }
    if (woke && !group.Name.empty()) {
      int64_t now = GetInterval(group.Name);
      // Reset starts a new grid from this moment, so a group whose interval did not change must
      // keep its ticker and its phase.
      if (now != interval) {
        interval = now;
        ticker.Reset(Period(interval, unit));
      }
    }
  }
}

std::vector<Point> AgentMetrics() {
  std::vector<Point> out;
  out.push_back(MakePoint(config::G.ProductPrefx == "dpu_nox" ? "agent.ping" : "agent.alive", {}, int64_t{1}));
  out.push_back(MakePoint("agent.version", {}, core::AgentVersion));
  return out;
}

std::vector<Point> SelfPoints(const core::SelfMetrics::Families& families) {
  std::vector<Point> out;
  for (const auto& fam : families) {
    for (const auto& s : fam.series) {
      wire::Value v = s.value;
      // The upper bound lies just below 2^64, about 1.845e19, past which the cast is undefined.
      // Negative values and NaN fail the test and stay floating point.
      if (fam.family->counter && s.value >= 0 && s.value < 1.8e19) v = static_cast<uint64_t>(s.value);
      out.push_back(MakePoint(std::string(fam.family->key), s.labels, std::move(v)));
    }
  }
  return out;
}

core::Task<void> ReportSelf(std::chrono::seconds every, wire::PointSink& sink, const core::Clock& clock) {
  core::Ticker ticker(every);
  for (;;) {
    // The wait comes first, so the first report appears one full period after the start.
    co_await ticker.Tick();
    std::vector<Point> points = SelfPoints(core::Self().Read());
    const int64_t slot = SlotStart(core::UnixSeconds(clock), every.count());
    for (auto& p : points) p.Time = slot;
    sink.Queue(std::move(points));
  }
}

}  // namespace vigil::collect
