/*
 * Gathers facts about the machine from two shell commands and the uname call and sends them to the
 * server in one request. Send drives the rest: it keeps the firmware facts first, and goes on to
 * the route, the uname record and wire::Report only outside a dry run and for one product prefix.
 * The parsing is apart from the command, so it can run on fixed text.
 */
#include "collect/host_report.h"

#include <sys/utsname.h>

#include <cstring>

#include "config/config.h"
#include "core/cmd.h"
#include "core/log.h"
#include "core/text.h"
#include "core/version.h"
#include "wire/client.h"

namespace vigil::collect {
namespace {

template <size_t N>
std::string FieldText(const char (&field)[N]) {
  // strnlen stops at N, so a field that fills its array without a NUL is still read within bounds.
  return std::string(field, ::strnlen(field, N));
}

}  // namespace

std::map<std::string, std::string> ParseSystemInfo(std::string_view dmidecode_output) {
  static const std::map<std::string, std::string> kKeys = {
      {"Manufacturer", "vendor"}, {"Product Name", "module"}, {"Serial Number", "sn"}};
  std::map<std::string, std::string> out;
  std::vector<std::string> texts;
  texts.emplace_back(dmidecode_output);
  core::GenericParsing(core::ParsingVariant::kUtility, kKeys, out, ":", texts);
  return out;
}

core::Task<std::map<std::string, std::string>> systemInfo(core::Env env) {
  std::string out =
      co_await core::GetCmdOutput(env, "dmidecode -t SYSTEM|grep -E \"Manufacturer|Product Name|Serial Number\"");
  co_return ParseSystemInfo(out);
}

core::Task<std::string> GetIpRoute(core::Env env) {
  std::string out = co_await core::GetCmdOutput(env, "ip route");
  co_return std::string(core::TrimSpace(out));
}

wire::Uname ReadUname() {
  struct utsname u;
  if (::uname(&u) != 0) return {};
  wire::Uname out;
  out.Sysname = FieldText(u.sysname);
  out.Nodename = FieldText(u.nodename);
  out.Release = FieldText(u.release);
  out.Version = FieldText(u.version);
  out.Machine = FieldText(u.machine);
  out.Domainname = FieldText(u.domainname);
  return out;
}

core::Task<void> HostReport::Send(double uptime) {
  if (sent_) co_return;
  // Set ahead of the first suspension, so a second Send that starts while this one waits returns
  // at once.
  sent_ = true;  // before anything else: a failed report is not retried
  // Stored ahead of the checks below, so systemInfo() is filled even when nothing is sent.
  system_info_ = co_await collect::systemInfo(env_);
  if (dry_run_) co_return;
  if (config::G.ProductPrefx != "qrtnox--") {
    log::Debug("SendReport not nox");
    co_return;
  }
  std::string identity = "qrtnox--" + config::G.Host;
  std::string route = co_await GetIpRoute(env_);
  auto answer = co_await wire::Report(std::move(identity), std::move(route), core::AgentVersion, uptime, ReadUname());
  (void)answer;  // the server's answer changes nothing here
}

}  // namespace vigil::collect
