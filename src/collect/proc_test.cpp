/*
 * Tests the uptime, reboot, sockstat and "ss -s" parsers on fixed text, then runs both collectors
 * over a scratch procfs. The ProcRuns fixture sets up a small process table, a root directory for
 * the state file, a fixed clock and a canned firmware answer, so points and state file can be
 * compared exactly. Its collector lives for one test, and several runs within a test share its
 * state. The ProcNet test uses the host's real "ss" once and a canned one after that.
 */
#include "collect/proc.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <limits>

#include "collect/host_report.h"
#include "collect/uname.h"
#include "config/config.h"
#include "core/host_paths.h"
#include "support/commands.h"
#include "support/coro_test.h"
#include "support/temp_tree.h"

namespace vigil::collect {
namespace {

using testing::Fixture;
using testing::LogCapture;
using testing::run_coro_test;
using testing::TempTree;

TEST(ParseUptime, Shapes) {
  // A null err means success is expected and want is compared.
  struct Case {
    const char* name;
    std::string text;
    double want;
    const char* err;
  } cases[] = {
      {"real", Fixture("proc--uptime--vm.txt"), 1017.12, nullptr},
      {"one field", "1017.12\n", 0, "/proc/uptime format not supported"},
      {"empty", "", 0, "/proc/uptime format not supported"},
      {"garbage", "abc 1\n", 0, "strconv.ParseFloat: parsing \"abc\": invalid syntax"},
      {"not finite", "inf 1\n", 0, "strconv.ParseFloat: parsing \"inf\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto r = ParseUptime(c.text);
    if (c.err) {
      EXPECT_EQ(r.err.message(), c.err) << c.name;
    } else {
      EXPECT_FALSE(r.err) << c.name;
      EXPECT_DOUBLE_EQ(r.value, c.want) << c.name;
    }
  }
}

TEST(RebootEventDue, StateFileAge) {
  // A fixed time keeps the ages exact: 600 s is the last one that is due and 601 s the first that
  // is not.
  const int64_t now = 1'700'000'000;
  struct Case {
    const char* name;
    std::string text;
    bool due;
  } cases[] = {
      {"written 120 s ago", std::to_string(now - 120), true},
      {"exactly 600 s ago", std::to_string(now - 600), true},
      {"601 s ago", std::to_string(now - 601), false},
      {"two hours ago", std::to_string(now - 7200), false},
      {"trailing line feed", std::to_string(now - 5) + "\n", true},
      {"empty (no state)", "", false},
      {"garbage", "yesterday", false},
      {"at the 64-bit floor", std::to_string(std::numeric_limits<int64_t>::min()), false},
      {"past the 64-bit edge", "9223372036854775808", false},
  };
  // The 64-bit floor would overflow if it were subtracted from now, and 9223372036854775808 is one
  // more than an int64_t can hold, so it fails to parse.
  for (const auto& c : cases) EXPECT_EQ(RebootEventDue(c.text, now), c.due) << c.name;
}

TEST(UptimePoint, TagsFromTheFirmwareFacts) {
  Point p = UptimePoint(12.5, "6.1.0-28-amd64", {{"vendor", "Acme, Inc."}, {"sn", "S1"}, {"module", "X1"}});
  EXPECT_EQ(p.Metric, "proc.uptime");
  // The tags have no names, so their order carries the meaning: release, vendor, serial number,
  // model.
  EXPECT_EQ(p.Tags, (std::vector<std::string>{"6.1.0-28-amd64", "Acme Inc.", "S1", "X1"}));
  EXPECT_EQ(p.Value, wire::Value{12.5});
  // With no facts at all the point still has four tags, each a dash.
  EXPECT_EQ(UptimePoint(1, "-", {}).Tags, (std::vector<std::string>{"-", "-", "-", "-"}));
}

TEST(SocketCounts, SockstatAndSsSummary) {
  auto points = SockstatPoints(Fixture("proc--net-sockstat--vm-with-sockets.txt"));
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[0].Metric, "tcp.count");
  EXPECT_EQ(points[0].Value, wire::Value{int64_t{2}});
  EXPECT_EQ(points[1].Metric, "udp.count");
  EXPECT_EQ(points[1].Value, wire::Value{int64_t{2}});
  // "TCP6:" is a different word from "TCP:", and "inuse x" has no number, so neither line gives a
  // point.
  EXPECT_TRUE(SockstatPoints("TCP6: inuse 4\nTCP: inuse x\n").empty());

  struct Case {
    const char* name;
    std::string text;
    // An estab of 0 is a real count and must stay distinct from nullopt, which means that none was
    // found.
    std::optional<uint64_t> estab;
  } cases[] = {
      {"real", Fixture("ss--s--vm-with-sockets.txt"), 0},
      {"older layout",
       "Total: 3 (kernel 0)\nTCP:   9 (estab 7, closed 1, orphaned 0, synrecv 0, timewait 1/0), ports 0\n", 7},
      {"estab after timewait", "Total: 1\nTCP: 2 (timewait 3/0, estab 18446744073709551615)\n",
       18446744073709551615ull},
      {"no TCP line", "Total: 1\nUDP 1\n", std::nullopt},
      {"TCP on the first line only", "TCP: 1 (estab 4)\n", std::nullopt},
      {"no parentheses", "Total: 1\nTCP: 2 estab 4\n", std::nullopt},
      {"estab not a number", "Total: 1\nTCP: 2 (estab x)\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  // The largest count is the top of the uint64_t range, and the slash in "timewait 3/0" before it
  // must not disturb the pairs that follow.
  for (const auto& c : cases) EXPECT_EQ(ParseSsEstab(c.text), c.estab) << c.name;
}

// The "Proc" collector over a fixture /proc and root, with the firmware tool
// stood in for and no report sent ("lum").
class ProcRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = config::G;
    config::G.Collector["proc"] = true;
    config::G.ProductPrefx = "lum";
    // Three numeric names make the expected process count of 3. The "self" directory and the
    // "uptime" file must not be counted.
    for (const char* pid : {"1", "42", "4242"}) tree_.MakeDir(std::string("proc/") + pid);
    tree_.MakeDir("proc/self");
    // Above the 600 s limit, so a test that keeps this uptime makes no reboot check.
    tree_.Write("proc/uptime", "700.25 100.00\n");
    tree_.MakeDir("root/usr/local/vigil-nox");
    // The answer has a manufacturer line alone, which is why the serial number and the model come
    // out as "-".
    env_.commands.Answer("dmidecode -t SYSTEM|grep -E \"Manufacturer|Product Name|Serial Number\"",
                         "\tManufacturer: Acme, Inc.\n");
    // proc_ was built as a member before SetUp runs, so these paths reach it only if its Env sees
    // later changes to env_.
    env_.paths.procfs = tree_.Path("proc");
    env_.paths.rootfs = tree_.Path("root");
    env_.clock.Set(std::chrono::system_clock::time_point(std::chrono::seconds(kNow)));
  }
  void TearDown() override { config::G = saved_; }
  // Each call is one more run of the same collector, so what it remembers carries over within a
  // test.
  std::vector<Point> Run() {
    std::vector<Point> out;
    EXPECT_TRUE(run_coro_test([&]() -> core::Task<void> { out = co_await proc_.Metrics(); }));
    return out;
  }
  static constexpr int64_t kNow = 1'700'000'000;
  TempTree tree_;
  config::GlobalConfig saved_;
  // Declared before proc_, whose initializer uses it, and so destroyed after it.
  testing::TestEnv env_;
  ProcCollector proc_{env_.env()};  // a fresh process: no reboot check, no report yet
};

TEST_F(ProcRuns, CountsUptimeStateFileAndFacts) {
  auto points = Run();
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[0].Metric, "proc.num[]");
  EXPECT_EQ(points[0].Value, wire::Value{int64_t{3}});  // "self" is not a process
  EXPECT_EQ(points[1].Metric, "proc.uptime");
  EXPECT_EQ(points[1].Value, wire::Value{700.25});
  // The comma of "Acme, Inc." is gone, and the release is whatever the host running the test
  // reports.
  EXPECT_EQ(points[1].Tags, (std::vector<std::string>{GUname(), "Acme Inc.", "-", "-"}));
  const std::string state = tree_.Read("root/usr/local/vigil-nox/.uptime");
  EXPECT_EQ(state, std::to_string(kNow)) << "the clock's Unix seconds, no line end";
  struct stat st;
  ASSERT_EQ(::stat(tree_.Path("root/usr/local/vigil-nox/.uptime").c_str(), &st), 0);
  // The mode expected is 0644 less the umask bits: 0644 under 022, 0600 under 077. umask() can be
  // read only by setting it, so the lambda sets 0 and puts the old value straight back.
  EXPECT_EQ(
      st.st_mode & 0777, 0644u & ~[] {
        mode_t m = ::umask(0);
        ::umask(m);
        return m;
      }());
}

TEST_F(ProcRuns, FreshBootWithoutStateMakesTheFile) {
  // Below 600 s, so the reboot check does run and finds no state file to read.
  tree_.Write("proc/uptime", "300 10\n");
  auto points = Run();  // no state file: no event (the queue is never touched)
  EXPECT_EQ(points.size(), 2u);
  // The same run then writes the file, so that a later boot has a time to compare with.
  EXPECT_FALSE(tree_.Read("root/usr/local/vigil-nox/.uptime").empty());
}

// The three failures run one after another on the same collector, and each block relies on the
// files the one before it left.
TEST_F(ProcRuns, FailuresKeepWhatCanBeSaid) {
  {
    tree_.Write("proc/uptime", "garbage\n");
    auto points = Run();  // no uptime: the count alone, no state file, no report
    ASSERT_EQ(points.size(), 1u);
    EXPECT_EQ(points[0].Metric, "proc.num[]");
    // Metrics returned at the bad uptime, before it came to the report.
    EXPECT_FALSE(proc_.report().sent());
    struct stat st;
    EXPECT_NE(::stat(tree_.Path("root/usr/local/vigil-nox/.uptime").c_str(), &st), 0);
  }
  {
    // A FIFO where the state file goes must not hold the collector: it is
    // replaced.
    tree_.Write("proc/uptime", "700 1\n");
    // mkfifo fails on an existing path, so this also relies on the block above having written no
    // state file. With an uptime of 700 s nothing reads the FIFO for a reboot check.
    ASSERT_EQ(::mkfifo(tree_.Path("root/usr/local/vigil-nox/.uptime").c_str(), 0644), 0);
    EXPECT_EQ(Run().size(), 2u);
    EXPECT_FALSE(tree_.Read("root/usr/local/vigil-nox/.uptime").empty());
  }
  {
    // With its directory gone the state file cannot be written. The run must log that and still
    // give both points.
    std::filesystem::remove_all(tree_.Path("root/usr/local/vigil-nox"));
    LogCapture cap;
    EXPECT_EQ(Run().size(), 2u);
    EXPECT_TRUE(cap.Contains("write uptime timestamp to /usr/local/vigil-nox/.uptime fail open ")) << cap.text();
  }
  config::G.Collector["proc"] = false;
  EXPECT_TRUE(Run().empty());
}

TEST(ProcNetCollector, SockstatAndTheHostsSs) {
  // There is no fixture here, so the config is saved by hand and restored on the last line of the
  // test.
  const config::GlobalConfig saved = config::G;
  config::G.Collector["net"] = true;
  TempTree tree;
  tree.Write("proc/net/sockstat", Fixture("proc--net-sockstat--vm-with-sockets.txt"));
  core::HostPaths paths;
  paths.procfs = tree.Path("proc");
  const std::string command_path;
  // Gives back metric names alone, because the host's own socket count differs from run to run.
  auto run = [&](core::Env env) {
    std::vector<Point> out;
    EXPECT_TRUE(run_coro_test([&]() -> core::Task<void> { out = co_await ProcNetMetrics(env); }));
    std::vector<std::string> names;
    for (const auto& p : out) names.push_back(p.Metric);
    return names;
  };
  const core::Env host(core::SystemClock(), core::SystemCommands(), paths, command_path);
  EXPECT_EQ(run(host), (std::vector<std::string>{"tcp.count", "udp.count", "ss.estab"})) << "the host's own ss";
  // An "ss" that prints nothing usable leaves its point out.
  testing::TestEnv odd;
  odd.paths = paths;
  // The TCP line has no parentheses, so no count is found. The sockstat points must remain.
  odd.commands.Answer("ss -s", "Total: 1\nTCP: garbage\n");
  EXPECT_EQ(run(odd.env()), (std::vector<std::string>{"tcp.count", "udp.count"}));
  // One command and no more may have been asked for.
  EXPECT_EQ(odd.commands.keys(), (std::vector<std::string>{"ss -s"}));
  config::G.Collector["net"] = false;
  EXPECT_TRUE(run(host).empty());
  config::G = saved;
}

}  // namespace
}  // namespace vigil::collect
