#pragma once
// The host command-line runner: "/bin/bash -c LINE" with only PATH and LANG
// in the environment (Env::ShellLine), a 30-minute limit unless told
// otherwise, standard output returned. Every failure (including output past
// the runner's 32 MiB cap per stream, when the command is killed) is logged
// and yields an empty text.

#include <chrono>
#include <string>

#include "core/env.h"
#include "core/scheduler.h"

namespace vigil::core {

inline constexpr std::chrono::seconds kCmdTimeLimit{1800};
// For the commands start-up waits on: a hung tool must not hold the agent's
// start for half an hour.
inline constexpr std::chrono::seconds kStartupCmdLimit{10};

Task<std::string> GetCmdOutput(Env env, std::string cmdline, std::chrono::steady_clock::duration limit = kCmdTimeLimit);

}  // namespace vigil::core
