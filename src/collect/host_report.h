#pragma once
// The host report: once per process the agent tells the server its kernel
// identification, routing table, uptime and version ("report" request). On
// the same occasion it reads the firmware's vendor, model and serial number,
// which the uptime collector attaches to its metric.

#include <map>
#include <string>
#include <string_view>

#include "core/env.h"
#include "core/scheduler.h"
#include "wire/records.h"

namespace vigil::collect {

// The firmware facts of dmidecode's system table: "Manufacturer" → "vendor",
// "Product Name" → "module", "Serial Number" → "sn", each the text between
// the line's first and second ":" without surrounding blanks; a later line
// of a name wins.
std::map<std::string, std::string> ParseSystemInfo(std::string_view dmidecode_output);

// Runs dmidecode through the command runner; empty when it prints nothing.
core::Task<std::map<std::string, std::string>> systemInfo(core::Env env);

// "ip route" through the command runner, trimmed; empty on failure.
core::Task<std::string> GetIpRoute(core::Env env);

// The six texts of the uname record (each up to its first NUL); all empty
// when the record cannot be read.
wire::Uname ReadUname();

// The report of one agent process, kept by the uptime collector; runs on
// the scheduler.
class HostReport {
 public:
  // A dry run (-test): nothing goes to the server.
  explicit HostReport(core::Env env, bool dry_run = false) : env_(env), dry_run_(dry_run) {}

  // Acts at its first call only (a failed report is not retried): fills the
  // system facts, then sends the report when the product prefix is
  // "qrtnox--". In a dry run it fills the facts only.
  core::Task<void> Send(double uptime);

  // Empty until the first Send, then fixed.
  const std::map<std::string, std::string>& systemInfo() const { return system_info_; }
  bool sent() const { return sent_; }
  bool dryRun() const { return dry_run_; }

 private:
  core::Env env_;
  bool dry_run_;
  bool sent_ = false;
  std::map<std::string, std::string> system_info_;
};

}  // namespace vigil::collect
