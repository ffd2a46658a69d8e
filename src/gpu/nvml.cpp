#include "gpu/nvml.h"

#include <dlfcn.h>

#include <cstring>

namespace vigil::gpu {

namespace {

template <class Fn>
void Bind(void* lib, Fn*& slot, const char* symbol) {
  slot = reinterpret_cast<Fn*>(::dlsym(lib, symbol));
}

}  // namespace

core::Result<NvmlApi> LoadNvml(const std::string& library) {
  // Never closed: the agent keeps using the library for its lifetime, and a
  // failed first attempt may be retried (the loader counts the opens).
  void* lib = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = ::dlerror();
    return core::Error(library + ": " + (why ? why : "cannot be loaded"));
  }
  NvmlApi api;
  Bind(lib, api.Init, "nvmlInit_v2");
  Bind(lib, api.SystemGetDriverVersion, "nvmlSystemGetDriverVersion");
  Bind(lib, api.SystemGetNVMLVersion, "nvmlSystemGetNVMLVersion");
  Bind(lib, api.SystemGetCudaDriverVersion, "nvmlSystemGetCudaDriverVersion");
  Bind(lib, api.SystemGetCudaDriverVersion_v2, "nvmlSystemGetCudaDriverVersion_v2");
  Bind(lib, api.DeviceGetCount, "nvmlDeviceGetCount_v2");
  Bind(lib, api.DeviceGetHandleByIndex, "nvmlDeviceGetHandleByIndex_v2");
  Bind(lib, api.DeviceGetDecoderUtilization, "nvmlDeviceGetDecoderUtilization");
  Bind(lib, api.DeviceGetEncoderUtilization, "nvmlDeviceGetEncoderUtilization");
  Bind(lib, api.DeviceGetTemperature, "nvmlDeviceGetTemperature");
  Bind(lib, api.DeviceGetUtilizationRates, "nvmlDeviceGetUtilizationRates");
  Bind(lib, api.DeviceGetName, "nvmlDeviceGetName");
  Bind(lib, api.DeviceGetArchitecture, "nvmlDeviceGetArchitecture");
  Bind(lib, api.DeviceGetSerial, "nvmlDeviceGetSerial");
  Bind(lib, api.DeviceGetUUID, "nvmlDeviceGetUUID");
  Bind(lib, api.DeviceGetPciInfo, "nvmlDeviceGetPciInfo_v3");
  Bind(lib, api.DeviceGetMemoryInfo, "nvmlDeviceGetMemoryInfo");
  Bind(lib, api.DeviceGetMemoryInfo_v2, "nvmlDeviceGetMemoryInfo_v2");
  Bind(lib, api.DeviceGetPowerUsage, "nvmlDeviceGetPowerUsage");
  Bind(lib, api.DeviceGetClock, "nvmlDeviceGetClock");
  Bind(lib, api.DeviceGetPcieReplayCounter, "nvmlDeviceGetPcieReplayCounter");
  Bind(lib, api.DeviceGetCurrentClocksEventReasons, "nvmlDeviceGetCurrentClocksEventReasons");
  Bind(lib, api.DeviceGetEccMode, "nvmlDeviceGetEccMode");
  Bind(lib, api.DeviceGetRemappedRows, "nvmlDeviceGetRemappedRows");
  Bind(lib, api.DeviceGetRowRemapperHistogram, "nvmlDeviceGetRowRemapperHistogram");
  Bind(lib, api.DeviceGetMemoryErrorCounter, "nvmlDeviceGetMemoryErrorCounter");
  Bind(lib, api.DeviceGetRetiredPages, "nvmlDeviceGetRetiredPages");
  Bind(lib, api.DeviceGetRetiredPagesPendingStatus, "nvmlDeviceGetRetiredPagesPendingStatus");
  Bind(lib, api.DeviceGetDetailedEccErrors, "nvmlDeviceGetDetailedEccErrors");
  if (!api.Init) return core::Error(library + ": no nvmlInit_v2");
  return api;
}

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

std::string BoundedText(const char* buf, size_t size) {
  const void* nul = std::memchr(buf, '\0', size);
  return std::string(buf, nul ? static_cast<const char*>(nul) - buf : size);
}

}  // namespace vigil::gpu
