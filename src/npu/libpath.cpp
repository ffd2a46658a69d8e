/*
 * Locates a driver library on disk and accepts it only after checking owner and permission bits.
 * GetDriverLibPath tries the directories of LD_LIBRARY_PATH first and falls back to the loader
 * cache, read by piping ldconfig into grep; candidates from either source go through checkAbsPath,
 * which vets the resolved file and the directories above it. Failures travel upward as text, each
 * layer adding its own prefix, so the final message carries the reasons of both sources. CheckPath
 * is a separate check for paths that must not go through a link.
 */
#include "npu/libpath.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/log.h"
#include "core/subprocess.h"
#include "core/text.h"

namespace vigil::npu {

namespace {

// The cache listing is small; a runaway command is cut here.
constexpr size_t kMaxListingBytes = 8u << 20;

// Builds "op path: reason". CheckPath searches this text for the wording of a missing file, so a
// change of format or wording can alter its result.
std::string StatError(const char* op, const std::string& path, int err) {
  return fmt::format("{} {}: {}", op, path, core::ErrnoText(err));
}

// The directory part: everything before the last slash, cleaned ("a" -> ".", "/a" -> "/").
std::string Dir(const std::string& path) {
  // The slash is kept in the cut, so "/a" yields "/" and not an empty string. A trailing slash
  // costs one extra step: "/a/b/" gives "/a/b", and only the next call gives "/a".
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return CleanPath(path.substr(0, slash + 1));
}

// Works on the text alone apart from getcwd: "." and ".." are removed before any link is looked
// at, and the path need not exist.
core::Result<std::string> Abs(const std::string& path) {
  if (!path.empty() && path[0] == '/') return CleanPath(path);
  std::array<char, PATH_MAX> cwd{};
  if (::getcwd(cwd.data(), cwd.size()) == nullptr) return core::Error("getwd: " + core::ErrnoText(errno));
  return CleanPath(std::string(cwd.data()) + "/" + path);
}

// Every link resolved; a missing component fails.
core::Result<std::string> EvalSymlinks(const std::string& absPath) {
  // With a null buffer realpath allocates the result, which has to be freed here once it is
  // copied.
  char* resolved = ::realpath(absPath.c_str(), nullptr);
  if (resolved == nullptr) return core::Error(StatError("lstat", absPath, errno));
  std::string out(resolved);
  std::free(resolved);
  return out;
}

// Removes these characters everywhere, not only at the ends, so a path containing a blank comes
// out changed.
std::string trimSpaceTable(std::string s) {
  std::erase_if(s, [](char c) { return c == ' ' || c == '\t' || c == '\n'; });
  return s;
}

// Empty pieces are kept: "a::b" gives "a", "" and "b", and an empty string gives one empty piece.
// `sep` must not be empty, or the search would never advance.
std::vector<std::string> SplitOn(const std::string& s, const std::string& sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t pos; (pos = s.find(sep, start)) != std::string::npos; start = pos + sep.size()) {
    out.push_back(s.substr(start, pos - start));
  }
  out.push_back(s.substr(start));
  return out;
}

// ---- the ldconfig | grep pipeline ----

// How a child ended, as the error text of a failed wait ("" when it exited 0).
std::string ExitText(int status) {
  if (WIFEXITED(status)) {
    return WEXITSTATUS(status) == 0 ? "" : fmt::format("exit status {}", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    std::string name = ::strsignal(WTERMSIG(status));
    // Turns "Killed" into "killed", giving "signal: killed". The cast to unsigned char is needed
    // because tolower is undefined for negative values.
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return "signal: " + name;
  }
  return "unknown exit";
}

// Waits for a child until `deadline` (on its pidfd where the kernel has
// them), then kills its group; always reaps it.
int WaitChild(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  // Zero or a negative number would make waitpid and kill address a process group or many
  // processes instead of one child. The 0 returned reads as a normal exit in ExitText.
  if (pid <= 0) return 0;
  if (const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); fd >= 0) {
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) break;
      pollfd p{fd, POLLIN, 0};
      // Sleeps at most a second at a time, which keeps the value within int; the loop then works
      // out the remaining time again.
      const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
      if (ready > 0 || (ready < 0 && errno != EINTR)) break;
    }
    ::close(fd);
  }
  int status = 0;
  // Collects the status after the poll, and does the whole waiting, in steps of 2 ms, where no
  // pidfd could be opened. waitpid comes before the deadline test, so a child that has already
  // ended is reaped with its real status even when the deadline is past.
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return 0;  // not ours to wait for any more
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ::kill(-pid, SIGKILL);
  // Blocks without a time limit, which is acceptable only because SIGKILL has just been sent; an
  // interrupted wait is repeated.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Starts argv[0] without a shell, as every child of the agent starts (a
