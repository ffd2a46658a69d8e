#pragma once
// The port collectors: for each port an operator lists in conf/tcpport.conf
// or conf/udpport.conf (under the working directory), whether a socket of
// that protocol is bound to it, as read from "ss" run through "sh -c".

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "collect/point.h"

#include "core/env.h"
#include "core/result.h"
#include "core/scheduler.h"

namespace vigil::collect {

// Reads the ports of an "ss" table. The first line is a header; a row of four
// fields has its local address in the third, a row of five in the fourth;
// the port follows the address's last ":". Any other row shape, or a port
// that is not a decimal integer, fails the whole table.
core::Result<std::set<int64_t>> ParseListeningPorts(std::string_view output, std::string_view shell = "sh");

// Standard output of "sh -c CMDLINE" (the agent's environment), killed past
// `limit` or past 32 MiB of output; a start failure, a signal or a non-zero
// exit is an error.
core::Task<core::Result<std::string>> ShellOutput(core::Env env, std::string cmdline,
                                                  std::chrono::steady_clock::duration limit);

// Runs the command line with ShellOutput (one minute unless `limit` says
// otherwise) and reads the ports.
core::Task<core::Result<std::set<int64_t>>> ListeningPorts(
    core::Env env, std::string cmdline, std::chrono::steady_clock::duration limit = std::chrono::minutes(1));

// One line of a port list file: "port=N" and optionally a second field of
// extra tags separated by ",". Blank and "#" lines are left out.
struct PortLine {
  std::string text;  // the trimmed line
  bool ok = false;   // false: a format error
  int64_t port = 0;
  std::vector<std::string> tags;  // "port=N" as written, then the extras
};
std::vector<PortLine> ParsePortFile(std::string_view content);

// The points of the listed ports (1 when the port is in `listening`), and a
// format-error line for each bad line of `file`.
std::vector<Point> PortPoints(const std::vector<PortLine>& lines, const std::set<int64_t>& listening,
                              std::string_view metric, std::string_view file);

// The "TCPPort" and "UDPPort" collectors (key "port").
// "ss" runs through the Env's runner.
core::Task<std::vector<Point>> TCPPortMetrics(core::Env env);
core::Task<std::vector<Point>> UDPPortMetrics(core::Env env);

}  // namespace vigil::collect
