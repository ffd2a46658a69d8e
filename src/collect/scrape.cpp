#include "collect/scrape.h"

#include <cmath>

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "collect/counter.h"
#include "collect/exposition.h"
#include "config/config.h"
#include "core/channel.h"
#include "core/cmd.h"
#include "core/log.h"
#include "core/offload.h"
#include "core/ticker.h"
#include "wire/config_map.h"
#include "wire/push.h"

namespace vigil::collect {
namespace {

ScrapeHttpLimits g_limits;
std::chrono::steady_clock::duration g_unit = std::chrono::seconds(1);

// A longer cycle than this (about three years) would overflow the timer's
// nanosecond arithmetic; such an entry simply never comes due.
constexpr int64_t kMaxCycle = 100'000'000;

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

struct Body {
  std::string data;
  size_t cap = 0;
  bool over = false;
};

size_t OnBodyData(char* ptr, size_t size, size_t nmemb, void* user) {
  auto* body = static_cast<Body*>(user);
  const size_t n = size * nmemb;
  if (n > body->cap - body->data.size()) {
    body->over = true;
    return 0;  // aborts the transfer
  }
  body->data.append(ptr, n);
  return n;
}

// libcurl's global set-up (and the TLS library's under it) belongs on a
// long-lived thread: state it leaves with the calling thread would be lost
// when a pool thread ends. Called on the scheduler before any request.
void InitCurlOnce() {
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Blocking; runs on the offload pool and touches nothing of the scheduler.
core::Result<std::string> HttpGet(const std::string& url, const ScrapeHttpLimits& limits) {
  const std::string prefix = "Get \"" + url + "\": ";
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), &curl_easy_cleanup);
  if (!h) return core::Error(prefix + "cannot create an HTTP handle");
  Body body;
  body.cap = limits.max_body;
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // Pool threads must not get SIGALRM from name resolution timeouts.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.timeout.count()));
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // A scrape URL, or a redirect, must not reach files or other protocols.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Compressed answers are decoded before the cap counts them.
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(c, CURLOPT_USERAGENT, "vigil-nox");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnBodyData);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  const CURLcode rc = curl_easy_perform(c);
  if (body.over) return core::Error(prefix + "response body exceeds " + std::to_string(limits.max_body) + " bytes");
  if (rc != CURLE_OK) return core::Error(prefix + (errbuf[0] ? errbuf : curl_easy_strerror(rc)));
  return std::move(body.data);
}

// File entries obey the server's disable table and the "scrape" collector key.
bool SwitchedOff(bool file_entry) {
  return file_entry && (wire::DisableMap().HasKey("scrape") || !config::G.CollectorOn("scrape"));
}

