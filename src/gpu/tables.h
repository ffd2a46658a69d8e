#pragma once
// The GPU lookup tables the event hooks read: filled by the GPU collector on
// every run, entries replaced, never removed. The collector and the hooks
// (inside the event push) both run on the scheduler thread, so plain maps
// serve; nothing else may touch them.

#include <map>
#include <string>
#include <vector>

namespace vigil::gpu {

using GpuTags = std::vector<std::string>;

// Bus id ("0000:3b:00") → {"gpu_name=N", "gpu_uuid=U", "index=I"}.
std::map<std::string, GpuTags>& GpuMetaMap();
// Index ("3") → {"gpu_name=N", "gpu_uuid=U", "pci=0000:3b:00"}.
std::map<std::string, GpuTags>& GpuIndexMap();

}  // namespace vigil::gpu
