/*
 * Keeps the process in step with the server's answers: group intervals, one scheduler per scrape
 * entry, the two switch tables and the IfMsJob. Detect makes the first exchange and then spawns
 * loopDetect, which sleeps and exchanges again; detect passes an answer to Apply only when the
 * exchange gave no error and its response is "success". Apply compares the wanted entries with the
 * map behind Running, so a collector lives on from one answer to the next unless its key or
 * version changed.
 */
#include "collect/remote_config.h"

#include "collect/interval.h"
#include "collect/rdma.h"
#include "collect/scrape.h"
#include "config/config.h"
#include "core/json_decode.h"
#include "core/json_writer.h"
#include "core/log.h"
#include "core/version.h"
#include "wire/client.h"
#include "wire/config_map.h"

namespace vigil::collect {
namespace {

// Running server collectors; only the remote-configuration task touches it.
std::map<std::string, std::unique_ptr<CollectorScheduler>>& Running() {
  static std::map<std::string, std::unique_ptr<CollectorScheduler>> running;
  return running;
}

std::string ResponseJson(const wire::ConfigDataResponse& resp) {
  nlohmann::ordered_json j;
  core::ToOrderedJson(j, resp);
  std::string text;
  if (!core::ToJsonText(j, &text, nullptr)) return "";
  return text;
}

// The group intervals (seconds) of an answer, clamped like ScrapeTable's.
std::map<std::string, int64_t> IntervalTable(const std::map<std::string, int64_t>& interval_configs) {
  std::map<std::string, int64_t> out;
  for (const auto& [name, seconds] : interval_configs) {
    out[name] = config::ClampDuration("interval_configs." + name, seconds, config::DurationUnit::kSeconds);
  }
  return out;
}

}  // namespace

std::map<std::string, config::ScrapeConfig> ScrapeTable(const std::vector<config::ScrapeConfig>& entries) {
  std::map<std::string, config::ScrapeConfig> out;
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    // Commands come only from the configuration file; a period of 0 or less
    // cannot drive a timer.
    if (e.Url.empty() || e.Interval <= 0) continue;
    config::ScrapeConfig kept = e;
    // Clamped before the key is made: the key names the period the collector runs at.
    kept.Interval = config::ClampDuration(fmt::format("scrape_configs[{}].interval", i), e.Interval,
                                          config::DurationUnit::kSeconds);
    // std::move is only a cast here; the contents move in the assignment itself, after Key has
    // read them. An interval of 571849066285 is stored as 31536000, and its key ends in 31536000
    // too.
    out[Key(kept)] = std::move(kept);
  }
  return out;
}

void Apply(const wire::ConfigDataResponse& resp) {
  // For these products an answer without interval_configs still sets an empty table, so intervals
  // from an earlier answer lapse.
  if (config::IsExtendedProduct(config::G.ProductPrefx)) {
    SetInterval(IntervalTable(resp.interval_configs));
    NotifyIntervalChange();
  }

  auto wanted = ScrapeTable(resp.scrape_configs);
  auto& running = Running();
  for (auto it = running.begin(); it != running.end();) {
    auto w = wanted.find(it->first);
    // The key does not hold the version, so it is compared apart: an entry going from version 1 to
    // 2 is stopped here and built anew by the loop below.
    if (w == wanted.end() || w->second.Version != it->second->collector().MTime) {
      log::Debug("deleteCollector delete collector:", it->first);
      it->second->Stop();
      // Erasing invalidates the iterator, so the loop goes on from the one erase returns.
      it = running.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& [key, cfg] : wanted) {
    if (running.count(key)) continue;  // same key and version: untouched, timer phase kept
    auto sched = NewCollectorScheduler(MakeCollector(cfg));
    sched->Schedule();
    running.emplace(key, std::move(sched));
  }

  wire::DisableMap().Set(resp.disable_map);
  wire::EnableMap().Set(resp.enable_map);
  auto ifms = resp.enable_map.find("if_ms");
  // A missing "if_ms" counts as false, so the job stops once an answer no longer names it.
  if (ifms != resp.enable_map.end() && ifms->second) {
    log::Debug("getConfig start IfMsJob.");
    IfMsJob().Start();
  } else {
    IfMsJob().Stop();
  }
}

core::Task<void> detect() {
  auto r = co_await wire::GetConfig(wire::InstanceKey(), core::AgentVersion);
  if (r.err) {
    log::Logf("[E] exec GetConfig  error: {}", r.err.message());
    co_return;
  }
  // Checked first so that the answer is not turned into JSON text for a line nobody will see.
  if (log::DebugEnabled()) log::Logln("[D]", "\"request GetConfig:\"", ResponseJson(r.value), "null");
  if (r.value.response != "success") {
    if (log::DebugEnabled()) log::Logln("[D]", "\"exec GetConfig resp:\"", ResponseJson(r.value));
    co_return;
  }
  Apply(r.value);
}

core::Task<void> loopDetect() {
  for (;;) {
    // A negative period would make the exchanges follow one another
    // without pause; one minute is the floor.
    int64_t minutes = std::max<int64_t>(config::G.ConfigInterval, 1);
    co_await core::SleepFor(std::chrono::minutes(minutes));
    // A failed exchange returns normally after its log line, so the next attempt comes a full
    // period later.
    co_await detect();
  }
}

core::Task<void> Detect() {
  co_await detect();
  core::Spawn("loopDetect", loopDetect());
}

std::vector<std::string> RunningServerCollectors() {
  std::vector<std::string> keys;
  for (const auto& [k, v] : Running()) keys.push_back(k);
  return keys;
}

// The map keeps ownership: the pointer is good only until an Apply removes or restarts that
// collector, or StopServerCollectors runs.
const CollectorScheduler* ServerCollector(const std::string& key) {
  auto it = Running().find(key);
  return it == Running().end() ? nullptr : it->second.get();
}

void StopServerCollectors() {
  for (auto& [k, v] : Running()) v->Stop();
  Running().clear();
}

}  // namespace vigil::collect
