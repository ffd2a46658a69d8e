#pragma once
// The GPU collector's decisions, free of NVML and of the scheduler: names
// and texts from raw readings, the points of one GPU, the run-level counters
// (last GPU count, low-frequency runs).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "collect/counter.h"
#include "collect/point.h"
#include "gpu/device.h"
#include "gpu/tables.h"
#include "wire/records.h"

namespace vigil::gpu {

// Architecture code → "KEPLER" … "HOPPER"; anything else "UNKNOWN".
std::string ArchName(unsigned code);

// The legacy PCI bus id cut before its function number and lower-cased:
// "0000:3B:00.0" → "0000:3b:00".
std::string BusIdOf(const std::string& legacy);

// 12040 → "12.4".
std::string CudaVersionText(int v);

// "" → "UNKNOWN".
std::string OrUnknown(std::string s);

// The three tags of GpuMetaMap and of GpuIndexMap for one GPU.
GpuTags MetaTags(const GpuReading& g);
GpuTags IndexTags(const GpuReading& g, const std::string& busId);

// The points of one GPU, in the collector's order. The counters (PCIe
// replays, remapped rows) go through `counters` at `now` (Unix seconds).
std::vector<collect::Point> GpuPoints(const GpuReading& g, const NvmlCaps& caps, collect::CounterToGauge& counters,
                                      int64_t now);

// "gpu.num" with the driver, NVML and CUDA versions.
collect::Point GpuNumPoint(const VersionsReading& v, unsigned count);

// The state of the collector between runs.
class GpuRunState {
 public:
  struct Start {
    std::optional<wire::SysEvent> decrease;  // the count dropped
    std::string error;                       // a line to log; no points this run
    unsigned count = 0;
    bool lowFrequency = false;
  };

  // What a run does given the count reading and the debug count (0: off).
  // The drop is judged before the count's error, so a failing count reads
  // as no GPUs.
  Start Begin(const CountReading& c, int64_t mockNum);

 private:
  int64_t lastGpuNum_ = 0;
  int lowFrequencyCounter_ = 60;  // the first run is a low-frequency one
};

// At most this many GPUs are collected in a run, whatever the library or the
// debug setting claims ("gpu.num" still reports the claim).
inline constexpr unsigned kMaxGpus = 256;

}  // namespace vigil::gpu
