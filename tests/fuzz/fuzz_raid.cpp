// Fuzz target: what storcli64, MegaCli64, lspci, lsblk and smartctl may
// print, through the classifiers of the storage check. The first byte picks
// the classifier; the rest is the tool's output.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "storage/raid.h"

using namespace vigil::storage;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 11) {
    case 0: StorcliControllerFindings(text); break;
    case 1: StorcliVdFindings(text); break;
    case 2: StorcliPdFindings(text); break;
    case 3: MegaCliVdFindings(text); break;
    case 4: MegaCliSummaryFindings(text); break;
    case 5: MegaCliPdFindings(text); break;
    case 6: ForceStorCli(text); break;
    case 7:
      for (const auto& disk : LsblkDisks(text)) {
        if (disk.empty()) std::abort();  // blank lines are dropped
      }
      break;
    case 8: DirectFindings("sda", text, (data[0] & 0x80) ? "hba" : "direct"); break;
    case 9: {
      const std::string dgvd = FormatMegaDGVD(text);
      if (!dgvd.empty() && dgvd.find('/') == std::string::npos) std::abort();
      break;
    }
    default: {
      const size_t nl = text.find('\n');
      const std::string_view level = text.substr(0, nl);
      const std::string_view depth = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
      const std::string type = MegaCliRaidType(level, depth);
      if (!type.empty() && type.rfind("RAID", 0) != 0) std::abort();
      break;
    }
  }
  return 0;
}
