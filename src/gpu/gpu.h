#pragma once
// The GPU collector: brings NVML up, then once per interval reads every GPU
// and returns its points, keeps the lookup tables of the event hooks and the
// memory-fault history, and raises the GPU events. NVML is called only on
// its own vendor-call thread, with a deadline per call; a library that hangs
// costs the "GpuNvml" group its runs and nothing else.
//
// All of it runs on the scheduler: GpuNvmlInitLoop in a task of its own,
// GpuNvmlMetrics in the "GpuNvml" group's task only, so the collector's
// state has a single user.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "collect/point.h"
#include "core/result.h"
#include "core/scheduler.h"
#include "events/sink.h"
#include "wire/records.h"

namespace vigil::gpu {

// Tries GpuNvmlInit at start, 10 minutes later, then every 60 hours, until
// one attempt succeeds; never returns.
core::Task<void> GpuNvmlInitLoop();
// The loop with another attempt function (tests).
core::Task<void> InitLoop(core::Task<bool> (*attempt)());

// One initialisation attempt; true once NVML is up (then for good).
core::Task<bool> GpuNvmlInit();

// One collection run; nothing while "gpu" is off or NVML is not up.
core::Task<std::vector<collect::Point>> GpuNvmlMetrics();

// The points of GPU `index`, collected at `now` (Unix seconds).
core::Task<std::vector<collect::Point>> collectOneGpu(unsigned index, int64_t now, bool lowFrequency);

// Runs the health script and queues its events; the error is the script
// output's when it is not the expected JSON.
core::Task<core::Error> CheckGPUHealth();

struct GpuSettings {
  std::string library = "libnvidia-ml.so.1";
  std::chrono::steady_clock::duration callDeadline = std::chrono::seconds(60);
  // A health script that runs longer is killed; its output is not used.
  std::chrono::steady_clock::duration healthDeadline = std::chrono::seconds(120);
  // Where the events go (the immediate queue); null: the agent's queues.
  events::EventSink* sink = nullptr;
};
// Read when first used; set before.
GpuSettings& Settings();

// Back to "not initialised", empty history and counters (tests).
void ResetForTest();

}  // namespace vigil::gpu
