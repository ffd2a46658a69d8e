/*
 * Turns the address tool's text into a table from interface to address, reports it as metric
 * points and keeps it for later lookups. CmdGetIp drives one refresh: run the command, parse,
 * push, then replace the shared table behind IpMap.
 */
#include "events/nic_ip.h"

#include <vector>

#include "core/cmd.h"
#include "core/log.h"

namespace vigil::events {

std::map<std::string, std::string> ParseInetLines(std::string_view output) {
  std::map<std::string, std::string> out;
  size_t pos = 0;
  while (pos < output.size()) {
    size_t nl = output.find('\n', pos);
    std::string_view line = output.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? output.size() : nl + 1;
    std::vector<std::string_view> fields;
    for (size_t i = 0; i < line.size();) {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
      size_t start = i;
      while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
      if (i > start) fields.push_back(line.substr(start, i - start));
    }
    // "inet A/24 brd B scope global eth0" has seven fields and passes; without "brd B" it has five
    // and is skipped.
    if (fields.size() <= 6 || fields[0] != "inet") continue;
    std::string_view addr = fields[1].substr(0, fields[1].find('/'));
    // A later line for the same interface overwrites the earlier address.
    out[std::string(fields.back())] = std::string(addr);
  }
  return out;
}

std::string ipMap::Get(const std::string& nic) const {
  auto it = m_.find(nic);
  return it == m_.end() ? std::string() : it->second;
}

void ipMap::Set(std::map<std::string, std::string> table) { m_ = std::move(table); }

ipMap& IpMap() {
  static ipMap m;
  return m;
}

core::Task<void> CmdGetIp(core::Env env, wire::PointSink& sink, std::chrono::steady_clock::duration limit) {
  std::string out =
      co_await core::GetCmdOutput(env, "ip -4 address show | grep -E \"inet .*global (eth|bond)\"", limit);
  auto table = ParseInetLines(out);
  if (!table.empty()) {
    std::vector<wire::Point> points;
    for (const auto& [nic, addr] : table) {
      // The points copy the strings, so the table can still be moved away below.
      std::vector<std::string> tags = {nic, addr};
      points.push_back(wire::MakePoint("if.meta", std::move(tags), int64_t{1}));
    }
    if (log::DebugEnabled()) {
      log::Logf("I: >>> push {} metrics", points.size());
      log::Logln(points);
    }
    sink.Push(std::move(points));
  }
  // Runs for an empty table too, so that Get stops returning addresses that are gone.
  IpMap().Set(std::move(table));
}

}  // namespace vigil::events
