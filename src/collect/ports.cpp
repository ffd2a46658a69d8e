/*
 * Turns a list of wanted ports in a config file into points valued 1 or 0, depending on whether a
 * shell command's socket listing shows each port. The TCP and UDP entry points differ only in the
 * settings they pass to one shared coroutine, which reads the file, runs the command, then joins
 * both results. The file is parsed before the command runs, so an empty list costs no process.
 * Read and command failures are logged and yield no points.
 */
#include "collect/ports.h"

#include <charconv>
#include <vector>

#include "config/config.h"
#include "core/log.h"
#include "core/text.h"

namespace vigil::collect {
namespace {

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

// One unreadable row fails the whole parse, so callers never get a partial set in which an open
// port would look closed. The set merges a port bound on several addresses.
core::Result<std::set<int64_t>> ParseListeningPorts(std::string_view output, std::string_view shell) {
  std::set<int64_t> ports;
  std::string_view rest = core::TrimSpace(output);
  bool header = true;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = core::TrimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // The first line holds column titles and is dropped unparsed.
    if (header) {
      header = false;
      continue;
    }
    if (line.empty()) continue;
    auto f = Fields(line);
    std::string_view local;
    // Four columns have no leading state, so the local address is third; with five it moves to
    // fourth.
    if (f.size() == 4) {
      local = f[2];
    } else if (f.size() == 5) {
      local = f[3];
    } else {
      return core::Error("output of " + std::string(shell) + " format not supported");
    }
    // Searching from the right copes with IPv6: "[::]:22" gives "22". With no colon, rfind returns
    // npos, and adding 1 wraps to 0, so the whole field is tried as a number.
    std::string_view port = local.substr(local.rfind(':') + 1);
    int64_t v = 0;
    auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
    if (port.empty() || ec != std::errc() || ptr != port.data() + port.size()) {
      return core::Error("parse port to int64 fail: parsing \"" + std::string(port) + "\": invalid syntax");
    }
    ports.insert(v);
  }
  return ports;
}

core::Task<core::Result<std::string>> ShellOutput(core::Env env, std::string cmdline,
                                                  std::chrono::steady_clock::duration limit) {
  core::Command cmd;
  cmd.argv = {"sh", "-c", std::move(cmdline)};
  cmd.deadline = limit;
  auto r = co_await env.commands().Run(std::move(cmd));
  if (r.err) co_return r.err;
  // Tested before the exit code, so a command that overran its limit is reported as killed
  // whatever code it left.
  if (r.timed_out) co_return core::Error("signal: killed");
  if (r.exit_code != 0) {
    co_return core::Error(r.term_signal ? "signal: " + std::to_string(r.term_signal)
                                        : "exit status " + std::to_string(r.exit_code));
  }
  co_return std::move(r.out);
}

core::Task<core::Result<std::set<int64_t>>> ListeningPorts(core::Env env, std::string cmdline,
                                                           std::chrono::steady_clock::duration limit) {
  auto out = co_await ShellOutput(env, std::move(cmdline), limit);
  if (out.err) co_return out.err;
  co_return ParseListeningPorts(out.value);
}

// Blank lines and # comments vanish, but malformed lines stay in the result with ok unset, so that
// PortPoints can log their text.
std::vector<PortLine> ParsePortFile(std::string_view content) {
  std::vector<PortLine> out;
  std::string_view rest = core::TrimSpace(content);
  while (!rest.empty()) {
    size_t end = rest.find_first_of("\r\n");
    std::string_view line = core::TrimSpace(rest.substr(0, end));
    if (end == std::string_view::npos) {
      rest = {};
    } else {
      // A CRLF pair is consumed as one break; a lone CR or LF also ends a line.
      rest.remove_prefix(end + (rest.compare(end, 2, "\r\n") == 0 ? 2 : 1));
    }
    if (line.empty() || line[0] == '#') continue;
    PortLine pl;
    pl.text = std::string(line);
    auto f = Fields(line);
    if (f.size() <= 2 && f[0].starts_with("port=")) {
      std::string_view num = f[0].substr(5);
      // from_chars rejects a leading plus, so it is removed first; the tag below still keeps the
      // text as written.
      if (!num.empty() && num[0] == '+') num.remove_prefix(1);
      auto [ptr, ec] = std::from_chars(num.data(), num.data() + num.size(), pl.port);
      pl.ok = !num.empty() && ec == std::errc() && ptr == num.data() + num.size();
    }
    if (pl.ok) {
      pl.tags.emplace_back(f[0]);
      if (f.size() == 2) {
        std::string_view extra = f[1];
        // "port=80 a=1,b=2" yields the tags "port=80", "a=1" and "b=2"; the last piece has no
        // comma after it and is added once the loop ends.
        for (size_t comma; (comma = extra.find(',')) != std::string_view::npos; extra.remove_prefix(comma + 1)) {
          pl.tags.emplace_back(extra.substr(0, comma));
        }
        pl.tags.emplace_back(extra);
      }
    }
    out.push_back(std::move(pl));
  }
  return out;
}

std::vector<Point> PortPoints(const std::vector<PortLine>& lines, const std::set<int64_t>& listening,
                              std::string_view metric, std::string_view file) {
  std::vector<Point> out;
  for (const auto& l : lines) {
    if (!l.ok) {
      log::Logf("E: line: [{}] of {} format error", l.text, file);
      continue;
    }
    out.push_back(MakePoint(std::string(metric), l.tags, int64_t{listening.count(l.port) ? 1 : 0}));
  }
  return out;
}

namespace {

struct PortCollector {
  const char* file;
  const char* cmdline;
  const char* metric;
  bool tcp;
};

// Takes its settings by value because the callers pass a temporary, which would be gone if the
// coroutine resumed later through a reference.
core::Task<std::vector<Point>> PortMetrics(core::Env env, PortCollector c) {
  if (!config::G.CollectorOn("port")) co_return std::vector<Point>{};
  auto content = core::ReadFile(c.file);
  if (content.err) {
    log::Logln(std::string("E: read ") + c.file + " fail", content.err);
    co_return std::vector<Point>{};
  }
  std::vector<PortLine> lines = ParsePortFile(content.value);
  if (lines.empty()) co_return std::vector<Point>{};
  auto ports = co_await ListeningPorts(env, c.cmdline);
  if (ports.err) {
    if (c.tcp) {
      log::Logln("E: ss -tln exec fail", ports.err);
    } else {
      log::Logln(ports.err);
    }
    // Returning nothing here keeps a failed command from being reported as every port being down.
    co_return std::vector<Point>{};
  }
  co_return PortPoints(lines, ports.value, c.metric, c.file);
}

}  // namespace

core::Task<std::vector<Point>> TCPPortMetrics(core::Env env) {
  return PortMetrics(env, {"conf/tcpport.conf", "ss -t -l -n", "tcp.port.listen", true});
}

core::Task<std::vector<Point>> UDPPortMetrics(core::Env env) {
  // UDP has no listening state like TCP's, so -a lists all UDP sockets, and a connected one also
  // counts its local port as present.
  return PortMetrics(env, {"conf/udpport.conf", "ss -u -a -n", "udp.port.listen", false});
}

}  // namespace vigil::collect
