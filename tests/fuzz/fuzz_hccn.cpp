// Fuzz target: what hccn_tool may print for "-bandwidth", "-stat",
// "-link_stat" and "-speed", through their parsers.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "npu/hccn.h"

using namespace vigil::npu;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view out(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: ParseInterfaceTraffic(out); break;
    case 1: getMainStatInfo(ParseStatInfo(out).value); break;
    case 2: ParseLinkUpNum(out); break;
    default: ParseLinkSpeed(out); break;
  }
  return 0;
}
