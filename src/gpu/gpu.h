#pragma once
// The GPU collector: brings NVML up, then once per interval reads every GPU
// and returns its points, keeps the lookup tables of the event hooks and the
// memory-fault history, and raises the GPU events. NVML is called only on
// its own vendor-call thread, with a deadline per call; a library that hangs
// costs the "GpuNvml" group its runs and nothing else.
//
// All of it runs on the scheduler: InitLoop in a task of its own, Metrics in
// the "GpuNvml" group's task only, so the collector's state has a single
// user. The agent builds one (agent/startup.cpp); a test builds its own.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "collect/point.h"
#include "core/env.h"
#include "core/result.h"
#include "core/scheduler.h"
#include "events/sink.h"
#include "gpu/faults.h"
#include "gpu/metrics.h"
#include "gpu/nvml.h"
#include "wire/records.h"

namespace vigil::core {
class VendorExecutor;
}

namespace vigil::gpu {

struct GpuSettings {
  std::string library = "libnvidia-ml.so.1";
  std::chrono::steady_clock::duration callDeadline = std::chrono::seconds(60);
  // A health script that runs longer is killed; its output is not used.
  std::chrono::steady_clock::duration healthDeadline = std::chrono::seconds(120);
  // Where the events go (the immediate queue).
  events::EventSink* sink = &events::QueueSink();
  // How the health script runs and where it lies.
  core::Env env = core::SystemEnv();
};

class GpuCollector {
 public:
  explicit GpuCollector(GpuSettings settings = {});
  // A vendor thread stuck in the library is left behind, detached.
  ~GpuCollector();
  GpuCollector(const GpuCollector&) = delete;
  GpuCollector& operator=(const GpuCollector&) = delete;

  // Tries Init at start, 10 minutes later, then every 60 hours, until one
  // attempt succeeds; never returns.
  core::Task<void> InitLoop();

  // One initialisation attempt; true once NVML is up (then for good).
  core::Task<bool> Init();

  // One collection run; nothing while "gpu" is off or NVML is not up.
  core::Task<std::vector<collect::Point>> Metrics();

  // The points of GPU `index`, collected at `now` (Unix seconds).
  core::Task<std::vector<collect::Point>> CollectOne(unsigned index, int64_t now, bool lowFrequency);

  // Runs the health script and sends its events; the error is the script
  // output's when it is not the expected JSON.
  core::Task<core::Error> CheckHealth();

 private:
  core::VendorExecutor& Executor();
  core::Task<void> Emit(wire::SysEvent e);
  core::Task<void> EmitAll(std::vector<wire::SysEvent> events);
  core::Task<std::vector<collect::Point>> CollectRun();

  GpuSettings settings_;
  std::unique_ptr<core::VendorExecutor> exec_;
  NvmlApi api_;
  NvmlCaps caps_;
  bool up_ = false;
  int64_t mockNum_ = 0;  // debug_conf's GPU count, when set
  GpuRunState run_;
  gpuCollectMap collectMap_;
  bool warnedCap_ = false;
};

// The retry loop with any attempt function: at start, 10 minutes later,
// then every 60 hours, until one succeeds; never returns.
core::Task<void> InitLoop(std::function<core::Task<bool>()> attempt);

}  // namespace vigil::gpu
