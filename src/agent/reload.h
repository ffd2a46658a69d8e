#pragma once
// Reloading the configuration file on SIGHUP. The file is judged by the
// configuration check first: one the check refuses leaves the running
// configuration as it is. Otherwise the keys that can change live change at
// once and those that need a restart keep their running value, logged by
// name. Event aggregation, rate limits, the outbound buffer and the
// counters are not touched.

#include <string>
#include <vector>

#include "config/config.h"

namespace vigil::agent {

// What a reload changes: the top-level keys whose value differs, in the
// file's order, split into those applied now and those that wait for the
// next start.
struct ReloadPlan {
  std::vector<std::string> live;
  std::vector<std::string> restart;
  bool empty() const { return live.empty() && restart.empty(); }
};

// `loaded`: the file as loaded last (not the running values, which the
// agent adjusts, such as discovered interfaces); `next`: as loaded now.
ReloadPlan PlanReload(const config::GlobalConfig& loaded, const config::GlobalConfig& next);

// Copies the named top-level keys of `from` into `to`.
void CopyKeys(const config::GlobalConfig& from, config::GlobalConfig& to, const std::vector<std::string>& keys);

// Remembers the configuration a start loaded (config::G just after it).
void RememberLoaded(const config::GlobalConfig& loaded);

// Reloads `path` on the scheduler thread. False when the file was refused
// (the reason is logged).
bool Reload(const std::string& path);

}  // namespace vigil::agent
