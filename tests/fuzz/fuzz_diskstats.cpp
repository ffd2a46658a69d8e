// Fuzz target: /proc/diskstats (any bytes) through the sampler's parser.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "collect/disk.h"

using namespace vigil::collect;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<DiskSample> out;
  ParseDiskStats(text, out);
  if (out.size() > kMaxDiskDevices) std::abort();
  return 0;
}
