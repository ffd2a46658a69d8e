/*
 * Maps a request's method and target to a plain text page. RenderPprofPage strips the query and
 * the prefix, finds the rest in kPages and calls that entry's render function, which reads /proc
 * and asks the system at that moment; nothing is cached between requests. Helpers report a failed
 * read as an empty optional or as kUnavailable, so one missing figure does not spoil the others.
 * ServePprof only hands this function to the HTTP server.
 */
#include "core/pprof.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/text.h"

namespace vigil::core {
namespace {

constexpr std::string_view kPrefix = "/debug/pprof/";
constexpr std::string_view kUnavailable = "unavailable";

// ---- figures of this process ----

bool AllDigits(std::string_view s) {
  // The empty check is needed because all_of is true for an empty range.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The value of the "name:" line of a /proc status-style text, trimmed.
std::optional<std::string_view> FieldOf(std::string_view text, std::string_view name) {
  // The returned view points into text, so the text must outlive it.
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // The colon must follow the name directly, so "Pss" does not match a line such as
    // "Pss_Dirty:". The size test comes first to keep the index in range.
    if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == ':') {
      return TrimSpace(line.substr(name.size() + 1));
    }
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return std::nullopt;
}

// A whole number from a status-style field, with or without its " kB" unit.
std::string NumberField(const Result<std::string>& file, std::string_view name) {
  if (!file.ok()) return std::string(kUnavailable);
  auto v = FieldOf(file.value, name);
  if (!v) return std::string(kUnavailable);
  std::string_view s = *v;
  // "1234 kB" loses its last two characters and then the blank, leaving "1234".
  if (s.ends_with("kB")) s = TrimSpace(s.substr(0, s.size() - 2));
  return AllDigits(s) ? std::string(s) : std::string(kUnavailable);
}

// Open descriptors in ascending order, without the one used to list them.
std::optional<std::vector<int>> OpenFds(const std::string& proc_root) {
  DIR* dir = ::opendir((proc_root + "/self/fd").c_str());
  if (dir == nullptr) return std::nullopt;
  int own = ::dirfd(dir);
  std::vector<int> fds;
  while (const dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    int fd = -1;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), fd);
    // Skips "." and "..", which are not numbers, and the descriptor that opendir holds, which is
    // gone again after closedir.
    if (ec != std::errc() || end != name.data() + name.size() || fd == own) continue;
    fds.push_back(fd);
  }
  ::closedir(dir);
  std::sort(fds.begin(), fds.end());
  return fds;
}

// Seconds since this process started: boot-time clock now minus the start
// time in /proc/self/stat (clock ticks after boot, 22nd field).
std::string UptimeSeconds(const std::string& proc_root) {
  auto stat = ReadFile(proc_root + "/self/stat");
  if (!stat.ok()) return std::string(kUnavailable);
  // The command name may hold blanks and parentheses; fields follow the last ')'.
  size_t close = stat.value.rfind(')');
  if (close == std::string::npos) return std::string(kUnavailable);
  std::string_view rest = std::string_view(stat.value).substr(close + 1);
  std::string_view field;
  // The first field after the ')' is number 3, so the pass with i = 22 leaves the start time in
  // field. min() turns npos into the length, as substr would throw on npos; a text that is too
  // short ends with an empty field, which the number parser refuses.
  for (int i = 3; i <= 22; ++i) {
    rest = rest.substr(std::min(rest.find_first_not_of(' '), rest.size()));
    size_t end = std::min(rest.find(' '), rest.size());
    field = rest.substr(0, end);
    rest.remove_prefix(end);
  }
  uint64_t start_ticks = 0;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), start_ticks);
  long hz = ::sysconf(_SC_CLK_TCK);
  timespec now{};
  if (ec != std::errc() || end != field.data() + field.size() || hz <= 0 ||
      ::clock_gettime(CLOCK_BOOTTIME, &now) != 0) {
    return std::string(kUnavailable);
  }
  // With 100 ticks a second, a start at tick 12345 is 123.45 s after boot; at 200.50 s after boot
  // the uptime is 77.05.
  double up = static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9 -
              static_cast<double>(start_ticks) / static_cast<double>(hz);
  return fmt::format("{:.2f}", std::max(up, 0.0));
}

double Seconds(const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; }

// Fixes the root to "/proc" and gives the status page the parameterless form that kPages needs.
std::string StatusText() { return PprofStatusText("/proc"); }

