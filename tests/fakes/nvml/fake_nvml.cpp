// A stand-in for libnvidia-ml.so.1 that the GPU tests load with dlopen.
//
// The GPUs it reports come from the JSON file named by VIGIL_FAKE_NVML_STATE,
// re-read whenever the file changes, so a test can add or drop GPUs, raise
// counters, inject error codes and make calls hang while the agent runs.
// Built three times: full, FAKE_NVML_OLD (a driver without the R535 symbols)
// and FAKE_NVML_NOINIT (a host whose kernel driver is missing).
// See README.md next to this file for the state-file keys and the test hooks.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/fake_support.h"


namespace {

using nlohmann::json;

#ifdef FAKE_NVML_NOINIT
constexpr bool kNoInit = true;
#else
constexpr bool kNoInit = false;
#endif

constexpr int kSuccess = 0;
constexpr int kUninitialized = 1;
constexpr int kInvalidArgument = 2;
constexpr int kNotSupported = 3;
constexpr int kInsufficientSize = 7;
constexpr int kDriverNotLoaded = 9;
constexpr int kGpuIsLost = 15;
constexpr int kVersionMismatch = 25;
constexpr int kUnknown = 999;

constexpr unsigned int kMemoryV2Version = 40u | (2u << 24);  // sizeof | version << 24
constexpr unsigned int kCodecPeriodUs = 167000;

// Caller-visible structs, declared from our fact sheet; the asserts pin the ABI.
struct MemInfoV1 {
  unsigned long long total, free, used;
};
struct MemInfoV2 {
  unsigned int version;
  unsigned long long total, reserved, free, used;
};
struct Utilization {
  unsigned int gpu, memory;
};
struct PciInfo {
  char busIdLegacy[16];
  unsigned int domain, bus, device, pciDeviceId, pciSubSystemId;
  char busId[32];
};
struct RemapHistogram {
  unsigned int max, high, partial, low, none;
};
struct EccCounts {
  unsigned long long l1Cache, l2Cache, deviceMemory, registerFile;
};
static_assert(sizeof(MemInfoV1) == 24 && offsetof(MemInfoV1, used) == 16);
static_assert(sizeof(MemInfoV2) == 40 && offsetof(MemInfoV2, total) == 8 && offsetof(MemInfoV2, used) == 32);
static_assert(sizeof(Utilization) == 8 && offsetof(Utilization, memory) == 4);
static_assert(sizeof(PciInfo) == 68 && offsetof(PciInfo, domain) == 16 && offsetof(PciInfo, pciSubSystemId) == 32 &&
              offsetof(PciInfo, busId) == 36);
static_assert(sizeof(RemapHistogram) == 20 && offsetof(RemapHistogram, none) == 16);
static_assert(sizeof(EccCounts) == 32 && offsetof(EccCounts, registerFile) == 24);

// Per entry point name; std::less<> so lookups by __func__ build no string.
using NameMap = std::map<std::string, long long, std::less<>>;

struct Faults {
  NameMap errors;   // return this code instead of doing the work
  NameMap hang_ms;  // sleep this long (outside the lock) first
  std::set<std::string, std::less<>> unterminated;  // text getters that fill the buffer without a NUL
};

struct Gpu {
  std::string name, uuid, serial, bus_id_legacy, bus_id;
  unsigned int arch = 0, domain = 0, bus = 0, device = 0, pci_device_id = 0, pci_subsystem_id = 0;
  unsigned int temperature = 0, utilization_gpu = 0, utilization_memory = 0, decoder = 0, encoder = 0;
  unsigned long long memory_total = 0, memory_reserved = 0, memory_free = 0, memory_used = 0;
  unsigned int power_mw = 0, clock_sm = 0, clock_mem = 0, pcie_replay = 0;
  unsigned long long clocks_event_reasons = 0;
  int ecc_current = 0, ecc_pending = 0;
  unsigned int remapped_corrected = 0, remapped_uncorrected = 0;
  bool remap_pending = false, remap_failure = false;
  RemapHistogram histogram{};
  unsigned long long sram_uncorrected_volatile = 0, dram_uncorrected_volatile = 0, dram_corrected_volatile = 0;
  unsigned int retired_sbe = 0, retired_dbe = 0;
  bool retired_pending = false;
  EccCounts ecc_aggregate_uncorrected{}, ecc_aggregate_corrected{};
  Faults faults;
};

struct State {
  std::string driver_version, nvml_version;
  int cuda_version = 0;
  Faults faults;
  std::vector<Gpu> gpus;
};

// ---- reading the state file ------------------------------------------------

template <class T>
T opt(const json& j, const char* key, T fallback = T{}) {
  auto it = j.find(key);
  return (it == j.end() || it->is_null()) ? fallback : it->template get<T>();
}

NameMap read_names(const json& j, const char* key) {
  NameMap out;
  if (auto it = j.find(key); it != j.end())
    for (auto e = it->begin(); e != it->end(); ++e) out[e.key()] = e.value().get<long long>();
  return out;
}

Faults read_faults(const json& j) {
  Faults f{read_names(j, "errors"), read_names(j, "hang_ms"), {}};
  if (auto it = j.find("unterminated"); it != j.end())
    for (const auto& n : *it) f.unterminated.insert(n.get<std::string>());
  return f;
}

EccCounts read_ecc(const json& j, const char* key) {
  const json o = opt(j, key, json::object());
  return {opt<unsigned long long>(o, "l1"), opt<unsigned long long>(o, "l2"), opt<unsigned long long>(o, "dram"),
          opt<unsigned long long>(o, "rf")};
}

// Each JSON key is the Gpu member of the same name.
#define FAKE_FIELDS(X)                                                                                        \
  X(name) X(uuid) X(serial) X(bus_id_legacy) X(bus_id) X(arch) X(domain) X(bus) X(device) X(pci_device_id)     \
  X(pci_subsystem_id) X(temperature) X(utilization_gpu) X(utilization_memory) X(decoder) X(encoder)           \
  X(memory_total) X(memory_reserved) X(memory_free) X(memory_used) X(power_mw) X(clock_sm) X(clock_mem)        \
  X(pcie_replay) X(clocks_event_reasons) X(ecc_current) X(ecc_pending) X(remapped_corrected)                   \
  X(remapped_uncorrected) X(remap_pending) X(remap_failure) X(sram_uncorrected_volatile)                       \
  X(dram_uncorrected_volatile) X(dram_corrected_volatile) X(retired_sbe) X(retired_dbe) X(retired_pending)

Gpu read_gpu(const json& j) {
  Gpu g;
#define FAKE_READ(field) g.field = opt<decltype(g.field)>(j, #field);
  FAKE_FIELDS(FAKE_READ)
#undef FAKE_READ
  const json h = opt(j, "histogram", json::object());
  g.histogram = {opt<unsigned int>(h, "max"), opt<unsigned int>(h, "high"), opt<unsigned int>(h, "partial"),
                 opt<unsigned int>(h, "low"), opt<unsigned int>(h, "none")};
  g.ecc_aggregate_uncorrected = read_ecc(j, "ecc_aggregate_uncorrected");
  g.ecc_aggregate_corrected = read_ecc(j, "ecc_aggregate_corrected");
  g.faults = read_faults(j);
  return g;
}

// Anything unreadable or malformed means "no GPUs", like a host without any.
State read_state(const char* path) {
  std::ifstream in(path, std::ios::binary);
  const json j = json::parse(in, nullptr, false);
  if (!j.is_object()) return {};
  try {
    State s;
    s.driver_version = opt<std::string>(j, "driver_version");
    s.nvml_version = opt<std::string>(j, "nvml_version");
    s.cuda_version = opt<int>(j, "cuda_version");
    s.faults = read_faults(j);
    if (auto it = j.find("gpus"); it != j.end() && !it->is_null()) {
      if (!it->is_array()) return {};
      for (const auto& g : *it) s.gpus.push_back(read_gpu(g));
    }
    return s;
  } catch (const json::exception&) {
    return {};
  }
}

// ---- shared state ---------------------------------------------------------

struct Fake {
  std::mutex mu;  // guards everything below
  vigil_fake::StateFile file;
  State state;
  int init_count = 0;
  vigil_fake::CallLog log;

