/*
 * Tests the RDMA rate sampler from the bottom up: text parsing, port selection and counter reading
 * first, then the window arithmetic with made-up timestamps, and last a whole job on a scheduler
 * that pushes to a loopback server. RdmaHost supplies a temporary sysfs tree and a shell script in
 * place of ibdev2netdev, so discovery and counter reads run the real code on fixture data. The job
 * test writes process-wide state (config::G, the outbound buffer and, like some others, the debug
 * switch), so it sets what it needs before starting the job.
 */
#include "collect/rdma.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <optional>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "core/cmd.h"
#include "core/host_paths.h"
#include "core/log.h"
#include "support/coro_test.h"
#include "support/frame_server.h"
#include "support/temp_tree.h"
#include "wire/frame.h"
#include "wire/push.h"

namespace vigil::collect {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using core::Task;
using namespace std::chrono_literals;

// Lines of `ibdev2netdev -v` as the driver stack prints them: two active
// RoCE ports, a port that is down (its state padded) and a bond.
constexpr char kIbdev2netdevV[] =
    "0000:3b:00.0 mlx5_0 (MT4123 - MCX653105A-ECAT) ConnectX-6 fw 20.31.1014 port 1 (ACTIVE) ==> eth0x (Up)\n"
    "0000:3b:00.1 mlx5_1 (MT4123 - MCX653105A-ECAT) ConnectX-6 fw 20.31.1014 port 1 (ACTIVE) ==> eth1x (Up)\n"
    "0000:5e:00.0 mlx5_2 (MT4119 - MCX555A-ECAT) CX555A - ConnectX-5 QSFP28 fw 16.26.4012 port 1 (DOWN  ) ==> "
    "ens3np0 (Down)\n"
    "0000:af:00.0 mlx5_bond_0 (MT4125 - MCX623106AN-CDAT) ConnectX-6 Dx fw 22.31.1014 port 1 (ACTIVE) ==> bond0 (Up)\n";

// A fixture sysfs tree and a fake ibdev2netdev, with an Env that finds
// them.
class RdmaHost {
 public:
  // The sysfs root has to match the "sys" prefix that Rel() puts in front of its paths. The
  // fixture's bin directory comes first on the command path so that the script is found before an
  // installed tool; /usr/bin and /bin stay on it because the pipeline needs awk and grep, and the
  // script needs cat.
  RdmaHost() {
    paths_.sysfs = tree_.Path("sys");
    command_path_ = tree_.Path("bin") + ":/usr/bin:/bin";
  }
  // Real commands, the fixture's paths and command PATH.
  core::Env env() const { return core::Env(core::SystemClock(), core::SystemCommands(), paths_, command_path_); }

  // The fake tool prints `v_output` whatever its arguments.
  void Tool(const std::string& v_output) const {
    // The output goes to a file of its own, so its parentheses and arrows never pass through shell
    // quoting. The script must then be made executable, or the shell would refuse to run it.
    std::string data = tree_.Write("bin/ibdev2netdev.out", v_output);
    std::string tool = tree_.Write("bin/ibdev2netdev", "#!/bin/sh\ncat '" + data + "'\n");
    ::chmod(tool.c_str(), 0755);
  }

  // Rewrites the files in place, as the kernel's counters change under an
  // open descriptor.
  void Counters(const std::string& device, uint64_t rx, uint64_t tx) const {
    tree_.Write(Rel(device, "port_rcv_data"), std::to_string(rx) + "\n");
    tree_.Write(Rel(device, "port_xmit_data"), std::to_string(tx) + "\n");
  }
  // Takes the raw content, unlike Counters(), so a test can plant text that is not a number.
  void WriteCounterFile(const std::string& device, const std::string& file, const std::string& content) const {
    tree_.Write(Rel(device, file), content);
  }
  // The absolute path, as it appears in the "open ...: no such file or directory" messages the
  // tests compare.
  std::string CounterPath(const std::string& device, const std::string& file) const {
    return tree_.Path(Rel(device, file));
  }

