#pragma once
// RAID controller and disk health: the controller, its virtual and physical
// drives (storcli64 JSON or MegaCli64 text), or, without a RAID controller,
// the SMART health of each sd disk. The classifiers below take tool output
// and return what to send and log; RaidStatus runs the tools through a
// runner and ends every pass with the NVMe check. No state between passes.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/scheduler.h"
#include "storage/nvme.h"
#include "storage/settings.h"
#include "wire/records.h"

namespace vigil::storage {

struct Emission {
  Path path;
  wire::SysEvent event;
};

// What one step found: events in order, debug lines (written only with
// "debug" on) and log lines (always).
struct Findings {
  std::vector<Emission> events;
  std::vector<std::string> debug_lines;
  std::vector<std::string> log_lines;
};

// storcli64: "show nolog J", "/call/vall show nolog J", "/call/eall/sall show all nolog J".
Findings StorcliControllerFindings(std::string_view text);
Findings StorcliVdFindings(std::string_view text);
Findings StorcliPdFindings(std::string_view text);

// MegaCli64 -LDInfo lines; empty when they hold no "Virtual Drive:" (the
// disks are then checked directly).
std::optional<Findings> MegaCliVdFindings(std::string_view text);
// MegaCli64 -ShowSummary lines.
Findings MegaCliSummaryFindings(std::string_view text);
// MegaCli64 -cfgdsply lines.
Findings MegaCliPdFindings(std::string_view text);

// "0 (Target Id: 0)" -> "0/0": target id, "/", drive number; "" unless four fields.
std::string FormatMegaDGVD(std::string_view virtual_drive);
// "RAID" + primary (+ secondary unless the span depth is "1"); "" without a match.
std::string MegaCliRaidType(std::string_view raid_level, std::string_view span_depth);
// Whether only storcli can manage the controller in this lspci output.
bool ForceStorCli(std::string_view lspci);

// Disk names from the lsblk pipeline, blank lines dropped.
std::vector<std::string> LsblkDisks(std::string_view text);
// The SMART health of one disk; `type` is "direct" or "hba".
Findings DirectFindings(const std::string& name, std::string_view smartctl, const std::string& type);

// One full pass.
core::Task<void> RaidStatus(StorageChecks& c);

// The storage task: one pass at once, then one per "diskStatusInterval"
// seconds; nothing unless the product prefix is "qrtnox--" or "dpu_nox".
core::Task<void> RunDiskStatusCollect(StorageChecks& c);

}  // namespace vigil::storage