  // One stat() per call: a rewritten, replaced or removed file takes effect at once.
  void refresh_locked() {
    const char* path = nullptr;
    if (file.changed_locked("VIGIL_FAKE_NVML_STATE", &path)) state = path ? read_state(path) : State{};
  }
};

// A plain static: it goes with dlclose, so a sanitizer build reports no leak
// when the agent unloads the library.
Fake& fake() {
  static Fake f;
  return f;
}

constexpr std::size_t kSystemWide = SIZE_MAX;
constexpr std::size_t kNullHandle = SIZE_MAX - 1;

// The common path of every entry point: count the call, reload the state file,
// check init, find the GPU, apply an injected hang and then an injected error,
// and finally run `body(state, gpu)` under the lock. `missing` is the code for
// a GPU index past the end (INVALID_ARGUMENT by index, GPU_IS_LOST by handle).
template <class Body>
int run(const char* name, bool needs_init, std::size_t index, int missing, Body&& body) noexcept {
  try {
    Fake& f = fake();
    std::unique_lock lock(f.mu);
    f.log.count_locked(name);
    if (kNoInit) return needs_init ? kUninitialized : body(f.state, nullptr);  // no driver: no state, no faults
    for (bool slept = false;; slept = true) {
      f.refresh_locked();
      if (needs_init && f.init_count == 0) return kUninitialized;
      const Gpu* gpu = nullptr;
      if (index == kNullHandle) return kInvalidArgument;
      if (index != kSystemWide) {
        if (index >= f.state.gpus.size()) return missing;
        gpu = &f.state.gpus[index];
      }
      const Faults& faults = gpu != nullptr ? gpu->faults : f.state.faults;
      if (auto it = faults.hang_ms.find(name); !slept && it != faults.hang_ms.end() && it->second > 0) {
        const auto delay = std::chrono::milliseconds(it->second);
        lock.unlock();
        std::this_thread::sleep_for(delay);
        lock.lock();
        continue;  // the file may have changed while we slept
      }
      if (auto it = faults.errors.find(name); it != faults.errors.end()) return static_cast<int>(it->second);
      return body(f.state, gpu);
    }
  } catch (...) {
    return kUnknown;
  }
}

template <class Body>
int system_call(const char* name, Body&& body) noexcept {
  return run(name, true, kSystemWide, 0, [&](const State& s, const Gpu*) { return body(s); });
}

template <class Body>
int device_call(const char* name, void* dev, Body&& body) noexcept {
  const auto h = reinterpret_cast<std::uintptr_t>(dev);  // handle = index + 1
  return run(name, true, h == 0 ? kNullHandle : static_cast<std::size_t>(h - 1), kGpuIsLost,
             [&](const State&, const Gpu* g) { return body(*g); });
}

int init_call(const char* name) noexcept {
  if (kNoInit) return run(name, false, kSystemWide, 0, [](const State&, const Gpu*) { return kDriverNotLoaded; });
  return run(name, false, kSystemWide, 0, [](const State&, const Gpu*) {
    ++fake().init_count;  // the lock is held
    return kSuccess;
  });
}

template <class T, class V>
int put(T* out, V value) {
  if (out == nullptr) return kInvalidArgument;
  *out = static_cast<T>(value);
  return kSuccess;
}

int put_text(const Faults& faults, const char* name, const std::string& text, char* buf, unsigned int len) {
  if (buf == nullptr) return kInvalidArgument;
  if (faults.unterminated.contains(name)) {  // every byte used, no NUL anywhere
    const std::string fill = text.empty() ? std::string("?") : text;
    for (unsigned int i = 0; i < len; ++i) buf[i] = fill[i % fill.size()];
    return kSuccess;
  }
  if (text.size() >= len) return kInsufficientSize;
  std::memcpy(buf, text.c_str(), text.size() + 1);
  return kSuccess;
}

// `name` is passed down because __func__ inside a lambda names the lambda.
int system_text(const char* name, std::string State::*field, char* buf, unsigned int len) noexcept {
  return system_call(name, [&](const State& s) { return put_text(s.faults, name, s.*field, buf, len); });
}
int device_text(const char* name, void* dev, std::string Gpu::*field, char* buf, unsigned int len) noexcept {
  return device_call(name, dev, [&](const Gpu& g) { return put_text(g.faults, name, g.*field, buf, len); });
}

// Copies into a fixed struct field, cutting the text to fit; always terminated.
template <std::size_t N>
void copy_field(char (&dst)[N], const std::string& src) {
  const std::size_t n = std::min(src.size(), N - 1);
  std::memcpy(dst, src.data(), n);
  dst[n] = '\0';
}

const char* error_text(int code) {
  static constexpr const char* kText[] = {
      "Success", "Uninitialized", "Invalid Argument", "Not Supported", "Insufficient Permissions",
      "Already Initialized", "Not Found", "Insufficient Size", "Insufficient External Power",
      "Driver Not Loaded", "Timeout", "Interrupt Request Issue", "Library Not Found", "Function Not Found",
      "Corrupted infoROM", "GPU is lost", "GPU requires reset", "Operating System Error",
      "Driver/library version mismatch", "In use by another client", "Insufficient Memory", "No data",
      "ECC not supported on vGPU", "Insufficient Resources", "Frequency not supported",
      "Argument version mismatch", "Deprecated", "Not ready", "GPU not found", "Invalid state",
      "Reset type not supported"};
  constexpr int n = static_cast<int>(std::size(kText));
  return code >= 0 && code < n ? kText[code] : "Unknown Error";
}

}  // namespace

