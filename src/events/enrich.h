#pragma once
// Enrichment: the last stage of the event pipeline, after the rate limit and
// the batching, before the outbound buffer. Per event name, a hook may
// rewrite an event (the GPU folder adds what it knows of an Xid, an SXid, a
// device); a hook's error leaves the event out with the line
// "PushEvent BeforePushEventHook error <error>". Events arrive stamped with
// the instance by the pipeline, once.
//
// Hooks are registered at start-up (possibly from a vendor thread) and read
// by the event task: the table has a lock.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "wire/records.h"

namespace vigil::events {

using EnrichHook = std::function<core::Result<wire::SysEvent>(const wire::SysEvent&)>;

// Replaces the hook of one event name.
void SetEnrichHook(const std::string& event_name, EnrichHook hook);
std::optional<EnrichHook> EnrichHookFor(const std::string& event_name);

// The events as they go out, in order: each hooked one as its hook returns
// it, failed ones left out.
std::vector<wire::SysEvent> Enrich(std::vector<wire::SysEvent> events);

}  // namespace vigil::events
