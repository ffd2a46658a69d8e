/*
 * Checks the parsers on literal and captured tool text, and the readers by running a fake tool
 * under a temporary root. The parser tests are tables: each row goes through one parser, and both
 * the value and the complete error list are compared, so a row with no errors also proves that
 * nothing was reported. HccnRunner installs the fake, picks its behaviour through a state file,
 * and lets Pack drive networkPackInfo to its end. The log capture has to exist before Pack is
 * called, since the expected lines are written during the run.
 */
#include "npu/hccn.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "core/host_paths.h"
#include "core/text.h"
#include "support/commands.h"
#include "support/coro_test.h"
#include "support/temp_tree.h"

namespace vigil::npu {
namespace {

using Lines = std::vector<std::string>;

// A failed read is recorded with EXPECT because gtest's ASSERT macros cannot be used in a function
// that returns a value. The caller then goes on with whatever the result holds.
std::string NpuFixture(const std::string& name) {
  auto r = core::ReadFile(std::string(VIGIL_SOURCE_DIR) + "/tests/fixtures/npu/" + name);
  EXPECT_FALSE(r.err) << r.err.message();
  return r.value;
}

// Pieces are split at single blanks, so "Bandwidth  TX: 7 MB/sec" has five pieces, one of them
// empty, and is skipped without an error. In "TX: RX: 5 x" the third piece is 5 and both labels
// are present, so both values become 5; with "fast" in that place only the TX error appears.
TEST(ParseInterfaceTraffic, Lines) {
  struct Case {
    std::string name;
    std::string out;
    // In the order TxValue, RxValue; a direction that no readable line names stays 0.
    BandwidthInfo want;
    Lines errors;
  } cases[] = {
      {"tx and rx", "Bandwidth TX: 12.50 MB/sec\nBandwidth RX: 3.25 MB/sec\n", {12.5, 3.25}, {}},
      {"a later line wins", "Bandwidth TX: 1 MB/sec\nBandwidth TX: 2 MB/sec\n", {2, 0}, {}},
      {"only lines of exactly four single-blank pieces",
       "Bandwidth TX: 12.50\nBandwidth  TX: 7 MB/sec\nBandwidth RX: 3 MB/sec extra\n\n",
       {0, 0},
       {}},
      {"one line naming both", "TX: RX: 5 x", {5, 5}, {}},
      {"an unreadable TX skips the rest of its line",
       "TX: RX: fast x\nBandwidth RX: 1 MB/sec",
       {0, 1},
       {"get float data from Bandwidth TX err: parsing \"fast\": invalid syntax"}},
      {"an unreadable RX keeps the earlier value",
       "Bandwidth RX: 4 MB/sec\nBandwidth RX: 4,5 MB/sec",
       {0, 4},
       {"get float data from Bandwidth RX err: parsing \"4,5\": invalid syntax"}},
      {"figures that could not go on the wire",
       "Bandwidth TX: nan MB/sec\nBandwidth RX: 1e999 MB/sec",
       {0, 0},
       {"get float data from Bandwidth TX err: parsing \"nan\": invalid syntax",
        "get float data from Bandwidth RX err: parsing \"1e999\": value out of range"}},
      {"no output", "", {0, 0}, {}},
  };
  for (const auto& c : cases) {
    Parsed<BandwidthInfo> got = ParseInterfaceTraffic(c.out);
    EXPECT_EQ(got.value, c.want) << c.name;
    EXPECT_EQ(got.errors, c.errors) << c.name;
  }
}

// A malformed line and a bad number are treated differently: "a:1:2", "b" and "c:" vanish
// silently, while a value that does not parse costs its entry and adds an error line. The limit
// row keeps 9223372036854775807, the largest int64_t, and rejects the number one above it without
// losing the entry before.
TEST(ParseStatInfo, Lines) {
  using Table = std::map<std::string, int64_t>;
  struct Case {
    std::string name;
    std::string out;
    Table want;
    Lines errors;
  } cases[] = {
      {"name and value",
       "mac_rx_pfc_pkt_num:12\nroce_rx_all_pkt_num:0\n",
       Table{{"mac_rx_pfc_pkt_num", 12}, {"roce_rx_all_pkt_num", 0}},
       {}},
      {"a blank after the colon is no number",
       "mac_rx_pfc_pkt_num: 12",
       {},
       {"covert stat num of [ 12] from string failed: parsing \" 12\": invalid syntax"}},
      {"a carriage return is part of the value",
       "a:1\r\n",
       {},
       {"covert stat num of [1\r] from string failed: parsing \"1\r\": invalid syntax"}},
      {"lines without exactly one colon or without a value", "a:1:2\nb\nc:\n:\n", {}, {}},
      {"a later duplicate wins", "a:1\na:-2\n", Table{{"a", -2}}, {}},
      {"the largest counter",
       "a:9223372036854775807\nb:9223372036854775808",
       Table{{"a", 9223372036854775807}},
       {"covert stat num of [9223372036854775808] from string failed: parsing \"9223372036854775808\": value out of "
        "range"}},
  };
  for (const auto& c : cases) {
    auto got = ParseStatInfo(c.out);
    EXPECT_EQ(got.value, c.want) << c.name;
    EXPECT_EQ(got.errors, c.errors) << c.name;
  }
}

// Every counter gets a different number, so two swapped fields in getMainStatInfo would show up;
// equal values would hide that.
TEST(ParseStatInfo, TheNineteenCounters) {
  const char* names[] = {
      "mac_rx_mac_pause_num",  "mac_tx_mac_pause_num",      "mac_rx_pfc_pkt_num",    "mac_tx_pfc_pkt_num",
      "mac_rx_bad_pkt_num",    "mac_tx_bad_pkt_num",        "roce_rx_all_pkt_num",   "roce_tx_all_pkt_num",
      "roce_rx_err_pkt_num",   "roce_tx_err_pkt_num",       "roce_rx_cnp_pkt_num",   "roce_tx_cnp_pkt_num",
      "roce_new_pkt_rty_num",  "mac_tx_bad_oct_num",        "mac_rx_bad_oct_num",    "roce_unexpected_ack_num",
      "roce_out_of_order_num", "roce_verification_err_num", "roce_qp_status_err_num"};
  // A name outside the nineteen, with a value none of them uses, must not reach any field.
  std::map<std::string, int64_t> table{{"mac_tx_total_pkt_num", 99}};
  for (int i = 0; i < 19; ++i) table[names[i]] = i + 1;
  StatInfo s = getMainStatInfo(table);
  // Same order as `names`; the comparison below pairs the two arrays by index, so a counter added
  // to one has to be added at the same place in the other.
  const double got[] = {s.MacRxPauseNum,     s.MacTxPauseNum,          s.MacRxPfcPktNum,    s.MacTxPfcPktNum,
                        s.MacRxBadPktNum,    s.MacTxBadPktNum,         s.RoceRxAllPktNum,   s.RoceTxAllPktNum,
                        s.RoceRxErrPktNum,   s.RoceTxErrPktNum,        s.RoceRxCnpPktNum,   s.RoceTxCnpPktNum,
                        s.RoceNewPktRtyNum,  s.MacTxBadOctNum,         s.MacRxBadOctNum,    s.RoceUnexpectedAckNum,
                        s.RoceOutOfOrderNum, s.RoceVerificationErrNum, s.RoceQpStatusErrNum};
  for (int i = 0; i < 19; ++i) EXPECT_EQ(got[i], i + 1) << names[i];
  EXPECT_EQ(getMainStatInfo({}), StatInfo{}) << "missing names give 0";
}

// "[devid 0]link up count : 2" splits into "[devid", "0]link", "up", "count", ":" and "2", which
// makes the count the sixth field. "link up count : 3" has only five, so it gives 0, and the good
// line after it is not consulted.
TEST(ParseLinkUpNum, Lines) {
  struct Case {
    std::string name;
    std::string out;
    int64_t want;
    Lines errors;
  } cases[] = {
      {"captured", NpuFixture("hccn_tool--i-0-link_stat-g--doc-a3-FRAGMENT.txt"), 2, {}},
      {"only the first matching line counts", "link up count : 3\n[devid 0]link up count       : 2\n", 0, {}},
      {"no such line", "[devid 0]link down count     : 2\n", 0, {}},
      {"not a number",
       "[devid 0]link up count       : two",
       0,
       {"covert link up num from string failed: parsing \"two\": invalid syntax"}},
      {"tabs and runs of blanks separate fields alike", "[devid\t3]link up count\t  :\t\t7", 7, {}},
  };
  for (const auto& c : cases) {
    auto got = ParseLinkUpNum(c.out);
    EXPECT_EQ(got.value, c.want) << c.name;
    EXPECT_EQ(got.errors, c.errors) << c.name;
  }
}

// Dropping line feeds first turns "Speed:\n 40000 Mb/s\n" into the three words "Speed:", "40000"
// and "Mb/s". Text of an unexpected shape gives 0 silently; only a figure in the right place that
// fails to parse adds an error line.
TEST(ParseLinkSpeed, Lines) {
  struct Case {
    std::string name;
    std::string out;
    int64_t want;
    Lines errors;
  } cases[] = {
      {"captured: the figure right behind the label", NpuFixture("hccn_tool--i-0-speed-g--doc-a3.txt"), 100000, {}},
      {"three words", "Speed: 25000 Mb/s\n", 25000, {}},
      {"line feeds are dropped before splitting", "Speed:\n 40000 Mb/s\n", 40000, {}},
      {"a port that is down", "Speed: Unknown！\n", 0, {}},
      {"two words without the label", "100000 Mb/s", 0, {}},
      {"four words", "Link Speed: 100000 Mb/s", 0, {}},
      {"not a number", "Speed: fast Mb/s", 0, {"covert speed from string failed: parsing \"fast\": invalid syntax"}},
      {"no output", "", 0, {}},
  };
  for (const auto& c : cases) {
    auto got = ParseLinkSpeed(c.out);
    EXPECT_EQ(got.value, c.want) << c.name;
    EXPECT_EQ(got.errors, c.errors) << c.name;
  }
}

// The readers against the fake tool, placed where the agent looks for the
// real one under a fixture root.
class HccnRunner : public ::testing::Test {
 protected:
  void SetUp() override {
    paths_.rootfs = tree_.root();
    auto fake = core::ReadFile(std::string(VIGIL_SOURCE_DIR) + "/tests/fakes/tools/hccn_tool");
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs without its tool.
    ASSERT_FALSE(fake.err);
    tool_ = tree_.Write("usr/local/Ascend/driver/tools/hccn_tool", fake.value);
    ::chmod(tool_.c_str(), 0755);
    // Only the path is set here. The file appears when a test calls Mode; without it the fake
    // behaves as a working tool.
    state_ = tree_.Path("hccn-state");
    ::setenv("VIGIL_FAKE_HCCN_STATE", state_.c_str(), 1);
  }
  // The variable belongs to the whole process, so it would otherwise still point into this test's
  // tree when later tests run.
  void TearDown() override { ::unsetenv("VIGIL_FAKE_HCCN_STATE"); }
  void Mode(const std::string& m) { tree_.Write("hccn-state", m + "\n"); }

