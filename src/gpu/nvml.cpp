/*
 * Finds the management library's functions by symbol name at run time and hands them on as a table
 * of pointers. LoadNvml opens the library, fills an NvmlApi and returns it; CapsOf then turns such
 * a table into flags for optional functions. Nothing here calls into the library: nvmlInit_v2 is
 * only looked up, so running it is left to whoever holds the table.
 */
#include "gpu/nvml.h"

#include "core/dynlib.h"

namespace vigil::gpu {

core::Result<NvmlApi> LoadNvml(const std::string& library) {
  // Never closed: the agent keeps using the library for its lifetime, and a
  // failed first attempt may be retried (the loader counts the opens).
  core::Result<core::DynLib> opened = core::DynLib::Open(library);
  if (opened.err) return opened.err;
  const core::DynLib& lib = opened.value;
  NvmlApi api;
  lib.Bind(api.Init, "nvmlInit_v2");
  lib.Bind(api.SystemGetDriverVersion, "nvmlSystemGetDriverVersion");
  lib.Bind(api.SystemGetNVMLVersion, "nvmlSystemGetNVMLVersion");
  lib.Bind(api.SystemGetCudaDriverVersion, "nvmlSystemGetCudaDriverVersion");
  // Both forms have their own field, so CapsOf can report the newer one and a caller can still use
  // the older.
  lib.Bind(api.SystemGetCudaDriverVersion_v2, "nvmlSystemGetCudaDriverVersion_v2");
  // The field drops the suffix but the symbol needs it: a run-time lookup bypasses the vendor
  // header's macros, which map the plain name to the versioned one.
  lib.Bind(api.DeviceGetCount, "nvmlDeviceGetCount_v2");
  lib.Bind(api.DeviceGetHandleByIndex, "nvmlDeviceGetHandleByIndex_v2");
  lib.Bind(api.DeviceGetDecoderUtilization, "nvmlDeviceGetDecoderUtilization");
  lib.Bind(api.DeviceGetEncoderUtilization, "nvmlDeviceGetEncoderUtilization");
  lib.Bind(api.DeviceGetTemperature, "nvmlDeviceGetTemperature");
  lib.Bind(api.DeviceGetUtilizationRates, "nvmlDeviceGetUtilizationRates");
  lib.Bind(api.DeviceGetName, "nvmlDeviceGetName");
  lib.Bind(api.DeviceGetArchitecture, "nvmlDeviceGetArchitecture");
  lib.Bind(api.DeviceGetSerial, "nvmlDeviceGetSerial");
  lib.Bind(api.DeviceGetUUID, "nvmlDeviceGetUUID");
  lib.Bind(api.DeviceGetPciInfo, "nvmlDeviceGetPciInfo_v3");
  lib.Bind(api.DeviceGetMemoryInfo, "nvmlDeviceGetMemoryInfo");
  // Not interchangeable with the plain function: this one takes the 40-byte NvmlMemoryV2, not the
  // 24-byte NvmlMemory.
  lib.Bind(api.DeviceGetMemoryInfo_v2, "nvmlDeviceGetMemoryInfo_v2");
  lib.Bind(api.DeviceGetPowerUsage, "nvmlDeviceGetPowerUsage");
  lib.Bind(api.DeviceGetClock, "nvmlDeviceGetClock");
  lib.Bind(api.DeviceGetPcieReplayCounter, "nvmlDeviceGetPcieReplayCounter");
  lib.Bind(api.DeviceGetCurrentClocksEventReasons, "nvmlDeviceGetCurrentClocksEventReasons");
  lib.Bind(api.DeviceGetEccMode, "nvmlDeviceGetEccMode");
  lib.Bind(api.DeviceGetRemappedRows, "nvmlDeviceGetRemappedRows");
  lib.Bind(api.DeviceGetRowRemapperHistogram, "nvmlDeviceGetRowRemapperHistogram");
  lib.Bind(api.DeviceGetMemoryErrorCounter, "nvmlDeviceGetMemoryErrorCounter");
  lib.Bind(api.DeviceGetRetiredPages, "nvmlDeviceGetRetiredPages");
  lib.Bind(api.DeviceGetRetiredPagesPendingStatus, "nvmlDeviceGetRetiredPagesPendingStatus");
  lib.Bind(api.DeviceGetDetailedEccErrors, "nvmlDeviceGetDetailedEccErrors");
  // No other missing symbol makes the load fail.
  if (!api.Init) return core::Error(library + ": no nvmlInit_v2");
  return api;
}

// A flag says that the symbol was found, not that a given GPU supports the call, which can still
// return an error.
NvmlCaps CapsOf(const NvmlApi& api) {
  NvmlCaps c;
  c.SupportMemoryInfoV2 = api.DeviceGetMemoryInfo_v2 != nullptr;
  c.SupportCudaVersionV2 = api.SystemGetCudaDriverVersion_v2 != nullptr;
  c.SupportRemappedRows = api.DeviceGetRemappedRows != nullptr;
  c.SupportPcieReplay = api.DeviceGetPcieReplayCounter != nullptr;
  c.SupportEccMode = api.DeviceGetEccMode != nullptr;
  c.SupportedClocksEventReasons = api.DeviceGetCurrentClocksEventReasons != nullptr;
  c.SupportGetRetiredPages = api.DeviceGetRetiredPages != nullptr;
  c.SupportGetRetiredPagesPending = api.DeviceGetRetiredPagesPendingStatus != nullptr;
  c.SupportGetDetailedEccErrors = api.DeviceGetDetailedEccErrors != nullptr;
  return c;
}

}  // namespace vigil::gpu