// ---- init and system-wide calls -------------------------------------------

FAKE_API int nvmlInit_v2(void) { return init_call(__func__); }
FAKE_API int nvmlInit(void) { return init_call(__func__); }
FAKE_API int nvmlInitWithFlags(unsigned int /*flags*/) { return init_call(__func__); }

// Like the real library, an unmatched shutdown is not an error.
FAKE_API int nvmlShutdown(void) {
  return run(__func__, false, kSystemWide, 0, [](const State&, const Gpu*) {
    int& n = fake().init_count;
    if (n > 0) --n;
    return kSuccess;
  });
}

FAKE_API const char* nvmlErrorString(int code) { return error_text(code); }

FAKE_API int nvmlSystemGetDriverVersion(char* buf, unsigned int len) {
  return system_text(__func__, &State::driver_version, buf, len);
}
FAKE_API int nvmlSystemGetNVMLVersion(char* buf, unsigned int len) {
  return system_text(__func__, &State::nvml_version, buf, len);
}
FAKE_API int nvmlSystemGetCudaDriverVersion(int* version) {
  return system_call(__func__, [&](const State& s) { return put(version, s.cuda_version); });
}
#ifndef FAKE_NVML_OLD
FAKE_API int nvmlSystemGetCudaDriverVersion_v2(int* version) {
  return system_call(__func__, [&](const State& s) { return put(version, s.cuda_version); });
}
#endif

