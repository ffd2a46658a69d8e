#pragma once
// Child processes on the scheduler: posix_spawn, pipes read by the loop, the
// exit seen through a pidfd, and a deadline after which the child (or its
// whole process group) gets SIGKILL. A timed-out child is reaped in the
// background, so a process stuck in the kernel never blocks the scheduler.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/scheduler.h"

namespace vigil::core {

struct SubprocessOptions {
  std::string program;  // a path, or a name looked up in the agent's own PATH
  std::vector<std::string> args;  // arguments after the program name
  // The child's whole environment ("NAME=value"); nullopt passes the agent's own.
  std::optional<std::vector<std::string>> env;
  std::chrono::steady_clock::duration timeout = std::chrono::minutes(30);
  // The child leads a new process group, and the deadline kills the group.
  bool new_process_group = false;
  // Output kept per stream. A stream that goes past it ends the run: reading
  // stops and the child (or its group, see new_process_group) gets SIGKILL.
  size_t max_output = 32u << 20;
};

struct SubprocessResult {
  Error err;               // start failure, or output past max_output (see output_capped)
  bool timed_out = false;  // the deadline passed; the child was killed (unless kill_failed)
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

}  // namespace vigil::core
