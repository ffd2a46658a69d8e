// Fuzz target: /proc/stat, /proc/meminfo, /proc/loadavg, /proc/uptime and
// /proc/net/sockstat (any bytes) through the host collectors' parsers.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "collect/cpu.h"
#include "collect/load.h"
#include "collect/mem.h"
#include "collect/proc.h"

using namespace vigil::collect;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0: {
      CpuSample sample;
      sample.PerCpu.resize(data[0] >> 4);  // the slots a host's CPU count gives
      ParseCpuStat(text, sample);
      break;
    }
    case 1: ParseMemInfo(text); break;
    case 2: ParseLoadAvg(text); break;
    case 3: ParseUptime(text); break;
    default: SockstatPoints(text); break;
  }
  return 0;
}