// group of its own, the run marker): stdin from `in` (or /dev/null), stdout
// to `out`, stderr to /dev/null, a fixed small environment.
core::Spawned Spawn(const std::vector<std::string>& args, int in, int out) {
  core::SubprocessOptions opts;
  opts.program = args[0];
  opts.args.assign(args.begin() + 1, args.end());
  opts.env = std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"};
  return core::SpawnChild(opts, in, out, -1);
}

// Resetting to -1 makes a second call harmless, so the error paths need not track which ends are
// already closed.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Runs ldconfig with its output piped into grep and returns grep's output.
// grep's output is read while both run (a full pipe would otherwise stall
// them), every child is reaped on every way out, and both are killed at the
// deadline. grep's own failure (it exits 1 when nothing matched) is only logged.
core::Result<std::string> RunCacheListing(const LibLocator& loc, const std::string& name) {
  const auto deadline = std::chrono::steady_clock::now() + loc.deadline;
  int toGrep[2] = {-1, -1};
  // Close-on-exec keeps the children from inheriting pipe ends they were not given. A grep holding
  // the write end of its own input would never see the end of it.
  if (::pipe2(toGrep, O_CLOEXEC) != 0) {
    return core::Error(fmt::format("command exec failed: pipe: {}", core::ErrnoText(errno)));
  }
  int fromGrep[2] = {-1, -1};
  if (::pipe2(fromGrep, O_CLOEXEC) != 0) {
    // Saved first, because the closes below may change errno.
    const int err = errno;
    CloseFd(toGrep[0]);
    CloseFd(toGrep[1]);
    return core::Error(fmt::format("get pipe failed: pipe: {}", core::ErrnoText(err)));
  }
  // grep starts first, so a reader is waiting when ldconfig begins to write. It matches `name` as
  // a pattern anywhere in a line; the exact comparison is left to parserLibPath.
  const core::Spawned grep = Spawn({loc.grep, name}, toGrep[0], fromGrep[1]);
  CloseFd(toGrep[0]);
  // The parent has to give up its write end, or the read loop would never get the 0 that marks the
  // end of grep's output.
  CloseFd(fromGrep[1]);
  if (grep.err != 0) {
    CloseFd(toGrep[1]);
    CloseFd(fromGrep[0]);
    return core::Error(fmt::format("command exec failed: fork/exec {}: {}", loc.grep, core::ErrnoText(grep.err)));
  }

  std::vector<std::string> ldArgs{loc.ldconfig};
  ldArgs.insert(ldArgs.end(), loc.ldconfigArgs.begin(), loc.ldconfigArgs.end());
  const core::Spawned ld = Spawn(ldArgs, -1, toGrep[1]);
  CloseFd(toGrep[1]);  // grep sees the end of its input once ldconfig is done

  std::string out;
  bool killed = false;
  // If ldconfig did not start, there is nothing to read: grep meets an empty input, ends by itself
  // and is reaped below.
  if (ld.err == 0) {
    std::array<char, 16384> buf;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // The size is tested before each read, so `out` can pass the cap by at most one buffer of
      // 16384 bytes.
      if (left.count() <= 0 || out.size() > kMaxListingBytes) {
        ::kill(-ld.pid, SIGKILL);
        ::kill(-grep.pid, SIGKILL);
        killed = true;
        break;
      }
      pollfd p{fromGrep[0], POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
      if (ready < 0 && errno != EINTR) break;
      if (ready <= 0) continue;
      const ssize_t n = ::read(fromGrep[0], buf.data(), buf.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;
      out.append(buf.data(), static_cast<size_t>(n));
    }
  }
  // Closed before the waits, so a grep still writing after an early exit from the loop fails on
  // the broken pipe and does not block on a full one.
  CloseFd(fromGrep[0]);

  core::Error err;
  if (ld.err != 0) {
    err = core::Error(fmt::format("command exec failed: fork/exec {}: {}", loc.ldconfig, core::ErrnoText(ld.err)));
  } else if (std::string why = ExitText(WaitChild(ld.pid, deadline)); !why.empty()) {
    err = core::Error("command exec failed: " + why);
  }
  // After a kill the deadline is moved to now, so WaitChild goes almost straight to its own kill
  // and the final reaping.
  if (std::string why = ExitText(WaitChild(grep.pid, killed ? std::chrono::steady_clock::now() : deadline));
      !why.empty()) {
    log::Logf("command exec failed, {}", why);
  }
  // Returned only here, after both children are reaped. With no match the result is an empty
  // listing, which FindLibInListing then reports as "EOF".
  if (err) return err;
  return out;
}

}  // namespace

