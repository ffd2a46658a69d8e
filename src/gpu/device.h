#pragma once
// What one collection reads from NVML, as plain records: the calls are made
// here, on the library's vendor-call thread; every decision on the values is
// made by the pure functions of gpu/metrics.h and gpu/faults.h on the
// scheduler. Return codes are kept only where a decision depends on them.

#include <cstdint>
#include <string>

#include "gpu/nvml.h"

namespace vigil::gpu {

struct CountReading {
  NvmlReturn ret = kNvmlSuccess;
  unsigned count = 0;  // 0 when the call failed
};

struct VersionsReading {
  std::string driver, nvml;
  int cuda = 0;
};

struct GpuReading {
  unsigned index = 0;
  NvmlReturn handle = kNvmlSuccess;  // when not success, nothing else was read

  unsigned decoder = 0, encoder = 0, temperature = 0;
  NvmlUtilization util{};
  std::string name, serial, uuid;
  unsigned arch = 0;
  bool pciOk = false;
  std::string busIdLegacy;
  unsigned long long memTotal = 0, memReserved = 0, memFree = 0, memUsed = 0;
  unsigned powerMw = 0, clockSm = 0, clockMem = 0;
  unsigned pcieReplay = 0;

  // Low-frequency runs, data-centre parts: the call succeeded.
  bool eccModeRead = false;
  int eccCurrent = 0, eccPending = 0;

  bool clockReasonsOk = false;
  unsigned long long clockReasons = 0;

  // Ampere and Hopper only.
  bool remapOk = false;  // nvmlDeviceGetRemappedRows succeeded
  unsigned remapCorrected = 0, remapUncorrected = 0;
  bool remapPending = false, remapFailure = false;
  bool memErrorsOk = false;  // the histogram and the three volatile counters all read
  NvmlRowRemapperHistogram histogram{};
  unsigned long long sramUE = 0, dramUE = 0, dramCE = 0;
  bool retiredRead = false;  // the retired-page and aggregate ECC calls were made
  unsigned retiredSbe = 0, retiredDbe = 0;
  bool retiredPending = false;
  unsigned long long l1 = 0, l2 = 0, rf = 0;  // aggregate, uncorrected + corrected
};

CountReading ReadCount(const NvmlApi& api);
VersionsReading ReadVersions(const NvmlApi& api, const NvmlCaps& caps);
// One GPU's readings; the optional groups are read under the conditions the
// collector and the fault checks need (architecture, name, caps, run kind).
GpuReading ReadGpu(const NvmlApi& api, const NvmlCaps& caps, unsigned index, bool lowFrequency);

// "AMPERE"/"HOPPER": the parts with row remapping.
bool HasRowRemapping(const std::string& archName);
// Data-centre parts whose ECC mode must be on.
bool EccModeChecked(const std::string& name);
// Parts whose retired-page counters are not read (they remap rows instead).
bool SkipsRetiredPages(const std::string& name);

}  // namespace vigil::gpu
