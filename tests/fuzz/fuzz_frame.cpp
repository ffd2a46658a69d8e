// Fuzz target: a stream of frames as the substitute server reads it, cut
// into chunks at places taken from the input itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_decode.h"
#include "wire/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t chunk = data[0] % 17 + 1;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  vigil::wire::FrameDecoder d(1 << 16);
  std::vector<std::string> bodies;
  for (size_t pos = 0; pos < in.size(); pos += chunk) {
    if (d.Feed(in.substr(pos, chunk), bodies)) break;
  }
  for (const auto& b : bodies) {
    auto j = vigil::core::ParseJson(b);
    (void)j;
  }
  return 0;
}
