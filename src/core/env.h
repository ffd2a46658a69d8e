#pragma once
// What code reaches of the outside world, in one place: the wall clock, child
// processes and where the host's trees are. The agent's Env (SystemEnv) is
// the real clock, real children and the configured paths; whatever runs a
// command or stamps a time takes an Env, and a test hands its own (a fake
// clock, a table of command answers, fixture trees).
//
// An Env only points at its parts: they outlive it, and it is cheap to copy,
// so coroutines take it by value.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/host_paths.h"
#include "core/scheduler.h"
#include "core/subprocess.h"

namespace vigil::core {

// The PATH of host command lines when "pathEnv" is empty (the repetitions
// are part of the value).
inline constexpr std::string_view kBuiltinPath =
    "/opt/MegaRAID/storcli:/opt/MegaRAID/MegaCli:/opt/SAS2IRCU:/opt/SAS3IRCU:/usr/local/bin:/usr/local/bin:"
    "/sbin:/bin:/usr/sbin:/usr/bin:/usr/local/sbin:/usr/sbin:/sbin:/usr/local/sbin:/usr/sbin:/sbin:"
    "/opt/dell/srvadmin/sbin";

// One child process.
struct Command {
  // argv[0] is a path, or a name looked up in the PATH the child gets (its
  // own environment's, or the agent's when it inherits the agent's).
  std::vector<std::string> argv;
  // The child's whole environment ("NAME=value"); nullopt passes the agent's own.
  std::optional<std::vector<std::string>> env;
  std::chrono::steady_clock::duration deadline = std::chrono::minutes(30);
  // Output kept per stream; past it the child's group is killed and the run
  // ends with output_capped.
  size_t max_output = 32u << 20;
};

// Runs commands. Every child leads a process group of its own, and the whole
// group is killed at the deadline, at the output cap and at the agent's stop
// (see core/subprocess.h). Never throws for a child's failure.
class Commands {
 public:
  virtual ~Commands() = default;
  virtual Task<SubprocessResult> Run(Command cmd) const = 0;
};

// Real children.
const Commands& SystemCommands();

class Env {
 public:
  Env(const Clock& clock, const Commands& commands, const HostPaths& paths, const std::string& command_path)
      : clock_(&clock), commands_(&commands), paths_(&paths), command_path_(&command_path) {}

  const Clock& clock() const { return *clock_; }
  const Commands& commands() const { return *commands_; }
  const HostPaths& paths() const { return *paths_; }

  // The PATH host command lines get: the "pathEnv" setting, or the built-in
  // PATH when that is empty.
  std::string CommandPath() const;
  // A host command line: "/bin/bash -c LINE" with only PATH (CommandPath)
  // and LANG in its environment.
  Command ShellLine(std::string line, std::chrono::steady_clock::duration deadline) const;

 private:
  const Clock* clock_;
  const Commands* commands_;
  const HostPaths* paths_;
  const std::string* command_path_;
};

// The agent's: the system clock, real children, the configured host paths
// (SetHostPaths) and command PATH (SetCommandPath).
Env SystemEnv();

// PATH given to host command lines ("pathEnv"); empty selects the built-in
// one. Set by the configuration load, before any command runs.
void SetCommandPath(std::string path_env);

}  // namespace vigil::core
