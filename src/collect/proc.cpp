/*
 * Turns the process table, the uptime and the socket counts into points, and reports a recent
 * reboot. The parsers work on plain text and the two collectors feed them from procfs and from "ss
 * -s". ProcCollector::Metrics depends on its order: the reboot check reads the time left in the
 * state file by an earlier run, so it must come before the write that replaces it with the current
 * time. A step that fails ends the run or leaves out its own point, and what was gathered before
 * is still returned.
 */
#include "collect/proc.h"

#include <dirent.h>
#include <unistd.h>

#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <memory>

#include "collect/host_report.h"
#include "collect/ports.h"
#include "collect/uname.h"
#include "config/config.h"
#include "core/clock.h"
#include "core/host_paths.h"
#include "core/log.h"
#include "core/proc_file.h"
#include "core/text.h"
#include "events/sink.h"
#include "events/sys_event.h"

namespace vigil::collect {
namespace {

// Accepts a whole decimal integer and nothing after it. std::from_chars takes no plus sign, so one
// is removed first; a lone "+" stays and fails. On false, out may still have been written, as with
// "12x".
bool ParseInt64(std::string_view s, int64_t& out) {
  if (s.size() > 1 && s[0] == '+') s.remove_prefix(1);
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && ec == std::errc() && ptr == s.data() + s.size();
}

// unique_ptr calls this for a non-null pointer only, so a failed opendir needs no special care.
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

Dir OpenProcDir(const core::HostPaths& paths) { return Dir(::opendir(paths.procfs.c_str())); }

bool AllDigits(const char* s) {
  // Without this an empty name would pass, since the loop would find nothing to reject.
  if (!*s) return false;
  for (; *s; ++s) {
    if (*s < '0' || *s > '9') return false;
  }
  return true;
}

// The numeric entries of the process table.
core::Result<int64_t> CountProcesses(DIR* dir, const core::HostPaths& paths) {
  int64_t n = 0;
  for (;;) {
    // readdir returns null both at the end and on an error; errno tells them apart only if it was
    // cleared before the call.
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (!e) break;
    if (AllDigits(e->d_name)) ++n;
  }
  if (errno != 0) return core::Error("readdirent " + paths.procfs + ": " + core::ErrnoText(errno));
  return n;
}

core::Error WriteStateFile(const core::HostPaths& paths, int64_t now) {
  return core::ReplaceFile(paths.Root(kUptimeStateFile), std::to_string(now));
}

// Returns a reference into facts or to the static dash, so facts must outlive its use. A key that
// is present with an empty value gives the empty value, not "-".
const std::string& FactOr(const std::map<std::string, std::string>& facts, const std::string& key) {
  static const std::string kDash = "-";
  auto it = facts.find(key);
  return it == facts.end() ? kDash : it->second;
}

}  // namespace

core::Result<double> ParseUptime(std::string_view text) {
  std::string_view rest = core::TrimSpace(text);
  std::string_view first = core::NextWord(rest);
  // The second field is required but its content is not looked at.
  if (core::NextWord(rest).empty()) return core::Error("/proc/uptime format not supported");
  double v = 0;
  auto [ptr, ec] = std::from_chars(first.data(), first.data() + first.size(), v);
  // A value the wire cannot carry is as unusable as garbage.
  if (ec != std::errc() || ptr != first.data() + first.size() || !std::isfinite(v)) {
    // A number too large for a double ends here as well, with the same message.
    return core::Error("strconv.ParseFloat: parsing \"" + std::string(first) + "\": invalid syntax");
  }
  return v;
}

core::Result<double> SystemUptime(core::ProcFile& file, const core::HostPaths& paths) {
  file.SetPath(paths.Proc("uptime"));
  auto text = file.Read();
  if (text.err) return text.err;
  return ParseUptime(text.value);
}

bool RebootEventDue(std::string_view state_file_text, int64_t now) {
  int64_t t = 0;
  // An empty or damaged state file means no event.
  if (!ParseInt64(core::TrimSpace(state_file_text), t)) return false;
  // With now at 1700000000 the oldest time that counts is 1699999400. A time later than now also
  // passes.
  return t >= now - 600;  // now − t ≤ 600, without overflow for any t
}

core::Task<void> SendSystemRebootEvent(core::Env env) {
  auto text = core::ReadFile(env.paths().Root(kUptimeStateFile));
  // A state file that cannot be read, as on a first run, ends the check quietly.
  if (text.err || !RebootEventDue(text.value, core::UnixSeconds(env.clock()))) co_return;
  wire::SysEvent ev;
  ev.EventName = "SystemReboot";
  ev.Content = "SystemReboot";
  ev.Tags = {"type=proc"};
  co_await events::QueueSink().Send(events::QueueId::kSys, std::move(ev));
}

Point UptimePoint(double uptime, const std::string& release, const std::map<std::string, std::string>& facts) {
  // A copy, because the commas are erased from it: "Acme, Inc." becomes "Acme Inc.".
  std::string vendor = FactOr(facts, "vendor");
  std::erase(vendor, ',');
  return MakePoint("proc.uptime", {release, std::move(vendor), FactOr(facts, "sn"), FactOr(facts, "module")}, uptime);
}

std::vector<Point> SockstatPoints(std::string_view text) {
  std::vector<Point> out;
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    std::string_view proto = core::NextWord(line);
    // The whole first word must match, so a "TCP6:" line is passed over.
    const char* metric = proto == "TCP:" ? "tcp.count" : proto == "UDP:" ? "udp.count" : nullptr;
    if (!metric) continue;
    // The rest of the line is read as name and value pairs. The first "inuse" with a valid number
    // gives the line's one point; a bad value just moves on to the next pair.
    for (std::string_view name = core::NextWord(line); !name.empty(); name = core::NextWord(line)) {
      std::string_view value = core::NextWord(line);
      int64_t n = 0;
      if (name == "inuse" && ParseInt64(value, n)) {
        out.push_back(MakePoint(metric, {}, n));
        break;
      }
    }
  }
  return out;
}

