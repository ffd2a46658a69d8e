/*
 * Reads the GPU count, the versions and one GPU's state through the NVML function table and
 * returns them as plain records. For a GPU the handle comes first, because the later device calls
 * need it; name and architecture follow early, because they decide, together with the capability
 * flags and the kind of run, which optional groups are read. Failed calls mostly end up as zeros
 * or empty texts, and separate flags mark the groups where a later check must tell a failure from
 * a real zero.
 */
#include "gpu/device.h"

#include <array>
#include <string_view>

#include "gpu/metrics.h"

namespace vigil::gpu {

namespace {

// Buffer sizes the library promises its texts fit in.
constexpr unsigned kNameSize = 96, kUuidSize = 96, kSerialSize = 30, kVersionSize = 80;
// These go to NVML as plain integers, so each must equal the library's own enum value. A wrong
// number still compiles and simply asks for another sensor, clock or counter.
constexpr int kSensorGpu = 0;
constexpr int kClockSm = 1, kClockMem = 2, kClockCurrent = 0;
constexpr int kCorrected = 0, kUncorrected = 1;
constexpr int kVolatile = 0, kAggregate = 1;
constexpr int kLocationDram = 2, kLocationSram = 7;
constexpr int kRetiredMultipleSbe = 0, kRetiredDbe = 1;
constexpr NvmlReturn kInsufficientSize = 7;

// Appends the buffer and its size to the given arguments, so it fits any NVML call that ends in
// that pair. A failed call gives "", which a caller can't tell from an empty text.
template <unsigned N, class Fn, class... Args>
std::string Text(Fn* fn, Args... args) {
  std::array<char, N> buf{};
  if (CallNvml(fn, args..., buf.data(), N) != kNvmlSuccess) return "";
  return core::BoundedText(buf.data(), N);
}

// Plain, case-sensitive substring search; an empty part would match any text.
bool ContainsAny(std::string_view s, std::initializer_list<std::string_view> parts) {
  for (auto p : parts) {
    if (s.find(p) != std::string_view::npos) return true;
  }
  return false;
}

// The number of pages retired for a cause: asked with no room, so the
// library answers with the number needed (or success with none).
unsigned RetiredPages(const NvmlApi& api, NvmlDevice dev, int cause) {
  // With three retired pages the library reports "insufficient size" and sets count to 3, so that
  // code is as good as success here. Any other code gives 0.
  unsigned count = 0;
  unsigned long long unused = 0;
  NvmlReturn r = CallNvml(api.DeviceGetRetiredPages, dev, cause, &count, &unused);
  return r == kNvmlSuccess || r == kInsufficientSize ? count : 0;
}

// Fills two groups with separate flags: the remapping counts may be usable while the memory errors
// are not, and the other way round.
void ReadRowRemapping(const NvmlApi& api, NvmlDevice dev, GpuReading& g) {
  unsigned pending = 0, failure = 0;
  g.remapOk = CallNvml(api.DeviceGetRemappedRows, dev, &g.remapCorrected, &g.remapUncorrected, &pending, &failure) ==
              kNvmlSuccess;
  g.remapPending = pending != 0;
  g.remapFailure = failure != 0;
  const auto volatileCount = [&](int type, int location, unsigned long long* out) {
    return CallNvml(api.DeviceGetMemoryErrorCounter, dev, type, kVolatile, location, out) == kNvmlSuccess;
  };
  // All four are made whatever each returns; only together are they used.
  const bool histogram = CallNvml(api.DeviceGetRowRemapperHistogram, dev, &g.histogram) == kNvmlSuccess;
  const bool sram = volatileCount(kUncorrected, kLocationSram, &g.sramUE);
  const bool dramUe = volatileCount(kUncorrected, kLocationDram, &g.dramUE);
  const bool dramCe = volatileCount(kCorrected, kLocationDram, &g.dramCE);
  // One failed call makes the whole group unusable, even though the others have already stored
  // their values.
  g.memErrorsOk = histogram && sram && dramUe && dramCe;
}

void ReadRetiredPages(const NvmlApi& api, NvmlDevice dev, GpuReading& g) {
  g.retiredRead = true;
  g.retiredSbe = RetiredPages(api, dev, kRetiredMultipleSbe);
  g.retiredDbe = RetiredPages(api, dev, kRetiredDbe);
  // Stays 0 when the call fails, so an unreadable status counts as not pending.
  int pending = 0;
  CallNvml(api.DeviceGetRetiredPagesPendingStatus, dev, &pending);
  g.retiredPending = pending == static_cast<int>(kNvmlEnabled);
  NvmlEccErrorCounts ue{}, ce{};
  CallNvml(api.DeviceGetDetailedEccErrors, dev, kUncorrected, kAggregate, &ue);
  CallNvml(api.DeviceGetDetailedEccErrors, dev, kCorrected, kAggregate, &ce);
  // Both structs start zeroed, so if one of the two calls fails, the sum is still the other's
  // value.
  g.l1 = ue.l1Cache + ce.l1Cache;
  g.l2 = ue.l2Cache + ce.l2Cache;
  g.rf = ue.registerFile + ce.registerFile;
}

}  // namespace

CountReading ReadCount(const NvmlApi& api) {
  CountReading c;
  c.ret = CallNvml(api.DeviceGetCount, &c.count);
  // Keeps a failed call from passing on a count that the library may have touched.
  if (c.ret != kNvmlSuccess) c.count = 0;
  return c;
}

VersionsReading ReadVersions(const NvmlApi& api, const NvmlCaps& caps) {
  VersionsReading v;
  v.driver = Text<kVersionSize>(api.SystemGetDriverVersion);
  v.nvml = Text<kVersionSize>(api.SystemGetNVMLVersion);
  if (CallNvml(caps.SupportCudaVersionV2 ? api.SystemGetCudaDriverVersion_v2 : api.SystemGetCudaDriverVersion,
               &v.cuda) != kNvmlSuccess) {
    v.cuda = 0;
  }
  return v;
}

// On a failed handle only the index and the return code are filled in.
GpuReading ReadGpu(const NvmlApi& api, const NvmlCaps& caps, unsigned index, bool lowFrequency) {
  GpuReading g;
  g.index = index;
  NvmlDevice dev = nullptr;
  g.handle = CallNvml(api.DeviceGetHandleByIndex, index, &dev);
  if (g.handle != kNvmlSuccess) return g;

  // Failed calls leave zeros: the points are produced all the same.
  unsigned period = 0;
  // NVML insists on somewhere to store the sampling period; the value is not used.
  CallNvml(api.DeviceGetDecoderUtilization, dev, &g.decoder, &period);
  CallNvml(api.DeviceGetEncoderUtilization, dev, &g.encoder, &period);
  CallNvml(api.DeviceGetTemperature, dev, kSensorGpu, &g.temperature);
  if (CallNvml(api.DeviceGetUtilizationRates, dev, &g.util) != kNvmlSuccess) g.util = {};
  g.name = Text<kNameSize>(api.DeviceGetName, dev);
  if (CallNvml(api.DeviceGetArchitecture, dev, &g.arch) != kNvmlSuccess) g.arch = 0;
  g.serial = Text<kSerialSize>(api.DeviceGetSerial, dev);
  g.uuid = Text<kUuidSize>(api.DeviceGetUUID, dev);
  NvmlPciInfo pci{};
  g.pciOk = CallNvml(api.DeviceGetPciInfo, dev, &pci) == kNvmlSuccess;
  if (g.pciOk) g.busIdLegacy = core::BoundedText(pci.busIdLegacy, sizeof pci.busIdLegacy);

  if (caps.SupportMemoryInfoV2) {
    NvmlMemoryV2 m{};
    // Has to be set before the call: NVML recognises the struct's layout by it.
    m.version = kNvmlMemoryV2Version;
    if (CallNvml(api.DeviceGetMemoryInfo_v2, dev, &m) == kNvmlSuccess) {
      g.memTotal = m.total, g.memReserved = m.reserved, g.memFree = m.free, g.memUsed = m.used;
    }
  } else {
    NvmlMemory m{};
    if (CallNvml(api.DeviceGetMemoryInfo, dev, &m) == kNvmlSuccess) {
      // The older struct has no reserved amount, so memReserved stays 0 on this branch.
      g.memTotal = m.total, g.memFree = m.free, g.memUsed = m.used;
    }
  }
  CallNvml(api.DeviceGetPowerUsage, dev, &g.powerMw);
  CallNvml(api.DeviceGetClock, dev, kClockSm, kClockCurrent, &g.clockSm);
  CallNvml(api.DeviceGetClock, dev, kClockMem, kClockCurrent, &g.clockMem);
  if (caps.SupportPcieReplay) CallNvml(api.DeviceGetPcieReplayCounter, dev, &g.pcieReplay);

  // Relies on the name read above, so this can't move up. The two modes mean something only when
  // eccModeRead is true.
  if (lowFrequency && caps.SupportEccMode && EccModeChecked(g.name)) {
    g.eccModeRead = CallNvml(api.DeviceGetEccMode, dev, &g.eccCurrent, &g.eccPending) == kNvmlSuccess;
  }
  if (caps.SupportedClocksEventReasons) {
    g.clockReasonsOk = CallNvml(api.DeviceGetCurrentClocksEventReasons, dev, &g.clockReasons) == kNvmlSuccess;
  }
  // Whatever is added below runs for these two architectures only. For the others the remapping
  // and retired-page flags stay false, and the fault checks skip those groups.
  if (!HasRowRemapping(ArchName(g.arch))) return g;
  if (caps.SupportRemappedRows) ReadRowRemapping(api, dev, g);
  // All three capabilities are required because ReadRetiredPages uses all three kinds of call.
  if (caps.SupportGetRetiredPages && caps.SupportGetRetiredPagesPending && caps.SupportGetDetailedEccErrors &&
      !SkipsRetiredPages(g.name)) {
    ReadRetiredPages(api, dev, g);
  }
  return g;
}

bool HasRowRemapping(const std::string& archName) { return archName == "AMPERE" || archName == "HOPPER"; }

bool EccModeChecked(const std::string& name) {
  // "H20" also covers "H200".
  return ContainsAny(name, {"A100", "A800", "H100", "H800", "H20", "M403"});
}

// The leading space matters: "NVIDIA A100-SXM4" matches, a name starting with "A100" does not. "
// H200" does not cover "H20" either, so that part's counters are read.
bool SkipsRetiredPages(const std::string& name) {
  return ContainsAny(name, {" A100", " A800", " H100", " H200", " M403", " H800"});
}

}  // namespace vigil::gpu
