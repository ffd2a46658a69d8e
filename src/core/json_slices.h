#pragma once
// JSON parsing on the scheduler for texts that may be large (a plugin's
// output, a server's answer, a tool's report): the parser reads
// kJsonSliceBytes at a time and lets the other tasks run between slices, so
// a document of megabytes never holds the every-second metrics back.

#include <nlohmann/json.hpp>

#include <string_view>

#include "core/json_known.h"
#include "core/json_reader.h"
#include "core/result.h"
#include "core/scheduler.h"

namespace vigil::core {

// ParseJson (or, with `keep`, a filtered parse) in slices. `text` must live
// until the task ends: pass a named string.
Task<Result<nlohmann::json>> ParseJsonInSlices(std::string_view text, const json_known::Shape* keep = nullptr);

// ParseJsonFor<R> in slices.
template <class R>
Task<Result<nlohmann::json>> ParseJsonForInSlices(std::string_view text) {
  return ParseJsonInSlices(text, json_known::ShapeOf<R>());
}

}  // namespace vigil::core