FAKE_API int nvmlDeviceGetCount_v2(unsigned int* count) {
  return system_call(__func__, [&](const State& s) { return put(count, s.gpus.size()); });
}
FAKE_API int nvmlDeviceGetCount(unsigned int* count) {
  return system_call(__func__, [&](const State& s) { return put(count, s.gpus.size()); });
}

// By index, so the GPU's own `errors` (e.g. 4, NO_PERMISSION) apply here too.
FAKE_API int nvmlDeviceGetHandleByIndex_v2(unsigned int index, void** dev) {
  return run(__func__, true, index, kInvalidArgument,
             [&](const State&, const Gpu*) { return put(dev, reinterpret_cast<void*>(std::uintptr_t{index} + 1)); });
}
FAKE_API int nvmlDeviceGetHandleByIndex(unsigned int index, void** dev) {
  return run(__func__, true, index, kInvalidArgument,
             [&](const State&, const Gpu*) { return put(dev, reinterpret_cast<void*>(std::uintptr_t{index} + 1)); });
}

// ---- identity ---------------------------------------------------------------

FAKE_API int nvmlDeviceGetName(void* dev, char* buf, unsigned int len) {
  return device_text(__func__, dev, &Gpu::name, buf, len);
}
FAKE_API int nvmlDeviceGetSerial(void* dev, char* buf, unsigned int len) {
  return device_text(__func__, dev, &Gpu::serial, buf, len);
}
FAKE_API int nvmlDeviceGetUUID(void* dev, char* buf, unsigned int len) {
  return device_text(__func__, dev, &Gpu::uuid, buf, len);
}
FAKE_API int nvmlDeviceGetArchitecture(void* dev, unsigned int* arch) {
  return device_call(__func__, dev, [&](const Gpu& g) { return put(arch, g.arch); });
}
FAKE_API int nvmlDeviceGetPciInfo_v3(void* dev, PciInfo* pci) {
  return device_call(__func__, dev, [&](const Gpu& g) {
    if (pci == nullptr) return kInvalidArgument;
    *pci = PciInfo{};
    copy_field(pci->busIdLegacy, g.bus_id_legacy);
    copy_field(pci->busId, g.bus_id);
    pci->domain = g.domain;
    pci->bus = g.bus;
    pci->device = g.device;
    pci->pciDeviceId = g.pci_device_id;
    pci->pciSubSystemId = g.pci_subsystem_id;
    return kSuccess;
  });
}

// ---- memory and utilization ---------------------------------------------------

