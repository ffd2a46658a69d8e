#include "core/subprocess.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support/coro_test.h"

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
    bool new_process_group;
    bool on_stderr;
  } cases[] = {
      {"endless standard output", {"yes"}, false, false},
      {"endless standard error", {"sh", "-c", "yes >&2"}, false, true},
      // The shell dies first; the pipeline ends because its pipes are closed.
      {"pipeline, lone child", {"sh", "-c", "yes | cat"}, false, false},
      {"pipeline, process group", {"sh", "-c", "yes | cat"}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SubprocessOptions opts;
    opts.program = c.argv[0];
    opts.args.assign(c.argv.begin() + 1, c.argv.end());
    opts.new_process_group = c.new_process_group;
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

}  // namespace
}  // namespace vigil::core
