#include "gpu/tables.h"

namespace vigil::gpu {

std::map<std::string, GpuTags>& GpuMetaMap() {
  static std::map<std::string, GpuTags> m;
  return m;
}

std::map<std::string, GpuTags>& GpuIndexMap() {
  static std::map<std::string, GpuTags> m;
  return m;
}

}  // namespace vigil::gpu