FAKE_API int nvmlDeviceGetMemoryInfo(void* dev, MemInfoV1* mem) {
  return device_call(__func__, dev, [&](const Gpu& g) {
    if (mem == nullptr) return kInvalidArgument;
    *mem = {g.memory_total, g.memory_free, g.memory_used + g.memory_reserved};  // v1 counts reserved as used
    return kSuccess;
  });
}
#ifndef FAKE_NVML_OLD
FAKE_API int nvmlDeviceGetMemoryInfo_v2(void* dev, MemInfoV2* mem) {
  return device_call(__func__, dev, [&](const Gpu& g) {
    if (mem == nullptr) return kInvalidArgument;
    if (mem->version != kMemoryV2Version) return kVersionMismatch;
    mem->total = g.memory_total;
    mem->reserved = g.memory_reserved;
    mem->free = g.memory_free;
    mem->used = g.memory_used;
    return kSuccess;
  });
}
#endif
FAKE_API int nvmlDeviceGetUtilizationRates(void* dev, Utilization* util) {
  return device_call(__func__, dev, [&](const Gpu& g) { return put(util, Utilization{g.utilization_gpu, g.utilization_memory}); });
}
FAKE_API int nvmlDeviceGetEncoderUtilization(void* dev, unsigned int* pct, unsigned int* period_us) {
  return device_call(__func__, dev, [&](const Gpu& g) {
    if (pct == nullptr || period_us == nullptr) return kInvalidArgument;
    *pct = g.encoder;
    *period_us = kCodecPeriodUs;
    return kSuccess;
  });
}
FAKE_API int nvmlDeviceGetDecoderUtilization(void* dev, unsigned int* pct, unsigned int* period_us) {
  return device_call(__func__, dev, [&](const Gpu& g) {
    if (pct == nullptr || period_us == nullptr) return kInvalidArgument;
    *pct = g.decoder;
    *period_us = kCodecPeriodUs;
    return kSuccess;
  });
}

// ---- sensors and clocks ---------------------------------------------------------

FAKE_API int nvmlDeviceGetTemperature(void* dev, int sensor, unsigned int* celsius) {
  return device_call(__func__, dev, [&](const Gpu& g) { return sensor != 0 ? kInvalidArgument : put(celsius, g.temperature); });
}
FAKE_API int nvmlDeviceGetPowerUsage(void* dev, unsigned int* milliwatts) {
  return device_call(__func__, dev, [&](const Gpu& g) { return put(milliwatts, g.power_mw); });
}

namespace {
// Clock types 0..3 are graphics, SM, memory, video; only SM and memory carry values.
int current_clock(const Gpu& g, int type, unsigned int* mhz) {
  if (type < 0 || type > 3) return kInvalidArgument;
  return put(mhz, type == 1 ? g.clock_sm : type == 2 ? g.clock_mem : 0u);
}
}  // namespace

FAKE_API int nvmlDeviceGetClock(void* dev, int type, int id, unsigned int* mhz) {
  return device_call(__func__, dev, [&](const Gpu& g) { return id != 0 ? kNotSupported : current_clock(g, type, mhz); });
}
FAKE_API int nvmlDeviceGetClockInfo(void* dev, int type, unsigned int* mhz) {
  return device_call(__func__, dev, [&](const Gpu& g) { return current_clock(g, type, mhz); });
}
FAKE_API int nvmlDeviceGetPcieReplayCounter(void* dev, unsigned int* count) {
  return device_call(__func__, dev, [&](const Gpu& g) { return put(count, g.pcie_replay); });
}
#ifndef FAKE_NVML_OLD
FAKE_API int nvmlDeviceGetCurrentClocksEventReasons(void* dev, unsigned long long* mask) {
  return device_call(__func__, dev, [&](const Gpu& g) { return put(mask, g.clocks_event_reasons); });
}
#endif
FAKE_API int nvmlDeviceGetCurrentClocksThrottleReasons(void* dev, unsigned long long* mask) {
  return device_call(__func__, dev, [&](const Gpu& g) { return put(mask, g.clocks_event_reasons); });
}

// ---- ECC, row remapping, page retirement -----------------------------------

FAKE_API int nvmlDeviceGetEccMode(void* dev, int* current, int* pending) {
  return device_call(__func__, dev, [&](const Gpu& g) {
    if (current == nullptr || pending == nullptr) return kInvalidArgument;
    *current = g.ecc_current;
    *pending = g.ecc_pending;
    return kSuccess;
  });
}

