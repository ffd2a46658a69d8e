#pragma once
// Our own binding of NVIDIA's management library (libnvidia-ml.so.1), loaded
// at run time with the loader's normal search, so a host without the driver
// still runs the agent and LD_LIBRARY_PATH can put another copy first.
//
// The library is not ours: every pointer of the table may be null (a driver
// too old or too new to export that function) and such a function is never
// called. Text written by the library is read with bounds (core::BoundedText).
// Everything here runs on the library's own vendor-call thread, never on the
// scheduler.

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/dynlib.h"
#include "core/result.h"

namespace vigil::gpu {

using NvmlDevice = void*;  // opaque to us
using NvmlReturn = int;

inline constexpr NvmlReturn kNvmlSuccess = 0;
inline constexpr NvmlReturn kNvmlFunctionNotFound = 13;  // what a call of an absent function reads as
inline constexpr unsigned kNvmlEnabled = 1;

struct NvmlPciInfo {
  char busIdLegacy[16];
  unsigned domain;
  unsigned bus;
  unsigned device;
  unsigned pciDeviceId;
  unsigned pciSubSystemId;
  char busId[32];
};
static_assert(sizeof(NvmlPciInfo) == 68 && offsetof(NvmlPciInfo, domain) == 16 &&
              offsetof(NvmlPciInfo, pciSubSystemId) == 32 && offsetof(NvmlPciInfo, busId) == 36);

struct NvmlMemory {
  unsigned long long total, free, used;
};
static_assert(sizeof(NvmlMemory) == 24 && offsetof(NvmlMemory, used) == 16);

struct NvmlMemoryV2 {
  unsigned version;
  unsigned long long total, reserved, free, used;
};
static_assert(sizeof(NvmlMemoryV2) == 40 && offsetof(NvmlMemoryV2, total) == 8 &&
              offsetof(NvmlMemoryV2, reserved) == 16 && offsetof(NvmlMemoryV2, free) == 24 &&
              offsetof(NvmlMemoryV2, used) == 32);
// The size in the low bits, the struct's version in the top byte.
inline constexpr unsigned kNvmlMemoryV2Version = sizeof(NvmlMemoryV2) | (2u << 24);
static_assert(kNvmlMemoryV2Version == 0x02000028);

struct NvmlUtilization {
  unsigned gpu, memory;
};
static_assert(sizeof(NvmlUtilization) == 8);

struct NvmlRowRemapperHistogram {
  unsigned Max, High, Partial, Low, None;
};
static_assert(sizeof(NvmlRowRemapperHistogram) == 20 && offsetof(NvmlRowRemapperHistogram, None) == 16);

struct NvmlEccErrorCounts {
  unsigned long long l1Cache, l2Cache, deviceMemory, registerFile;
};
static_assert(sizeof(NvmlEccErrorCounts) == 32 && offsetof(NvmlEccErrorCounts, registerFile) == 24);

// The entry points the agent uses, by the symbols a client compiled against
// the vendor's header would call (the versioned ones where they exist).
struct NvmlApi {
  NvmlReturn (*Init)() = nullptr;  // nvmlInit_v2
  NvmlReturn (*SystemGetDriverVersion)(char*, unsigned) = nullptr;
  NvmlReturn (*SystemGetNVMLVersion)(char*, unsigned) = nullptr;
  NvmlReturn (*SystemGetCudaDriverVersion)(int*) = nullptr;
  NvmlReturn (*SystemGetCudaDriverVersion_v2)(int*) = nullptr;
  NvmlReturn (*DeviceGetCount)(unsigned*) = nullptr;                      // _v2
  NvmlReturn (*DeviceGetHandleByIndex)(unsigned, NvmlDevice*) = nullptr;  // _v2
  NvmlReturn (*DeviceGetDecoderUtilization)(NvmlDevice, unsigned*, unsigned*) = nullptr;
  NvmlReturn (*DeviceGetEncoderUtilization)(NvmlDevice, unsigned*, unsigned*) = nullptr;
  NvmlReturn (*DeviceGetTemperature)(NvmlDevice, int, unsigned*) = nullptr;
  NvmlReturn (*DeviceGetUtilizationRates)(NvmlDevice, NvmlUtilization*) = nullptr;
  NvmlReturn (*DeviceGetName)(NvmlDevice, char*, unsigned) = nullptr;
  NvmlReturn (*DeviceGetArchitecture)(NvmlDevice, unsigned*) = nullptr;
  NvmlReturn (*DeviceGetSerial)(NvmlDevice, char*, unsigned) = nullptr;
  NvmlReturn (*DeviceGetUUID)(NvmlDevice, char*, unsigned) = nullptr;
  NvmlReturn (*DeviceGetPciInfo)(NvmlDevice, NvmlPciInfo*) = nullptr;  // _v3
  NvmlReturn (*DeviceGetMemoryInfo)(NvmlDevice, NvmlMemory*) = nullptr;
  NvmlReturn (*DeviceGetMemoryInfo_v2)(NvmlDevice, NvmlMemoryV2*) = nullptr;
  NvmlReturn (*DeviceGetPowerUsage)(NvmlDevice, unsigned*) = nullptr;
  NvmlReturn (*DeviceGetClock)(NvmlDevice, int, int, unsigned*) = nullptr;
  NvmlReturn (*DeviceGetPcieReplayCounter)(NvmlDevice, unsigned*) = nullptr;
  NvmlReturn (*DeviceGetCurrentClocksEventReasons)(NvmlDevice, unsigned long long*) = nullptr;
  NvmlReturn (*DeviceGetEccMode)(NvmlDevice, int*, int*) = nullptr;
  NvmlReturn (*DeviceGetRemappedRows)(NvmlDevice, unsigned*, unsigned*, unsigned*, unsigned*) = nullptr;
  NvmlReturn (*DeviceGetRowRemapperHistogram)(NvmlDevice, NvmlRowRemapperHistogram*) = nullptr;
  NvmlReturn (*DeviceGetMemoryErrorCounter)(NvmlDevice, int, int, int, unsigned long long*) = nullptr;
  NvmlReturn (*DeviceGetRetiredPages)(NvmlDevice, int, unsigned*, unsigned long long*) = nullptr;
  NvmlReturn (*DeviceGetRetiredPagesPendingStatus)(NvmlDevice, int*) = nullptr;
  NvmlReturn (*DeviceGetDetailedEccErrors)(NvmlDevice, int, int, NvmlEccErrorCounts*) = nullptr;
};

// Which optional functions the loaded library exports.
struct NvmlCaps {
  bool SupportMemoryInfoV2 = false;
  bool SupportCudaVersionV2 = false;
  bool SupportRemappedRows = false;
  bool SupportPcieReplay = false;
  bool SupportEccMode = false;
  bool SupportedClocksEventReasons = false;
  bool SupportGetRetiredPages = false;
  bool SupportGetRetiredPagesPending = false;
  bool SupportGetDetailedEccErrors = false;
};

// Opens the library (kept open for the process) and looks its entry points
// up. The error names the library and the loader's reason; a library
// without nvmlInit_v2 is refused.
core::Result<NvmlApi> LoadNvml(const std::string& library = "libnvidia-ml.so.1");

NvmlCaps CapsOf(const NvmlApi& api);

// Calls `fn` when the library has it; an absent function reads as a failed call.
template <class Fn, class... Args>
NvmlReturn CallNvml(Fn* fn, Args... args) {
  return core::CallOr(kNvmlFunctionNotFound, fn, args...);
}

}  // namespace vigil::gpu
