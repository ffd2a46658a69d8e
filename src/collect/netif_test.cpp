/*
 * Tests the network collectors from the parsers up to the running sampler. The first group feeds
 * literal text or hand-made samples to the pure functions. The NetifHost group runs a real
 * IfCollector against a temporary proc directory, a fixture sysfs tree and a wrapped fake ethtool,
 * with a manual clock so that rates come out exact. A typical host test writes net/dev, samples,
 * writes it again, samples and then collects, because one sample alone gives no rate.
 */
#include "collect/netif.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "collect/interval.h"
#include "config/config.h"
#include "core/cmd.h"
#include "core/host_paths.h"
#include "core/proc_file.h"
#include "core/timer.h"
#include "support/coro_test.h"
#include "support/event_sink.h"
#include "support/host_tree.h"
#include "support/points.h"
#include "support/temp_tree.h"

namespace vigil::collect {
namespace {

using testing::ExpectPoints;
using testing::Fixture;
using testing::Want;

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
// Held as unsigned so that a case can add 1 to it without signed overflow.
constexpr uint64_t kI64Max = std::numeric_limits<int64_t>::max();
// Neither header line contains a colon, so the parser refuses both without knowing about headers.
constexpr char kNetDevHeader[] =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier "
    "compressed\n";

// One /proc/net/dev line in the kernel's layout; the fields the collectors
// ignore carry other values, so a mix-up of columns shows.
std::string DevLine(const std::string& name, uint64_t rx_bytes, uint64_t rx_packets, uint64_t tx_bytes,
                    uint64_t tx_packets) {
  // The name is padded on the left to six characters, so the parser's trimming is exercised too.
  return fmt::format("{:>6}: {} {} 3 4 5 6 7 8 {} {} 11 12 13 14 15 16\n", name, rx_bytes, rx_packets, tx_bytes,
                     tx_packets);
}

// The argument order differs from DevLine: both byte counts come first, then both packet counts.
// The time stays at the epoch, which means unknown, so rates from these readings are taken over
// the interval.
IfReading R(std::string name, uint64_t in_bytes, uint64_t out_bytes, uint64_t in_ops, uint64_t out_ops,
            int64_t speed_bits = 0) {
  return IfReading{std::move(name), IfState{in_bytes, out_bytes, in_ops, out_ops, speed_bits}};
}

// The reading as read at `ms` on the scheduler's clock.
IfReading At(IfReading r, int64_t ms) {
  // A value of 0 would equal the epoch and count as unknown, so cases that want a known time pass
  // a positive one.
  r.State.At = std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms));
  return r;
}

// Each inner list is one sampler pass. An empty list is a pass that found nothing, which drops
// every pair.
IfStats StatsOf(const std::vector<std::vector<IfReading>>& passes) {
  IfStats s;
  for (const auto& p : passes) s.Update(p);
  return s;
}

// An unknown interface gives an empty string, the same answer the collector gives for an
// unreadable address file.
std::string MacOf(const std::map<std::string, std::string>& macs, const std::string& name) {
  auto it = macs.find(name);
  return it == macs.end() ? std::string() : it->second;
}

TEST(ParseNetDevLine, Lines) {
  std::string vm = Fixture("proc--net-dev--vm.txt");
  // Should the fixture lose its eth0 line, find returns npos and substr throws, so the test fails
  // here and not with a puzzling mismatch later.
  std::string eth0_line = vm.substr(vm.find("  eth0:"));
  eth0_line = eth0_line.substr(0, eth0_line.find('\n'));
  // This is 18446744073709551615, the last counter that fits; the case after it uses a figure one
  // higher and expects the line to be refused.
  const std::string max = std::to_string(kU64Max);
  struct Case {
    std::string name;
    std::string line;
    std::optional<IfReading> want;
  } cases[] = {
      {"captured", eth0_line, R("eth0", 57570121, 155832, 2419, 2131)},
      {"columns: receive bytes and packets, then transmit", DevLine("eth1", 1, 2, 9, 10), R("eth1", 1, 9, 2, 10)},
      {"number glued to the colon", "eth0:1 2 0 0 0 0 0 0 3 4 0 0 0 0 0 0", R("eth0", 1, 3, 2, 4)},
      {"tabs and a carriage return", "\tbond0:\t1\t2 0 0 0 0 0 0 3 4 0 0 0 0 0 0\r", R("bond0", 1, 3, 2, 4)},
      {"largest counters", "eth0: " + max + " 0 0 0 0 0 0 0 " + max + " 0 0 0 0 0 0 0",
       R("eth0", kU64Max, kU64Max, 0, 0)},
      {"counter beyond 64 bits", "eth0: 18446744073709551616 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0", std::nullopt},
      {"fifteen numbers", "eth0: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15", std::nullopt},
      {"seventeen numbers", "eth0: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17", std::nullopt},
      {"a word among the numbers", "eth0: 1 2 3 4 5 6 7 x 9 10 11 12 13 14 15 16", std::nullopt},
      {"a negative number", "eth0: -1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16", std::nullopt},
      {"header line", " face |bytes    packets errs drop", std::nullopt},
      {"no colon", "eth0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16", std::nullopt},
      {"empty name", "  : 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16", std::nullopt},
      {"name with a slash", "../x: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16", std::nullopt},
      {"dot dot", "..: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16", std::nullopt},
      {"empty", "", std::nullopt},
  };
  // Comparing whole readings also checks that speed and time are left at their defaults by the
  // parser.
  for (const auto& c : cases) EXPECT_EQ(ParseNetDevLine(c.line), c.want) << c.name;
}

