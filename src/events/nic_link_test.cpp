/*
 * Drives the link tracker with made-up times, group ids and addresses, and compares the events it
 * returns. Replay feeds timed reports and periodic checks to a manager directly, without a
 * scheduler. Further tests go through the log-record handler, change the length of the first
 * stage, and run the check loop on a manual clock. Group ids count up from "g1" in each manager,
 * so the expected ids also show the order in which stages were raised.
 */
#include "events/nic_link.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <map>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/timer.h"
#include "support/coro_test.h"
#include "support/event_sink.h"

namespace vigil::events {
namespace {

// Group ids "g1", "g2", ... in the order they are asked for.
nicLinkManager::IdSource Counting() {
  // The counter lives inside the returned function, so a manager given a fresh one starts again at
  // "g1".
  return [n = 0]() mutable { return "g" + std::to_string(++n); };
}

nicLinkManager::AddressOf Addresses(const std::map<std::string, std::string>& table) {
  // The table is captured by copy, since callers pass temporaries that are gone before the lookup
  // runs.
  return [table](const std::string& nic) {
    auto it = table.find(nic);
    return it == table.end() ? std::string() : it->second;
  };
}

// What the tests compare: an event without the fields this tracker never sets.
struct Ev {
  std::string name;
  std::string content;
  std::vector<std::string> tags;
  std::string group;
  // Set by the test and not by the tracker; it makes a comparison fail when the right event comes
  // from the wrong pass.
  int64_t at = 0;  // second of the pass that produced it

