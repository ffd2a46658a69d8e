// Fuzz target: what "nvme list" and "nvme smart-log" may print (JSON of any
// shape, or none) through the NVMe parsers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "storage/nvme.h"

using namespace vigil::storage;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    const auto listing = ParseNvmeList(text);
    if (listing && listing->paths.size() != listing->count) std::abort();  // one path per entry
  } else {
    ParseSmartLog(text);
  }
  return 0;
}
