#pragma once
// Child processes on the scheduler: posix_spawn, pipes read by the loop, the
// exit seen through a pidfd, and a deadline. Every child leads a process
// group of its own and carries a marker in its environment
// (VIGIL_NOX_RUN=<agent pid>.<run>), which its descendants inherit. At the
// deadline, at the output cap and at the agent's stop the whole group gets
// SIGKILL, and so does every process still carrying the run's marker (one
// that left the group with setsid or setpgid). A timed-out child is reaped
// in the background, so a process stuck in the kernel never blocks the
// scheduler.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/scheduler.h"

namespace vigil::core {

struct SubprocessOptions {
  // A path, or a name looked up in the PATH the child gets (that of `env`,
  // or the agent's own when `env` is nullopt).
  std::string program;
  std::vector<std::string> args;  // arguments after the program name
  // The child's whole environment ("NAME=value"); nullopt passes the agent's own.
  std::optional<std::vector<std::string>> env;
  std::chrono::steady_clock::duration timeout = std::chrono::minutes(30);
  // Output kept per stream. A stream that goes past it ends the run: reading
  // stops and the child's group gets SIGKILL.
  size_t max_output = 32u << 20;
};

struct SubprocessResult {
  Error err;                   // start failure, or output past max_output (see output_capped)
  bool timed_out = false;      // the deadline passed; the child was killed (unless kill_failed)
  bool output_capped = false;  // a stream passed max_output; out/err_text hold its first bytes
  bool kill_failed = false;
  int pid = -1;
  int exit_code = -1;    // when the child exited by itself
  int term_signal = 0;   // when a signal ended it
  std::string out;       // standard output
  std::string err_text;  // standard error, kept apart
};

// Standard input is /dev/null. Never throws for child failures.
Task<SubprocessResult> RunSubprocess(SubprocessOptions opts);

// Starts a child as RunSubprocess does (a process group of its own, default
// signal handling, the run marker in its environment, the program found in
// the PATH it gets), with `in`, `out` and `err` as its standard streams (-1:
// /dev/null); `timeout` and `max_output` are the caller's to keep. For a
// caller off the scheduler that waits for the child itself; any thread.
struct Spawned {
  int pid = -1;
  int err = 0;         // errno of a failed start
  std::string marker;  // its run marker entry ("VIGIL_NOX_RUN=...")
};
Spawned SpawnChild(const SubprocessOptions& opts, int in, int out, int err);

// The name of the environment marker.
inline constexpr const char* kRunMarker = "VIGIL_NOX_RUN";

// SIGKILL to every process whose environment holds one of `entries`
// ("VIGIL_NOX_RUN=..."), other than the calling process; passes over /proc
// until one finds none (a process may fork while it is looked for), at most
// five. Returns how many were signalled. Blocking: run it off the scheduler,
// or at the agent's stop.
size_t KillMarkedProcesses(const std::vector<std::string>& entries);

// At the agent's stop: ends the group and the marked processes of every run
// still going. Scheduler thread.
void KillRunningChildren();

}  // namespace vigil::core