std::string TasksText() {
  auto names = RunningTaskNames();
  std::string out = fmt::format("tasks: {}\n", names.size());
  for (const auto& n : names) {
    out += n;
    out += '\n';
  }
  return out;
}

std::string FdsText() {
  auto fds = OpenFds("/proc");
  if (!fds) return fmt::format("fds: {}\n", kUnavailable);
  std::string out;
  for (int fd : *fds) {
    std::string path = fmt::format("/proc/self/fd/{}", fd);
    char target[4096];
    // readlink adds no terminating zero, so the view is built from the returned length. A target
    // longer than the buffer is cut off.
    ssize_t n = ::readlink(path.c_str(), target, sizeof target);
    // Closed since the listing, or not ours to read: say so rather than guess.
    std::string_view shown = n < 0 ? kUnavailable : std::string_view(target, static_cast<size_t>(n));
    out += fmt::format("{} -> {}\n", fd, shown);
  }
  return out;
}

// One page: its name below the prefix, its text for the index, and the function that builds its
// body.
struct PageEntry {
  std::string_view name;
  std::string_view about;
  std::string (*render)();
};

// Declared ahead because kPages refers to it while its body walks kPages.
std::string IndexText();

constexpr PageEntry kPages[] = {
    {"", "this index", IndexText},
    {"status", "resident memory, PSS, CPU time, threads, open descriptors and uptime", StatusText},
    {"tasks", "running scheduler tasks by name", TasksText},
    {"fds", "open file descriptors and what each refers to", FdsText},
};

std::string IndexText() {
  std::string out = "vigil-nox profiling pages (figures of the agent process, read on every request)\n\n";
  for (const auto& p : kPages) {
    // The empty name is the index itself, which does not list itself.
    if (p.name.empty()) continue;
    out += fmt::format("{}{:<8} {}\n", kPrefix, p.name, p.about);
  }
  return out;
}

}  // namespace

std::string PprofStatusText(const std::string& proc_root) {
  // Read once for the three figures taken from it, so they come from the same reading.
  auto status = ReadFile(proc_root + "/self/status");
  auto rollup = ReadFile(proc_root + "/self/smaps_rollup");
  std::string cpu_user(kUnavailable), cpu_system(kUnavailable);
  rusage ru{};
  // CPU times come from the system call and not from proc_root, so they still show when that
  // directory is missing.
  if (::getrusage(RUSAGE_SELF, &ru) == 0) {
    cpu_user = fmt::format("{:.3f}", Seconds(ru.ru_utime));
    cpu_system = fmt::format("{:.3f}", Seconds(ru.ru_stime));
  }
  auto fds = OpenFds(proc_root);
  std::string out;
  out += fmt::format("vm_rss_kb: {}\n", NumberField(status, "VmRSS"));
  out += fmt::format("vm_hwm_kb: {}\n", NumberField(status, "VmHWM"));
  out += fmt::format("pss_kb: {}\n", NumberField(rollup, "Pss"));
  out += fmt::format("cpu_user_seconds: {}\n", cpu_user);
  out += fmt::format("cpu_system_seconds: {}\n", cpu_system);
  out += fmt::format("threads: {}\n", NumberField(status, "Threads"));
  out += fmt::format("open_fds: {}\n", fds ? std::to_string(fds->size()) : std::string(kUnavailable));
  out += fmt::format("uptime_seconds: {}\n", UptimeSeconds(proc_root));
  return out;
}

HttpPage RenderPprofPage(std::string_view method, std::string_view target) {
  // Without a '?', find gives npos and substr keeps the whole target.
  std::string_view path = target.substr(0, target.find('?'));
  if (!path.starts_with(kPrefix)) return {404, "404 page not found\n"};
  path.remove_prefix(kPrefix.size());
  for (const auto& p : kPages) {
    if (p.name != path) continue;
    // Tested after the name has matched, so a POST to an unknown page gives 404 and not 405. HEAD
    // gets the full body here; leaving it out of the reply is up to the server.
    if (method != "GET" && method != "HEAD") return {405, "405 method not allowed\n"};
    return {200, p.render()};
  }
  return {404, "404 page not found\n"};
}

// Not a coroutine itself: it returns the other overload's task.
Task<Error> ServePprof(std::string listen_addr) { return ServePprof(std::move(listen_addr), HttpServeOptions{}); }

Task<Error> ServePprof(std::string listen_addr, HttpServeOptions opts) {
  HttpRoute route = RenderPprofPage;
  return ServeHttp(std::move(listen_addr), std::move(route), std::move(opts));
}

}  // namespace vigil::core
