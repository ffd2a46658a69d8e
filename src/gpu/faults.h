#pragma once
// GPU memory-fault detection: the previous reliability readings of each GPU
// and the events a new reading raises. Thresholds and buckets keep a slowly
// growing counter from raising an event on every run. Pure: the collector
// sends what these return onto SysEventChan, in order.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "gpu/device.h"
#include "gpu/nvml.h"
#include "wire/records.h"

namespace vigil::gpu {

struct gpuHistory {
  std::optional<NvmlRowRemapperHistogram> RowRemapperHistogramValues;
  uint64_t VSramUE = 0;
  double VDramUe = 0;  // last bucket of 60 uncorrected DRAM errors
  double VDramCe = 0;  // last bucket of 60 corrected DRAM errors above 940
  bool FailureOccurred = false;
  bool Pending = false;
  double RetriedPagesSBE = 0;  // last bucket of 60 pages
  int64_t RetriedPagesDBE = 0;
  bool RetriedPagesPending = false;
  uint64_t EccErrorsL1Cache = 0, EccErrorsL2Cache = 0, EccErrorsRegisterFile = 0;
};

using Events = std::vector<wire::SysEvent>;

// GpuCollectMap: the history by GPU index; one user, the GPU collector.
class gpuCollectMap {
 public:
  // Creates the zero history of a GPU seen for the first time.
  void Touch(unsigned index);

  Events SetFailureOccurred(unsigned index, bool failure, bool pending);
  Events SetRowRemapperHistogramValues(unsigned index, const NvmlRowRemapperHistogram& h);
  Events SetEccError(unsigned index, uint64_t sramUE, uint64_t dramUE, uint64_t dramCE);
  Events SetEcc(unsigned index, int64_t sbe, int64_t dbe, uint64_t l1, uint64_t l2, uint64_t rf, bool pending);

  // Every check a GPU's reading calls for, in the collector's order: the
  // ECC mode, the row-remapping flags, the volatile counters and histogram,
  // the retired pages.
  Events Check(const GpuReading& g);

  const gpuHistory* Find(unsigned index) const;

 private:
  std::map<unsigned, gpuHistory> m_;
};

// The event of a data-centre GPU whose ECC mode (current or pending) is off;
// nothing when both are on.
std::optional<wire::SysEvent> EccModeEvent(unsigned index, int current, int pending);

// Events of the health script's output (white space already trimmed): empty
// output gives none; output that is not the expected JSON is an error.
core::Result<Events> HealthEvents(const std::string& output);

}  // namespace vigil::gpu
