/*
 * Runs the files of one directory as periodic metric producers, with the seconds between runs read
 * from the front of each file name. PluginDirectory rescans the directory, compares modification
 * times with those it knows and keeps a PluginScheduler for each file with a positive period. The
 * scheduler's task calls PluginRun, which takes a slot from a process-wide RunSlots, runs the file
 * through sh and turns its JSON output into points for the sink. A run that gets no slot within
 * its period is skipped, and one that fails or times out pushes nothing.
 */
#include "plugins/plugin.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "config/config.h"
#include "core/json_decode.h"
#include "core/json_slices.h"
#include "core/log.h"
#include "core/subprocess.h"
#include "core/text.h"
#include "core/timer.h"

namespace vigil::plugins {

namespace asio = boost::asio;

namespace {

// Keeps a period from a name like "99999999999_x.sh" within the clock's range.
constexpr int64_t kMaxCycle = int64_t{100} * 365 * 24 * 3600;

// Only the upper end is capped; zero and negative periods pass through. On a nanosecond clock the
// cap of 3,153,600,000 s is about 3.2e18 ticks, under the int64 limit of about 9.2e18.
std::chrono::steady_clock::duration Period(int64_t cycle) { return std::chrono::seconds(std::min(cycle, kMaxCycle)); }

// Like a lexical path clean: no "//", "." or ".." steps, no trailing "/".
std::string CleanPath(const std::string& p) {
  if (p.empty()) return ".";
  std::string s = std::filesystem::path(p).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? "." : s;
}

// The file as a word of a shell command line. A path without "/" would be
// looked up in PATH by the shell, so it is made explicit.
std::string ShellWord(const std::string& path) {
  return core::ShellQuote(path.find('/') == std::string::npos ? "./" + path : path);
}

// Where "sh" is found in the agent's PATH, for the time-out line.
const std::string& ShellProgramPath() {
  // Worked out once, on the first call; a later change of PATH is not seen.
  static const std::string path = [] {
    const char* env = std::getenv("PATH");
    std::string_view rest = env ? env : "";
    while (true) {
      size_t colon = rest.find(':');
      std::string dir(rest.substr(0, colon));
      // An empty PATH element means the current directory: "/usr/bin::/bin" tries /usr/bin/sh,
      // ./sh, then /bin/sh.
      std::string cand = (dir.empty() ? std::string(".") : dir) + "/sh";
      if (::access(cand.c_str(), X_OK) == 0) return cand;
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    return std::string("sh");
  }();
  return path;
}

// "exit status 1", "signal: killed", or the start failure.
core::Error ExitError(const core::SubprocessResult& r) {
  if (r.err) return r.err;
  if (r.term_signal != 0) {
    const char* name = ::strsignal(r.term_signal);
    std::string text = name ? name : std::to_string(r.term_signal);
    // strsignal gives "Killed"; only the first letter is lowered, for "signal: killed".
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return core::Error("signal: " + text);
  }
  if (r.exit_code != 0) return core::Error("exit status " + std::to_string(r.exit_code));
  return {};
}

// One item of a plugin's output, as printed.
struct OutputPoint {
  std::string metric;
  std::vector<std::string> tags;
  nlohmann::json value;
  int64_t time = 0;
  std::string replace_uuid;
};

template <class V>
void Describe(V& v, OutputPoint& p) {
  v("metric", p.metric);
  v("tags", p.tags);
  v("value", p.value);
  v("time", p.time);
  v("replace_uuid", p.replace_uuid);
}

RunSlots& PluginSlots() {
  // Never deleted, so a SlotHeld destroyed late in process exit still has an object to release
  // into.
  static RunSlots* slots = new RunSlots(kMaxPluginRuns);
  return *slots;
}

// Returns the slot however the run ends.
struct SlotHeld {
  // Create one only after Acquire returned true, or Release would add a slot nobody took.
  ~SlotHeld() { PluginSlots().Release(); }
};

// Skipped runs, logged as one line a minute.
struct SkipLog {
  int64_t count = 0;
  std::string example;
  core::MonoClock::time_point last{};

  // The first skip is logged at once, later ones are gathered until a skip comes a minute or more
  // after the last line. With skips at 0 s, 20 s and 70 s, the lines are written at 0 s (count 1)
  // and 70 s (count 2, naming the path from 20 s).
  void Add(const std::string& path) {
    ++count;
    if (example.empty()) example = path;
    const auto now = core::SchedulerNow();
    if (last != core::MonoClock::time_point{} && now - last < std::chrono::minutes(1)) return;
    log::Logf(
        "[W] plugins: {} runs skipped, every one of the {} run slots busy for the plugin's whole period (one: {})",
        count, kMaxPluginRuns, example);
    last = now;
    count = 0;
    example.clear();
  }
};
SkipLog& Skips() {
  static SkipLog* s = new SkipLog();
  return *s;
}

}  // namespace

// Lives in the frame of a suspended Acquire; the queue holds only a plain pointer to it, so it
// must be unlisted before that frame goes.
struct RunSlots::Waiter {
  asio::steady_timer* timer;
  bool granted = false;
};

RunSlots::RunSlots(size_t slots) : free_(slots) {}

// Takes a free slot without suspending, else queues for up to max_wait. A true result obliges the
// caller to call Release once.
core::Task<bool> RunSlots::Acquire(std::chrono::steady_clock::duration max_wait) {
  if (free_ > 0) {
    --free_;
    co_return true;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  Waiter w{&timer};
  waiters_.push_back(&w);
  // Off the list however the wait ends (timed out, or the task destroyed).
  struct Unlist {
    std::deque<Waiter*>& list;
    Waiter* w;
    ~Unlist() {
      // Release has already popped a granted waiter. Being declared last, this guard is destroyed
      // first, while the waiter and the queue entry's target still exist.
      if (!w->granted) std::erase(list, w);
    }
  } unlist{waiters_, &w};
  co_await core::WaitFor(timer, max_wait);
  // The flag decides, not how the wait ended: a timer that expired and one cancelled by Release
  // both resume here.
  co_return w.granted;
}

// Serves waiters oldest first. free_ grows only when nobody waits, so a newcomer can't take a slot
// ahead of the queue.
void RunSlots::Release() {
  if (waiters_.empty()) {
    ++free_;
    return;
  }
  Waiter* w = waiters_.front();
  waiters_.pop_front();
  w->granted = true;  // the slot passes to it directly
  w->timer->cancel();
}

// Reads the text before the first "_" as a signed decimal: "60_cpu.sh" gives 60, while "cpu.sh"
// and "_cpu.sh" give nothing. Zero and negative values are returned too; PluginDirectory::Add
// declines to run them.
std::optional<int64_t> PluginPeriod(std::string_view name) {
  const size_t cut = name.find('_');
  if (cut == std::string_view::npos) return std::nullopt;
  std::string_view num = name.substr(0, cut);
  if (!num.empty() && num[0] == '+') num.remove_prefix(1);  // from_chars takes "-" only
  std::string_view digits = num;
  // One sign at most: for "+-5_x.sh" the "-" stays in digits and fails the check below.
  if (!digits.empty() && digits[0] == '-' && name[0] != '+') digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  int64_t v = 0;
  // With the characters already checked, what can still fail is the range, as with a 20-digit
  // number.
  auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
  if (ec != std::errc() || end != num.data() + num.size()) return std::nullopt;
  return v;
}

std::map<std::string, Plugin> listPlugins(const std::string& dir) {
  std::map<std::string, Plugin> out;
  struct stat st {};
  if (dir.empty() || ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    log::Logln("[E] can not list files under", dir);
    return out;
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error; only errno tells them apart, so it is
  // cleared first.
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  // Saved before closedir, which may set errno itself.
  const int read_err = errno;
  ::closedir(d);
  if (read_err != 0) {
    log::Logln("[E] can not list files under", dir);
    return out;
  }
  for (const auto& name : names) {
    std::optional<int64_t> cycle = PluginPeriod(name);
    if (!cycle) continue;
    const std::string path = CleanPath(dir + "/" + name);
    // lstat describes a symbolic link itself, so the recorded MTime is that of the link, not of
    // its target.
    struct stat es {};
    // An entry gone since the listing is simply not there this scan.
    if (::lstat(path.c_str(), &es) != 0 || S_ISDIR(es.st_mode)) continue;
    out[path] = Plugin{path, static_cast<int64_t>(es.st_mtime), *cycle};
  }
  return out;
}

// The task shares ownership of the plugin but holds the sink by plain pointer, so the sink must
// outlive it. plugin_ must be declared before task_ in the class, because the task's initialisers
// read it.
PluginScheduler::PluginScheduler(core::Env env, wire::PointSink& sink, Plugin p)
    : plugin_(std::make_shared<const Plugin>(std::move(p))),
      task_(Period(plugin_->Cycle), [env, sink = &sink, p = plugin_] { return PluginRun(env, *sink, *p); }) {}

void PluginScheduler::Schedule() { task_.Schedule("plugin " + plugin_->FilePath); }

void PluginScheduler::Stop() { task_.Stop(); }

const Plugin& PluginScheduler::plugin() const { return *plugin_; }

std::unique_ptr<PluginScheduler> NewPluginScheduler(core::Env env, wire::PointSink& sink, Plugin p) {
  return std::make_unique<PluginScheduler>(env, sink, std::move(p));
}

void PluginDirectory::Add(const std::map<std::string, Plugin>& found) {
  for (const auto& [path, p] : found) {
    auto k = known_.find(path);
    // Any difference in MTime counts as a change, an older time included.
    if (k != known_.end() && k->second.MTime == p.MTime) continue;
    // Recorded before the period check, so a file with a bad period is warned about once per
    // change, not on each scan.
    known_[path] = p;
    schedulers_.erase(path);  // a changed file restarts its period
    if (p.Cycle <= 0) {
      log::Logf("[W] plugin {} has period {}; it is not run", path, p.Cycle);
      continue;
    }
    auto sched = NewPluginScheduler(env_, *sink_, p);
    sched->Schedule();
    schedulers_[path] = std::move(sched);
  }
}

// Drops files that are gone or changed, then lets Add start the new and changed ones. An empty
// listing therefore stops every plugin.
void PluginDirectory::Scan() {
  std::map<std::string, Plugin> found = listPlugins(config::G.Plugin);
  for (auto it = known_.begin(); it != known_.end();) {
    auto f = found.find(it->first);
    if (f != found.end() && f->second.MTime == it->second.MTime) {
      ++it;
      continue;
    }
    // Must come before the erase from known_, which destroys the key that it->first refers to.
    schedulers_.erase(it->first);  // closes its quit queue
    it = known_.erase(it);
  }
  Add(found);
}

namespace {

// Holds only a weak handle while asleep, so it doesn't prolong the directory's life; it ends at
// the first wake-up after the handle has expired.
core::Task<void> ScanEvery(std::weak_ptr<PluginDirectory*> dir, std::chrono::steady_clock::duration period) {
  for (;;) {
    co_await core::SleepFor(period);
    std::shared_ptr<PluginDirectory*> alive = dir.lock();
    if (!alive) co_return;
    (*alive)->Scan();
  }
}

}  // namespace

void PluginDirectory::Start(std::chrono::steady_clock::duration period) {
  // The first scan runs before Start returns, so plugins don't wait a scan period to be scheduled.
  Scan();
  std::weak_ptr<PluginDirectory*> dir = self_;
  core::Spawn("loopDetect", ScanEvery(std::move(dir), period));
}

// Parses the whole text in one go; PluginRun parses in slices instead and shares only the decoding
// step.
core::Result<std::vector<wire::Point>> ParsePluginOutput(std::string_view out) {
  core::Result<nlohmann::json> parsed = core::ParseJson(out);
  if (parsed.err) return parsed.err;
  return DecodePluginOutput(parsed.value);
}

core::Result<std::vector<wire::Point>> DecodePluginOutput(const nlohmann::json& doc) {
  std::vector<OutputPoint> items;
  // One item that fails to decode rejects the whole output; no partial list is returned.
  if (core::Error e = core::DecodeJson(doc, items, ""); e) return e;
  std::vector<wire::Point> points;
  points.reserve(items.size());
  for (auto& it : items) {
    wire::Point p;
    p.Metric = std::move(it.metric);
    p.Tags = std::move(it.tags);
    p.Value = wire::ValueFromJson(it.value);
    p.Time = it.time;
    p.ReplaceUUID = std::move(it.replace_uuid);
    points.push_back(std::move(p));
  }
  return points;
}

core::Task<void> PluginRun(core::Env env, wire::PointSink& sink, Plugin p) {
  const std::string path = CleanPath(p.FilePath);
  if (!co_await PluginSlots().Acquire(Period(p.Cycle))) {
    Skips().Add(path);
    co_return;
  }
  // Held until the coroutine ends, so the slot also covers parsing and the push, not just the
  // process.
  SlotHeld held;
  struct stat st {};
  // The file may have been removed since the scan that scheduled it.
  if (::stat(path.c_str(), &st) != 0) {
    log::Logln("no such plugin:", path);
    co_return;
  }
  const bool debug = config::G.Debug;
  if (debug) log::Logln(path, "running...");

  core::Command cmd;
  cmd.argv = {"sh", "-c", ShellWord(path)};
  // Half a second short of the period, so a run is stopped before the next is due: a period of 10
  // gives 9.5 s.
  cmd.deadline = Period(p.Cycle) - std::chrono::milliseconds(500);
  cmd.max_output = kMaxPluginOutput;
  core::SubprocessResult r = co_await env.commands().Run(std::move(cmd));

  core::Error kill_err;
  if (r.timed_out) {
    log::Logf("timeout, process:{} will be killed", ShellProgramPath());
    if (r.kill_failed) {
      kill_err = core::Error("kill of process group " + std::to_string(r.pid) + " failed");
      log::Logln("kill failed, error:", kill_err);
    }
  }
  // Error text alone doesn't end the run; with exit status 0 the output is still parsed and
  // pushed.
  if (!r.err_text.empty()) log::Logf("[E] exec {} fail: {}", path, r.err_text);
  // Checked ahead of the exit status, so a run killed for time isn't reported again as a failed
  // one.
  if (r.timed_out) {
    if (!r.kill_failed && debug) log::Logf("[I] timeout and kill process {} successfully", path);
    if (r.kill_failed) log::Logf("[E] kill process {} occur error {}", path, kill_err.message());
    co_return;
  }
  if (r.output_capped) {
    log::Logf("[E] plugin {} output passed {} bytes; killed, output dropped", path, kMaxPluginOutput);
    co_return;
  }
  // A non-zero exit discards the output, even if it is valid JSON.
  if (core::Error e = ExitError(r); e) {
    log::Logf("[E] exec plugin {} occur error: {}", path, e.message());
    co_return;
  }
  if (r.out.empty()) {
    if (debug) log::Logln("[D] stdout of", path, "is blank");
    co_return;
  }
  // Up to 4 MiB of output: parsed in slices, so the metrics go on meanwhile.
  core::Result<nlohmann::json> parsed = co_await core::ParseJsonInSlices(r.out);
  // Carries a syntax error into the same result type, so one check below covers both bad JSON and
  // items of the wrong shape.
  core::Result<std::vector<wire::Point>> items =
      parsed.err ? core::Result<std::vector<wire::Point>>(parsed.err) : DecodePluginOutput(parsed.value);
  if (items.err) {
    log::Logf("[E] json.Unmarshal stdout of {} fail. error:{} stdout: {}\n", path, items.err.message(), r.out);
    co_return;
  }
  if (items.value.empty() && debug) {
    log::Logf("[D] {} item result is empty", path);
    co_return;
  }
  // Logged before the push, which moves the points away.
  if (debug) {
    log::Logf("I: >>> plugin push {} metrics", items.value.size());
    log::Logln("I: >>> plugin items:", items.value);
    log::Logln(r.out);
    if (!items.value.empty()) log::Logln("I: >>> plugin first item r_uuid:", items.value.front().ReplaceUUID);
  }
  // Held by the outbound buffer until the server takes it.
  sink.Push(std::move(items.value));
}

}  // namespace vigil::plugins