// The first line that starts with "TCP" after the opening line decides the result, and later ones
// are not tried. For "TCP: 9 (estab 7, closed 1)" the text between the parentheses is split at ",
// " and the pair "estab 7" gives 7.
std::optional<uint64_t> ParseSsEstab(std::string_view text) {
  size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(nl + 1);
  while (!rest.empty()) {
    nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.starts_with("TCP")) continue;
    size_t open = line.find('('), close = line.find(')');
    // Checked before the substr below, whose length would wrap around if ")" came first.
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
    std::string_view pairs = line.substr(open + 1, close - open - 1);
    for (;;) {
      size_t sep = pairs.find(", ");
      std::string_view pair = pairs.substr(0, sep);
      std::string_view name = core::NextWord(pair);
      std::string_view count = core::NextWord(pair);
      count = count.substr(0, count.find('/'));  // "timewait 16/0"
      uint64_t n = 0;
      if (name == "estab" && core::ParseUint64(count, n)) return n;
      if (sep == std::string_view::npos) break;
      pairs.remove_prefix(sep + 2);
    }
    return std::nullopt;
  }
  return std::nullopt;
}

core::Task<std::vector<Point>> ProcCollector::Metrics() {
  std::vector<Point> out;
  if (!config::G.CollectorOn("proc")) co_return out;
  {
    // The block closes the directory before the first co_await, so no handle is held while the
    // task is suspended.
    Dir dir = OpenProcDir(env_.paths());
    if (!dir) co_return out;
    auto n = CountProcesses(dir.get(), env_.paths());
    if (n.err) {
      log::Logln("E: get all procs fail", n.err);
      co_return out;
    }
    out.push_back(MakePoint("proc.num[]", {}, n.value));
  }
  auto uptime = SystemUptime(uptime_, env_.paths());
  // Without an uptime there is no report and no new state file, so the older time stays in place
  // for a later run.
  if (uptime.err) co_return out;
  if (uptime.value < 600 && !reboot_checked_) {
    // Set before the await, so the check is made once however it turns out.
    reboot_checked_ = true;
    co_await SendSystemRebootEvent(env_);
  }
  co_await report_.Send(uptime.value);
  // A dry run gives an empty error, which skips the log line just as a good write does. A failed
  // write does not cost the uptime point.
  if (core::Error e = report_.dryRun() ? core::Error() : WriteStateFile(env_.paths(), core::UnixSeconds(env_.clock()));
      e) {
    log::Logln("write uptime timestamp to /usr/local/vigil-nox/.uptime fail", e);
  }
  out.push_back(UptimePoint(uptime.value, GUname(), report_.systemInfo()));
  co_return out;
}

core::Task<std::vector<Point>> ProcNetMetrics(core::Env env) {
  std::vector<Point> out;
  if (!config::G.CollectorOn("net")) co_return out;
  // The directory is opened just to see that procfs is there, and closed again at once.
  if (!OpenProcDir(env.paths())) co_return out;
  if (auto text = core::ReadFile(env.paths().Proc("net/sockstat")); !text.err) {
    out = SockstatPoints(text.value);
  }
  // A failure or a run past 30 seconds leaves out "ss.estab" only; the sockstat points are kept.
  auto ss = co_await ShellOutput(env, "ss -s", std::chrono::seconds(30));
  if (!ss.err) {
    if (auto estab = ParseSsEstab(ss.value)) out.push_back(MakePoint("ss.estab", {}, *estab));
  }
  co_return out;
}

}  // namespace vigil::collect