// Volatile counters only; error type 0 = corrected, 1 = uncorrected; location 2 = DRAM, 7 = SRAM.
FAKE_API int nvmlDeviceGetMemoryErrorCounter(void* dev, int error_type, int counter_type, int location,
                                             unsigned long long* count) {
  return device_call(__func__, dev, [&](const Gpu& g) {
    if (count == nullptr || error_type < 0 || error_type > 1) return kInvalidArgument;
    if (counter_type != 0) return kNotSupported;
    if (error_type == 1 && location == 7) return put(count, g.sram_uncorrected_volatile);
    if (error_type == 1 && location == 2) return put(count, g.dram_uncorrected_volatile);
    if (error_type == 0 && location == 2) return put(count, g.dram_corrected_volatile);
    return kNotSupported;
  });
}

// Aggregate (1) counts come from the state file; volatile (0) ones are zero.
FAKE_API int nvmlDeviceGetDetailedEccErrors(void* dev, int error_type, int counter_type, EccCounts* counts) {
  return device_call(__func__, dev, [&](const Gpu& g) {
    if (counts == nullptr || error_type < 0 || error_type > 1 || counter_type < 0 || counter_type > 1)
      return kInvalidArgument;
    *counts = counter_type == 0 ? EccCounts{} : error_type == 1 ? g.ecc_aggregate_uncorrected : g.ecc_aggregate_corrected;
    return kSuccess;
  });
}

#ifndef FAKE_NVML_OLD
FAKE_API int nvmlDeviceGetRemappedRows(void* dev, unsigned int* corrected, unsigned int* uncorrected,
                                       unsigned int* is_pending, unsigned int* failure_occurred) {
  return device_call(__func__, dev, [&](const Gpu& g) {
    if (corrected == nullptr || uncorrected == nullptr || is_pending == nullptr || failure_occurred == nullptr)
      return kInvalidArgument;
    *corrected = g.remapped_corrected;
    *uncorrected = g.remapped_uncorrected;
    *is_pending = g.remap_pending ? 1u : 0u;
    *failure_occurred = g.remap_failure ? 1u : 0u;
    return kSuccess;
  });
}
FAKE_API int nvmlDeviceGetRowRemapperHistogram(void* dev, RemapHistogram* hist) {
  return device_call(__func__, dev, [&](const Gpu& g) { return put(hist, g.histogram); });
}
#endif

// cause 0 = multiple single-bit errors, 1 = double-bit error. *count is the
// capacity on entry; too small a buffer gets the needed count and 7.
FAKE_API int nvmlDeviceGetRetiredPages(void* dev, int cause, unsigned int* count, unsigned long long* addresses) {
  return device_call(__func__, dev, [&](const Gpu& g) {
    if (count == nullptr || cause < 0 || cause > 1) return kInvalidArgument;
    const unsigned int n = cause == 0 ? g.retired_sbe : g.retired_dbe;
    if (*count < n) {
      *count = n;
      return kInsufficientSize;
    }
    if (n > 0 && addresses == nullptr) return kInvalidArgument;
    const unsigned long long base = cause == 0 ? 0x100000ULL : 0x800000000ULL;  // distinct per cause
    for (unsigned int k = 0; k < n; ++k) addresses[k] = base + 0x1000ULL * k;
    *count = n;
    return kSuccess;
  });
}
FAKE_API int nvmlDeviceGetRetiredPagesPendingStatus(void* dev, int* pending) {
  return device_call(__func__, dev, [&](const Gpu& g) { return put(pending, g.retired_pending ? 1 : 0); });
}

// ---- test hooks (not part of NVML) ---------------------------------------------
// vigilFakeNvmlCalls: NVML calls so far (all but nvmlErrorString).
// vigilFakeNvmlWatchThread(tid) + vigilFakeNvmlCallsOnWatchedThread: NVML calls
//   made on one thread (a gettid() value) since it was named, e.g. to show the
//   agent's scheduler thread never calls the library itself.
// vigilFakeNvmlCallsOf(name): calls of one entry point, e.g. to show it never ran.

FAKE_API unsigned long vigilFakeNvmlCalls(void) { return fake().log.total(fake().mu); }

FAKE_API void vigilFakeNvmlWatchThread(unsigned long tid) { fake().log.watch(fake().mu, tid); }

FAKE_API unsigned long vigilFakeNvmlCallsOnWatchedThread(void) { return fake().log.on_watched(fake().mu); }

FAKE_API unsigned long vigilFakeNvmlCallsOf(const char* name) { return fake().log.of(fake().mu, name); }