// Shortens a path by its text only: "/a/./b//../c" becomes "/a/c" and "a/.." becomes ".". At the
// root ".." is dropped, so "/.." is "/", while a relative path keeps its leading ones, as in
// "../../x".
std::string CleanPath(const std::string& path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string> parts;
  for (const std::string& part : SplitOn(path, "/")) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.push_back('/');
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

// lstat does not follow the last component, so a link whose target is gone still counts as
// existing.
bool IsLexist(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// `mode` is a mask of forbidden bits, not the wanted mode: with 022, a file of 0755 passes and one
// of 0775 fails on 020. Success returns the resolved path, which callers should use from then on
// in place of the name they passed.
core::Result<std::string> CheckOwnerAndPermission(const std::string& path, unsigned mode, unsigned uid) {
  if (path.empty()) return core::Error("empty path");
  auto abs = Abs(path);
  if (abs.err) return core::Error("abs failed " + abs.err.message());
  auto resolved = EvalSymlinks(abs.value);
  if (resolved.err) return core::Error("evalSymlinks failed " + resolved.err.message());
  struct stat st {};
  if (resolved.value != abs.value) {
    // The name is (or passes through) a link: whoever owns it decides what is loaded.
    if (::lstat(abs.value.c_str(), &st) != 0) {
      return core::Error("lstat failed, " + StatError("lstat", abs.value, errno));
    }
    if (st.st_uid != uid) return core::Error("symlinks owner may not root");
  }
  if (::stat(resolved.value.c_str(), &st) != 0) {
    return core::Error("stat failed " + StatError("stat", resolved.value, errno));
  }
  if (st.st_uid == uid && (st.st_mode & 0777 & mode) == 0) return resolved.value;
  return core::Error("check uid or mode failed");
}

// Checks the file, then each parent up to and including walkRoot: for /r/lib/x.so under /r these
// are /r/lib and /r. Whoever can write to one of these directories could replace what lies below
// it. A file that resolves outside walkRoot is followed up to "/".
core::Result<std::string> checkAbsPath(const std::string& path, const std::string& walkRoot) {
  auto resolved = CheckOwnerAndPermission(path, kForbiddenLibMode, kRootUid);
  if (resolved.err) return core::Error(fmt::format("{}: {}", path, resolved.err.message()));
  // Cleaned but not resolved, while `cur` comes from a resolved path. If walkRoot itself goes
  // through a link, the two never match and the walk continues to "/".
  const std::string root = CleanPath(walkRoot);
  std::string cur = resolved.value;
  for (int checked = 0;; ++checked) {
    if (checked >= kMaxParentDirs) return core::Error("absolute path check failed");
    if (cur == "/" || cur == root) break;
    const std::string parent = Dir(cur);
    if (auto r = CheckOwnerAndPermission(parent, kForbiddenLibMode, kRootUid); r.err) {
      return core::Error(fmt::format("{}: {}", parent, r.err.message()));
    }
    cur = parent;
  }
  return resolved.value;
}

// Looks for the nearest existing ancestor and refuses it if resolving changes it; the missing rest
// is accepted. For /a/b/new with only /a/b present, /a/b is checked and /a/b/new returned. An
// absolute path therefore succeeds even when its file is missing, and an empty one comes back
// empty.
core::Result<std::string> CheckPath(const std::string& path) {
  if (path.empty()) return path;
  const core::Error notExist("file does not exist");
  std::string cur = path;
  for (;;) {
    if (IsLexist(cur)) {
      auto abs = Abs(cur);
      if (abs.err) return core::Error("get the absolute path failed: " + abs.err.message());
      auto resolved = EvalSymlinks(abs.value);
      if (resolved.err) {
        // Reached by a link with a missing target: IsLexist sees the link, but realpath fails.
        if (resolved.err.message().find("no such file or directory") != std::string::npos) return notExist;
        return core::Error("get the symlinks path failed: " + resolved.err.message());
      }
      if (resolved.value != abs.value) return core::Error("can't support symlinks");
      auto absIn = Abs(path);
      if (absIn.err) return core::Error("get the absolute path failed: " + absIn.err.message());
      return absIn.value;
    }
    const std::string parent = Dir(cur);
    // A relative path has run out of named directories; an absolute one stops at "/" at the
    // latest, which exists.
    if (parent == ".") return notExist;
    cur = parent;
  }
}

// For "\tlibx.so (libc6) => /lib/libx.so\n" the left side splits into "\tlibx.so", "(libc6)" and
// an empty piece; the first equals "libx.so" once trimmed, and "/lib/libx.so" is returned. Only
// the first 20 pieces are compared, empty ones included.
std::optional<std::string> parserLibPath(const std::string& line, const std::string& libraryName) {
  const auto pieces = SplitOn(line, "=>");
  if (pieces.size() < 2) return std::nullopt;
  const auto fields = SplitOn(pieces[0], " ");
  for (size_t i = 0; i < fields.size() && i < 20; ++i) {
    if (!fields[i].empty() && trimSpaceTable(fields[i]) == libraryName) return trimSpaceTable(pieces[1]);
  }
  return std::nullopt;
}

// The first matching line wins. Only lines ended by a line feed are examined, so an incomplete
// last line is never taken for a path. Lines that do not match count towards the limit too.
core::Result<std::string> FindLibInListing(const std::string& listing, const std::string& libraryName) {
  size_t start = 0;
  for (int examined = 0; examined < kMaxCacheLines; ++examined) {
    const size_t lf = listing.find('\n', start);
    if (lf == std::string::npos) return core::Error("EOF");
    if (auto path = parserLibPath(listing.substr(start, lf + 1 - start), libraryName)) return *path;
    start = lf + 1;
  }
  return core::Error("too many items in command stdout");
}

core::Result<std::string> getLibFromEnv(const std::string& libraryName, const std::string& ldLibraryPath,
                                        const std::string& walkRoot) {
  if (ldLibraryPath.size() > kMaxLibPathLen) return core::Error("invalid library path env");
  std::vector<std::string> candidates;
  // An empty piece, as in "a::b" or an empty variable, means the current directory: the candidate
  // is then the bare library name.
  for (const std::string& dir : SplitOn(ldLibraryPath, ":")) {
    std::string joined = dir;
    joined.append("/").append(libraryName);
    const std::string candidate = CleanPath(dir.empty() ? libraryName : joined);
    if (candidate.size() <= kMaxLibPathLen && IsLexist(candidate)) candidates.push_back(candidate);
  }
  if (candidates.empty()) return core::Error("file path no exist or too long");
  std::string errs;
  // The first candidate that passes wins, in list order. If none does, the reasons are joined as
  // "[first; second;]".
  for (const std::string& candidate : candidates) {
    auto checked = checkAbsPath(candidate, walkRoot);
    if (!checked.err) return checked.value;
    if (!errs.empty()) errs += ' ';
    errs.append(checked.err.message()).append(";");
  }
  return core::Error("lib path is invalid, [" + errs + "]");
}

// The cache only suggests a path; it gets the same checks as one from the environment.
core::Result<std::string> getLibFromLdCmd(const std::string& libraryName, const LibLocator& loc) {
  auto listing = RunCacheListing(loc, libraryName);
  if (listing.err) return listing.err;
  auto path = FindLibInListing(listing.value, libraryName);
  if (path.err) return core::Error("can't find valid lib: " + path.err.message());
  auto checked = checkAbsPath(path.value, loc.walkRoot);
  if (checked.err) {
    return core::Error("driver lib is not exist or it's permission is invalid, " + checked.err.message());
  }
  return checked.value;
}

core::Result<std::string> GetDriverLibPath(const std::string& libraryName, const LibLocator& loc) {
  std::string env;
  // A value in the locator replaces the environment variable even when it is empty; the process
  // environment is read only when none is set.
  if (loc.ldLibraryPath) {
    env = *loc.ldLibraryPath;
  } else if (const char* v = std::getenv("LD_LIBRARY_PATH")) {
    env = v;
  }
  auto fromEnv = getLibFromEnv(libraryName, env, loc.walkRoot);
  if (!fromEnv.err) return fromEnv.value;
  auto fromLd = getLibFromLdCmd(libraryName, loc);
  if (!fromLd.err) return fromLd.value;
  return core::Error(fmt::format("cannot found valid driver lib, fromEnv: {}, fromLdCmd: {}", fromEnv.err.message(),
                                 fromLd.err.message()));
}

}  // namespace vigil::npu