 private:
  // Relative to the tree's root, because both Write() and Path() take such paths. The port is
  // fixed at 1, the only one PortCounters reads.
  static std::string Rel(const std::string& device, const std::string& file) {
    return "sys/class/infiniband/" + device + "/ports/1/counters/" + file;
  }
  testing::TempTree tree_;
  core::HostPaths paths_;
  std::string command_path_;
};

// Debug lines are written only while this lives.
class DebugOn {
 public:
  // The switch is global and the destructor turns it off rather than restoring an earlier value,
  // so two of these must not be nested: the inner one would silence the rest of the outer scope.
  DebugOn() { log::SetDebugEnabled(true); }
  ~DebugOn() { log::SetDebugEnabled(false); }
};

// The cases pin the rule of more than four fields: "mlx5_0 port 1 eth0x" has exactly four and is
// dropped, while a fifth field of any content lets the line through. The state itself is not
// checked here; the grep in the command does that.
TEST(ParseRoceIfNames, DeviceToInterface) {
  struct Case {
    std::string name;
    std::string output;
    RoceIfNames want;
  } cases[] = {
      {"awk output of active ports",
       "mlx5_0 port 1 eth0x (ACTIVE)\nmlx5_1 port 1 eth1x (ACTIVE)\n",
       {{"mlx5_0", "eth0x"}, {"mlx5_1", "eth1x"}}},
      {"blanks, tabs and CR around fields", "  mlx5_0\tport  1 eth0x (ACTIVE) \r\n", {{"mlx5_0", "eth0x"}}},
      {"four fields are not enough", "mlx5_0 port 1 eth0x\n", {}},
      {"more fields still map the fourth", "mlx5_0 port 1 eth0x (ACTIVE) extra\n", {{"mlx5_0", "eth0x"}}},
      {"no trailing line feed, blank lines", "\n\nmlx5_3 port 1 eth3x (ACTIVE)", {{"mlx5_3", "eth3x"}}},
      {"a later line for the same device wins",
       "mlx5_0 port 1 eth0x (ACTIVE)\nmlx5_0 port 1 eth9x (ACTIVE)\n",
       {{"mlx5_0", "eth9x"}}},
      {"empty output", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseRoceIfNames(c.output), c.want) << c.name;
}

// Turns the result into an out parameter, since the test runner is handed a Task<void>. The target
// must outlive the coroutine.
Task<void> DiscoverInto(core::Env env, RoceIfNames* out) { *out = co_await getRoceIfNames(env); }

// Traces through awk: the first sample line ends in "1 (ACTIVE) ==> eth0x (Up)", so $(NF-4),
// $(NF-1) and $(NF-3) give "mlx5_0 port 1 eth0x (ACTIVE)". The padded "(DOWN  )" splits into two
// fields, which yields "mlx5_2 port (DOWN ens3np0 )"; it lacks ACTIVE and the last grep drops it.
// The bond is active but falls to the grep -v.
TEST(GetRoceIfNames, RunsTheToolThroughTheFilterPipeline) {
  struct Case {
    std::string name;
    std::optional<std::string> tool_output;  // nullopt: no tool on PATH
    RoceIfNames want;
  } cases[] = {
      {"down port and bond left out", kIbdev2netdevV, {{"mlx5_0", "eth0x"}, {"mlx5_1", "eth1x"}}},
      {"no active port",
       "0000:5e:00.0 mlx5_2 (MT4119 - MCX555A-ECAT) fw 16.26.4012 port 1 (DOWN  ) ==> e (Down)\n",
       {}},
      {"tool missing", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    RdmaHost host;
    if (c.tool_output) host.Tool(*c.tool_output);
    RoceIfNames got;
    testing::LogCapture quiet;  // the missing tool's complaint
    ASSERT_TRUE(testing::run_coro_test([&] { return DiscoverInto(host.env(), &got); })) << c.name;
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// The result always has one entry more than the text has commas, so "eth0x,,eth1x," with three
// commas gives four entries, two of them empty.
TEST(SplitFilter, CutsAtEveryComma) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"all", {"all"}},
      {"eth0x,eth1x", {"eth0x", "eth1x"}},
      {"", {""}},
      {"eth0x,,eth1x,", {"eth0x", "", "eth1x", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitFilter(c.text), c.want) << c.text;
}

// Entries match whole interface names: "eth1" does not select eth1x, and the device name "mlx5_2"
// selects nothing. A list holding one empty string also selects nothing, whereas an empty list
// selects every device, so SplitFilter("") is not a way to ask for all ports.
TEST(SelectPorts, Filter) {
  const RoceIfNames names = {{"mlx5_0", "eth0x"}, {"mlx5_1", "eth1x"}, {"mlx5_2", "eth2x"}};
  const std::vector<std::string> all = {"mlx5_0", "mlx5_1", "mlx5_2"};
  struct Case {
    std::string name;
    std::vector<std::string> filter;
    std::vector<std::string> want;
  } cases[] = {
      {"empty filter", {}, all},
      {"all", {"all"}, all},
      {"ALL", {"ALL"}, all},
      {"aLl", {"aLl"}, all},
      {"interfaces in filter order", {"eth1x", "eth0x"}, {"mlx5_1", "mlx5_0"}},
      {"names without a device ignored", {"eth0x", "ib9", "mlx5_2", "eth1"}, {"mlx5_0"}},
      {"all is special only alone", {"all", "eth2x"}, {"mlx5_2"}},
      {"repeated entry samples once", {"eth0x", "eth0x"}, {"mlx5_0"}},
      {"empty entry", {""}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(SelectPorts(names, c.filter), c.want) << c.name;
  EXPECT_TRUE(SelectPorts(RoceIfNames(), {}).empty());
}

// The last character is cut before parsing, whatever it is, so "1234" reads as 123. The range
// cases sit on both sides of the limit: 2^64-1 is accepted and 2^64 is an error. Signs and leading
// blanks are errors too, and empty content must fail rather than cut a character that is not
// there.
TEST(ParseCounter, DropsTheLineEndAndParsesDecimal) {
  struct Case {
    std::string content;
    std::optional<uint64_t> want;  // nullopt: error
    std::string error;
  } cases[] = {
      {"123456789\n", 123456789, ""},
      {"0\n", 0, ""},
      {"18446744073709551615\n", UINT64_MAX, ""},
      {"1234", 123, ""},  // the last character goes whatever it is
      {"18446744073709551616\n", std::nullopt,
       "strconv.ParseUint: parsing \"18446744073709551616\": value out of range"},
      {"12a\n", std::nullopt, "strconv.ParseUint: parsing \"12a\": invalid syntax"},
      {"-1\n", std::nullopt, "strconv.ParseUint: parsing \"-1\": invalid syntax"},
      {" 5\n", std::nullopt, "strconv.ParseUint: parsing \" 5\": invalid syntax"},
      {"\n", std::nullopt, "strconv.ParseUint: parsing \"\": invalid syntax"},
      {"", std::nullopt, "strconv.ParseUint: parsing \"\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto got = ParseCounter(c.content);
    if (c.want) {
      EXPECT_FALSE(got.err) << c.content << ": " << got.err.message();
      EXPECT_EQ(got.value, *c.want) << c.content;
    } else {
      EXPECT_EQ(got.err.message(), c.error) << c.content;
    }
  }
}

TEST(PortCounters, ReadsPortOneAndFollowsChanges) {
  RdmaHost host;
  host.Counters("mlx5_0", 1000, 2000);
  PortCounters port(host.env().paths(), "mlx5_0");
  auto first = port.stats();
  ASSERT_FALSE(first.err) << first.err.message();
  EXPECT_EQ(first.value.rx, 1000u);
  EXPECT_EQ(first.value.tx, 2000u);

  // The same PortCounters object must see the new values through its open files. The receive value
  // needs more than 32 bits, so a narrower type on the way would show up here.
  host.Counters("mlx5_0", 123456789012, 2001);
  auto second = port.stats();
  ASSERT_FALSE(second.err) << second.err.message();
  EXPECT_EQ(second.value.rx, 123456789012u);
  EXPECT_EQ(second.value.tx, 2001u);

  // The receive counter is still valid, so this error can only come from the transmit file.
  host.WriteCounterFile("mlx5_0", "port_xmit_data", "n/a\n");
  EXPECT_EQ(port.stats().err.message(), "strconv.ParseUint: parsing \"n/a\": invalid syntax");

  // Construction reports nothing for a device without files; the failure surfaces in stats(). Both
  // files are missing, and the message names the receive file because that is the first failure.
  EXPECT_EQ(PortCounters(host.env().paths(), "mlx5_9").stats().err.message(),
            "open " + host.CounterPath("mlx5_9", "port_rcv_data") + ": no such file or directory");
}

// In the first case the minimum goes 5, 0, then 7, because the rate after a 0 replaces it even
// though 5 was smaller. The sum 30 over 5 gives avg 6, and the sorted list 0 5 7 9 9 gives index 4
// (5*90/100) = 9 for p90 and index 2 = 7 for p50. With the 0 in last place nothing follows to
// replace it, so it stays.
TEST(CalcSummary, Table) {
  struct Case {
    std::string name;
    std::vector<uint64_t> rates;
    RateSummary want;
  } cases[] = {
      {"a zero is replaced by a later rate", {5, 0, 7, 9, 9}, {9, 7, 6, 9, 7}},
      {"a zero survives when last", {4, 2, 6, 8, 0}, {8, 0, 4, 8, 4}},
      {"all zero", {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}},
      {"avg truncated", {1, 1, 1, 1, 2}, {2, 1, 1, 2, 1}},
      {"ten rates: index 9 and 5 of the sorted list", {10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, {10, 1, 5, 10, 6}},
      {"empty", {}, {}},
  };
  // A non-const reference, because calcSummary sorts the list it is given.
  for (auto& c : cases) {
    RateSummary got = calcSummary(c.rates);
    EXPECT_EQ(got, c.want) << c.name << ": max " << got.max << " min " << got.min << " avg " << got.avg << " p90 "
                           << got.p90 << " p50 " << got.p50;
  }
}

TEST(CalcSummary, ThousandRatesPercentilesAreThe901stAnd501stSmallest) {
  std::vector<uint64_t> rates(1000);
  std::iota(rates.begin(), rates.end(), 1);  // the k-th smallest is k
  std::shuffle(rates.begin(), rates.end(), std::mt19937(7));
  // The expected order comes from a separate copy, since calcSummary sorts its argument and would
  // otherwise be compared with its own work. Index 1000*90/100 = 900 counts from 0, hence the
  // 901st smallest.
  std::vector<uint64_t> sorted = rates;
  std::sort(sorted.begin(), sorted.end());
  RateSummary got = calcSummary(rates);
  EXPECT_EQ(got.p90, sorted[900]);
  EXPECT_EQ(got.p50, sorted[500]);
  EXPECT_EQ(got.p90, 901u);
  EXPECT_EQ(got.p50, 501u);
  EXPECT_EQ(got.max, 1000u);
  EXPECT_EQ(got.min, 1u);
  EXPECT_EQ(got.avg, 500500u / 1000);
}

// A fixed whole second, so expected log and print lines can spell out the time.
constexpr ifMsStatMap::TimePoint kT0{std::chrono::seconds(1700000000)};

struct Sample {
  uint64_t rx;
  uint64_t tx;
  std::chrono::nanoseconds at;  // after kT0
};

// A rate is the counter difference times 32, over the step in microseconds, times 10^6:
// (1350-100)*32/10000*10^6 = 4,000,000. In the last case the second sample lies 500 ns after the
// first, a step of 0 microseconds that would divide by zero; it gives a log line instead of a
// rate, yet its counters become the base of the next step.
TEST(IfMsStatMap, RatesPerStep) {
  struct Case {
    std::string name;
    std::vector<Sample> samples;
    std::vector<uint64_t> rx, tx;
    std::string log;  // a debug line expected, if any
  } cases[] = {
      {"first sample gives no rate", {{100, 10, 0ns}}, {}, {}, ""},
      // 1250 words of 32 bits in 10 ms = 4 Mbit/s; 50 words = 160 kbit/s.
      {"bits per second", {{100, 10, 0ns}, {1350, 60, 10ms}}, {4'000'000}, {160'000}, ""},
      // A skipped tick makes the next step longer: 2500 words over 20 ms.
      {"step length from the timestamps", {{0, 0, 0ns}, {2500, 0, 20ms}}, {4'000'000}, {0}, ""},
      // Same microsecond: the counters are taken, no rate; the next step
      // starts from them (100 words over 10 ms = 320 kbit/s).
      {"same microsecond",
       {{100, 10, 0ns}, {200, 20, 500ns}, {300, 30, 10ms + 500ns}},
       {320'000},
       {32'000},
       "cost time zero: mlx5_0 200 20 1700000000000000"},
  };
  for (const auto& c : cases) {
    DebugOn debug;
    testing::LogCapture cap;
    ifMsStatMap m;
    m.Init("mlx5_0", "eth0x");
    for (const auto& s : c.samples) m.Add("mlx5_0", s.rx, s.tx, kT0 + s.at, false);
    auto w = m.Dump({"mlx5_0"});
    EXPECT_EQ(w.rx["mlx5_0"], c.rx) << c.name;
    EXPECT_EQ(w.tx["mlx5_0"], c.tx) << c.name;
    if (c.log.empty()) {
      EXPECT_FALSE(cap.Contains("cost time zero:")) << c.name << "\n" << cap.text();
    } else {
      EXPECT_TRUE(cap.Contains(c.log)) << c.name << "\n" << cap.text();
    }
  }
}

// Four samples leave one line: the first has no predecessor, the third has a step of zero length
// and the fourth is added with print off. The printed time is in milliseconds, while the "cost
// time zero" log line uses microseconds.
TEST(IfMsStatMap, PrintWritesOneLinePerRate) {
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* out = ::open_memstream(&buf, &len);
  ASSERT_NE(out, nullptr);
  ifMsStatMap m;
  m.SetOutput(out);
  m.Init("mlx5_0", "eth0x");
  m.Add("mlx5_0", 100, 10, kT0, true);
  m.Add("mlx5_0", 1350, 60, kT0 + 10ms, true);
  m.Add("mlx5_0", 1350, 60, kT0 + 10ms, true);  // same microsecond: nothing
  m.Add("mlx5_0", 1350, 60, kT0 + 20ms, false);
  // The stream has to be closed before buf and len are read, as open_memstream settles them only
  // on a flush or close. The buffer then belongs to the caller, which is why it is freed below.
  std::fclose(out);
  EXPECT_EQ(std::string(buf, len), "eth0x: time:1700000000010 rx:4000000 tx:160000\n");
  std::free(buf);
}

TEST(IfMsStatMap, FullWindowDropsSamplesUntilDump) {
  ifMsStatMap m;
  m.Init("mlx5_0", "eth0x");
  // 2002 samples, 10 words per ms each: 2001 rates of 320 kbit/s.
  int64_t i = 0;
  // Runs i from 0 to 2001. The first sample gives no rate, so the other 2001 fill the list to
  // kWindowCap + 1, the point where it holds more than the cap and stops growing. i leaves the
  // loop as 2002 and is used again for the sample after the dump.
  for (; i <= static_cast<int64_t>(ifMsStatMap::kWindowCap) + 1; ++i) {
    m.Add("mlx5_0", 10 * static_cast<uint64_t>(i), 0, kT0 + i * 1ms, false);
  }
  // Dropped whole: neither its counters nor its time are kept.
  m.Add("mlx5_0", 5'000'000, 5'000'000, kT0 + 1h, false);

  auto full = m.Dump({"mlx5_0"});
  ASSERT_EQ(full.rx["mlx5_0"].size(), ifMsStatMap::kWindowCap + 1);
  EXPECT_EQ(std::count(full.rx["mlx5_0"].begin(), full.rx["mlx5_0"].end(), 320'000u), 2001);
  EXPECT_EQ(full.tx["mlx5_0"].size(), ifMsStatMap::kWindowCap + 1);

  // The next step is taken from the last kept sample.
  m.Add("mlx5_0", 10 * static_cast<uint64_t>(i), 0, kT0 + i * 1ms, false);
  // Sample 2002 against the kept sample 2001 is 10 words in 1 ms: 10*32/1000*10^6 = 320,000. Had
  // the dropped sample left its 5,000,000 behind, the unsigned difference would wrap to a huge
  // rate. It also shows that a dump empties the lists but keeps the last counters and time.
  auto next = m.Dump({"mlx5_0"});
  EXPECT_EQ(next.rx["mlx5_0"], std::vector<uint64_t>{320'000});
}

// A dump returns the lists of unlisted ports as well, without clearing them, so mlx5_1's single
// rate turns up in both the first and the second dump and is gone only after the second has listed
// it.
TEST(IfMsStatMap, DumpResetsOnlyTheListedPorts) {
  ifMsStatMap m;
  for (const char* d : {"mlx5_0", "mlx5_1"}) {
    m.Init(d, "x");
    m.Add(d, 0, 0, kT0, false);
    m.Add(d, 10, 10, kT0 + 1ms, false);
  }
  auto first = m.Dump({"mlx5_0"});
  EXPECT_EQ(first.rx["mlx5_0"].size(), 1u);
  EXPECT_EQ(first.rx["mlx5_1"].size(), 1u);
  auto second = m.Dump({"mlx5_0", "mlx5_1"});
  EXPECT_TRUE(second.rx["mlx5_0"].empty());
  EXPECT_EQ(second.rx["mlx5_1"].size(), 1u);
  EXPECT_TRUE(m.Dump({"mlx5_1"}).tx["mlx5_1"].empty());
}

// Four rates lie just under the limit and five just on it. The skipped port must not stop the one
// after it.
TEST(SummarizeWindow, FewerThanFiveRatesGiveNoPoints) {
  DebugOn debug;
  testing::LogCapture cap;
  const RoceIfNames names = {{"mlx5_0", "eth0x"}, {"mlx5_1", "eth1x"}};
  ifMsStatMap::Window w;
  w.rx["mlx5_0"] = {1, 2, 3, 4};
  w.tx["mlx5_0"] = {1, 2, 3, 4};
  w.rx["mlx5_1"] = {5, 0, 7, 9, 9};
  w.tx["mlx5_1"] = {1, 1, 1, 1, 2};
  auto points = SummarizeWindow({"mlx5_0", "mlx5_1"}, names, w);

  EXPECT_TRUE(cap.Contains("updateIfMsStats:mlx5_0 len(rxDetails[ifName]) < 5")) << cap.text();
  EXPECT_FALSE(cap.Contains("updateIfMsStats:mlx5_1 len")) << cap.text();
  // The list is logged in arrival order, so the logging has to come before the summary, which
  // sorts it in place.
  EXPECT_TRUE(cap.Contains("mlx5_1 rxDetails [5 0 7 9 9]")) << cap.text();
  const std::pair<const char*, uint64_t> want[] = {
      {"rx.bytes.ms.max", 9}, {"rx.bytes.ms.min", 7}, {"rx.bytes.ms.avg", 6}, {"rx.bytes.ms.p90", 9},
      {"rx.bytes.ms.p50", 7}, {"tx.bytes.ms.max", 2}, {"tx.bytes.ms.min", 1}, {"tx.bytes.ms.avg", 1},
      {"tx.bytes.ms.p90", 2}, {"tx.bytes.ms.p50", 1},
  };
  // Fatal on a mismatch, because the loop below indexes want by the position in points.
  ASSERT_EQ(points.size(), std::size(want));
  for (size_t i = 0; i < points.size(); ++i) {
    EXPECT_EQ(points[i].Metric, want[i].first);
    EXPECT_EQ(points[i].Tags, std::vector<std::string>{"eth1x"}) << i;
    ASSERT_TRUE(std::holds_alternative<uint64_t>(points[i].Value)) << i;
    EXPECT_EQ(std::get<uint64_t>(points[i].Value), want[i].second) << want[i].first;
    EXPECT_EQ(points[i].Time, 0) << i;
  }
}

// ---- the job on a scheduler, against a loopback server ----

bool HasData(const std::vector<nlohmann::json>& bodies) {
  // The array test comes first because empty() is false for a JSON string or number, which would
  // then pass as data. The const operator[] needs the "data" key to be present in the body.
  return std::any_of(bodies.begin(), bodies.end(),
                     [](const nlohmann::json& j) { return j["data"].is_array() && !j["data"].empty(); });
}

bool SamplerTasksRunning() {
  auto names = core::RunningTaskNames();
  // rfind with start position 0 can match only at the beginning, so this is a prefix test.
  return std::any_of(names.begin(), names.end(), [](const std::string& n) { return n.rfind("IfMs", 0) == 0; });
}

// Filled in by RunJob and checked after the scheduler has finished. The flags start at the values
// the test rejects, so an assignment that never happens cannot pass for a success.
struct JobRun {
  std::vector<nlohmann::json> with_ports;  // requests of the first run
  std::vector<nlohmann::json> no_ports;    // requests of the run after the ports went away
  bool running_after_stop = false;
  bool running_later = true;
  bool tasks_later = true;
};

Task<void> RunJob(ifMsJob* job, const RdmaHost* host, JobRun* r) {
  auto ex = co_await asio::this_coro::executor;
  // Port 0 lets the system pick a free port. The push address can be set only after this bind, and
  // it is set before the send loop is spawned.
  tcp::acceptor acc(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::vector<nlohmann::json> bodies;
  asio::co_spawn(ex, testing::ReceiveFrames(acc, bodies), asio::detached);
  config::G.Push = "127.0.0.1:" + std::to_string(acc.local_endpoint().port());
  // Replaces the process-wide queue, so points left by an earlier test cannot reach this server.
  wire::Outbound() = wire::OutboundBuffer(wire::kMaxQueuedBytes, wire::kMaxPointsPerRequest);
  asio::co_spawn(ex, wire::loopSend(), asio::detached);

  job->Start();
  // eth0x receives 1000 words every 2 ms; eth1x stays idle.
  uint64_t rx = 0;
  // Keeps the receive counter moving until a request with points arrives. Earlier requests may be
  // empty, so the wait is for data and not for the first body.
  while (!HasData(bodies)) {
    rx += 1000;
    host->Counters("mlx5_0", rx, 77);
    co_await core::SleepFor(2ms);
  }
  r->with_ports = bodies;

  job->Stop();
  r->running_after_stop = job->Running();
  job->Start();  // before the summary task has ended: ignored
  co_await core::SleepFor(20ms);
  // Covers two rules at once: the stopped run has ended, and the second Start was ignored, since
  // otherwise the job would be running again. The 20 ms wait is far shorter than the 150 ms
  // summary period, so the summary task is expected to end without sitting out a full period.
  r->running_later = job->Running();
  r->tasks_later = SamplerTasksRunning();

  // A new start discovers again: now there is no active port, and empty
  // requests still go out.
  host->Tool("");
  // Drops the first run's requests, so that the wait below ends on a request received after this
  // point.
  bodies.clear();
  job->Start();
  while (bodies.empty()) co_await core::SleepFor(5ms);
  r->no_ports = bodies;
  job->Stop();
  // Gives the tasks time to end; the caller expects Running() to be false once this coroutine has
  // returned.
  co_await core::SleepFor(20ms);
}

TEST(IfMsJob, PushesTenPointsPerPortAndStops) {
  DebugOn debug;
  testing::LogCapture cap;
  RdmaHost host;
  // mlx5_0 and mlx5_1 have counters; a third active port has none.
  host.Tool(std::string(kIbdev2netdevV) +
            "0000:d8:00.0 mlx5_3 (MT4123 - MCX653105A-ECAT) ConnectX-6 fw 20.31.1014 port 1 (ACTIVE) ==> eth3x (Up)\n");
  host.Counters("mlx5_0", 0, 77);
  host.Counters("mlx5_1", 5, 5);
  config::G.Host = "h";
  config::G.ProductPrefx = "qrtnox--";

  // Sampling every 1 ms for 150 ms leaves ample room above the five rates a port needs for a
  // summary. The job and the host are declared outside the coroutine because the tasks hold a
  // plain pointer to the job, which must outlive them.
  ifMsJob job(IfMsPeriods{1ms, 150ms}, wire::OutboundSink(), host.env());
  JobRun r;
  ASSERT_TRUE(testing::run_coro_test([&] { return RunJob(&job, &host, &r); }, 20s)) << cap.text();

  const nlohmann::json* first = nullptr;
  for (const auto& b : r.with_ports) {
    if (b["data"].is_array() && !b["data"].empty()) first = &b;
  }
  ASSERT_NE(first, nullptr);
  const auto& data = (*first)["data"];
  const char* stats[] = {"max", "min", "avg", "p90", "p50"};
  std::vector<std::string> want_keys;
  // No filter is set, so the ports come in device order, mlx5_0 before mlx5_1, with rx ahead of
  // tx. Two ports, two directions and five figures make the 20 keys.
  for (const char* ifn : {"eth0x", "eth1x"}) {
    for (const char* dir : {"rx", "tx"}) {
      for (const char* s : stats) want_keys.push_back(std::string(dir) + ".bytes.ms." + s + "[" + ifn + "]");
    }
  }
  ASSERT_EQ(data.size(), want_keys.size()) << data.dump();
  for (size_t i = 0; i < data.size(); ++i) {
    EXPECT_EQ(data[i]["key"], want_keys[i]);
    EXPECT_EQ(data[i]["host"], "qrtnox--h");
    EXPECT_EQ(data[i]["clock"], 0);
    EXPECT_TRUE(data[i]["value"].is_number_unsigned()) << data[i].dump();
  }
  // Only the maximum is sure to be positive: the counter changes about every 2 ms but is sampled
  // every 1 ms, so many steps see no change and give a rate of 0.
  EXPECT_GT(data[0]["value"].get<uint64_t>(), 0u) << "eth0x rx max";
  // Index 5 is where eth0x's tx figures begin; that counter stays at 77, and the ten values of
  // eth1x follow. Constant counters must give exactly 0.
  for (size_t i = 5; i < data.size(); ++i) EXPECT_EQ(data[i]["value"], 0) << "idle counters: " << data[i]["key"];

  EXPECT_TRUE(r.running_after_stop) << "running is cleared by the summary task";
  EXPECT_FALSE(r.running_later);
  EXPECT_FALSE(r.tasks_later);
  ASSERT_FALSE(r.no_ports.empty());
  // empty() is true for a JSON null as well as for an empty array, so either form of a request
  // without points is accepted.
  EXPECT_TRUE(r.no_ports[0]["data"].empty()) << r.no_ports[0].dump();
  EXPECT_FALSE(job.Running());

  // The third port is active and therefore discovered, but has no counter files: its sampler logs
  // the open error, its list stays under five rates and it adds no points. The 20 metrics in the
  // push line belong to the other two ports.
  EXPECT_TRUE(cap.Contains("roceIfNames: mlx5_3 eth3x")) << cap.text();
  EXPECT_TRUE(cap.Contains("UpdateIfMsStats err:open " + host.CounterPath("mlx5_3", "port_rcv_data") +
                           ": no such file or directory"));
  EXPECT_TRUE(cap.Contains("updateIfMsStats:mlx5_3 len(rxDetails[ifName]) < 5"));
  EXPECT_TRUE(cap.Contains("I: >>> push 20 metrics [<Metric:rx.bytes.ms.max, Tags:[eth0x]"));
}

}  // namespace
}  // namespace vigil::collect
