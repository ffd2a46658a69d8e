// Fuzz target: the tables of "ss -t -l -n", "ss -u -a -n" and "ss -s", and a
// port list file, through their parsers.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "collect/ports.h"
#include "collect/proc.h"

using namespace vigil::collect;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: ParseListeningPorts(text); break;
    case 1: ParseSsEstab(text); break;
    default: ParsePortFile(text); break;
  }
  return 0;
}
