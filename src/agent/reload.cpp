#include "agent/reload.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <type_traits>
#include <utility>

#include "agent/startup.h"
#include "cli/check.h"
#include "collect/interval.h"
#include "core/cmd.h"
#include "core/host_paths.h"
#include "core/json_decode.h"
#include "core/log.h"
#include "events/log_collector.h"
#include "wire/push.h"

namespace vigil::agent {
namespace {

// Keys a running agent takes at once. Every other key (host paths, the
// profiling listener, the spool directory, the warm-up, the storage check
// period, the GPU debug count, the identity) is read once at start.
constexpr std::string_view kLiveKeys[] = {
    "debug",      "push",          "report",         "pathEnv",      "newestSequenceNumber",
    "interval",   "config_interval", "lumIfInterval", "attachTags",  "plugin",
    "collector",  "logCollectors", "disableDefault", "scrapeConfig", "sys_prefix",
    "bufferMemory", "bufferDisk",  "bufferMaxAge",
};

bool IsLive(std::string_view key) { return std::find(std::begin(kLiveKeys), std::end(kLiveKeys), key) != std::end(kLiveKeys); }

// The interface list changes live only while no discovery replaces it.
bool InterfacesLive(const config::IfConfig& a, const config::IfConfig& b) {
  return a.AutoDiscoveryInterval == 0 && b.AutoDiscoveryInterval == 0 && a.AutoDiscoveryPrefix == b.AutoDiscoveryPrefix;
}

config::GlobalConfig& Loaded() {
  static auto* loaded = new config::GlobalConfig();
  return *loaded;
}

bool Has(const std::vector<std::string>& keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

std::string Joined(const std::vector<std::string>& keys) {
  std::string out;
  for (const auto& k : keys) out += (out.empty() ? "" : ", ") + k;
  return out;
}

}  // namespace

ReloadPlan PlanReload(const config::GlobalConfig& loaded, const config::GlobalConfig& next) {
  nlohmann::ordered_json a, b;
  core::ToOrderedJson(a, loaded);
  core::ToOrderedJson(b, next);
  ReloadPlan plan;
  for (const auto& [key, value] : b.items()) {
    if (a.contains(key) && a[key] == value) continue;
    bool live = IsLive(key);
    if (key == "collectorConfig") live = InterfacesLive(loaded.CollectorConfig.If, next.CollectorConfig.If);
    (live ? plan.live : plan.restart).push_back(key);
  }
  return plan;
}

void CopyKeys(const config::GlobalConfig& from, config::GlobalConfig& to, const std::vector<std::string>& keys) {
  // Both records are walked in the same order, so the i-th field of one has
  // the type of the i-th field of the other.
  std::vector<const void*> fields;
  auto collect = [&](const char*, auto& field) { fields.push_back(&field); };
  config::Describe(collect, const_cast<config::GlobalConfig&>(from));  // only read
  size_t i = 0;
  auto copy = [&](const char* key, auto& field) {
    using T = std::remove_reference_t<decltype(field)>;
    if (Has(keys, key)) field = *static_cast<const T*>(fields[i]);
    ++i;
  };
  config::Describe(copy, to);
}

void RememberLoaded(const config::GlobalConfig& loaded) { Loaded() = loaded; }

bool Reload(const std::string& path) {
  log::Logf("[I] reload: reading {}", path);
  // The check and the load set the host paths from the file; the running
  // agent keeps its own until the next start.
  const core::HostPaths paths = core::GetHostPaths();
  const cli::CheckReport report = cli::CheckConfigFile(path);
  core::Result<config::GlobalConfig> next;
  if (report.ok()) next = config::Load(path, /*write_state=*/false);
  core::SetHostPaths(paths);
  if (!report.ok() || next.err) {
    std::string why;
    for (const auto& f : report.findings) {
      if (f.level == cli::Finding::kError) why += (why.empty() ? "" : "; ") + f.text;
    }
    if (next.err) why = next.err.message();
    log::Logf("[E] reload: {} refused, the running configuration stays: {}", path, why);
    return false;
  }

  const ReloadPlan plan = PlanReload(Loaded(), next.value);
  // Restart keys are remembered as they run, not as the file now says: the
  // next reload still names them until the file agrees with the running agent.
  config::GlobalConfig remembered = next.value;
  CopyKeys(Loaded(), remembered, plan.restart);
  Loaded() = std::move(remembered);
  if (plan.empty()) {
    log::Logf("[I] reload: {} holds no change", path);
    return true;
  }
  CopyKeys(next.value, config::G, plan.live);
  log::SetDebugEnabled(config::G.Debug);
  core::SetCommandPath(config::G.PathEnv);
  auto changed = [&](std::string_view key) { return Has(plan.live, key); };
  if (changed("interval") || changed("lumIfInterval")) collect::NotifyIntervalChange();
  if (changed("collector")) {
    const std::vector<std::string> stay = ApplyCollectorSwitches();
    if (!stay.empty()) {
      log::Logf("[W] reload: {} switched off; their tasks run until the next start", Joined(stay));
    }
  }
  if (changed("logCollectors") || changed("disableDefault")) events::ReloadLogs(config::G.LogCollectors);
  if (changed("scrapeConfig")) ReloadScrapes();
  if (changed("plugin")) RescanPlugins();
  if (changed("bufferMemory") || changed("bufferDisk") || changed("bufferMaxAge")) {
    wire::SetBufferLimits(wire::BufferSettingsFromConfig());
  }
  if (!plan.live.empty()) log::Logf("[I] reload: {} applied: {}", path, Joined(plan.live));
  if (!plan.restart.empty()) {
    log::Logf("[W] reload: {} changed; they take effect at the next start", Joined(plan.restart));
  }
  return true;
}

}  // namespace vigil::agent