std::vector<Point> ParseLogged(std::string_view text, const MetricConfigs& config) {
  core::Result<std::vector<Point>> r = ParsePrometheusMetric(text, config);
  if (r.err) log::Logln("E: ParsePrometheusMetric fail", r.err);
  return std::move(r.value);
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

core::Result<std::vector<Point>> ParsePrometheusMetric(std::string_view text, const MetricConfigs& config,
                                                       int64_t now) {
  const FamilyFilter configured = [&config](std::string_view name) { return config.contains(std::string(name)); };
  core::Result<std::vector<MetricFamily>> parsed = ParseExposition(text, configured);
  if (parsed.err) return parsed.err;
  std::vector<Point> points;
  for (const MetricFamily& fam : parsed.value) {
    auto it = config.find(fam.name);
    if (it == config.end()) continue;
    const config::MetricTransConfig& mc = it->second;
    for (const MetricSample& s : fam.samples) {
      std::vector<std::string> tags;
      tags.reserve(mc.Tags.size());
      for (const std::string& want : mc.Tags) {
        const LabelPair* l = FindLabel(s, want);
        if (!l) return core::Error("tags error");
        tags.push_back(l->value);
      }
      if (fam.type == MetricType::kSummary || fam.type == MetricType::kHistogram) continue;
      double value = s.value;
      if (mc.Multiple != 0) value *= mc.Multiple;
      // A NaN or infinite value cannot travel: one such point would make the
      // whole metric request unsendable, so the sample alone is left out.
      if (!std::isfinite(value)) continue;
      if (mc.Type.empty()) {
        points.push_back(MakePoint(mc.NewMetric, std::move(tags), value));
      } else if (mc.Type == "ps" || mc.Type == "counter") {
        auto p = GCounterToGauge().NewPoint(mc.NewMetric, now, mc.Type == "ps", tags, value);
        if (p) points.push_back(std::move(*p));
      }
    }
  }
  return points;
}

core::Result<std::vector<Point>> ParsePrometheusMetric(std::string_view text, const MetricConfigs& config) {
  return ParsePrometheusMetric(text, config, NowSeconds());
}

core::Task<std::vector<Point>> ScrapeMetric(bool file_entry, config::ScrapeConfig cfg) {
  if (SwitchedOff(file_entry)) co_return std::vector<Point>();
  InitCurlOnce();
  auto get = [url = cfg.Url, limits = g_limits] { return HttpGet(url, limits); };
  core::Result<std::string> body = co_await core::Offload(std::move(get));
  if (body.err) {
    log::Logln("E: ScrapeMetric fail", body.err);
    co_return std::vector<Point>();
  }
  co_return ParseLogged(body.value, cfg.Config);
}

core::Task<std::vector<Point>> ScrapeMetricCmd(bool file_entry, config::ScrapeConfig cfg) {
  if (SwitchedOff(file_entry)) co_return std::vector<Point>();
  std::string out = co_await core::GetCmdOutput(cfg.Cmd);
  if (out.empty()) {
    log::Debug("ScrapeMetric fail ,cmd:", cfg.Cmd);
    co_return std::vector<Point>();
  }
  co_return ParseLogged(out, cfg.Config);
}

CollectorFunc ScrapeGroupFunc(config::ScrapeConfig cfg) {
  auto shared = std::make_shared<const config::ScrapeConfig>(std::move(cfg));
  return [shared]() { return RunFileEntry(shared); };
}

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

core::Task<void> CollectorRun(Collector c) {
  std::vector<Point> points;
  if (!c.Config.Url.empty()) {
    points = co_await ScrapeMetric(false, c.Config);
  } else {
    points = co_await ScrapeMetricCmd(false, c.Config);
  }
  if (points.empty()) co_return;
  const int64_t slot = SlotStart(NowSeconds(), c.Config.Interval);
  for (auto& p : points) p.Time = slot;
  if (log::DebugEnabled()) {
    log::Logf("I: >>> push {} metrics", points.size());
    log::Logln(points);
  }
  core::Error err = co_await wire::Push(std::move(points));
  if (err) log::Logf("[E] exec CollectorRun  err: {}", err.message());
}

namespace {

// The quit queue never carries an item; closing it is the signal. The item
// type belongs to this file, so the Select below is instantiated here alone:
// g++ 12 fails the release link (-ffunction-sections, --gc-sections) when two
// files instantiate the same coroutine template (loop.cpp waits on a ticker
// and a Channel<int>).
struct QuitSignal {};

}  // namespace

struct CollectorScheduler::State {
  State(Collector c, core::Ticker::Clock::duration period)
      : collector(std::move(c)), ticker(period), quit(core::Loop().get_executor(), 0) {}
  Collector collector;
  core::Ticker ticker;
  core::Channel<QuitSignal> quit;
  bool scheduled = false;
};

namespace {

core::Task<void> RunScheduler(std::shared_ptr<CollectorScheduler::State> st) {
  for (;;) {
    auto ready = co_await core::Select(st->ticker.channel(), st->quit);
    // A tick that arrives together with the close does not start a run.
    if (!st->quit.is_open()) break;
    if (std::get<0>(ready)) co_await CollectorRun(st->collector);
  }
  st->ticker.Stop();
}

}  // namespace

CollectorScheduler::CollectorScheduler(Collector c) {
  log::Debug("NewCollectorScheduler begin to add collector:", Key(c.Config));
  const int64_t cycle = std::min(c.Cycle, kMaxCycle);
  state_ = std::make_shared<State>(std::move(c), g_unit * cycle);
}

CollectorScheduler::~CollectorScheduler() { Stop(); }

void CollectorScheduler::Schedule() {
  if (state_->scheduled) return;
  state_->scheduled = true;
  core::Spawn("scrape " + Key(state_->collector.Config), RunScheduler(state_));
}

void CollectorScheduler::Stop() { state_->quit.close(); }

const Collector& CollectorScheduler::collector() const { return state_->collector; }

std::unique_ptr<CollectorScheduler> NewCollectorScheduler(Collector c) {
  return std::make_unique<CollectorScheduler>(std::move(c));
}

void SetScrapeHttpLimitsForTest(ScrapeHttpLimits limits) { g_limits = limits; }

void SetScrapeUnitForTest(std::chrono::steady_clock::duration unit) { g_unit = unit; }

}  // namespace vigil::collect
