#pragma once
// The shell-command runner: "/bin/bash -c LINE" with only PATH and LANG in the
// environment, a 30-minute limit, standard output returned. Every failure
// (including output past the runner's 32 MiB cap per stream, when the command
// is killed) is logged and yields an empty text.

#include <chrono>
#include <string>
#include <string_view>

#include "core/scheduler.h"

namespace vigil::core {

// Used when "pathEnv" is empty (the repetitions are part of the value).
inline constexpr std::string_view kBuiltinPath =
    "/opt/MegaRAID/storcli:/opt/MegaRAID/MegaCli:/opt/SAS2IRCU:/opt/SAS3IRCU:/usr/local/bin:/usr/local/bin:"
    "/sbin:/bin:/usr/sbin:/usr/bin:/usr/local/sbin:/usr/sbin:/sbin:/usr/local/sbin:/usr/sbin:/sbin:"
    "/opt/dell/srvadmin/sbin";

inline constexpr std::chrono::seconds kCmdTimeLimit{1800};
// For the commands start-up waits on: a hung tool must not hold the agent's
// start for half an hour.
inline constexpr std::chrono::seconds kStartupCmdLimit{10};

// PATH given to commands ("pathEnv"); empty selects kBuiltinPath. Set once at start.
void SetCommandPath(std::string path_env);

Task<std::string> GetCmdOutput(std::string cmdline);

// The same with another limit (tests).
Task<std::string> GetCmdOutputWithin(std::string cmdline, std::chrono::steady_clock::duration limit);

}  // namespace vigil::core
