#pragma once
// The GPU lookup tables the event hooks read: filled by the GPU collector on
// every run. An entry not written for kGpuTableMaxAge seconds is dropped
// (the GPU is gone), and neither table holds more than kMaxGpuTableEntries
// (a library that invents new bus ids every run costs bounded memory). The
// collector and the hooks (inside the event push) both run on the scheduler
// thread, so plain maps serve; nothing else may touch them.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vigil::gpu {

using GpuTags = std::vector<std::string>;

// Bus id ("0000:3b:00") → {"gpu_name=N", "gpu_uuid=U", "index=I"}.
std::map<std::string, GpuTags>& GpuMetaMap();
// Index ("3") → {"gpu_name=N", "gpu_uuid=U", "pci=0000:3b:00"}.
std::map<std::string, GpuTags>& GpuIndexMap();

inline constexpr int64_t kGpuTableMaxAge = 600;
inline constexpr size_t kMaxGpuTableEntries = 512;

// Writes both tables for one GPU read at `now` (Unix seconds); an empty bus
// id leaves GpuMetaMap alone (it would match every PCI text).
void SetGpuTags(const std::string& bus_id, GpuTags meta, unsigned index, GpuTags by_index, int64_t now);

// Drops the entries not written since now − kGpuTableMaxAge, then the
// oldest until each table is within kMaxGpuTableEntries.
void ForgetAbsentGpus(int64_t now);

// Empties both tables.
void ClearGpuTables();

}  // namespace vigil::gpu