  // Compares all the fields, including the order of the tags.
  bool operator==(const Ev&) const = default;
};

// Lets a failed comparison print events in readable form.
std::ostream& operator<<(std::ostream& os, const Ev& e) {
  os << "{" << e.at << " " << e.name << " " << e.content << " [";
  for (const auto& t : e.tags) os << t << " ";
  return os << "] " << e.group << "}";
}

void Take(std::vector<Ev>& into, const std::vector<wire::SysEvent>& evs, int64_t at) {
  for (const auto& e : evs) {
    // These fields are left out of the comparison, so they are checked here to be still at their
    // defaults.
    EXPECT_TRUE(e.InstanceID.empty() && e.Timestamp == 0 && e.PlanTime == 0 && e.DeadLine == 0);
    into.push_back({e.EventName, e.Content, e.Tags, e.GroupId, at});
  }
}

// A report at a second: down (with PCI address and rule type) or up.
struct Report {
  int64_t at;
  bool down;
  std::string nic;
  std::string pci;
  std::string type = "NicLinkUpDown";
};

Report DownAt(int64_t at, std::string nic = "eth0", std::string pci = "0000:3b:00.0",
              std::string type = "NicLinkUpDown") {
  return {at, true, std::move(nic), std::move(pci), std::move(type)};
}
// The PCI address and rule type do not matter for an up report, because Up uses what the down
// report stored.
Report UpAt(int64_t at, std::string nic = "eth0") { return {at, false, std::move(nic), ""}; }

// Runs the reports on a manager whose checks come every `step` seconds from
// `first` on (as the check task's would), until `until`; a report at the
// second of a check comes before it.
std::vector<Ev> Replay(nicLinkManager& m, const std::vector<Report>& reports, int64_t first, int64_t step,
                       int64_t until) {
  // Reports must be in ascending order of time: one that is out of order never equals the current
  // second and blocks those after it.
  std::vector<Ev> out;
  size_t next = 0;
  for (int64_t t = 0; t <= until; ++t) {
    // A loop rather than a single test, so that several reports may share one second.
    for (; next < reports.size() && reports[next].at == t; ++next) {
      const Report& r = reports[next];
      if (r.down) {
        m.Down(r.nic, r.pci, r.type, t);
      } else {
        Take(out, m.Up(r.nic, t), t);
      }
    }
    // With a first check at 5 and a step of 5, checks fall on 5, 10, 15 and so on. A large first
    // value stands for checks that were held up.
    if (t >= first && (t - first) % step == 0) Take(out, m.NicLinkCheck(t), t);
  }
  return out;
}

// With checks every 5 s, the check at 30 sees exactly 30 s and raises nothing, so the first stage
// appears at 35 and the second at 65. When a down report at 20 restarts the timer, the same stages
// move to 55 and 85. When the first check is at 70, that single pass raises both, with the first
// stage's id asked for first.
TEST(NicLinkManager, StagesAndRecoveries) {
  const std::vector<std::string> kDown30 = {"type=dmesg_log", "nic=eth0", "status=down", "duration=30",
                                            "pci=0000:3b:00.0"};
  const std::vector<std::string> kDown60 = {"type=dmesg_log", "nic=eth0", "status=down", "duration=60",
                                            "pci=0000:3b:00.0"};
  const std::vector<std::string> kUp30 = {"type=dmesg_log", "nic=eth0", "status=up", "duration=30", "pci=0000:3b:00.0"};
  const std::vector<std::string> kUp60 = {"type=dmesg_log", "nic=eth0", "status=up", "duration=60", "pci=0000:3b:00.0"};
  const std::string down30 = "当前实例发生网卡故障,网卡:eth0,pci:0000:3b:00.0,持续时间超过30秒";
  const std::string down60 = "当前实例发生网卡故障,网卡:eth0,pci:0000:3b:00.0,持续时间超过60秒";
  // Takes the real length of the outage, unlike the "duration" tags above, which carry the stage.
  auto recovered = [](int seconds) {
    return "当前实例网卡故障恢复,网卡:eth0,pci:0000:3b:00.0,故障持续时间超过" + std::to_string(seconds) + "秒";
  };
  struct Case {
    std::string name;
    std::vector<Report> reports;
    int64_t first_check;
    int64_t until;
    std::vector<Ev> want;
    // An interface that never came up stays in the table, even after both its stages were raised.
    size_t want_links;  // interfaces still down at the end
  } cases[] = {
      {"down at 0, up at 20: a flap, nothing here", {DownAt(0), UpAt(20)}, 5, 300, {}, 0},
      {"down at 0, up at 45: the 30-second stage and its recovery",
       {DownAt(0), UpAt(45)},
       5,
       300,
       {{"NicLinkDown", down30, kDown30, "g1", 35}, {"NicLinkDownRecovery", recovered(45), kUp30, "g1", 45}},
       0},
      {"down at 0, up at 90: both stages, recoveries in stage order",
       {DownAt(0), UpAt(90)},
       5,
       300,
       {{"NicLinkDown", down30, kDown30, "g1", 35},
        {"NicLinkDown", down60, kDown60, "g2", 65},
        {"NicLinkDownRecovery", recovered(90), kUp30, "g1", 90},
        {"NicLinkDownRecovery", recovered(90), kUp60, "g2", 90}},
       0},
      {"a second down report restarts the timer",
       {DownAt(0), DownAt(20)},
       5,
       300,
       {{"NicLinkDown", down30, kDown30, "g1", 55}, {"NicLinkDown", down60, kDown60, "g2", 85}},
       1},
      {"never up: nothing after the 60-second event",
       {DownAt(0)},
       5,
       3600,
       {{"NicLinkDown", down30, kDown30, "g1", 35}, {"NicLinkDown", down60, kDown60, "g2", 65}},
       1},
      {"checks held up past 60 s: both stages at once rather than none",
       {DownAt(0), UpAt(100)},
       70,
       300,
       {{"NicLinkDown", down30, kDown30, "g1", 70},
        {"NicLinkDown", down60, kDown60, "g2", 70},
        {"NicLinkDownRecovery", recovered(100), kUp30, "g1", 100},
        {"NicLinkDownRecovery", recovered(100), kUp60, "g2", 100}},
       0},
      {"up for an interface never down", {UpAt(10)}, 5, 100, {}, 0},
  };
  for (const auto& c : cases) {
    // A new manager for each case, so that neither links nor group ids carry over.
    nicLinkManager m(Counting(), Addresses({}));
    EXPECT_EQ(Replay(m, c.reports, c.first_check, 5, c.until), c.want) << c.name;
    EXPECT_EQ(m.Links().size(), c.want_links) << c.name;
    // When no link is left, the record of raised stages must be gone too; a leftover entry would
    // suppress the first stage of the next outage.
    if (c.want_links == 0) {
      EXPECT_TRUE(m.SendStatuses().empty()) << c.name;
    }
  }
}

// The outage lasts 40 s, so each case gets one fault at 35 and one recovery at 40. The fault text
// leaves out an empty PCI part, while the recovery text always has the field. The address appears
// in the fault text and in the tags of both events, but not in the recovery text.
TEST(NicLinkManager, RuleTypesPciAndAddress) {
  struct Case {
    std::string name;
    std::string type;
    std::string pci;
    std::map<std::string, std::string> ips;
    std::vector<Ev> want;
  } cases[] = {
      {"EthLinkUpDown without pci: no pci tag nor part; the recovery keeps an empty pci field",
       "EthLinkUpDown",
       "",
       {},
       {{"EthLinkDown",
         "当前实例发生网卡故障,网卡:eth0,持续时间超过30秒",
         {"type=dmesg_log", "nic=eth0", "status=down", "duration=30"},
         "g1",
         35},
        {"EthLinkDownRecovery",
         "当前实例网卡故障恢复,网卡:eth0,pci:,故障持续时间超过40秒",
         {"type=dmesg_log", "nic=eth0", "status=up", "duration=30"},
         "g1",
         40}}},
      {"IBLinkUpDown with an address",
       "IBLinkUpDown",
       "0000:af:00.1",
       {{"eth0", "10.1.2.3"}},
       {{"IBLinkDown",
         "当前实例发生网卡故障,网卡:eth0,pci:0000:af:00.1,ip:10.1.2.3,持续时间超过30秒",
         {"type=dmesg_log", "nic=eth0", "status=down", "duration=30", "pci=0000:af:00.1", "ip=10.1.2.3"},
         "g1",
         35},
        {"IBLinkDownRecovery",
         "当前实例网卡故障恢复,网卡:eth0,pci:0000:af:00.1,故障持续时间超过40秒",
         {"type=dmesg_log", "nic=eth0", "status=up", "duration=30", "pci=0000:af:00.1", "ip=10.1.2.3"},
         "g1",
         40}}},
  };
  for (const auto& c : cases) {
    nicLinkManager m(Counting(), Addresses(c.ips));
    EXPECT_EQ(Replay(m, {DownAt(0, "eth0", c.pci, c.type), UpAt(40)}, 5, 5, 100), c.want) << c.name;
  }
}

TEST(NicLinkManager, InterfacesAreTrackedApart) {
  nicLinkManager m(Counting(), Addresses({}));
  // At 40 the link eth0 recovers before the check runs. The same check sees eth1 down for 28 s,
  // and the next one, at 45, sees 33 s and raises its fault. By 60 it has been down 48 s, short of
  // the second stage.
  auto got = Replay(m, {DownAt(0, "eth0"), DownAt(12, "eth1"), UpAt(40, "eth0")}, 5, 5, 60);
  std::vector<std::string> seen;
  seen.reserve(got.size());
  // The second tag is the "nic" one, which shows the interface an event belongs to.
  for (const auto& e : got) seen.push_back(std::to_string(e.at) + " " + e.name + " " + e.tags[1] + " " + e.group);
  EXPECT_EQ(seen, (std::vector<std::string>{"35 NicLinkDown nic=eth0 g1", "40 NicLinkDownRecovery nic=eth0 g1",
                                            "45 NicLinkDown nic=eth1 g2"}));
  EXPECT_EQ(m.Links().size(), 1u);
  // Still the time of its own report, untouched by the reports and checks for eth0.
  EXPECT_EQ(m.Links().at("eth1").Now, 12);
}

logwatch::Log Record(std::string type, std::vector<std::string> tags) {
  logwatch::Log l;
  l.Type = std::move(type);
  l.Message = "当前实例发生网卡抖动故障";
  l.Tags = std::move(tags);
  l.AggMinute = 5;
  return l;
}

// Each record goes to a fresh manager, and three results are checked: whether the record passes
// and with which tags, which links are down afterwards, and what was logged. A refused record and
// an up record both come back empty, so the log message is what tells them apart.
TEST(HandleNicLinkLog, AcceptsTracksAndFilters) {
  struct Case {
    std::string name;
    logwatch::Log record;
    bool want_record;
    std::vector<std::string> want_tags;             // of the returned record
    // Empty when the record was refused, was an up line, had an unknown status or had no interface
    // name.
    std::map<std::string, std::string> want_links;  // nic → pci of the interfaces down afterwards
    std::string want_log;
  } cases[] = {
      {"NIC down line, with the address added",
       Record("NicLinkUpDown", {"type=dmesg_log", "nic=eth0", "pci=0000:3b:00.0", "status=down"}),
       true,
       {"type=dmesg_log", "nic=eth0", "pci=0000:3b:00.0", "status=down", "ip=10.1.2.3"},
       {{"eth0", "0000:3b:00.0"}},
       "NicLinkDownLogHook got log:"},
      {"down of an interface without an address",
       Record("NicLinkUpDown", {"type=dmesg_log", "nic=eth7", "pci=0000:3b:00.1", "status=down"}),
       true,
       {"type=dmesg_log", "nic=eth7", "pci=0000:3b:00.1", "status=down"},
       {{"eth7", "0000:3b:00.1"}},
       ""},
      {"up line: tracked, not an event",
       Record("NicLinkUpDown", {"type=dmesg_log", "nic=eth0", "pci=0000:3b:00.0", "status=up"}),
       false,
       {},
       {},
       "NicLinkDownLogHook up filter"},
      {"missing pci",
       Record("NicLinkUpDown", {"type=dmesg_log", "nic=eth0", "status=down"}),
       false,
       {},
       {},
       "NicLinkDownLogHook ret param err"},
      {"empty values and extra '=' do not count",
       Record("IBLinkUpDown", {"nic=eth0", "pci=", "status=down=1"}),
       false,
       {},
       {},
       "NicLinkDownLogHook ret param err"},
      {"EthLinkUpDown needs no pci",
       Record("EthLinkUpDown", {"type=dmesg_log", "nic=eth0", "status=Down"}),
       true,
       {"type=dmesg_log", "nic=eth0", "status=Down", "ip=10.1.2.3"},
       {{"eth0", ""}},
       ""},
      {"IB cable unplugged is down",
       Record("IBLinkUpDown", {"type=dmesg_log", "nic=mlx5_0", "pci=0000:af:00.0", "status=unplugged"}),
       true,
       {"type=dmesg_log", "nic=mlx5_0", "pci=0000:af:00.0", "status=unplugged"},
       {{"mlx5_0", "0000:af:00.0"}},
       ""},
      {"IB cable plugged is up",
       Record("IBLinkUpDown", {"type=dmesg_log", "nic=mlx5_0", "pci=0000:af:00.0", "status=plugged"}),
       false,
       {},
       {},
       "NicLinkDownLogHook up filter"},
      {"another status changes nothing but passes",
       Record("NicLinkUpDown", {"type=dmesg_log", "nic=eth7", "pci=0000:3b:00.1", "status=flapping"}),
       true,
       {"type=dmesg_log", "nic=eth7", "pci=0000:3b:00.1", "status=flapping"},
       {},
       ""},
      {"EthLinkUpDown without a name tracks nothing",
       Record("EthLinkUpDown", {"type=dmesg_log", "status=Down"}),
       true,
       {"type=dmesg_log", "status=Down"},
       {},
       ""},
  };
  // The expected messages are written at debug level, so it is switched on for the loop and off
  // again afterwards.
  log::SetDebugEnabled(true);
  for (const auto& c : cases) {
    testing::LogCapture cap;
    // Only eth0 has an address, so the records of the other interfaces must come back without an
    // "ip" tag.
    nicLinkManager m(Counting(), Addresses({{"eth0", "10.1.2.3"}}));
    NicLogOutcome o = HandleNicLinkLog(m, c.record, 100);
    EXPECT_EQ(o.record.has_value(), c.want_record) << c.name;
    if (o.record) {
      EXPECT_EQ(o.record->Tags, c.want_tags) << c.name;
      EXPECT_EQ(o.record->Type, c.record.Type) << c.name;
      EXPECT_EQ(o.record->Message, c.record.Message) << c.name;
    }
    std::map<std::string, std::string> links;
    for (const auto& [nic, l] : m.Links()) {
      links[nic] = l.Pci;
      // The link remembers the rule type of the record, from which the event names are chosen
      // later.
      EXPECT_EQ(l.EventName, c.record.Type) << c.name;
      EXPECT_EQ(l.Now, 100) << c.name;
    }
    EXPECT_EQ(links, c.want_links) << c.name;
    // No check has run on these managers, so no stage was raised and even an up line has nothing
    // to recover.
    EXPECT_TRUE(o.events.empty()) << c.name;
    EXPECT_TRUE(cap.Contains(c.want_log)) << c.name << "\n" << cap.text();
  }
  log::SetDebugEnabled(false);
}

// Takes one outage through the handler from start to end: down at 1000, the first stage raised by
// the check at 1031 after 31 s, up at 1033. The up record itself is dropped, but its outcome
// carries the recovery event.
TEST(HandleNicLinkLog, UpAfterTheFirstStageBringsTheRecovery) {
  nicLinkManager m(Counting(), Addresses({}));
  auto down = Record("IBLinkUpDown", {"type=dmesg_log", "nic=mlx5_1", "pci=0000:af:00.1", "status=unplugged"});
  ASSERT_TRUE(HandleNicLinkLog(m, down, 1000).record);
  ASSERT_EQ(m.NicLinkCheck(1031).size(), 1u);
  auto up = Record("IBLinkUpDown", {"type=dmesg_log", "nic=mlx5_1", "pci=0000:af:00.1", "status=plugged"});
  NicLogOutcome o = HandleNicLinkLog(m, up, 1033);
  EXPECT_FALSE(o.record);
  ASSERT_EQ(o.events.size(), 1u);
  EXPECT_EQ(o.events[0].EventName, "IBLinkDownRecovery");
  // The same id as the fault's, which is what ties the two events together.
  EXPECT_EQ(o.events[0].GroupId, "g1");
  EXPECT_EQ(o.events[0].Content, "当前实例网卡故障恢复,网卡:mlx5_1,pci:0000:af:00.1,故障持续时间超过33秒");
  EXPECT_TRUE(m.Links().empty());
}

// A shortened first stage (tests, demos): the second is twice it, and the
// events and their recoveries name the stage lengths in use; 0 keeps 30 s.
TEST(NicLinkCheck, FirstStageSetting) {
  nicLinkManager m(Counting(), Addresses({}));
  m.SetFirstStage(0);
  m.Down("eth0", "0000:3b:00.0", "NicLinkUpDown", 1000);
  // Exactly 30 s have passed, which is not yet more than the stage.
  EXPECT_TRUE(m.NicLinkCheck(1030).empty()) << "0 keeps 30 s";
  // The stage lengths are read anew in each check, so the change also applies to a link that is
  // already down.
  m.SetFirstStage(3);
  EXPECT_TRUE(m.NicLinkCheck(1003).empty());
  // Four seconds are more than 3 but not more than 6, so only the first stage is raised.
  auto first = m.NicLinkCheck(1004);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].Content, "当前实例发生网卡故障,网卡:eth0,pci:0000:3b:00.0,持续时间超过3秒");
  EXPECT_TRUE(m.NicLinkCheck(1006).empty());
  // At 1006 exactly 6 s had passed; the seventh second is the first beyond the second stage.
  auto second = m.NicLinkCheck(1007);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].Tags[3], "duration=6");
  auto rec = m.Up("eth0", 1008);
  ASSERT_EQ(rec.size(), 2u);
  // The fourth tag is "duration", which names the stage; the outage itself lasted 8 s.
  EXPECT_EQ(rec[0].Tags[3], "duration=3");
  EXPECT_EQ(rec[1].Tags[3], "duration=6");
}

