/*
 * Drives GetCmdOutput with real bash children and checks both the text it returns and the log
 * lines it leaves. RunCmd runs the coroutine from an ordinary test body, WithPath swaps the
 * command PATH, and LogCapture collects what was logged. The last test sends ShellQuote's results
 * through the same route.
 */
#include "core/cmd.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>

#include "core/log.h"
#include "core/text.h"
#include "support/coro_test.h"

namespace vigil::core {
namespace {

std::string RunCmd(const std::string& cmd, std::chrono::milliseconds limit = std::chrono::milliseconds(10000),
                   Env env = SystemEnv()) {
  std::string out;
  testing::run_coro_test([&]() -> Task<void> { out = co_await GetCmdOutput(env, cmd, limit); });
  return out;
}

// Real children with `path_env` as "pathEnv".
Env WithPath(const std::string& path_env) { return Env(SystemClock(), SystemCommands(), GetHostPaths(), path_env); }

TEST(GetCmdOutput, NonZeroExitStillReturnsOutputUntrimmed) {
  EXPECT_EQ(RunCmd("printf ' hi \\n'; exit 3"), " hi \n");
}

TEST(GetCmdOutput, ChildSeesOnlyPathAndLang) {
  // Env keeps a pointer to this string, so it has to be a named variable that lives through the
  // run; a temporary would leave the pointer dangling.
  const std::string empty;
  ::setenv("VIGIL_SECRET", "x", 1);
  // ${NAME-unset} prints "unset" only for a variable that is absent; one that is set but empty
  // would print nothing.
  EXPECT_EQ(
      RunCmd("echo \"${HOME-unset}|${VIGIL_SECRET-unset}|$PATH|$LANG\"", std::chrono::seconds(10), WithPath(empty)),
      "unset|unset|" + std::string(kBuiltinPath) + "|en_US.UTF-8\n");
  ::unsetenv("VIGIL_SECRET");
}

TEST(GetCmdOutput, PathEnvLimitsLookup) {
  const std::string none = "/nonexistent-vigil-dir", usr = "/usr/bin:/bin";
  // Bash is started by its full path and still runs, but it cannot find ls, so && skips the echo.
  EXPECT_EQ(RunCmd("ls / && echo found", std::chrono::seconds(10), WithPath(none)), "");
  EXPECT_EQ(RunCmd("ls / >/dev/null && echo found", std::chrono::seconds(10), WithPath(usr)), "found\n");
}

TEST(GetCmdOutput, TimeOutKillsAndLogs) {
  testing::LogCapture cap;
  // Killed at 300 ms: the partial output is dropped and the timeout logged
  // (a run left to finish would return "partial\n" and log nothing).
  EXPECT_EQ(RunCmd("echo partial; sleep 30", std::chrono::milliseconds(300)), "");
  EXPECT_TRUE(cap.Contains("[E] GetCmdOutput error Command timed out after 300ms\n")) << cap.text();
}

TEST(GetCmdOutput, EndlessOutputIsStoppedAtTheCap) {
  testing::LogCapture cap;
  // The real 32 MiB cap: the command is killed there and its incomplete output dropped.
  EXPECT_EQ(RunCmd("yes", std::chrono::milliseconds(8000)), "");
  EXPECT_TRUE(cap.Contains("[E] GetCmdOutput error command output exceeds 33554432 bytes; the command was killed\n"))
      << cap.text();
  // A timeout would return an empty text as well, so this check proves that the cap ended the run
  // and not the 8-second limit.
  EXPECT_FALSE(cap.Contains("timed out")) << cap.text();
}

TEST(GetCmdOutput, DebugLineKeepsStderrApart) {
  testing::LogCapture cap;
  log::SetDebugEnabled(true);
  EXPECT_EQ(RunCmd("echo out; echo err >&2"), "out\n");
  log::SetDebugEnabled(false);
  EXPECT_TRUE(cap.Contains("[D] 命令[echo out; echo err >&2]执行完成，执行耗时[")) << cap.text();
  EXPECT_TRUE(cap.Contains("ms],output:out\n,异常信息：err\n")) << cap.text();
}

TEST(ShellQuote, HostTextStaysOneWordAndRunsNothing) {
  const std::string marker = ::testing::TempDir() + "vigil-quote-ran";
  // A marker left by an earlier run would fail the final check, so it is removed first.
  std::remove(marker.c_str());
  const std::string names[] = {
      "sda; touch " + marker,
      "$(touch " + marker + ")",
      "`touch " + marker + "`",
      "it's a name",
      "a\nb",
      "*",
      "",
      "'",
      "-n",
  };
  for (const auto& name : names) {
    // printf %s adds no newline and takes "-n" as text, so the output must equal the name byte for
    // byte.
    EXPECT_EQ(RunCmd("printf %s " + ShellQuote(name)), name) << name;
  }
  EXPECT_NE(::access(marker.c_str(), F_OK), 0) << "a quoted name ran a command";
}

}  // namespace
}  // namespace vigil::core