  NpuNetInfo Pack(int phyId) {
    return Pack(core::Env(core::SystemClock(), core::SystemCommands(), paths_, path_), phyId);
  }
  // The coroutine writes to `n` by reference, so it has to be finished before the return. Four
  // runs at the default deadline of 10 s could take 40 s, more than the 30 s allowed here; a test
  // with a hanging tool therefore lowers hccn_.deadline first.
  NpuNetInfo Pack(core::Env env, int phyId) {
    NpuNetInfo n;
    testing::run_coro_test([&]() -> core::Task<void> { n = co_await networkPackInfo(env, phyId, hccn_); },
                           std::chrono::seconds(30));
    return n;
  }

  testing::TempTree tree_;
  core::HostPaths paths_;
  std::string path_;
  std::string tool_, state_;
  HccnSettings hccn_;
};

TEST_F(HccnRunner, FourRunsOfAWorkingTool) {
  NpuNetInfo n = Pack(1);
  EXPECT_EQ(n.BandwidthInfo, (BandwidthInfo{20.5, 4.25}));
  EXPECT_EQ(n.LinkStatInfo.LinkUPNum, 2);
  EXPECT_EQ(n.LinkSpeedInfo.Speed, 100000);
  // The fake's counters are now * (ID + 1) * row, all taken at one instant.
  EXPECT_GT(n.StatInfo.MacRxPauseNum, 0);
  // The counters depend on the clock, so only ratios can be checked. Time and the chip factor (1 +
  // 1) are common to all rows and cancel out, leaving row 2 / row 1 = 2 and row 19 / row 1 = 19.
  EXPECT_EQ(n.StatInfo.MacTxPauseNum, 2 * n.StatInfo.MacRxPauseNum);
  EXPECT_EQ(n.StatInfo.RoceQpStatusErrNum, 19 * n.StatInfo.MacRxPauseNum);
}

// The limit in the "huge" message is the default maxOutput, 1u << 20 = 1048576 bytes.
TEST_F(HccnRunner, FailuresLeaveZerosAndLogTheirLines) {
  struct Case {
    std::string mode;
    Lines lines;  // expected in the log, in any order
  } cases[] = {
      {"fail",
       {"[E]get npu interface traffic failed, exit status 1", "[E]get npu stat inf failed, exit status 1",
        "[E]get npu link stat failed, exit status 1", "[E]get npu link speed failed, exit status 1"}},
      {"huge", {"[E]get npu stat inf failed, command output exceeds 1048576 bytes"}},
      {"garbage",
       {"[E]get float data from Bandwidth TX err: parsing \"fast\": invalid syntax",
        "[E]covert stat num of [-] from string failed: parsing \"-\": invalid syntax"}},
  };
  for (const auto& c : cases) {
    Mode(c.mode);
    // A new capture for each mode, so a line logged under an earlier mode cannot satisfy a later
    // one.
    testing::LogCapture log;
    NpuNetInfo n = Pack(0);
    EXPECT_EQ(n.BandwidthInfo, BandwidthInfo{}) << c.mode;
    EXPECT_EQ(n.StatInfo, StatInfo{}) << c.mode;
    EXPECT_EQ(n.LinkSpeedInfo.Speed, 0) << c.mode;
    EXPECT_EQ(n.LinkStatInfo.LinkUPNum, 0) << c.mode;
    for (const auto& line : c.lines) EXPECT_TRUE(log.Contains(line)) << c.mode << ": " << line << "\n" << log.text();
  }
}

// The tool itself succeeds here, so bandwidth and link count keep their values while speed and
// counters fall to 0.
TEST_F(HccnRunner, APortThatIsDown) {
  Mode("down");
  testing::LogCapture log;
  NpuNetInfo n = Pack(0);
  EXPECT_EQ(n.LinkSpeedInfo.Speed, 0) << "Speed: Unknown";
  EXPECT_EQ(n.StatInfo, StatInfo{}) << "values behind a blank";
  EXPECT_EQ(n.BandwidthInfo, (BandwidthInfo{10.5, 2.25}));
  EXPECT_EQ(n.LinkStatInfo.LinkUPNum, 1);
  EXPECT_TRUE(log.Contains("[E]covert stat num of [ ")) << log.text();
}

TEST_F(HccnRunner, AHangingToolIsKilledAtItsDeadline) {
  // Replaces the command runner but keeps the fixture's paths, so the path check still meets the
  // file written by SetUp.
  testing::TestEnv hung;
  hung.paths = paths_;
  hung.commands.HangAny();
  hccn_.deadline = std::chrono::milliseconds(200);
  testing::LogCapture log;
  NpuNetInfo n = Pack(hung.env(), 0);
  EXPECT_EQ(n.LinkSpeedInfo.Speed, 0);
  EXPECT_TRUE(log.Contains("[E]get npu link speed failed, hccn_tool did not end within 200ms")) << log.text();
  // A run that times out must not stop the ones after it. ASSERT, because the loop below would
  // pass on an empty list.
  ASSERT_EQ(hung.commands.asked().size(), 4u) << "each of the four runs once";
  for (const core::Command& c : hung.commands.asked()) {
    EXPECT_EQ(c.deadline, std::chrono::milliseconds(200));
    EXPECT_EQ(c.argv.front(), tool_) << "the vetted path under the root";
  }
}

TEST_F(HccnRunner, ToolMissingOrReachedThroughALink) {
  // Moved, not deleted, so the link made below has an existing, executable target and is refused
  // for being a link.
  ASSERT_EQ(::rename(tool_.c_str(), (tool_ + ".real").c_str()), 0);
  {
    // The inner scope ends this capture before the second one begins, keeping the two logs apart.
    testing::LogCapture log;
    EXPECT_EQ(Pack(0).LinkSpeedInfo.Speed, 0);
    EXPECT_TRUE(log.Contains("[E]get npu link speed failed, ")) << log.text();
  }
  ASSERT_EQ(::symlink((tool_ + ".real").c_str(), tool_.c_str()), 0);
  testing::LogCapture log;
  EXPECT_EQ(Pack(0).LinkSpeedInfo.Speed, 0);
  EXPECT_TRUE(log.Contains("[E]get npu link speed failed, can't support symlinks")) << log.text();
}

}  // namespace
}  // namespace vigil::npu