// The system time as the scheduler's manual time moves it.
class SchedulerWallClock : public core::Clock {
 public:
  // Remembers where the scheduler's time stood at construction, so that Now starts at the given
  // time and then advances with the scheduler.
  explicit SchedulerWallClock(TimePoint at_start) : start_(at_start), mono_start_(core::SchedulerNow()) {}
  TimePoint Now() const override {
    // The cast is needed because the two clocks may count in different units.
    return start_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(core::SchedulerNow() - mono_start_);
  }

 private:
  TimePoint start_;
  core::MonoClock::time_point mono_start_;
};

// Runs the real loop under manual time, where the checks fall on multiples of 5 s, and looks at
// what reached the sink after each advance.
TEST(NicLinkCheckLoop, ChecksEveryPeriodAndSendsInOrder) {
  core::ScopedLoop loop;
  core::ManualTime time;
  const auto epoch = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  SchedulerWallClock clock(epoch);
  testing::RecordingSink out;
  nicLinkManager m(Counting(), Addresses({}));
  // Down at the very second the clock starts, so the time advanced equals the time the link has
  // been down.
  m.Down("eth0", "0000:3b:00.0", "NicLinkUpDown", 1'700'000'000);
  boost::asio::co_spawn(loop.ctx(), NicLinkCheckLoop(m, clock, out, std::chrono::seconds(5)), boost::asio::detached);

  // Empties the sink after reading it, so each comparison sees only the events since the last one.
  auto drain = [&] {
    std::vector<std::string> got;
    for (const auto& e : out.events()) got.push_back(e.Tags[3] + " " + e.GroupId);
    out.clear();
    return got;
  };
  time.Advance(std::chrono::seconds(34));
  EXPECT_TRUE(drain().empty()) << "the check of second 30 sees 30 s, not more";
  // Second 35 brings the first check that sees more than 30 s.
  time.Advance(std::chrono::seconds(1));
  EXPECT_EQ(drain(), (std::vector<std::string>{"duration=30 g1"}));
  // Now at 95 s: the check at 65 raised the second stage, and the later ones added nothing.
  time.Advance(std::chrono::seconds(60));
  EXPECT_EQ(drain(), (std::vector<std::string>{"duration=60 g2"}));
  // Both stages are raised by now, so a link that stays down is not reported again.
  time.Advance(std::chrono::seconds(600));
  EXPECT_TRUE(drain().empty());
}

}  // namespace
}  // namespace vigil::events
