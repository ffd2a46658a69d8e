/*
 * Checks the hook that renames and retags kernel-log records, the parser of the address tool's
 * output, and the tasks that Logs starts. The first two tests are plain input and output
 * comparisons. The third runs Logs on a coroutine loop with a stub address tool, so it replaces
 * the process-wide configuration and command path and resets both at its end.
 */
#include "events/log_collector.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "config/config.h"
#include "core/cmd.h"
#include "core/text.h"
#include "events/event_counter.h"
#include "events/nic_ip.h"
#include "events/sys_event.h"
#include "support/coro_test.h"
#include "support/temp_tree.h"

namespace vigil::events {
namespace {

// Tags need exactly one "=" with text on both sides, and a later duplicate wins, so "k=1", "k=2"
// leaves "k=2". Inside "tags" the first colon splits, so "ok:1:2" becomes "ok=1:2" while "abc",
// ":v" and "k:" are dropped. An empty "event_name" keeps the record's type.
TEST(VigilNoxEventHook, RenamesAndRetags) {
  struct Case {
    std::vector<std::string> tags;
    std::string want_type;
    std::vector<std::string> want_tags;  // sorted
  } cases[] = {
      {{"type=dmesg_log", "event_name=DiskFull", "tags=mount:/data,level:high"},
       "DiskFull",
       {"level=high", "mount=/data", "type=dmesg_log"}},
      {{"type=dmesg_log", "event_name=", "tags=a:b"}, "VigilNoxEvent", {"a=b", "type=dmesg_log"}},
      {{"type=dmesg_log", "event_name=X", "tags=abc,:v,k:,ok:1:2"}, "X", {"ok=1:2", "type=dmesg_log"}},
      {{"a=b=c", "=v", "k=", "k=1", "k=2"}, "VigilNoxEvent", {"k=2"}},
  };
  for (const auto& c : cases) {
    logwatch::Log in;
    in.Type = "VigilNoxEvent";
    in.Message = "disk is full";
    in.Tags = c.tags;
    auto r = VigilNoxEventHook(in);
    ASSERT_FALSE(r.err);
    ASSERT_TRUE(r.value.has_value());
    EXPECT_EQ(r.value->Type, c.want_type);
    EXPECT_EQ(r.value->Message, "disk is full");
    auto tags = r.value->Tags;
    // Sorted because the order of the hook's tags is not part of the check.
    std::sort(tags.begin(), tags.end());
    EXPECT_EQ(tags, c.want_tags) << c.want_type;
  }
}

TEST(ParseInetLines, AddressesByInterface) {
  std::string fixture = testing::Fixture("ip--4-address-show--vm.txt");
  // The whole output: only inet lines of more than six fields count.
  auto all = ParseInetLines(fixture);
  EXPECT_EQ(all, (std::map<std::string, std::string>{{"eth0", "192.0.2.2"}}));
  auto more = ParseInetLines(
      "    inet 10.1.2.3/24 brd 10.1.2.255 scope global eth0\n"
      "    inet 10.9.0.7/20 brd 10.9.15.255 scope global dynamic noprefixroute bond0\n"
      "    inet 10.1.2.9/24 scope global eth1\n");  // five fields after the indent: ignored
  EXPECT_EQ(more, (std::map<std::string, std::string>{{"bond0", "10.9.0.7"}, {"eth0", "10.1.2.3"}}));
  EXPECT_TRUE(ParseInetLines("").empty());
}

TEST(Logs, AggregationWiringTakesTheShortestPeriod) {
  testing::TempTree t;  // a host without /dev/kmsg: the collectors end at once
  config::G = config::GlobalConfig();
  // The address tool prints one interface; its table is filled before Logs returns.
  t.Write("bin/ip", "#!/bin/sh\necho '    inet 10.0.0.5/24 brd 10.0.0.255 scope global eth0'\n");
  ::chmod(t.Path("bin/ip").c_str(), 0755);
  // The stub directory comes first so that its "ip" is found, while the system directories still
  // supply the shell and grep of the pipeline.
  config::G.PathEnv = t.Path("bin") + ":/usr/bin:/bin";
  core::SetCommandPath(config::G.PathEnv);
  config::G.Push = "127.0.0.1:1";  // the "if.meta" point goes nowhere
  auto rule = [](std::string type, int64_t minutes, int64_t ignore) {
    config::MessageConfig m;
    m.Type = std::move(type);
    m.Regs = {"x"};
    m.AggMinute = minutes;
    m.IgnoreCount = ignore;
    return m;
  };
  config::LogCollector a, b, off;
  a.Enable = b.Enable = true;
  a.Path = t.Path("missing-a.log");
  b.Path = t.Path("missing-b.log");
  a.MessageConfigs = {rule("MemoryOOM", 10, 1), rule("Never", -1, 0)};
  // "MemoryOOM" has periods of 10 and 3 minutes; the 3-minute rule wins and brings its ignore
  // count of 4.
  b.MessageConfigs = {rule("MemoryOOM", 3, 4), rule("Now", 0, 0)};
  off.MessageConfigs = {rule("Off", 1, 7)};
  config::G.LogCollectors = {a, b, off};
  testing::run_coro_test([]() -> core::Task<void> {
    InitSysEvent();
    // Emptied first, so the address found after Logs can only come from its own refresh.
    IpMap().Set({});
    co_await Logs();
    EXPECT_EQ(IpMap().Get("eth0"), "10.0.0.5");
    auto names = core::RunningTaskNames();
    // Two collectors name this type, yet they share one summary task.
    EXPECT_EQ(std::count(names.begin(), names.end(), "summary MemoryOOM"), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), "summary Never"), 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), "summary Now"), 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), "summary Off"), 0);
  });
  EXPECT_EQ(GetIgnoreCount("MemoryOOM"), 4);
  // A count of 7 here would mean that the collector left disabled had been read.
  EXPECT_EQ(GetIgnoreCount("Off"), 0);
  config::G = config::GlobalConfig();
  core::SetCommandPath("");
}

}  // namespace
}  // namespace vigil::events
