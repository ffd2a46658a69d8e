#include "core/subprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <dirent.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "core/offload.h"
#include "core/self_metrics.h"

extern char** environ;

namespace vigil::core {
namespace {

using asio::posix::stream_descriptor;
using namespace asio::experimental::awaitable_operators;

int PidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

struct Child {
  pid_t pid = -1;
  bool reaped = false;
  int status = 0;
};

// The runs under way: process group → marker entry. Scheduler thread.
std::map<pid_t, std::string>& LiveRuns() {
  static std::map<pid_t, std::string> runs;
  return runs;
}

// Keeps a run listed while its task waits on it.
class LiveRun {
 public:
  LiveRun(pid_t pgid, std::string entry) : pgid_(pgid) { LiveRuns()[pgid] = std::move(entry); }
  ~LiveRun() { LiveRuns().erase(pgid_); }
  LiveRun(const LiveRun&) = delete;
  LiveRun& operator=(const LiveRun&) = delete;

 private:
  pid_t pgid_;
};

// Any thread may start a child (a vendor thread finds its library with one).
std::string NextMarkerEntry() {
  static std::atomic<uint64_t> runs{0};
  return std::string(kRunMarker) + "=" + std::to_string(::getpid()) + "." + std::to_string(++runs);
}

// SIGKILL to the group; false when that failed while the leader is ours.
bool KillGroup(const Child& c) { return ::kill(-c.pid, SIGKILL) == 0 || c.reaped || errno == ESRCH; }

bool IsDigits(const char* s) {
  if (*s == 0) return false;
  for (; *s; ++s) {
    if (*s < '0' || *s > '9') return false;
  }
  return true;
}

// The whole environment of a process (at most 4 MiB); empty when unreadable.
std::string ReadEnviron(const std::string& pid) {
  std::string out;
  int fd = ::open(("/proc/" + pid + "/environ").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > (size_t{4} << 20)) break;
  }
  ::close(fd);
  return out;
}

bool HoldsEntry(const std::string& environ_text, const std::string& entry) {
  for (size_t pos = 0; pos < environ_text.size();) {
    size_t end = environ_text.find('\0', pos);
    if (end == std::string::npos) end = environ_text.size();
    if (environ_text.compare(pos, end - pos, entry) == 0) return true;
    pos = end + 1;
  }
  return false;
}

// Ends a run whose output went past its cap: a command with endless output
// would otherwise be read (and its output dropped) until the deadline.
struct OutputCap {
  size_t cap;
  std::shared_ptr<Child> child;
  stream_descriptor* out;
  stream_descriptor* err;
  SubprocessResult* res;

  void Stop(const char* stream) {
    if (res->output_capped) return;
    res->output_capped = true;
    res->err = Error(std::string(stream) + " exceeds " + std::to_string(cap) + " bytes; the command was killed");
    // As at the deadline: the group may outlive its leader.
    if (!KillGroup(*child)) res->kill_failed = true;
    // Closing both pipes also ends descendants that still write to them (SIGPIPE).
    boost::system::error_code ignored;
    out->close(ignored);
    err->close(ignored);
  }
};

Task<void> ReadAll(stream_descriptor& d, std::string& into, OutputCap& cap, const char* stream) {
  std::array<char, 16384> buf;
  for (;;) {
    boost::system::error_code ec;
    size_t n = co_await d.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (n > 0) {
      const size_t room = cap.cap - into.size();
      into.append(buf.data(), std::min(n, room));
      if (n > room) {
        cap.Stop(stream);
        co_return;
      }
    }
    if (ec) co_return;  // end of file, or the descriptor went away
  }
}

// Waits for the child to end and reaps it.
Task<void> WaitExit(std::shared_ptr<Child> c) {
  auto ex = co_await asio::this_coro::executor;
  int fd = PidfdOpen(c->pid);
  if (fd >= 0) {
    stream_descriptor pidfd(ex, fd);
    boost::system::error_code ec;
    co_await pidfd.async_wait(stream_descriptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) throw boost::system::system_error(ec);  // cancelled by the deadline
  }
  // Without pidfd (old kernels) poll; with it the child has already ended.
  asio::steady_timer t(ex);
  for (;;) {
    pid_t r = ::waitpid(c->pid, &c->status, WNOHANG);
    if (r == c->pid || (r < 0 && errno != EINTR)) {
      c->reaped = true;
      co_return;
    }
    t.expires_after(std::chrono::milliseconds(20));
    co_await t.async_wait(asio::use_awaitable);
  }
}

// Reaps a killed child without holding up the caller.
Task<void> ReapLater(std::shared_ptr<Child> c) {
  try {
    co_await WaitExit(c);
  } catch (...) {
  }
}

std::vector<char*> CStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Ends the processes of a finished run that left its group, off the scheduler.
Task<void> SweepMarked(std::string entry) {
  // Named first: g++ 12 destroys a temporary with captures twice inside co_await.
  auto sweep = [entries = std::vector<std::string>{std::move(entry)}] { return KillMarkedProcesses(entries); };
  co_await Offload(std::move(sweep));
}

// A program name without a slash is looked up in the PATH the child gets:
// the agent's own (posix_spawnp does that) when it inherits the agent's
// environment, else the one in its given environment. Returns the program
// to start and whether posix_spawnp is to search.
std::pair<std::string, bool> ProgramToStart(const SubprocessOptions& opts) {
  if (opts.program.find('/') != std::string::npos || !opts.env) return {opts.program, !opts.env};
  std::optional<std::string_view> given;
  for (const std::string& e : *opts.env) {
    if (e.starts_with("PATH=")) given = std::string_view(e).substr(5);
  }
  // Not found: an empty program fails the start with "no such file" rather
  // than running one of that name from the working directory.
  if (!given) return {std::string(), false};
  std::string_view path = *given;
  while (true) {
    const size_t colon = path.find(':');
    std::string dir(path.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + opts.program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return {candidate, false};
    }
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return {std::string(), false};
}

}  // namespace

size_t KillMarkedProcesses(const std::vector<std::string>& entries) {
  if (entries.empty()) return 0;
  const std::string self = std::to_string(::getpid());
  size_t killed = 0;
  for (int pass = 0; pass < 5; ++pass) {
    size_t found = 0;
    DIR* d = ::opendir("/proc");
    if (d == nullptr) return killed;
    while (const dirent* e = ::readdir(d)) {
      if (!IsDigits(e->d_name) || self == e->d_name) continue;
      const std::string env = ReadEnviron(e->d_name);
      for (const auto& entry : entries) {
        if (!HoldsEntry(env, entry)) continue;
        if (::kill(static_cast<pid_t>(std::atoi(e->d_name)), SIGKILL) == 0) ++found;
        break;
      }
    }
    ::closedir(d);
    killed += found;
    if (found == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // let a fork in flight show up
  }
  return killed;
}

void KillRunningChildren() {
  std::vector<std::string> entries;
  for (const auto& [pgid, entry] : LiveRuns()) {
    ::kill(-pgid, SIGKILL);
    entries.push_back(entry);
  }
  KillMarkedProcesses(entries);
}

Spawned SpawnChild(const SubprocessOptions& opts, int in, int out, int err) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  auto stream = [&fa](int fd, int target, int flags) {
    if (fd >= 0) {
      posix_spawn_file_actions_adddup2(&fa, fd, target);
    } else {
      posix_spawn_file_actions_addopen(&fa, target, "/dev/null", flags, 0);
    }
  };
  stream(in, STDIN_FILENO, O_RDONLY);
  stream(out, STDOUT_FILENO, O_WRONLY);
  stream(err, STDERR_FILENO, O_WRONLY);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A group of its own: the deadline ends every process the command started.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &all);  // the child starts with default signal handling

