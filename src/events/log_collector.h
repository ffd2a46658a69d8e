#pragma once
// Log collectors: one task per enabled collector of the configuration, each
// with its watcher (the kernel log, or one followed file); every record it
// yields passes the hook of its rule type and becomes an event, on the
// aggregated queue when its rule has an aggregation period, else on the
// immediate one.

#include <optional>

#include "config/models.h"
#include "core/result.h"
#include "core/scheduler.h"
#include "logwatch/types.h"

namespace vigil::events {

// Fills the address table (LogHookInit), then starts one task per enabled
// collector and one summary task per aggregated rule type (the shortest
// period of the type, with that rule's ignore count). Returns after starting
// them, so no collector sends an event before the table is there.
core::Task<void> Logs();

// A reload's log collectors: a running collector of the same source (the
// kernel log, or the same file) keeps reading where it is and takes the new
// rules; collectors no longer enabled stop; new ones start. Aggregated types
// keep their summary task and what it has counted; new types get one.
void ReloadLogs(const std::vector<config::LogCollector>& next);

// Lets any program raise an event through the kernel log: the "event_name"
// tag renames the record, the "tags" tag ("k:v,k2:v2") becomes tags.
core::Result<std::optional<logwatch::Log>> VigilNoxEventHook(logwatch::Log record);

// Refreshes the interface-address table now (awaited, the command given up
// after core::kStartupCmdLimit) and every 300 s.
core::Task<void> LogHookInit();

// The rules in the watchers' form, in order.
std::vector<logwatch::MessageConfig> WatcherRules(const std::vector<config::MessageConfig>& rules);

}  // namespace vigil::events
