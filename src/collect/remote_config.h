#pragma once
// The remote configuration: a "get config" exchange at collection start-up
// and then every "config_interval" minutes. A successful answer sets the
// group intervals (extended products only), the server's scrape collectors,
// the switch tables and the RDMA sampler; anything else changes nothing.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/models.h"
#include "core/scheduler.h"
#include "wire/records.h"

namespace vigil::collect {

class CollectorScheduler;

// The server collectors an answer asks for, by key: entries with a "url" and
// a positive interval (a later entry with the same key wins). Intervals
// above the duration limit are clamped to it, with a warning.
std::map<std::string, config::ScrapeConfig> ScrapeTable(const std::vector<config::ScrapeConfig>& entries);

// Applies one answer (the steps after a successful exchange).
void Apply(const wire::ConfigDataResponse& resp);

// One exchange.
core::Task<void> detect();
// The period loop: sleep, exchange, for ever.
core::Task<void> loopDetect();
// One exchange now, then the loop as its own task.
core::Task<void> Detect();

// Keys of the server collectors running now (tests, status pages).
std::vector<std::string> RunningServerCollectors();
// The scheduler of a running server collector (tests), or nullptr.
const CollectorScheduler* ServerCollector(const std::string& key);
// Ends every server collector (tests).
void StopServerCollectors();

}  // namespace vigil::collect
