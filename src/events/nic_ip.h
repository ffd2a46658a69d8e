#pragma once
// The table of the interfaces' IPv4 addresses, refreshed from "ip -4 address
// show" and reported as the metric "if.meta"; link events carry the address.

#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include "core/env.h"
#include "core/scheduler.h"
#include "wire/point_sink.h"

namespace vigil::events {

// interface → address from the "inet" lines of the tool's output: an inet line
// with more than six fields names the interface in its last field (the
// label, after any flags such as "dynamic") and the address in its second,
// up to the "/".
std::map<std::string, std::string> ParseInetLines(std::string_view output);

class ipMap {
 public:
  std::string Get(const std::string& nic) const;  // "" when absent
  void Set(std::map<std::string, std::string> table);

 private:
  std::map<std::string, std::string> m_;
};
ipMap& IpMap();

// Runs the address command (given up after `limit`), pushes one "if.meta"
// point per interface at once (when there is any) and replaces IpMap (also
// with an empty table).
core::Task<void> CmdGetIp(core::Env env, wire::PointSink& sink, std::chrono::steady_clock::duration limit);

}  // namespace vigil::events
