// Fuzz target: /proc/mounts as a container, a hostile mount or a broken
// kernel could present it, through the filesystem list and the unescaping
// of mount points.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "collect/df.h"

using namespace vigil::collect;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  ListFilesystems(text);
  // An escape only ever shortens the field.
  if (UnescapeMountPoint(text).size() > text.size()) std::abort();
  return 0;
}
