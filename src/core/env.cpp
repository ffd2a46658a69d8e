/*
 * Supplies the agent's own Env: a command runner built on RunSubprocess, and the PATH string
 * shared by the Envs that SystemEnv makes. Because an Env holds a pointer to that string, a later
 * SetCommandPath also shows in Envs already handed out.
 */
#include "core/env.h"

namespace vigil::core {
namespace {

std::string g_command_path;

class RealCommands final : public Commands {
 public:
  Task<SubprocessResult> Run(Command cmd) const override {
    SubprocessOptions opts;
    // The first element becomes the program and the rest its arguments: {"/bin/bash", "-c", line}
    // gives program "/bin/bash" and two arguments. The guard keeps front() off an empty vector.
    if (!cmd.argv.empty()) {
      opts.program = std::move(cmd.argv.front());
      opts.args.assign(std::make_move_iterator(cmd.argv.begin() + 1), std::make_move_iterator(cmd.argv.end()));
    }
    opts.env = std::move(cmd.env);
    opts.timeout = cmd.deadline;
    opts.max_output = cmd.max_output;
    co_return co_await RunSubprocess(std::move(opts));
  }
};

}  // namespace

const Commands& SystemCommands() {
  static const RealCommands commands;
  return commands;
}

std::string Env::CommandPath() const { return command_path_->empty() ? std::string(kBuiltinPath) : *command_path_; }

Command Env::ShellLine(std::string line, std::chrono::steady_clock::duration deadline) const {
  Command c;
  c.argv = {"/bin/bash", "-c", std::move(line)};
  c.env = std::vector<std::string>{"PATH=" + CommandPath(), "LANG=en_US.UTF-8"};
  c.deadline = deadline;
  return c;
}

Env SystemEnv() { return Env(SystemClock(), SystemCommands(), GetHostPaths(), g_command_path); }

void SetCommandPath(std::string path_env) { g_command_path = std::move(path_env); }

}  // namespace vigil::core
