#include "collect/ports.h"

#include <charconv>
#include <vector>

#include "core/subprocess.h"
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

core::Result<std::set<int64_t>> ParseListeningPorts(std::string_view output, std::string_view shell) {
  std::set<int64_t> ports;
  std::string_view rest = core::TrimSpace(output);
  bool header = true;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = core::TrimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (header) {
      header = false;
      continue;
    }
    if (line.empty()) continue;
    auto f = Fields(line);
    std::string_view local;
    if (f.size() == 4) {
      local = f[2];
    } else if (f.size() == 5) {
      local = f[3];
    } else {
      return core::Error("output of " + std::string(shell) + " format not supported");
    }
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

core::Task<core::Result<std::set<int64_t>>> ListeningPorts(std::string cmdline) {
  core::SubprocessOptions opts;
  opts.program = "sh";
  opts.args = {"-c", cmdline};
  opts.timeout = std::chrono::minutes(1);
  auto r = co_await core::RunSubprocess(std::move(opts));
  if (r.err) co_return r.err;
  if (r.timed_out) co_return core::Error("signal: killed");
  if (r.exit_code != 0) {
    co_return core::Error(r.term_signal ? "signal: " + std::to_string(r.term_signal)
                                        : "exit status " + std::to_string(r.exit_code));
  }
  co_return ParseListeningPorts(r.out);
}

}  // namespace vigil::collect
