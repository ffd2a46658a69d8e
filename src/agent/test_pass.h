#pragma once
// The test mode (-test): one pass of the collector groups, printed instead
// of sent. Each point is one JSON line on `out` as it would go in a
// "sender data" request (host, key with tags, value, clock), then each event
// raised during the pass as it would go in its "event data" request. No
// connection to the server is made and no state file is written.

#include <cstdio>
#include <string>

#include "core/scheduler.h"

namespace vigil::agent {

// `group`: "" for every group, else one (its name, case aside; "scrape" for
// the scrape groups). Takes about four seconds: CPU figures need two samples.
core::Task<void> RunTestPass(std::string group, std::FILE* out);

}  // namespace vigil::agent