TEST(ParseNetDev, OnlyWatchedPrefixes) {
  std::string vm = Fixture("proc--net-dev--vm.txt");
  // "eth0.100" begins with the watched "eth0" and is taken, while "veth1" merely contains "eth"
  // and is not.
  std::string extra = DevLine("eth0.100", 5, 6, 7, 8) + DevLine("veth1", 1, 1, 1, 1) + DevLine("bond1", 1, 2, 3, 4);
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> watched;
    std::vector<std::string> want;
  } cases[] = {
      {"built-in names on the captured VM", vm, BuiltinIfNames(), {"eth0"}},
      {"a name is a prefix: VLAN of eth0 too", vm + extra, BuiltinIfNames(), {"eth0", "eth0.100", "bond1"}},
      {"configured prefix", vm + extra, {"if"}, {"ifb0", "ifb1"}},
      {"nothing watched", vm, {}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    // The names are collected in the order returned, so the comparison also fixes that order to
    // the one in the file.
    for (const auto& r : ParseNetDev(c.text, c.watched)) got.push_back(r.Name);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// Covers the two sources of a link speed and the conversion both go through.
TEST(LinkSpeed, SpeedFileEthtoolAndBits) {
  struct Text {
    std::string name;
    std::string text;
    std::optional<int64_t> want;
  };
  const Text files[] = {
      {"plain", "25000\n", 25000},
      {"no carrier", "-1\n", -1},
      {"zero", "0", 0},
      {"not a number", "unknown\n", std::nullopt},
      {"empty", "", std::nullopt},
      {"trailing word", "100 Mb", std::nullopt},
  };
  for (const auto& c : files) EXPECT_EQ(ParseSpeedFile(c.text), c.want) << "speed file: " << c.name;

  // A speed line in another unit is passed over, whereas one in Mb/s with a bad number ends the
  // search, even if a good line follows.
  const Text tools[] = {
      {"E810 link up", Fixture("ethtool--eth0--intel-e810-ice-25g-dac-link-up.txt"), 25000},
      {"E810 without link still names a speed", Fixture("ethtool--eth1--intel-e810-ice-no-link-but-speed-25000.txt"),
       25000},
      {"virtio: Unknown!", Fixture("ethtool--eth0--vm.txt"), std::nullopt},
      {"the first speed line wins", "\tSpeed: 1000Mb/s\n\tSpeed: 10Mb/s\n", 1000},
      {"a speed line whose number does not parse ends the search", "\tSpeed: fastMb/s\n\tSpeed: 10Mb/s\n",
       std::nullopt},
      {"other unit", "\tSpeed: 25Gb/s\n", std::nullopt},
      {"no output", "", std::nullopt},
  };
  for (const auto& c : tools) EXPECT_EQ(ParseEthtoolSpeed(c.text), c.want) << "ethtool: " << c.name;

  // 9223372036854 is the largest Mb/s figure whose value in bit/s fits a signed 64-bit number; the
  // largest int64_t does not and gives 0.
  struct Bits {
    std::optional<int64_t> mbps;
    int64_t want;
  } bits[] = {
      {25000, 25'000'000'000},
      {-1, -1'000'000},
      {0, 0},
      {std::nullopt, 0},
      {std::numeric_limits<int64_t>::max(), 0},  // beyond 64 bits in bit/s
      {9'223'372'036'854, 9'223'372'036'854'000'000},
  };
  // The -99 is only the label printed for the case without a number.
  for (const auto& c : bits) EXPECT_EQ(SpeedBitsOf(c.mbps), c.want) << (c.mbps ? *c.mbps : -99);
}

// Follows one counter, the received bytes, through several passes; it is enough to show which
// sample ended up as previous and which as current.
TEST(IfStats, PairsAcrossPasses) {
  using Pairs = std::map<std::string, std::pair<std::optional<uint64_t>, uint64_t>>;  // in bytes: previous, current
  struct Case {
    std::string name;
    std::vector<std::vector<IfReading>> passes;
    Pairs want;
  } cases[] = {
      {"first sample has no previous", {{R("eth0", 10, 0, 0, 0)}}, {{"eth0", {std::nullopt, 10}}}},
      {"second sample shifts", {{R("eth0", 10, 0, 0, 0)}, {R("eth0", 25, 0, 0, 0)}}, {{"eth0", {10, 25}}}},
      {"an interface that left is dropped",
       {{R("eth0", 1, 0, 0, 0), R("eth1", 2, 0, 0, 0)}, {R("eth0", 3, 0, 0, 0)}},
       {{"eth0", {1, 3}}}},
      {"one leaves while another arrives: the count stays, the stale pair still goes",
       {{R("eth0", 1, 0, 0, 0), R("eth1", 2, 0, 0, 0)}, {R("eth0", 3, 0, 0, 0), R("bond0", 4, 0, 0, 0)}},
       {{"bond0", {std::nullopt, 4}}, {"eth0", {1, 3}}}},
      {"an interface that comes back starts afresh",
       {{R("eth1", 50, 0, 0, 0)}, {}, {R("eth1", 5, 0, 0, 0)}},
       {{"eth1", {std::nullopt, 5}}}},
      {"a name twice in one pass: the later reading, the previous pass kept",
       {{R("eth0", 1, 0, 0, 0)}, {R("eth0", 7, 0, 0, 0), R("eth0", 8, 0, 0, 0)}},
       {{"eth0", {1, 8}}}},
  };
  for (const auto& c : cases) {
    Pairs got;
    // Kept in a variable because Interfaces returns a reference into the object, and a temporary
    // could be gone before the loop body runs.
    const IfStats stats = StatsOf(c.passes);
    for (const auto& [name, pair] : stats.Interfaces()) {
      // An absent previous sample is carried over as nullopt, so it cannot be confused with a
      // counter of 0.
      got[name] = {pair.Previous ? std::optional<uint64_t>(pair.Previous->InBytes) : std::nullopt,
                   pair.Current.InBytes};
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// Most cases use readings without a time, so the given interval is the divisor. The slow-pass case
// shows the difference: 6000 bytes over the recorded 6 s are 8000 bit/s, where the 1 s interval
// would have given 48000. In the overflow case, 8 times the largest signed value divided by 8
// still fits after truncation, but one packet beyond the signed limit does not.
TEST(IfPoints, RatesMacAndSpeedDrop) {
  // eth1 is left out on purpose, so the cases that use it expect no address point.
  const std::map<std::string, std::string> macs = {{"eth0", "b4:96:91:a1:00:10"}, {"bond0", "b4:96:91:a1:00:11"}};
  struct Case {
    std::string name;
    std::vector<std::vector<IfReading>> passes;
    int64_t interval;
    std::vector<Want> want;
    std::vector<std::string> want_events;  // contents
  } cases[] = {
      {"600 bytes in a 60 s interval is 80 bit/s",
       {{R("eth0", 1000, 5000, 10, 20)}, {R("eth0", 1600, 5000, 130, 80)}},
       60,
       {{"net.if.in_bps", {"eth0"}, int64_t{80}},
        {"net.if.out_bps", {"eth0"}, int64_t{0}},
        {"net.if.in_pps", {"eth0"}, int64_t{2}},
        {"net.if.out_pps", {"eth0"}, int64_t{1}},
        {"system.hw.macaddr", {"b4:96:91:a1:00:10"}, std::string("eth0")}},
       {}},
      {"a slow pass (ethtool hung): rates over the 6 s between the samples, not the 1 s interval",
       {{At(R("eth0", 0, 0, 0, 0), 10'000)}, {At(R("eth0", 6000, 600, 60, 66), 16'000)}},
       1,
       {{"net.if.in_bps", {"eth0"}, int64_t{8000}},
        {"net.if.out_bps", {"eth0"}, int64_t{800}},
        {"net.if.in_pps", {"eth0"}, int64_t{10}},
        {"net.if.out_pps", {"eth0"}, int64_t{11}},
        {"system.hw.macaddr", {"b4:96:91:a1:00:10"}, std::string("eth0")}},
       {}},
      {"samples read at one instant give no rate",
       {{At(R("eth1", 0, 0, 0, 0), 5'000)}, {At(R("eth1", 10, 10, 10, 10), 5'000)}},
       1,
       {},
       {}},
      {"division truncates",
       {{R("eth1", 0, 0, 0, 0)}, {R("eth1", 1, 2, 7, 5)}},
       2,
       {{"net.if.in_bps", {"eth1"}, int64_t{4}},
        {"net.if.out_bps", {"eth1"}, int64_t{8}},
        {"net.if.in_pps", {"eth1"}, int64_t{3}},
        {"net.if.out_pps", {"eth1"}, int64_t{2}}},
       {}},
      {"a counter that went back (wrap, driver reset) gives no point for it",
       {{R("eth1", kU64Max - 100, 900, 50, 50)}, {R("eth1", 400, 1000, 40, 60)}},
       1,
       {{"net.if.out_bps", {"eth1"}, int64_t{800}}, {"net.if.out_pps", {"eth1"}, int64_t{10}}},
       {}},
      {"a rate beyond 64 bits gives no point; one just within does",
       {{R("eth1", 0, 0, 0, 0)}, {R("eth1", kU64Max, kI64Max / 8, kI64Max, kI64Max + 1)}},
       1,
       {{"net.if.out_bps", {"eth1"}, int64_t{kI64Max / 8 * 8}}, {"net.if.in_pps", {"eth1"}, int64_t{kI64Max}}},
       {}},
      {"an interface seen once waits; the others report",
       {{R("eth0", 0, 0, 0, 0)}, {R("bond0", 1, 1, 1, 1), R("eth0", 8, 16, 1, 2)}},
       1,
       {{"net.if.in_bps", {"eth0"}, int64_t{64}},
        {"net.if.out_bps", {"eth0"}, int64_t{128}},
        {"net.if.in_pps", {"eth0"}, int64_t{1}},
        {"net.if.out_pps", {"eth0"}, int64_t{2}},
        {"system.hw.macaddr", {"b4:96:91:a1:00:10"}, std::string("eth0")}},
       {}},
      {"speed dropped from 25000 to 10000 Mb/s",
       {{R("eth1", 0, 0, 0, 0, 25'000'000'000)}, {R("eth1", 0, 0, 0, 0, 10'000'000'000)}},
       60,
       {{"net.if.in_bps", {"eth1"}, int64_t{0}},
        {"net.if.out_bps", {"eth1"}, int64_t{0}},
        {"net.if.in_pps", {"eth1"}, int64_t{0}},
        {"net.if.out_pps", {"eth1"}, int64_t{0}}},
       {"网卡故障,NicLinkError,SpeedSlowDown ,nic: eth1,current speed=10000 Mb/s,last speed=25000 Mb/s"}},
      {"speed dropped to -1 (no carrier)",
       {{R("eth1", 0, 0, 0, 0, 1'000'000'000)}, {R("eth1", 0, 0, 0, 0, -1'000'000)}},
       60,
       {{"net.if.in_bps", {"eth1"}, int64_t{0}},
        {"net.if.out_bps", {"eth1"}, int64_t{0}},
        {"net.if.in_pps", {"eth1"}, int64_t{0}},
        {"net.if.out_pps", {"eth1"}, int64_t{0}}},
       {"网卡故障,NicLinkError,SpeedSlowDown ,nic: eth1,current speed=-1 Mb/s,last speed=1000 Mb/s"}},
  };
  for (const auto& c : cases) {
    // The points and events are copies, so the temporary IfStats may go at the end of this
    // statement.
    IfCollection got = IfPoints(StatsOf(c.passes), c.interval, [&](const std::string& n) { return MacOf(macs, n); });
    ExpectPoints(got.Points, c.want, c.name);
    std::vector<std::string> contents;
    for (const auto& e : got.Events) {
      EXPECT_EQ(e.EventName, "NicLinkError") << c.name;
      // The interface name can be fixed here because both cases that expect an event use eth1.
      EXPECT_EQ(e.Tags, (std::vector<std::string>{"reason=SpeedSlowDown", "nic=eth1"})) << c.name;
      // These fields are not set when the event is built, so they must still be empty or 0.
      EXPECT_TRUE(e.GroupId.empty() && e.Timestamp == 0 && e.InstanceID.empty()) << c.name;
      contents.push_back(e.Content);
    }
    EXPECT_EQ(contents, c.want_events) << c.name;
  }
}

// An event needs a current speed that is both lower and not 0, so the fall from 25000 Mb/s to 0
// stays silent: 0 means that no speed could be read.
TEST(IfPoints, NoSpeedEventWithoutADropToANonZeroSpeed) {
  struct Case {
    std::string name;
    int64_t previous, current;
  } cases[] = {
      {"same speed", 10'000'000'000, 10'000'000'000},
      {"speed rose", 1'000'000'000, 10'000'000'000},
      {"speed unreadable now", 25'000'000'000, 0},
  };
  for (const auto& c : cases) {
    IfStats s = StatsOf({{R("eth0", 0, 0, 0, 0, c.previous)}, {R("eth0", 0, 0, 0, 0, c.current)}});
    EXPECT_TRUE(IfPoints(s, 60, [](const std::string&) { return std::string(); }).Events.empty()) << c.name;
  }
}

TEST(IfPoints, NothingWithoutAPositiveInterval) {
  // There are two samples with a difference of 60, which would give rates with a valid interval,
  // so an empty result is due to the interval alone.
  IfStats s = StatsOf({{R("eth0", 0, 0, 0, 0)}, {R("eth0", 60, 60, 60, 60)}});
  auto mac = [](const std::string&) { return std::string("aa:bb:cc:dd:ee:ff"); };
  for (int64_t interval : {0, -1}) {
    // The address lookup would succeed, yet that point is held back as well, since the function
    // returns before it looks at any interface.
    EXPECT_TRUE(IfPoints(s, interval, mac).Points.empty()) << interval;
    EXPECT_TRUE(LumIfPoints(s, interval, mac).empty()) << interval;
  }
}

TEST(LumIfPoints, ExtendedNamesNoSpeedEvent) {
  // bond0 falls from 50 to 10 Gbit/s, which the plain collector would report as an event. eth0 is
  // missing from the second pass and so must not appear.
  IfStats s = StatsOf({{R("bond0", 0, 0, 0, 0, 50'000'000'000), R("eth0", 0, 0, 0, 0)},
                       {R("bond0", 1500, 3000, 30, 60, 10'000'000'000)}});
  // Over 30 s, 1500 and 3000 bytes are 400 and 800 bit/s, and 30 and 60 packets are 1 and 2 per
  // second.
  auto got = LumIfPoints(s, 30, [](const std::string& n) { return n == "bond0" ? "b4:96:91:a1:00:11" : ""; });
  ExpectPoints(got,
               {{"net.if.in", {"bond0"}, int64_t{400}},
                {"net.if.out", {"bond0"}, int64_t{800}},
                {"net.if.in", {"bond0", "packets"}, int64_t{1}},
                {"net.if.out", {"bond0", "packets"}, int64_t{2}},
                {"system.hw.macaddr", {"b4:96:91:a1:00:11"}, std::string("bond0")}},
               "lum");
}

// A host tree: /proc/net/dev written by the test, /sys/class/net from a
// fixture host, and ethtool found first in PATH as a wrapper that logs each
// call ("<argument count>:<first argument>") and then runs the shared fake.
class NetifHost : public testing::HostTreeTest {
 protected:
  void SetUp() override {
    // The configuration is global to the process, so each test starts from a new one, or the names
    // set by an earlier test would still be watched.
    config::G = config::GlobalConfig();
    // Sample advances the clock by this many seconds, which makes 60 the divisor in most of the
    // host tests.
    config::G.Interval = 60;
    SetInterval({});
    UseHost("bare-metal");
    // The wrapper writes the argument count before the name, so a name split by the shell would
    // show as a count above 1.
    tree_.Write("bin/ethtool", "#!/bin/sh\necho \"$#:$1\" >> '" + tree_.Path("ethtool.calls") + "'\nexec '" +
                                   std::string(VIGIL_SOURCE_DIR) + "/tests/fakes/tools/ethtool' \"$@\"\n");
    ::chmod(tree_.Path("bin/ethtool").c_str(), 0755);
    // The wrapper's directory comes first, so it is found before an ethtool installed on the
    // machine.
    command_path_ = tree_.Path("bin") + ":/usr/bin:/bin";
  }

  // Only the sysfs tree depends on the host name; net/dev comes from the temporary tree, where
  // each test writes its own.
  void UseHost(const std::string& host) {
    paths_.procfs = tree_.Path("proc");
    paths_.sysfs = std::string(VIGIL_SOURCE_DIR) + "/tests/fixtures/host/net/" + host + "/sys";
  }
  void WriteNetDev(const std::string& lines) { tree_.Write("proc/net/dev", kNetDevHeader + lines); }
  // Returns the calls logged since the last time and empties the log, so each check sees only its
  // own passes. The echo in the wrapper ends each entry with a newline, and the split below counts
  // on that.
  std::vector<std::string> EthtoolCalls() {
    std::vector<std::string> out;
    std::string text = tree_.Read("ethtool.calls");
    for (size_t pos = 0; pos < text.size();) {
      size_t nl = text.find('\n', pos);
      out.push_back(text.substr(pos, nl - pos));
      pos = nl + 1;
    }
    tree_.Write("ethtool.calls", "");
    return out;
  }
  // One sampler pass, an "IF" interval after the last one.
  core::Error Sample() {
    // Created on first use, so the sampler test, which does not come through here, can set up a
    // manual clock of its own.
    if (!time_) time_.emplace();
    // The clock moves before the pass, so two successive samples lie exactly one interval apart
    // and the divisor is known.
    time_->Advance(std::chrono::seconds(config::G.Interval));
    core::Error err;
    testing::run_coro_test([&]() -> core::Task<void> { err = co_await ifs_->Sample(); });
    return err;
  }
  // Goes through Metrics and not IfPoints, so it includes reading the address files and sending
  // events to sink_.
  std::vector<Point> Collect() {
    std::vector<Point> points;
    testing::run_coro_test([&]() -> core::Task<void> { points = co_await ifs_->Metrics(); });
    return points;
  }
  // Shows the speed of the latest sample only, so it can be checked after a single pass.
  std::map<std::string, int64_t> Speeds() {
    std::map<std::string, int64_t> out;
    for (const auto& [name, pair] : ifs_->stats().Interfaces()) out[name] = pair.Current.SpeedBits;
    return out;
  }
  // A collector with no samples yet.
  void Fresh() { ifs_ = std::make_unique<IfCollector>(Env(), sink_); }
  // Uses paths_ and command_path_ of the fixture, which tests change after the collector has been
  // built.
  core::Env Env() const { return core::Env(core::SystemClock(), core::SystemCommands(), paths_, command_path_); }

  // paths_, command_path_ and sink_ are declared before ifs_, so they exist when it is built and
  // outlive it, as the collector requires of its sink.
  core::HostPaths paths_;
  std::string command_path_;
  testing::RecordingSink sink_;
  std::unique_ptr<IfCollector> ifs_ = std::make_unique<IfCollector>(Env(), sink_);
  std::optional<core::ManualTime> time_;  // the samples' times, so rates are exact
};

TEST_F(NetifHost, BuiltinNamesSysfsSpeedsAndEthtoolForTheRest) {
  // None of these begins with a built-in name: eth2 is not on that list, and the others share no
  // prefix with it. They must leave no trace in speeds or points.
  const std::string others = DevLine("lo", 9, 9, 9, 9) + DevLine("docker0", 9, 9, 9, 9) + DevLine("eth2", 9, 9, 9, 9);
  // eth0.100 is not listed either but begins with eth0, so it is sampled as well.
  WriteNetDev(DevLine("eth0", 1000, 10, 2000, 20) + DevLine("eth0.100", 0, 0, 0, 0) + DevLine("eth1", 500, 5, 500, 5) +
              DevLine("bond0", 7, 1, 7, 1) + others);
  ASSERT_FALSE(Sample());
  // No names were configured, so the first sample stored the built-in ones in the configuration.
  EXPECT_EQ(config::G.CollectorConfig.If.GetDefaultIfNames(), BuiltinIfNames());
  EXPECT_TRUE(Collect().empty()) << "one sample only";
  // Over the 60 s, eth0 receives 6000 bytes more, which is 800 bit/s, and sends 600 more, which is
  // 80.
  WriteNetDev(DevLine("eth0", 7000, 70, 2600, 80) + DevLine("eth0.100", 60, 6, 120, 12) +
              DevLine("eth1", 500, 5, 500, 5) + DevLine("bond0", 67, 61, 7, 1) + others);
  ASSERT_FALSE(Sample());

  // eth1 has no readable speed file: the fake ethtool answers, with the name as its only argument.
  EXPECT_EQ(EthtoolCalls(), (std::vector<std::string>{"1:eth1", "1:eth1"}));
  // The 25 Gbit/s of eth1 come from ethtool, the other speeds from sysfs files.
  EXPECT_EQ(Speeds(), (std::map<std::string, int64_t>{{"bond0", 50'000'000'000},
                                                      {"eth0", 25'000'000'000},
                                                      {"eth0.100", 25'000'000'000},
                                                      {"eth1", 25'000'000'000}}));
  // The interfaces come sorted by name, as the pairs are held in a map. The 6 and 12 packets of
  // eth0.100 over 60 s truncate to 0 but still give points, since 0 is a valid rate.
  ExpectPoints(Collect(),
               {{"net.if.in_bps", {"bond0"}, int64_t{8}},
                {"net.if.out_bps", {"bond0"}, int64_t{0}},
                {"net.if.in_pps", {"bond0"}, int64_t{1}},
                {"net.if.out_pps", {"bond0"}, int64_t{0}},
                {"system.hw.macaddr", {"b4:96:91:a1:00:10"}, std::string("bond0")},
                {"net.if.in_bps", {"eth0"}, int64_t{800}},
                {"net.if.out_bps", {"eth0"}, int64_t{80}},
                {"net.if.in_pps", {"eth0"}, int64_t{1}},
                {"net.if.out_pps", {"eth0"}, int64_t{1}},
                {"system.hw.macaddr", {"b4:96:91:a1:00:10"}, std::string("eth0")},
                {"net.if.in_bps", {"eth0.100"}, int64_t{8}},
                {"net.if.out_bps", {"eth0.100"}, int64_t{16}},
                {"net.if.in_pps", {"eth0.100"}, int64_t{0}},
                {"net.if.out_pps", {"eth0.100"}, int64_t{0}},
                {"system.hw.macaddr", {"b4:96:91:a1:00:10"}, std::string("eth0.100")},
                {"net.if.in_bps", {"eth1"}, int64_t{0}},
                {"net.if.out_bps", {"eth1"}, int64_t{0}},
                {"net.if.in_pps", {"eth1"}, int64_t{0}},
                {"net.if.out_pps", {"eth1"}, int64_t{0}},
                {"system.hw.macaddr", {"b4:96:91:a1:00:11"}, std::string("eth1")}},
               "bare metal");
}

TEST_F(NetifHost, EthtoolOnlyWithoutASpeedFileAndAtMost32Runs) {
  // Names come from the host; a shell-active one still reaches ethtool as one argument.
  const std::string odd = "eth9;echo${IFS}hi";
  struct Case {
    std::string name;
    std::string host;
    std::string lines;
    std::vector<std::string> want_calls;
    std::map<std::string, int64_t> want_speeds;
  } cases[] = {
      {"captured VM: the speed file says -1, no ethtool",
       "vm",
       Fixture("proc--net-dev--vm.txt"),  // its header comes twice: skipped like any line without ":"
       {},
       {{"eth0", -1'000'000}}},
      {"virtio without a speed file: ethtool says Unknown!",
       "vm",
       DevLine("ethvirtio", 0, 0, 0, 0),
       {"1:ethvirtio"},
       {{"ethvirtio", 0}}},
      {"shell-active name", "bare-metal", DevLine(odd, 0, 0, 0, 0), {"1:" + odd}, {{odd, 0}}},
  };
  for (const auto& c : cases) {
    UseHost(c.host);
    // One prefix covers the names of all cases, so what differs between them is just the host tree
    // and the lines.
    config::G.CollectorConfig.If.SetDefaultIfNames({"eth"});
    WriteNetDev(c.lines);
    ASSERT_FALSE(Sample()) << c.name;
    EXPECT_EQ(EthtoolCalls(), c.want_calls) << c.name;
    // The collector is shared by the cases, yet this map holds one entry each time, because a pass
    // drops interfaces it no longer finds.
    EXPECT_EQ(Speeds(), c.want_speeds) << c.name;
  }

  std::string many;
  // These names have no speed file in the fixture, so each of the 40 would need an ethtool run.
  for (int i = 0; i < 40; ++i) many += DevLine("ethq" + std::to_string(i), 0, 0, 0, 0);
  WriteNetDev(many);
  ASSERT_FALSE(Sample());
  EXPECT_EQ(EthtoolCalls().size(), 32u);
  // The 8 interfaces beyond the limit are still sampled, only with speed 0, so their traffic is
  // not lost.
  EXPECT_EQ(ifs_->stats().Interfaces().size(), 40u);
}

TEST_F(NetifHost, VanishedInterfaceGivesNoPoints) {
  config::G.CollectorConfig.If.SetDefaultIfNames({"eth0", "bond0", "eth2"});
  // Reduces each point to its first tag: the interface name for a rate, the address itself for the
  // hardware point.
  auto tags = [&] {
    std::vector<std::string> out;
    for (const auto& p : Collect()) out.push_back(p.Tags[0]);
    return out;
  };
  // One interface gives four rates and then its address, which is the pattern looked for below.
  const std::vector<std::string> eth0 = {"eth0", "eth0", "eth0", "eth0", "b4:96:91:a1:00:10"};
  WriteNetDev(DevLine("eth0", 0, 0, 0, 0) + DevLine("eth2", 100, 100, 100, 100));
  ASSERT_FALSE(Sample());
  WriteNetDev(DevLine("eth0", 60, 60, 60, 60) + DevLine("eth2", 700, 700, 700, 700));
  ASSERT_FALSE(Sample());
  // Two interfaces with five points each.
  ASSERT_EQ(tags().size(), 10u);
  // eth2 goes while bond0 comes: eth2's last pair must not be reported again.
  WriteNetDev(DevLine("eth0", 120, 120, 120, 120) + DevLine("bond0", 1, 1, 1, 1));
  ASSERT_FALSE(Sample());
  // bond0 has only its first sample here, and eth2 is gone, so eth0 alone reports.
  EXPECT_EQ(tags(), eth0);
  // eth2 back, counting from zero again: a first sample, not a negative rate.
  WriteNetDev(DevLine("eth0", 180, 180, 180, 180) + DevLine("bond0", 61, 61, 61, 61) + DevLine("eth2", 0, 0, 0, 0));
  ASSERT_FALSE(Sample());
  // bond0 now has its second sample and sorts before eth0. eth2 has returned but, with its old
  // pair dropped, waits for another pass.
  std::vector<std::string> want = {"bond0", "bond0", "bond0", "bond0", "b4:96:91:a1:00:10"};
  want.insert(want.end(), eth0.begin(), eth0.end());
  EXPECT_EQ(tags(), want);
}

// The two good passes give the pair 0 and 600 bytes, which is 80 bit/s over 60 s. The failed third
// pass must leave that pair as it is.
TEST_F(NetifHost, UnreadableNetDevKeepsTheLastPairs) {
  config::G.CollectorConfig.If.SetDefaultIfNames({"eth0"});
  WriteNetDev(DevLine("eth0", 0, 0, 0, 0));
  ASSERT_FALSE(Sample());
  WriteNetDev(DevLine("eth0", 600, 0, 0, 0));
  ASSERT_FALSE(Sample());
  // Changed after the collector was built, so the next pass looks for net/dev in a directory that
  // does not exist.
  paths_.procfs = tree_.Path("gone");
  core::Error err = Sample();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "open " + tree_.Path("gone/net/dev") + ": no such file or directory");
  auto points = Collect();
  ASSERT_FALSE(points.empty());
  // The first point is the inbound rate of eth0, still worked out from the two earlier samples.
  EXPECT_EQ(points[0].Value, wire::Value(int64_t{80}));
}

// Shows that net/dev is read line by line: the file is larger than a whole-file read takes, and
// one line in its middle is too long to keep. The lines after it, eth0 last of all, must still be
// seen.
TEST_F(NetifHost, TenThousandInterfacesAndAnOverlongLine) {
  std::string lines;
  for (int i = 0; i < 5000; ++i) lines += DevLine(fmt::format("veth{:05}", i), 0, 0, 0, 0);
  lines += "garbage: " + std::string(600'000, '7') + "\n";  // longer than any read of the file
  for (int i = 5000; i < 10000; ++i) lines += DevLine(fmt::format("veth{:05}", i), 0, 0, 0, 0);
  lines += DevLine("eth0", 0, 0, 0, 0);
  WriteNetDev(lines);
  // Guards the test itself: with a smaller file the checks below would pass without proving
  // anything about size.
  ASSERT_GT(lines.size(), core::ProcFile::kMaxSize) << "the file is larger than a whole-file read accepts";
  // With everything watched, the first 64 generated names take all the slots for open files,
  // though they have none to read. eth0 is last in the file, so its speed and address are read by
  // opening the files each time.
  struct Case {
    std::string name;
    std::vector<std::string> watched;
    size_t want_interfaces;
    size_t max_ethtool;
  } cases[] = {
      {"few watched among many", BuiltinIfNames(), 1, 0},
      {"all watched", {"veth", "eth0"}, 10001, 32},
  };
  for (const auto& c : cases) {
    // A new collector, so that pairs from the previous case do not count in this one.
    Fresh();
    config::G.CollectorConfig.If.SetDefaultIfNames(c.watched);
    ASSERT_FALSE(Sample()) << c.name;
    // The second pass gives each interface its rates. With all 10001 watched that makes four
    // points each and one address, 40005 in total.
    ASSERT_FALSE(Sample()) << c.name;
    EXPECT_EQ(ifs_->stats().Interfaces().size(), c.want_interfaces) << c.name;
    // Two passes ran, so the limit per pass counts twice: at most 64 calls, and none when only
    // eth0 is watched, as it has a speed file.
    EXPECT_LE(EthtoolCalls().size(), 2 * c.max_ethtool) << c.name;
    EXPECT_TRUE(ifs_->stats().Interfaces().contains("eth0")) << c.name;
    EXPECT_FALSE(ifs_->stats().Interfaces().contains("garbage")) << c.name;
    // eth0 has its MAC; the generated interfaces have no sysfs entries.
    EXPECT_EQ(Collect().size(), 4 * c.want_interfaces + 1) << c.name;
  }
}

TEST_F(NetifHost, DiscoveryKeepsInterfacesThatAreUp) {
  struct Case {
    std::string name;
    std::string host;
    std::vector<std::string> prefixes;
    std::vector<std::string> want_up;
    std::vector<std::string> want_names;  // watched afterwards, starting from {"kept"}
  } cases[] = {
      {"eth and bond", "bare-metal", {"eth", "bond"}, {"bond0", "eth0", "eth0.100"}, {"bond0", "eth0", "eth0.100"}},
      {"down and unreadable operstate are not up", "bare-metal", {"eth1", "eth2"}, {}, {"kept"}},
      {"prefix matching nothing", "vm", {"bond"}, {}, {"kept"}},
      {"no sysfs at all", "missing", {"eth"}, {}, {"kept"}},
  };
  for (const auto& c : cases) {
    UseHost(c.host);
    // Checked directly first, as the names set below cannot tell an empty result from a pass that
    // never looked.
    EXPECT_EQ(DiscoveryUpIfs(paths_, c.prefixes), c.want_up) << c.name;
    // Set back for every case; otherwise the names found by the first case would remain and hide
    // whether an empty result leaves the list alone.
    config::G.CollectorConfig.If.SetDefaultIfNames({"kept"});
    config::G.CollectorConfig.If.AutoDiscoveryPrefix = c.prefixes;
    LoopDiscoveryUpIfs(paths_);
    EXPECT_EQ(config::G.CollectorConfig.If.GetDefaultIfNames(), c.want_names) << c.name;
  }
}

TEST_F(NetifHost, SamplerDiscoversThenSamplesEveryInterval) {
  config::G.Interval = 10;
  // Much longer than the 10 s the test covers, so only the passes at the start run and the watched
  // names stay put afterwards.
  config::G.CollectorConfig.If.AutoDiscoveryInterval = 300;
  WriteNetDev(DevLine("eth0", 0, 0, 0, 0) + DevLine("eth1", 0, 0, 0, 0) + DevLine("bond0", 0, 0, 0, 0));
  core::ScopedLoop loop;
  core::ManualTime time;
  boost::asio::co_spawn(loop.ctx(), ifs_->SampleLoop(), boost::asio::detached);
  // Moves no time but lets the task run up to its first sleep, by which point discovery and the
  // first sample are done.
  time.Advance(std::chrono::seconds(0));
  EXPECT_EQ(config::G.CollectorConfig.If.AutoDiscoveryPrefix, (std::vector<std::string>{"eth", "bond"}));
  // eth1 is missing because its operstate does not read "up" in this fixture.
  EXPECT_EQ(config::G.CollectorConfig.If.GetDefaultIfNames(), (std::vector<std::string>{"bond0", "eth0", "eth0.100"}));
  // eth0.100 is watched too but has no line in net/dev, so just eth0 and bond0 have samples.
  EXPECT_EQ(ifs_->stats().Interfaces().size(), 2u) << "eth1 is down, so not watched";
  EXPECT_TRUE(ifs_->LumMetrics().empty());

  // Written before the clock moves, so the next sample picks it up whenever it happens: 100 bytes
  // over 10 s are 80 bit/s.
  WriteNetDev(DevLine("eth0", 100, 0, 0, 0) + DevLine("eth1", 0, 0, 0, 0) + DevLine("bond0", 0, 0, 0, 0));
  // One second short of the interval, so the sampler is still asleep and each interface has a
  // single sample.
  time.Advance(std::chrono::seconds(9));
  EXPECT_TRUE(ifs_->LumMetrics().empty()) << "no second sample before the interval";
  time.Advance(std::chrono::seconds(1));
  auto points = ifs_->LumMetrics();
  ASSERT_EQ(points.size(), 10u);
  // Index 5 is the first point of eth0, after the four rates and the address of bond0.
  EXPECT_EQ(points[5].ToString(), "<Metric:net.if.in, Tags:[eth0], Value:80, Time:0>");
  // Both sampled interfaces have a readable speed file, so no pass needed ethtool.
  EXPECT_EQ(EthtoolCalls(), std::vector<std::string>{});
}

}  // namespace
}  // namespace vigil::collect
