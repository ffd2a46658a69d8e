// Fuzz target: /proc/net/dev, a sysfs speed file and ethtool's output
// through the interface group's parsers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "collect/netif.h"

using namespace vigil::collect;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      static const std::vector<std::string> watched = {"eth0", "bond0", "lo", "ethx1"};
      for (const auto& r : ParseNetDev(text, watched)) {
        // The name goes into sysfs paths.
        if (r.Name.empty() || r.Name == "." || r.Name == ".." || r.Name.find('/') != std::string::npos) std::abort();
      }
      break;
    }
    case 1: ParseSpeedFile(text); break;
    default: ParseEthtoolSpeed(text); break;
  }
  return 0;
}
