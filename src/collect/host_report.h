#pragma once
// The host report: once per process the agent tells the server its kernel
// identification, routing table, uptime and version ("report" request). On
// the same occasion it reads the firmware's vendor, model and serial number,
// which the uptime collector attaches to its metric.

#include <map>
#include <string>
#include <string_view>

#include "core/scheduler.h"
#include "wire/records.h"

namespace vigil::collect {

// The firmware facts of dmidecode's system table: "Manufacturer" → "vendor",
// "Product Name" → "module", "Serial Number" → "sn", each the text between
// the line's first and second ":" without surrounding blanks; a later line
// of a name wins.
std::map<std::string, std::string> ParseSystemInfo(std::string_view dmidecode_output);

// Runs dmidecode through the command runner; empty when it prints nothing.
core::Task<std::map<std::string, std::string>> systemInfo();

// "ip route" through the command runner, trimmed; empty on failure.
core::Task<std::string> GetIpRoute();

// The six texts of the uname record (each up to its first NUL); all empty
// when the record cannot be read.
wire::Uname ReadUname();

// Acts at its first call only (a failed report is not retried): fills
// GSystemInfo, then sends the report when the product prefix is "qrtnox--".
// Called by the uptime collector; runs on the scheduler. In a dry run it
// fills GSystemInfo only.
core::Task<void> SendReport(double uptime);

// A dry run (-test): nothing goes to the server and no state file is written.
void SetDryRun(bool on);
bool DryRun();

// Empty until the first SendReport, then fixed.
const std::map<std::string, std::string>& GSystemInfo();
bool IsReport();

// Back to the state of a fresh process (tests).
void ResetReportForTest();

}  // namespace vigil::collect
