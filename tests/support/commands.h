#pragma once
// For tests: a command runner that answers from a table and records what it
// was asked, and an Env over it with a fake clock and the test's paths.

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/env.h"
#include "core/host_paths.h"

namespace vigil::testing {

class CommandTable final : public core::Commands {
 public:
  // The key of a command: LINE for a shell run ("... -c LINE"), else the
  // argv joined by blanks.
  static std::string Key(const core::Command& cmd) {
    if (cmd.argv.size() == 3 && cmd.argv[1] == "-c") return cmd.argv[2];
    std::string key;
    for (const std::string& a : cmd.argv) key += (key.empty() ? "" : " ") + a;
    return key;
  }

  // What a command prints and how it ends. A command with no answer exits
  // 127 with no output, as one that is not installed.
  void Answer(std::string key, std::string out, int exit_code = 0) {
    core::SubprocessResult r;
    r.exit_code = exit_code;
    r.out = std::move(out);
    answers_[std::move(key)] = std::move(r);
  }
  // The command hangs: it is killed at its deadline.
  void Hang(std::string key) {
    core::SubprocessResult r;
    r.timed_out = true;
    r.term_signal = 9;
    answers_[std::move(key)] = std::move(r);
  }

  // Every command hangs.
  void HangAny() { hang_any_ = true; }

  core::Task<core::SubprocessResult> Run(core::Command cmd) const override {
    const std::string key = Key(cmd);
    asked_.push_back(std::move(cmd));
    auto it = answers_.find(key);
    if (it != answers_.end()) co_return it->second;
    core::SubprocessResult none;
    if (hang_any_) {
      none.timed_out = true;
      none.term_signal = 9;
      co_return none;
    }
    none.exit_code = 127;
    co_return none;
  }

  // The commands asked, in order, and their keys.
  const std::vector<core::Command>& asked() const { return asked_; }
  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    for (const core::Command& c : asked_) out.push_back(Key(c));
    return out;
  }

 private:
  std::map<std::string, core::SubprocessResult> answers_;
  bool hang_any_ = false;
  mutable std::vector<core::Command> asked_;
};

// An Env of a command table, a fake clock, host paths and a command PATH the
// test sets.
struct TestEnv {
  CommandTable commands;
  core::FakeClock clock;
  core::HostPaths paths;
  std::string command_path;
  core::Env env() const { return core::Env(clock, commands, paths, command_path); }
};

}  // namespace vigil::testing
