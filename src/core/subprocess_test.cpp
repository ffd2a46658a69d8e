#include "core/subprocess.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/text.h"
#include "support/coro_test.h"
#include "support/temp_tree.h"

namespace vigil::core {
namespace {

using namespace std::chrono_literals;

SubprocessResult RunToEnd(SubprocessOptions opts) {
  SubprocessResult r;
  testing::run_coro_test([&]() -> Task<void> { r = co_await RunSubprocess(std::move(opts)); });
  return r;
}

std::string Repeat(const std::string& unit, size_t bytes) {
  std::string s;
  while (s.size() < bytes) s += unit;
  s.resize(bytes);
  return s;
}

TEST(RunSubprocess, OutputPastTheCapStopsTheChild) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    bool on_stderr;
  } cases[] = {
      {"endless standard output", {"yes"}, false},
      {"endless standard error", {"sh", "-c", "yes >&2"}, true},
      {"pipeline", {"sh", "-c", "yes | cat"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SubprocessOptions opts;
    opts.program = c.argv[0];
    opts.args.assign(c.argv.begin() + 1, c.argv.end());
    opts.max_output = 1000;
    // Far beyond what a stop at the cap takes; a child still running then is a failure.
    opts.timeout = 5s;
    SubprocessResult r = RunToEnd(std::move(opts));
    EXPECT_FALSE(r.timed_out);
    EXPECT_TRUE(r.output_capped);
    EXPECT_FALSE(r.kill_failed);
    EXPECT_EQ(r.err.message(), std::string(c.on_stderr ? "command error output" : "command output") +
                                   " exceeds 1000 bytes; the command was killed");
    // The first bytes are kept, exactly up to the cap.
    EXPECT_EQ(c.on_stderr ? r.err_text : r.out, Repeat("y\n", 1000));
    EXPECT_EQ(r.term_signal, SIGKILL);
    // Reaped before the result came back: no such process any more.
    ASSERT_GT(r.pid, 0);
    errno = 0;
    EXPECT_EQ(::kill(r.pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
  }
}

TEST(RunSubprocess, OutputExactlyAtTheCapIsComplete) {
  SubprocessOptions opts;
  opts.program = "sh";
  opts.args = {"-c", "yes | head -c 1000; yes | head -c 1000 >&2"};
  opts.max_output = 1000;
  SubprocessResult r = RunToEnd(std::move(opts));
  EXPECT_FALSE(r.err) << r.err.message();
  EXPECT_FALSE(r.output_capped);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, Repeat("y\n", 1000));
  EXPECT_EQ(r.err_text, Repeat("y\n", 1000));
}

// 'X' when the process is gone, 'Z' when it is a zombie its new parent has
// yet to reap, else its state letter.
char ProcessState(int pid) {
  auto st = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (st.err) return 'X';
  auto close = st.value.rfind(')');
  return close == std::string::npos || close + 2 >= st.value.size() ? '?' : st.value[close + 2];
}

bool Ended(int pid) {
  char s = ProcessState(pid);
  return s == 'X' || s == 'Z';
}

// A descendant that left the command's process group (setsid) and one that
// stayed both end at the deadline: nothing the command started survives it.
TEST(RunSubprocess, NoDescendantOutlivesTheDeadline) {
  SubprocessOptions opts;
  opts.program = "sh";
  opts.args = {"-c",
               "setsid sh -c 'echo $$; exec sleep 300' & "
               "sh -c 'echo $$; exec sleep 300' & "
               "wait"};
  opts.timeout = 500ms;
  SubprocessResult r = RunToEnd(std::move(opts));
  EXPECT_TRUE(r.timed_out);
  std::vector<int> pids;
  for (size_t pos = 0; pos < r.out.size();) {
    size_t nl = r.out.find('\n', pos);
    if (nl == std::string::npos) break;
    pids.push_back(std::atoi(r.out.substr(pos, nl - pos).c_str()));
    pos = nl + 1;
  }
  ASSERT_EQ(pids.size(), 2u) << r.out;
  for (int pid : pids) {
    ASSERT_GT(pid, 0);
    for (int i = 0; i < 200 && !Ended(pid); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(Ended(pid)) << "pid " << pid << " state " << ProcessState(pid);
  }
}

// Each run carries its own marker, which descendants inherit.
TEST(RunSubprocess, EveryRunCarriesItsMarker) {
  SubprocessOptions opts;
  opts.program = "sh";
  opts.args = {"-c", "echo \"$VIGIL_NOX_RUN\"; sh -c 'echo \"$VIGIL_NOX_RUN\"'"};
  opts.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "VIGIL_NOX_RUN=forged"};
  SubprocessResult first = RunToEnd(opts);
  SubprocessResult second = RunToEnd(opts);
  const std::string prefix = std::to_string(::getpid()) + ".";
  ASSERT_TRUE(first.out.starts_with(prefix)) << first.out;
  const std::string marker = first.out.substr(0, first.out.find('\n'));
  EXPECT_EQ(first.out, marker + "\n" + marker + "\n");
  EXPECT_TRUE(second.out.starts_with(prefix)) << second.out;
  EXPECT_NE(second.out, first.out);
}

// A bare program name is looked up in the PATH the child gets: its given
// environment's when it has one, else the agent's own.
TEST(RunSubprocess, ProgramNameFollowsTheChildsPath) {
  testing::TempTree tree;
  const std::string probe = tree.Write("bin/vigil-probe", "#!/bin/sh\necho found\n");
  ASSERT_EQ(::chmod(probe.c_str(), 0755), 0);
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> env;
    std::string out;
    std::string err;
  } cases[] = {
      {"in the given PATH", std::vector<std::string>{"PATH=/nonexistent:" + tree.Path("bin")}, "found\n", ""},
      {"not in the given PATH", std::vector<std::string>{"PATH=/usr/bin:/bin"}, "",
       "fork/exec vigil-probe: No such file or directory"},
      {"no PATH given", std::vector<std::string>{"LANG=C"}, "", "fork/exec vigil-probe: No such file or directory"},
      {"the agent's environment", std::nullopt, "", "fork/exec vigil-probe: No such file or directory"},
  };
  for (const auto& c : cases) {
    SubprocessOptions opts;
    opts.program = "vigil-probe";
    opts.env = c.env;
    opts.timeout = 10s;
    SubprocessResult r = RunToEnd(std::move(opts));
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err.message(), c.err) << c.name;
  }
}

}  // namespace
}  // namespace vigil::core
