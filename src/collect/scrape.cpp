/*
 * Turns a Prometheus text exposition, fetched over HTTP or printed by a command, into points.
 * ScrapeMetric and ScrapeMetricCmd get the text and share ParseLogged, which parses in slices and
 * gives the families to PointsOf for renaming, scaling and counter conversion. File entries come
 * in through ScrapeGroupFunc, which returns the points to its caller; server entries run under a
 * CollectorScheduler, whose timer calls CollectorRun to stamp and push them. A failed scrape is
 * logged and ends as an empty vector.
 */
#include "collect/scrape.h"

#include <cmath>

#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <utility>

#include "collect/counter.h"
#include "collect/exposition.h"
#include "collect/http_get.h"
#include "config/config.h"
#include "core/clock.h"
#include "core/cmd.h"
#include "core/log.h"
#include "wire/config_map.h"

namespace vigil::collect {
namespace {

namespace asio = boost::asio;

// File entries obey the server's disable table and the "scrape" collector key.
bool SwitchedOff(bool file_entry) {
  // Server entries pass false and skip both switches. For a file entry either one is enough to
  // turn it off.
  return file_entry && (wire::DisableMap().HasKey("scrape") || !config::G.CollectorOn("scrape"));
}

// Long expositions are parsed a slice at a time, other tasks running in between.
constexpr size_t kParseSlice = size_t{256} << 10;

// The text and the configuration are only referred to across the suspensions below, so the caller
// must keep both alive until this finishes; both callers hold them in their own coroutine frames
// while they await it.
core::Task<std::vector<Point>> ParseLogged(std::string_view text, const MetricConfigs& config,
                                           std::string_view source) {
  auto ex = co_await asio::this_coro::executor;
  const FamilyFilter configured = [&config](std::string_view name) { return config.contains(std::string(name)); };
  ExpositionParser parser(text, configured, kMaxScrapeSamples);
  while (!parser.Step(kParseSlice)) co_await asio::post(ex, asio::use_awaitable);
  if (parser.capped()) {
    log::Logf("[W] scrape {}: more than {} samples of the configured metrics; the rest are left out", source,
              kMaxScrapeSamples);
  }
  core::Result<std::vector<MetricFamily>> families = parser.Take();
  core::Result<std::vector<Point>> r = families.err ? core::Result<std::vector<Point>>(families.err)
                                                    : PointsOf(families.value, config, core::UnixSeconds());
  if (r.err) log::Logln("E: ParsePrometheusMetric fail", r.err);
  // After an error the value is empty, so the caller gets no points and needs no error path of its
  // own.
  co_return std::move(r.value);
}

const LabelPair* FindLabel(const MetricSample& s, const std::string& name) {
  for (const auto& l : s.labels) {
    if (l.name == name) return &l;
  }
  return nullptr;
}

core::Task<std::vector<Point>> RunFileEntry(std::shared_ptr<const config::ScrapeConfig> cfg) {
  if (!cfg->Url.empty()) co_return co_await ScrapeMetric(true, *cfg);
  co_return co_await ScrapeMetricCmd(true, *cfg);
}

}  // namespace

core::Result<std::vector<Point>> PointsOf(const std::vector<MetricFamily>& families, const MetricConfigs& config,
                                          int64_t now) {
  std::vector<Point> points;
  for (const MetricFamily& fam : families) {
    auto it = config.find(fam.name);
    if (it == config.end()) continue;
    const config::MetricTransConfig& mc = it->second;
    for (const MetricSample& s : fam.samples) {
      std::vector<std::string> tags;
      tags.reserve(mc.Tags.size());
      for (const std::string& want : mc.Tags) {
        const LabelPair* l = FindLabel(s, want);
        // One missing label gives up the points already gathered from every family. The check
        // stands before the summary and histogram test, so those samples need the labels as well.
        if (!l) return core::Error("tags error");
        tags.push_back(l->value);
      }
      if (fam.type == MetricType::kSummary || fam.type == MetricType::kHistogram) continue;
      double value = s.value;
      // A factor of 0 means "not set". Scaling comes before the finite check, so a product that
      // overflows is left out too, and before the counter conversion, which therefore works on
      // scaled values.
      if (mc.Multiple != 0) value *= mc.Multiple;
      // A NaN or infinite value cannot travel: one such point would make the
      // whole metric request unsendable, so the sample alone is left out.
      if (!std::isfinite(value)) continue;
      // An empty Type passes the value on as it is; a Type not named here yields no point and no
      // error.
      if (mc.Type.empty()) {
        points.push_back(MakePoint(mc.NewMetric, std::move(tags), value));
      } else if (mc.Type == "ps" || mc.Type == "counter") {
        // The converter remembers earlier readings, so the first one gives nothing. After 100 at
        // second 1000, a reading of 150 at 1010 gives 5 for "ps" and 50 for "counter".
        auto p = GCounterToGauge().NewPoint(mc.NewMetric, now, mc.Type == "ps", tags, value);
        if (p) points.push_back(std::move(*p));
      }
    }
  }
  return points;
}

core::Result<std::vector<Point>> ParsePrometheusMetric(std::string_view text, const MetricConfigs& config,
                                                       int64_t now) {
  const FamilyFilter configured = [&config](std::string_view name) { return config.contains(std::string(name)); };
  core::Result<std::vector<MetricFamily>> parsed = ParseExposition(text, configured);
  if (parsed.err) return parsed.err;
  return PointsOf(parsed.value, config, now);
}

core::Result<std::vector<Point>> ParsePrometheusMetric(std::string_view text, const MetricConfigs& config) {
  return ParsePrometheusMetric(text, config, core::UnixSeconds());
}

core::Task<std::vector<Point>> ScrapeMetric(bool file_entry, config::ScrapeConfig cfg, HttpLimits limits) {
  if (SwitchedOff(file_entry)) co_return std::vector<Point>();
  core::Result<std::string> body = co_await HttpGet(cfg.Url, limits);
  if (body.err) {
    log::Logln("E: ScrapeMetric fail", body.err);
    co_return std::vector<Point>();
  }
  co_return co_await ParseLogged(body.value, cfg.Config, cfg.Url);
}

core::Task<std::vector<Point>> ScrapeMetricCmd(bool file_entry, config::ScrapeConfig cfg) {
  if (SwitchedOff(file_entry)) co_return std::vector<Point>();
  std::string out = co_await core::GetCmdOutput(core::SystemEnv(), cfg.Cmd);
  if (out.empty()) {
    log::Debug("ScrapeMetric fail ,cmd:", cfg.Cmd);
    co_return std::vector<Point>();
  }
  co_return co_await ParseLogged(out, cfg.Config, cfg.Cmd);
}

CollectorFunc ScrapeGroupFunc(config::ScrapeConfig cfg) {
  // Each run takes its own reference through RunFileEntry's parameter, so the configuration
  // outlives the returned function if that is dropped during a run. The lambda only starts the
  // coroutine; as a coroutine itself it would read captures that die with it.
  auto shared = std::make_shared<const config::ScrapeConfig>(std::move(cfg));
  return [shared]() { return RunFileEntry(shared); };
}

// Empty parts keep their underscores, so the number of separators is fixed. Version is left out,
// which lets Apply recognise a changed entry under its old key.
std::string Key(const config::ScrapeConfig& cfg) {
  std::string args;
  for (size_t i = 0; i < cfg.CmdArgs.size(); ++i) {
    if (i) args.push_back('@');
    args += cfg.CmdArgs[i];
  }
  return fmt::format("{}_{}_{}_{}", cfg.Url, cfg.Cmd, args, cfg.Interval);
}

Collector MakeCollector(config::ScrapeConfig cfg) {
  Collector c;
  c.MTime = cfg.Version;
  c.Cycle = cfg.Interval;
  c.Config = std::move(cfg);
  return c;
}

// Takes the collector by value, so a run that is suspended in a transfer does not depend on the
// scheduler still existing.
core::Task<void> CollectorRun(Collector c) {
  std::vector<Point> points;
  if (!c.Config.Url.empty()) {
    points = co_await ScrapeMetric(false, c.Config);
  } else {
    points = co_await ScrapeMetricCmd(false, c.Config);
  }
  if (points.empty()) co_return;
  // Taken after the scrape, so a slow one is stamped with the slot in which it ended. With an
  // interval of 20, second 1010 belongs to the slot starting at 1000, and all points of the run
  // share that time.
  const int64_t slot = SlotStart(core::UnixSeconds(), c.Config.Interval);
  for (auto& p : points) p.Time = slot;
  if (log::DebugEnabled()) {
    log::Logf("I: >>> push {} metrics", points.size());
    log::Logln(points);
  }
  c.Sink->Push(std::move(points));
}

// Cycles come clamped from ScrapeTable, so the period cannot overflow.
CollectorScheduler::CollectorScheduler(Collector c)
    : collector_(std::make_shared<const Collector>(std::move(c))),
      task_(collector_->Unit * collector_->Cycle, [c = collector_] { return CollectorRun(*c); }) {
  // Reads collector_ because c was already moved from in the initializer list.
  log::Debug("NewCollectorScheduler begin to add collector:", Key(collector_->Config));
}

void CollectorScheduler::Schedule() { task_.Schedule("scrape " + Key(collector_->Config)); }

void CollectorScheduler::Stop() { task_.Stop(); }

const Collector& CollectorScheduler::collector() const { return *collector_; }

std::unique_ptr<CollectorScheduler> NewCollectorScheduler(Collector c) {
  return std::make_unique<CollectorScheduler>(std::move(c));
}

}  // namespace vigil::collect