  std::vector<std::string> argv_s;
  argv_s.push_back(opts.program);
  argv_s.insert(argv_s.end(), opts.args.begin(), opts.args.end());
  auto argv = CStrings(argv_s);
  std::vector<std::string> env_s;
  if (opts.env) {
    env_s = *opts.env;
  } else {
    for (char** e = environ; e && *e; ++e) env_s.emplace_back(*e);
  }
  Spawned out_s;
  out_s.marker = NextMarkerEntry();
  std::erase_if(env_s, [](const std::string& e) { return e.starts_with(std::string(kRunMarker) + "="); });
  env_s.push_back(out_s.marker);
  auto envv = CStrings(env_s);

  pid_t pid = -1;
  const auto [program, search] = ProgramToStart(opts);
  out_s.err = search ? ::posix_spawnp(&pid, program.c_str(), &fa, &attr, argv.data(), envv.data())
                     : ::posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), envv.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (out_s.err == 0) out_s.pid = pid;
  return out_s;
}

Task<SubprocessResult> RunSubprocess(SubprocessOptions opts) {
  SubprocessResult res;
  auto ex = co_await asio::this_coro::executor;

  int out_p[2], err_p[2];
  if (::pipe2(out_p, O_CLOEXEC) != 0) {
    res.err = Error(std::string("pipe: ") + std::strerror(errno));
    co_return res;
  }
  if (::pipe2(err_p, O_CLOEXEC) != 0) {
    res.err = Error(std::string("pipe: ") + std::strerror(errno));
    ::close(out_p[0]);
    ::close(out_p[1]);
    co_return res;
  }

  const Spawned spawned = SpawnChild(opts, -1, out_p[1], err_p[1]);
  ::close(out_p[1]);
  ::close(err_p[1]);
  if (spawned.err != 0) {
    ::close(out_p[0]);
    ::close(err_p[0]);
    res.err = Error("fork/exec " + opts.program + ": " + std::strerror(spawned.err));
    co_return res;
  }
  const pid_t pid = spawned.pid;
  const std::string& marker = spawned.marker;
  res.pid = pid;
  LiveRun listed(pid, marker);

  auto child = std::make_shared<Child>();
  child->pid = pid;
  stream_descriptor out_d(ex, out_p[0]);
  stream_descriptor err_d(ex, err_p[0]);
  asio::steady_timer deadline(ex, opts.timeout);

  OutputCap cap{opts.max_output, child, &out_d, &err_d, &res};
  auto outcome = co_await ((ReadAll(out_d, res.out, cap, "command output") &&
                            ReadAll(err_d, res.err_text, cap, "command error output") && WaitExit(child)) ||
                           deadline.async_wait(asio::use_awaitable));

  if (outcome.index() == 1) {
    res.timed_out = true;
    Self().Add(self::kCommandTimeouts);
    // The group may outlive its leader (and hold our pipes), so it is killed
    // even when the leader was reaped.
    if (!KillGroup(*child)) res.kill_failed = true;
    if (!child->reaped) asio::co_spawn(ex, ReapLater(child), asio::detached);
    co_await SweepMarked(marker);
    co_return res;
  }
  if (res.output_capped) {
    Self().Add(self::kCommandCapped);
    co_await SweepMarked(marker);
  }
  if (WIFEXITED(child->status)) {
    res.exit_code = WEXITSTATUS(child->status);
  } else if (WIFSIGNALED(child->status)) {
    res.term_signal = WTERMSIG(child->status);
  }
  co_return res;
}

}  // namespace vigil::core
