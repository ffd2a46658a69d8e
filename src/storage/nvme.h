#pragma once
// NVMe health: a drop in the number of NVMe devices and the critical-warning
// flags of each drive's SMART log, read with nvme-cli. The parsers and
// decisions below are pure; NvmeStatus runs the tool and sends the events.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/scheduler.h"
#include "storage/settings.h"
#include "wire/records.h"

namespace vigil::storage {

struct NvmeListing {
  size_t count = 0;                // entries of "Devices"
  std::vector<std::string> paths;  // their "DevicePath", in list order ("" when absent)
};
// "nvme list --output-format=json". Empty when the text is no JSON object or
// "Devices" is no list (the tool prints nothing, exit 1, on a host without NVMe).
std::optional<NvmeListing> ParseNvmeList(std::string_view text);

// The critical-warning byte and its six flags.
struct CriticalWarning {
  int64_t value = 0;
  bool available_spare = false, temp_threshold = false, reliability_degraded = false;
  bool ro = false, vmbu_failed = false, pmr_ro = false;
};
// "nvme smart-log DEV --output-format=json  -H". "critical_warning" is an
// object in the human-readable form and a bare integer in older tools; the
// integer's bits give the flags then. Empty when the text does not decode.
std::optional<CriticalWarning> ParseSmartLog(std::string_view text);

// The count rule: an "NvmeError" when `now` is below `previous`.
std::optional<wire::SysEvent> CountDecreaseEvent(int64_t previous, int64_t now);
// One "NvmeError" per raised flag, pmr_ro first; none when the value is 0.
std::vector<wire::SysEvent> CriticalWarningEvents(const std::string& device, const CriticalWarning& cw);

// One check: lists the devices (the count of the last successful listing
// is c.nvmeCount()), then reads each drive's SMART log.
core::Task<void> NvmeStatus(StorageChecks& c);

}  // namespace vigil::storage
