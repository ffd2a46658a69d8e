// Fuzz target: a plugin's standard output (any bytes) through the decoder
// of its points.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "plugins/plugin.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view out(reinterpret_cast<const char*>(data), size);
  vigil::plugins::ParsePluginOutput(out);
  return 0;
}
