/*
 * Tests the stall detector from the inside out: the two parsers on text, the watch table on
 * hand-made samples, the detector on fixture files, and finally the whole task on manual time. The
 * timing tests rest on one sum: the first check only stores a sample, so a disk stuck from the
 * start is reported at the fourth check, 20 seconds in. Fixture files serve the cases that need no
 * change between checks, while StallTree writes its own device files.
 */
#include "collect/io_inflight.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <limits>

#include "config/config.h"
#include "core/host_paths.h"
#include "core/timer.h"
#include "events/event_counter.h"
#include "events/sys_event.h"
#include "support/commands.h"
#include "support/coro_test.h"
#include "support/host_tree.h"
#include "support/temp_tree.h"

namespace vigil::collect {
namespace {

using std::chrono::seconds;
using Names = std::vector<std::string>;

// The sysfs block directory of the virtio fixture host.
std::string FixtureBlock() { return std::string(VIGIL_SOURCE_DIR) + "/tests/fixtures/host/block/virtio/sys/block"; }

// A file that cannot be opened reads as an empty string, so a missing fixture shows up as a failed
// parse.
std::string FixtureText(const std::string& rel) {
  std::ifstream in(FixtureBlock() + "/" + rel);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The two long numbers sit on either side of the 64-bit limit: the largest value is accepted and
// the next one is refused instead of wrapping to 0. Signs are refused as well, even a plus.
TEST(ParseInflight, Texts) {
  struct Case {
    std::string text;
    std::optional<InflightSample> want;
  } cases[] = {
      {FixtureText("vda/inflight"), InflightSample{0, 0}},
      {FixtureText("vdb/inflight"), InflightSample{2, 1}},
      {"3 4", InflightSample{3, 4}},
      {"18446744073709551615 7", InflightSample{std::numeric_limits<uint64_t>::max(), 7}},
      {"18446744073709551616 7", std::nullopt},
      {"", std::nullopt},
      {"5\n", std::nullopt},
      {"1 2 3", std::nullopt},
      {"x 0", std::nullopt},
      {"-1 0", std::nullopt},
      {"+1 0", std::nullopt},
      {"1,2", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parseSysBlockDeviceInflight(c.text);
    EXPECT_EQ(got.ok(), c.want.has_value()) << "\"" << c.text << "\"";
    if (c.want && got.ok()) {
      EXPECT_EQ(got.value, *c.want) << c.text;
    }
  }
  // The message quotes the whole trimmed text, not just what is left after the first two words
  // were taken.
  EXPECT_EQ(parseSysBlockDeviceInflight(" 1 2 3\n").err.message(), "inflight: \"1 2 3\" is not two counts");
}

// The rows differ in length because only fields 1 and 5 count: 11 and 17 fields both parse, while
// 4 do not.
TEST(ParseBlockStat, Texts) {
  struct Case {
    std::string name, text;
    std::optional<BlockStat> want;
    std::string err;
  } cases[] = {
      {"fixture vda, 17 fields", FixtureText("vda/stat"), BlockStat{112770, 29599}, ""},
      {"11 fields of older kernels", "1 2 3 4 5 6 7 8 9 10 11\n", BlockStat{1, 5}, ""},
      {"fewer than 5 fields", "1 2 3 4\n", std::nullopt, "stat: fewer than 5 fields"},
      {"reads not a number", "a 0 0 0 1\n", std::nullopt, "stat: reads completed \"a\" is no number"},
      {"writes not a number", "1 0 0 0 -5\n", std::nullopt, "stat: writes completed \"-5\" is no number"},
      {"empty", "", std::nullopt, "stat: fewer than 5 fields"},
  };
  for (const auto& c : cases) {
    auto got = ParseBlockStat(c.text);
    if (!c.want) {
      EXPECT_EQ(got.err.message(), c.err) << c.name;
      continue;
    }
    // Stops the test here on failure, as the value below would mean nothing.
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.err.message();
    EXPECT_EQ(got.value, *c.want) << c.name;
  }
}

TEST(InflightEvent, Record) {
  wire::SysEvent e = InflightEvent("write", "vdb");
  EXPECT_EQ(e.EventName, "IOInflightError");
  EXPECT_EQ(e.Content, "IOInflightError,op:write,dev:vdb");
  EXPECT_EQ(e.Tags, (Names{"op=write", "dev=vdb"}));
  // The fields that InflightEvent does not fill must keep their defaults.
  EXPECT_TRUE(e.InstanceID.empty());
  EXPECT_EQ(e.Timestamp, 0);
  EXPECT_TRUE(e.GroupId.empty());
}

// One check of one device: what the files said.
struct Check {
  // Ordered by direction, whereas Add takes its values by file; the helper below regroups them.
  uint64_t reads_in_flight, reads_done, writes_in_flight, writes_done;
};

// The events of each check as "op dev".
std::vector<Names> Checks(InflightWatch& w, const std::string& dev, const std::vector<Check>& checks) {
  std::vector<Names> out;
  for (const auto& c : checks) {
    w.Add(dev, {c.reads_in_flight, c.writes_in_flight}, {c.reads_done, c.writes_done});
    Names got;
    // Cuts off "op=" (3 characters) and "dev=" (4), so the tags "op=read" and "dev=vda" become
    // "read vda".
    for (const auto& e : w.IOEvent()) got.push_back(e.Tags[0].substr(3) + " " + e.Tags[1].substr(4));
    out.push_back(got);
  }
  return out;
}

// Each row feeds one device a series of checks and lists the events expected after each of them.
// In the first row the counts after the six checks are 0, 1, 2, 3, 4, 5, so only the fourth check
// reports. The changed number in flight at the fifth does not matter, because only the completed
// counter ends a stall.
TEST(InflightWatch, StallStages) {
  const Names none, read = {"read vda"}, write = {"write vda"}, both = {"read vda", "write vda"};
  struct Case {
    std::string name;
    std::vector<Check> checks;
    std::vector<Names> want;
  } cases[] = {
      // The first check has no previous sample; checks 2 to 4 are stalled.
      {"third stalled check raises one event, later ones none",
       {{1, 10, 0, 5}, {1, 10, 0, 5}, {1, 10, 0, 5}, {1, 10, 0, 5}, {2, 10, 0, 5}, {1, 10, 0, 5}},
       {none, none, none, read, none, none}},
      {"a check without stall starts the count again",
       {{1, 10, 0, 0},
        {1, 10, 0, 0},
        {1, 10, 0, 0},
        {1, 10, 0, 0},
        {1, 11, 0, 0},
        {1, 11, 0, 0},
        {1, 11, 0, 0},
        {1, 11, 0, 0}},
       {none, none, none, read, none, none, none, read}},
      {"interrupted at two stalls",
       {{1, 10, 0, 0}, {1, 10, 0, 0}, {1, 10, 0, 0}, {1, 12, 0, 0}, {1, 12, 0, 0}, {1, 12, 0, 0}, {1, 12, 0, 0}},
       {none, none, none, none, none, none, read}},
      {"nothing in flight is no stall",
       {{0, 10, 0, 0}, {0, 10, 0, 0}, {0, 10, 0, 0}, {0, 10, 0, 0}, {0, 10, 0, 0}},
       {none, none, none, none, none}},
      {"in flight and completing is no stall",
       {{4, 10, 0, 0}, {4, 11, 0, 0}, {4, 12, 0, 0}, {4, 13, 0, 0}, {4, 14, 0, 0}},
       {none, none, none, none, none}},
      {"in flight drops to 0 in between",
       {{1, 10, 0, 0}, {1, 10, 0, 0}, {1, 10, 0, 0}, {0, 10, 0, 0}, {1, 10, 0, 0}, {1, 10, 0, 0}, {1, 10, 0, 0}},
       {none, none, none, none, none, none, read}},
      {"writes", {{0, 0, 3, 7}, {0, 0, 3, 7}, {0, 0, 3, 7}, {0, 0, 3, 7}}, {none, none, none, write}},
      {"both directions in one check, read first",
       {{1, 1, 1, 1}, {1, 1, 1, 1}, {1, 1, 1, 1}, {1, 1, 1, 1}},
       {none, none, none, both}},
      {"each direction counts on its own",
       {{1, 1, 1, 1}, {1, 1, 1, 2}, {1, 1, 1, 2}, {1, 1, 1, 2}, {1, 1, 1, 2}},
       {none, none, none, read, write}},
  };
  for (const auto& c : cases) {
    InflightWatch w;
    // A new table for each row keeps counts from carrying over, and the device must be listed
    // first because Add ignores unknown ones.
    w.Update({"vda"});
    EXPECT_EQ(Checks(w, "vda", c.checks), c.want) << c.name;
  }
}

TEST(InflightWatch, UpdateAddDelMap) {
  InflightWatch w;
  w.Update({"vdb", "vda"});
  // The names come back sorted, not in the order given to Update.
  EXPECT_EQ(w.Keys(), (Names{"vda", "vdb"}));
  // Three equal checks are one first sample and two stalls, one short of an event.
  const std::vector<Check> stalled(3, Check{1, 5, 0, 0});
  Checks(w, "vda", stalled);     // two stalled checks so far
  w.Add("vdz", {1, 0}, {5, 0});  // not watched: no record appears
  EXPECT_EQ(w.Keys(), (Names{"vda", "vdb"}));
  // A device that stays listed keeps its samples and its count.
  w.Update({"vda", "vdc"});
  EXPECT_EQ(w.Keys(), (Names{"vda", "vdc"}));
  // One more check is enough for the event, which proves that the two earlier stalls survived the
  // Update.
  EXPECT_EQ(Checks(w, "vda", {{1, 5, 0, 0}}), (std::vector<Names>{{"read vda"}}));
  // One dropped and listed again starts empty.
  w.DelMap("vda");
  EXPECT_EQ(w.Keys(), (Names{"vdc"}));
  w.Update({"vda"});
  // The same three checks raise nothing now. Had the old count of 3 or the old samples been kept,
  // the device would not be starting from its first sample again.
  EXPECT_EQ(Checks(w, "vda", stalled), (std::vector<Names>{{}, {}, {}}));
  w.Update({});
  EXPECT_TRUE(w.Keys().empty());
}

TEST(InflightDetector, FixtureTree) {
  InflightDetector d(FixtureBlock());
  d.PrepareBlocks();
  EXPECT_EQ(d.watch().Keys(), (Names{"vda", "vdb", "vdc", "vdd", "vde"})) << "vd* only";
  // vdc has no inflight file, vdd's is no pair of numbers, vde's stat is short.
  d.PrepareBlockData();
  // The three unreadable devices are gone after a single check, while the two good ones stay.
  EXPECT_EQ(d.watch().Keys(), (Names{"vda", "vdb"}));
  d.PrepareBlockData();
  // vdb has requests in flight in both directions, but this first call of IOEvent brings its
  // counts only to 1.
  EXPECT_TRUE(d.IOEvent().empty()) << "two checks are not a stall";
  d.PrepareBlocks();
  EXPECT_EQ(d.watch().Keys(), (Names{"vda", "vdb", "vdc", "vdd", "vde"})) << "back, empty, after discovery";

  // A directory that does not exist gives an empty list and throws nothing.
  InflightDetector missing(FixtureBlock() + "/absent");
  missing.PrepareBlocks();
  EXPECT_TRUE(missing.watch().Keys().empty());
}

// A host tree whose files the test changes between checks; the settings
// a test changes are restored after it.
class StallTree : public testing::HostTreeTest {
 protected:
  // Puts the completed counts into fields 1 and 5 of stat, where ParseBlockStat looks for them.
  // The leading blanks and wide gaps check that padding does no harm.
  void Device(const std::string& dev, uint64_t reads_done, uint64_t writes_done, uint64_t reads_in,
              uint64_t writes_in) {
    tree_.Write("sys/block/" + dev + "/stat", "  " + std::to_string(reads_done) + " 0 0 0 " +
                                                  std::to_string(writes_done) + " 0 0 0 0 0 0 0 0 0 0 0 0\n");
    tree_.Write("sys/block/" + dev + "/inflight",
                "       " + std::to_string(reads_in) + "        " + std::to_string(writes_in) + "\n");
  }
};

TEST_F(StallTree, BlockRootPutsSysPrefixBeforeTheSysfsPath) {
  struct Case {
    std::string sys_prefix, sysfs, want;
  } cases[] = {
      {"", "/sys", "/sys/block"},
      {"/host", "/sys", "/host/sys/block"},
      {"", "/tmp/tree/sys", "/tmp/tree/sys/block"},
  };
  for (const auto& c : cases) {
    // The prefix is read from the global configuration at each call, so it can change from row to
    // row.
    config::G.SysPrefix = c.sys_prefix;
    core::HostPaths p;
    p.sysfs = c.sysfs;
    EXPECT_EQ(BlockRoot(p), c.want);
  }
}

// The task on the scheduler's timers: checks every 5 s, discovery every 300 s.
TEST_F(StallTree, TaskTiming) {
  Device("vda", 100, 50, 1, 0);  // reads stuck from the start
  // The control: it has the same standing counters as vda but nothing in flight, so it must not
  // raise an event.
  Device("vdb", 100, 50, 0, 0);
  core::ScopedLoop loop;
  core::ManualTime time;
  InflightDetector detector(tree_.Path("sys/block"));
  std::vector<std::pair<int64_t, std::string>> events;  // seconds, "op dev"
  const auto t0 = time.Now();
  InflightEventSink sink = [&](wire::SysEvent e) -> core::Task<void> {
    // The sink records the time on the scheduler's clock and never suspends, so this is the moment
    // of the check itself.
    events.emplace_back(std::chrono::duration_cast<seconds>(core::SchedulerNow() - t0).count(),
                        e.Tags[0].substr(3) + " " + e.Tags[1].substr(4));
    co_return;
  };
  // The loop never returns, so there is no result to wait for.
  boost::asio::co_spawn(loop.ctx(), WatchInflight(detector, sink), boost::asio::detached);
  // Checks at 5 (first sample), 10, 15, 20: the third stalled one is at 20 s.
  time.Advance(seconds(19));
  // One second before the fourth check nothing may have been reported; the next step crosses
  // exactly that point.
  EXPECT_TRUE(events.empty());
  time.Advance(seconds(1));
  EXPECT_EQ(events, (std::vector<std::pair<int64_t, std::string>>{{20, "read vda"}}));
  // A disk plugged in at 30 s with writes stuck is first read at the 300 s discovery.
  Device("vdc", 0, 9, 0, 2);
  time.Advance(seconds(280));
  // By now vda has been stuck for many more checks, yet its stall has still raised only the one
  // event.
  EXPECT_EQ(events.size(), 1u);
  // Reaches 325 s, past the latest time at which the new disk's third stalled check can fall.
  time.Advance(seconds(25));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events.back().second, "write vdc");
  // Discovery and a check are both due at 300 s; either may come first.
  EXPECT_GE(events.back().first, 315);
  EXPECT_LE(events.back().first, 320);
}

TEST_F(StallTree, OnlyTheLumProductWatches) {
  testing::TestEnv env;
  env.paths.sysfs = tree_.Path("sys");
  // Three writes in flight and no completions, so a running detector would have something to
  // report.
  Device("vda", 100, 50, 0, 3);

  // Not "lum": the task ends at once and starts nothing.
  for (const char* prefix : {"dpu_lum", "dpu_nox", "qrtnox--", "lum2"}) {
    config::G.ProductPrefx = prefix;
    EXPECT_TRUE(testing::run_coro_test([&]() -> core::Task<void> {
      // That this await finishes is part of the test, since the watch loop would never return.
      co_await RunIORInflightEvent(env.env());
      auto names = core::RunningTaskNames();
      EXPECT_EQ(std::count(names.begin(), names.end(), "summary IOInflightError"), 0);
    })) << prefix;
  }

  // "lum": the stall reaches the aggregation through SysEventCounterChan,
  // and the hourly summary task runs.
  config::G.ProductPrefx = "lum";
  events::EventTimings timings;
  timings.flush = std::chrono::hours(24);  // nothing is pushed meanwhile
  // Declared outside the block so that the results outlive the loop and can be checked after it is
  // gone.
  std::vector<events::SysEventCounter> counted;
  std::vector<std::string> names;
  {
    core::ScopedLoop loop;
    core::ManualTime time;
    events::InitSysEvent(timings);
    core::Spawn("RunIORInflightEvent", RunIORInflightEvent(env.env()));
    // The third stalled check is at 20 s; one second more leaves room for the event to reach the
    // counter.
    time.Advance(seconds(21));
    // Taken while the loop still exists and its tasks are running.
    names = core::RunningTaskNames();
    counted = events::GEventCounter().PopEvent("IOInflightError");
  }
  EXPECT_EQ(std::count(names.begin(), names.end(), "summary IOInflightError"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "RunIORInflightEvent"), 1);
  // Ends the test if there is no entry, because the lines below index the first one.
  ASSERT_EQ(counted.size(), 1u);
  // One occurrence only: vda has no reads in flight, and its write stall is reported once.
  EXPECT_EQ(counted[0].Counter, 1);
  EXPECT_EQ(counted[0].SummaryEvent.Content, "IOInflightError,op:write,dev:vda");
  EXPECT_EQ(counted[0].SummaryEvent.Tags, (Names{"op=write", "dev=vda"}));
}

}  // namespace
}  // namespace vigil::collect
