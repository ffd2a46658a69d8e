#pragma once
// Hooks that rewrite or drop a log record before it becomes an event, by log
// rule type. Filled by start-up before the log collectors run; read-only after.

#include <functional>
#include <optional>
#include <string>

#include "core/result.h"
#include "logwatch/types.h"

namespace vigil::events {

// Returns the record to use, nullopt to drop it, or an error (also drops it).
using GenEventHook = std::function<core::Result<std::optional<logwatch::Log>>(logwatch::Log)>;

void SetBeforeGenEvent(const std::string& type, GenEventHook hook);
// The hook of a rule type, or nullptr.
const GenEventHook* BeforeGenEvent(const std::string& type);

}  // namespace vigil::events
