/*
 * Checks the event pipeline on two levels. The first calls the pipeline, the counter and the
 * summary function directly under a hand-set clock, so returned pushes and log lines can be
 * compared exactly. The second runs the real tasks against a loopback server: events enter through
 * the queues, pass the event task and the send loop, and come back as JSON bodies that are
 * inspected once the coroutine has finished. Both levels rewrite the process-wide configuration,
 * so each fixture rebuilds it in its set-up; the task tests also need the listener bound before
 * the push address can be written.
 */
#include "events/sys_event.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <stdexcept>
#include <thread>

#include "config/config.h"
#include "core/log.h"
#include "support/coro_test.h"
#include "support/frame_server.h"
#include "wire/frame.h"
#include "wire/push.h"

namespace vigil::events {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using core::Task;
using std::chrono::milliseconds;
using Tags = std::vector<std::string>;

constexpr int64_t kMs = 1700000000123;  // inside the clock hour [1699999200, 1700002800)

// A ts of 0 means "no time set": the pipeline then stamps the event from its clock, while any
// other value in these tests comes out unchanged.
wire::SysEvent Ev(std::string name, std::string content = "c", Tags tags = {}, int64_t ts = 0) {
  wire::SysEvent e;
  e.EventName = std::move(name);
  e.Content = std::move(content);
  e.Tags = std::move(tags);
  e.Timestamp = ts;
  return e;
}

// Pushes and events are different counts: five pushes of 20 make 100 here.
size_t CountEvents(const std::vector<EventPush>& pushes) {
  size_t n = 0;
  for (const auto& p : pushes) n += p.events.size();
  return n;
}

// The members build on one another: counter_ needs ignore_, and p_ needs limits_, counter_ and
// clock_, so the declaration order has to stay. GoogleTest makes a new fixture object for each
// test, so limits and counts start fresh.
class Pipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    config::G = config::GlobalConfig();
    config::G.Host = "abc";
    config::G.ProductPrefx = "qrtnox--";
    wire::Outbound() = wire::OutboundBuffer(wire::kMaxQueuedBytes, wire::kMaxPointsPerRequest);
  }
  // Stands still until a test calls Set or Advance, which is what makes exact timestamps and
  // repeated identical log lines possible.
  core::FakeClock clock_{core::FakeClock::TimePoint(milliseconds(kMs))};
  // The 100 is the hourly allowance per event name that the tests below use up; the refusal line
  // prints it as "100/hour".
  rateLimitMap limits_{60, 100};
  IgnoreCountMap ignore_;
  EventCounter counter_{ignore_};
  EventPipeline p_{limits_, counter_, clock_};
};

// The prefix is left out of the id for "lum", "dpu_nox" and "dpu_lum" and kept otherwise.
// "dpu_noxx" shows that the whole prefix is compared: one letter more and it is put in front of
// the host again.
TEST_F(Pipeline, InstanceIdAndTime) {
  struct Case {
    std::string prefix;
    int64_t ts;
    std::string want_id;
    int64_t want_ts;
  } cases[] = {
      {"lum", 0, "abc", kMs},
      {"dpu_nox", 0, "abc", kMs},
      {"dpu_lum", 5000, "abc", 5000},  // the emitter's own time is kept
      {"qrtnox--", 0, "qrtnox--abc", kMs},
      {"dpu_noxx", 0, "dpu_noxxabc", kMs},
  };
  for (const auto& c : cases) {
    // p_ already exists at this point, so the case only works because the prefix is looked up when
    // an event is handled, not when the pipeline is built.
    config::G.ProductPrefx = c.prefix;
    wire::SysEvent e = Ev("E", "c", {}, c.ts);
    e.InstanceID = "left by the emitter";
    EXPECT_TRUE(p_.OnEvent(e).pushes.empty());
    EXPECT_TRUE(p_.OnDebugEvent(e).pushes.empty());
    auto flushed = p_.OnFlush().pushes;
    // Must stop the test on a mismatch, since the next lines index both pushes. One flush returns
    // the immediate batch first and the debug batch second.
    ASSERT_EQ(flushed.size(), 2u);
    EXPECT_EQ(flushed[0].request, wire::EVENT);
    EXPECT_EQ(flushed[1].request, wire::EVENT_DEBUG);
    for (const auto& push : flushed) {
      ASSERT_EQ(push.events.size(), 1u);
      EXPECT_EQ(push.events[0].InstanceID, c.want_id) << c.prefix;
      EXPECT_EQ(push.events[0].Timestamp, c.want_ts) << c.prefix;
    }
  }
}

// Of 120 equal events the first 100 pass and leave as 5 full batches of 20; the last 20 are
// refused, each with one log line.
TEST_F(Pipeline, HourlyLimitPerName) {
  std::vector<EventPush> pushes;
  std::vector<std::string> lines;
  for (int i = 0; i < 120; ++i) {
    auto a = p_.OnEvent(Ev("GpuMemError", "c", {"a=b"}));
    pushes.insert(pushes.end(), a.pushes.begin(), a.pushes.end());
    lines.insert(lines.end(), a.lines.begin(), a.lines.end());
  }
  EXPECT_EQ(pushes.size(), 5u);  // each batch of 20 at once
  EXPECT_EQ(CountEvents(pushes), 100u);
  ASSERT_EQ(lines.size(), 20u);
  EXPECT_EQ(lines[0],
            "E: <<< event push reach limit 100/hour,stop push to server,current event: "
            "{qrtnox--abc 1700000000123 0 0 GpuMemError c  [a=b]}");
  // The lines can only be identical because the clock stands still and the same event is sent each
  // time.
  EXPECT_TRUE(std::all_of(lines.begin(), lines.end(), [&](const std::string& l) { return l == lines[0]; }));
  // 100 is a multiple of 20, so the refused events must not have left anything in the open batch.
  EXPECT_TRUE(p_.OnFlush().pushes.empty());
  EXPECT_TRUE(p_.OnEvent(Ev("NicLinkDown")).lines.empty());  // another name

  // The next clock hour lets the name through again.
  clock_.Set(core::FakeClock::TimePoint(std::chrono::seconds(1700002800)));
  // Counts as the first event of the new hour. With the 99 sent next the allowance of 100 is used
  // up, so the one after them is refused.
  EXPECT_TRUE(p_.OnEvent(Ev("GpuMemError")).lines.empty());
  // So does the hourly clean, even within the running hour.
  for (int i = 0; i < 99; ++i) p_.OnEvent(Ev("GpuMemError"));
  EXPECT_EQ(p_.OnEvent(Ev("GpuMemError")).lines.size(), 1u);
  p_.OnClean();  // at the hour's first second: its window starts now, not before
  EXPECT_EQ(p_.OnEvent(Ev("GpuMemError")).lines.size(), 1u);
  // One second past the start of the hour is enough for the clean to drop the used-up window,
  // although the clock hour has not changed.
  clock_.Advance(std::chrono::seconds(1));
  p_.OnClean();
  EXPECT_TRUE(p_.OnEvent(Ev("GpuMemError")).lines.empty());
}

// A tag is rejected when nothing follows its "=". One such tag among good ones is enough to drop
// the event, while a tag without any "=" and a value that itself contains "=" both pass.
TEST_F(Pipeline, TagWithEmptyValueDropsSilently) {
  struct Case {
    Tags tags;
    bool pushed;
  } cases[] = {
      {{"nic="}, false}, {{"a=b", "nic="}, false}, {{"="}, false}, {{"nic=eth0"}, true},
      {{""}, true},      {{"a=b=c"}, true},        {{}, true},
  };
  for (const auto& c : cases) {
    auto a = p_.OnEvent(Ev("E", "c", c.tags));
    EXPECT_TRUE(a.lines.empty());
    // Flushing after each case empties the batch, so the size tells about this case alone.
    EXPECT_EQ(p_.OnFlush().pushes.size(), c.pushed ? 1u : 0u) << ::testing::PrintToString(c.tags);
  }
  // Dropped, yet counted by the limit: 100 of them use up the hour.
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(p_.OnEvent(Ev("Nic", "c", {"nic="})).lines.empty());
  // This event's tag is valid, yet it is the 101st of its name: the refusal proves that the
  // dropped ones were counted.
  EXPECT_EQ(p_.OnEvent(Ev("Nic", "c", {"nic=eth0"})).lines.size(), 1u);
  EXPECT_TRUE(p_.OnFlush().pushes.empty());
}

// Of 25 events, the 20th completes a batch that is returned by that very call; events 21 to 25
// wait for the flush. A second flush finds nothing, because the first one emptied the batch.
TEST_F(Pipeline, BatchesOfTwentyAndTheFlush) {
  for (int i = 1; i <= 25; ++i) {
    auto a = p_.OnEvent(Ev("E", std::to_string(i)));
    ASSERT_EQ(a.pushes.size(), i == 20 ? 1u : 0u) << i;
    if (i == 20) {
      EXPECT_EQ(a.pushes[0].request, wire::EVENT);
      ASSERT_EQ(a.pushes[0].events.size(), 20u);
      EXPECT_EQ(a.pushes[0].events[0].Content, "1");  // in arrival order
      EXPECT_EQ(a.pushes[0].events[19].Content, "20");
    }
  }
  auto flushed = p_.OnFlush().pushes;
  ASSERT_EQ(flushed.size(), 1u);
  EXPECT_EQ(flushed[0].events.size(), 5u);
  EXPECT_EQ(flushed[0].events[0].Content, "21");
  EXPECT_TRUE(p_.OnFlush().pushes.empty());
}

// 125 events go past the hourly allowance of 100 and carry a tag the immediate path would drop.
// All survive: 6 batches of 20 at once, then 5 with the flush.
TEST_F(Pipeline, DebugPathHasNoLimitAndNoTagCheck) {
  std::vector<EventPush> pushes;
  for (int i = 0; i < 125; ++i) {
    auto a = p_.OnDebugEvent(Ev("RAIDError", "disk not support", {"nic="}));
    EXPECT_TRUE(a.lines.empty());
    pushes.insert(pushes.end(), a.pushes.begin(), a.pushes.end());
  }
  EXPECT_EQ(pushes.size(), 6u);
  EXPECT_EQ(CountEvents(pushes), 120u);
  EXPECT_TRUE(
      std::all_of(pushes.begin(), pushes.end(), [](const EventPush& p) { return p.request == wire::EVENT_DEBUG; }));
  auto flushed = p_.OnFlush().pushes;
  ASSERT_EQ(flushed.size(), 1u);
  EXPECT_EQ(flushed[0].request, wire::EVENT_DEBUG);
  EXPECT_EQ(flushed[0].events.size(), 5u);
  // The immediate path's limit never saw them.
  EXPECT_TRUE(p_.OnEvent(Ev("RAIDError")).lines.empty());
}

// Three events share name and tags but not content, and only the first comes out. Content is
// therefore not part of the key: "b" does not count as a first event of its own.
TEST_F(Pipeline, FirstEventTakesTheImmediatePath) {
  for (const char* content : {"a", "a", "b"})
    EXPECT_TRUE(p_.OnCounterEvent(Ev("XidError", content, {"t=1"})).pushes.empty());
  auto flushed = p_.OnFlush().pushes;
  ASSERT_EQ(flushed.size(), 1u);
  ASSERT_EQ(flushed[0].events.size(), 1u);
  const wire::SysEvent& first = flushed[0].events[0];
  EXPECT_EQ(first.Content, "a");
  // The marker is appended behind the emitter's own tags, which keep their position.
  EXPECT_EQ(first.Tags, (Tags{"t=1", "counterType=first"}));
  EXPECT_EQ(first.InstanceID, "qrtnox--abc");
  EXPECT_EQ(first.Timestamp, kMs);

  // The limit applies to first events: the 101st key of a name in the hour is refused.
  std::vector<std::string> lines;
  // A different tag value makes a new key each time, so all 100 are first events and use up the
  // allowance of the name they share.
  for (int i = 0; i < 100; ++i) {
    auto a = p_.OnCounterEvent(Ev("Many", "c", {"k=" + std::to_string(i)}));
    lines.insert(lines.end(), a.lines.begin(), a.lines.end());
  }
  EXPECT_TRUE(lines.empty());
  auto refused = p_.OnCounterEvent(Ev("Many", "c", {"k=last"}));
  ASSERT_EQ(refused.lines.size(), 1u);
  // The refused event already shows the marker, so tagging happens before the limit is applied.
  EXPECT_NE(refused.lines[0].find("[k=last counterType=first]}"), std::string::npos) << refused.lines[0];
}

// Feeds one period into a counter, pops it and summarizes it. With an ignore count of 3, four
// events give a summary, two give only the debug line, and exactly three give neither. A single
// event gives no summary even with an ignore count of 0.
TEST(SummarizePeriod, ByCountAndIgnoreCount) {
  struct Case {
    int64_t ignore;
    std::vector<std::string> contents;  // one period of one key
    std::string want_content;           // "" for no summary
    std::string want_line;              // "" for no debug line
  } cases[] = {
      {0, {"a", "a", "b"}, "a[2次],b[1次]", ""},
      {0, {"a"}, "", ""},
      {3, {"x", "x", "x", "x"}, "x[4次]", ""},
      {3, {"x", "x"}, "", "PushCounterLog ignored,current count:2,ignoreCount:3"},
      {3, {"x", "x", "x"}, "", ""},
      {1, {"x"}, "", ""},
  };
  for (const auto& c : cases) {
    IgnoreCountMap ignore;
    ignore.SetIgnoreCount("E", c.ignore);
    EventCounter counter(ignore);
    for (const auto& content : c.contents) {
      wire::SysEvent e = Ev("E", content, {"t=1"}, kMs);
      // Group, instance and time are filled in so that the checks at the end can show the summary
      // does not take them over.
      e.GroupId = "g";
      e.InstanceID = "i";
      counter.AddEvent(e);
    }
    auto s = SummarizePeriod(counter.PopEvent("E"), 5, c.ignore);
    if (c.want_line.empty()) {
      EXPECT_TRUE(s.debug_lines.empty()) << c.ignore << " x" << c.contents.size();
    } else {
      EXPECT_EQ(s.debug_lines, (std::vector<std::string>{c.want_line}));
    }
    if (c.want_content.empty()) {
      EXPECT_TRUE(s.events.empty()) << c.ignore << " x" << c.contents.size();
      continue;
    }
    ASSERT_EQ(s.events.size(), 1u);
    const wire::SysEvent& e = s.events[0];
    // The head counts every event of the period, not the distinct contents: "a", "a", "b" is 3.
    std::string head = "[5分钟内发生" + std::to_string(c.contents.size()) + "次],详情为: ";
    if (c.want_content == "a[2次],b[1次]") {
      // The order of different contents is not fixed, so both are accepted.
      EXPECT_TRUE(e.Content == head + "a[2次],b[1次]" || e.Content == head + "b[1次],a[2次]") << e.Content;
    } else {
      EXPECT_EQ(e.Content, head + c.want_content);
    }
    EXPECT_EQ(e.EventName, "E");
    EXPECT_EQ(e.Tags, (Tags{"t=1", "counterType=counter"}));
    EXPECT_EQ(e.Timestamp, 0);  // the event task stamps it
    EXPECT_EQ(e.InstanceID, "");
    EXPECT_EQ(e.GroupId, "");
  }
}

// Empty strings still keep their separators: in the default event the blank name, content and
// group leave four spaces between the last 0 and the brackets.
TEST(EventText, FieldsInOrder) {
  wire::SysEvent e = Ev("NicLinkDown", "eth0 down", {"nic=eth0", "speed=100"}, 12);
  e.InstanceID = "id";
  e.GroupId = "g1";
  EXPECT_EQ(EventText(e), "{id 12 0 0 NicLinkDown eth0 down g1 [nic=eth0 speed=100]}");
  EXPECT_EQ(EventText(wire::SysEvent()), "{ 0 0 0    []}");
}

// ---- The tasks, against a loopback server ----

size_t Received(const std::vector<nlohmann::json>& bodies, const std::string& request) {
  size_t n = 0;
  for (const auto& b : bodies) {
    // The body is const, and operator[] on a const JSON object requires the key to exist, so each
    // received body must carry "request" and "data".
    if (b["request"] == request) n += b["data"].size();
  }
  return n;
}

// Sends while the queue is full, so it refills every slot the event task frees.
Task<void> Feed(size_t from, size_t n) {
  // Starting at from carries on the caller's numbering, so the events stay evenly spread over the
  // four names.
  for (size_t i = from; i < from + n; ++i) {
    wire::SysEvent e = Ev("Fed" + std::to_string(i % 4), "fed", {}, kMs);
    co_await SysEventChan().async_send(boost::system::error_code(), std::move(e), asio::use_awaitable);
  }
}

// Shortens the flush to 20 ms so that partly filled batches reach the server quickly. The debug
// switch is process-wide and is turned off in the tear-down, which also runs when a failed ASSERT
// leaves the test early.
class EventTasks : public ::testing::Test {
 protected:
  void SetUp() override {
    timings_.flush = milliseconds(20);
    config::G = config::GlobalConfig();
    config::G.Host = "abc";
    config::G.ProductPrefx = "qrtnox--";
  }
  void TearDown() override { log::SetDebugEnabled(false); }
  EventTimings timings_;
};

// Loads all three queues at once and waits until the server has everything. Results are collected
// in variables outside the coroutine so that they can be checked after it has ended.
TEST_F(EventTasks, AllQueuesReachTheServerAndFullQueuesDoNotStallTheTask) {
  log::SetDebugEnabled(true);
  testing::LogCapture cap;
  std::vector<nlohmann::json> bodies;
  size_t fed = 0, counted = 0;
  testing::run_coro_test([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acc(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    asio::co_spawn(ex, testing::ReceiveFrames(acc, bodies), asio::detached);
    // Port 0 lets the system choose a free port, so the address is known only after the acceptor
    // is bound.
    config::G.Push = "127.0.0.1:" + std::to_string(acc.local_endpoint().port());

    asio::co_spawn(ex, wire::loopSend(), asio::detached);
    InitSysEvent(timings_);
    // The event task already waits on every queue. Fill the immediate and
    // counter queues to the brim, and keep a sender waiting with 100 more, so
    // SysEventChan stays full while the counter queue's first events are
    // handled.
    while (SysEventChan().try_send(boost::system::error_code(), Ev("Fed" + std::to_string(fed % 4), "fed", {}, kMs))) {
      ++fed;
    }
    // Each event gets its own "k=" tag and so its own key; with a repeated key only the first
    // would be sent on and the wait below would not end. Spreading events over several names keeps
    // each below the hourly limit: about 200 over four "Fed" names is roughly 50 each.
    while (SysEventCounterChan().try_send(boost::system::error_code(), Ev("Agg" + std::to_string(counted % 2), "agg",
                                                                          {"k=" + std::to_string(counted)}, kMs))) {
      ++counted;
    }
    asio::co_spawn(ex, Feed(fed, 100), asio::detached);
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(SysEventDebugChan().try_send(boost::system::error_code(), Ev("Dbg", "disk not support", {"x="})));
    }
    // Has no bound of its own: it goes on until the last expected event is in.
    while (Received(bodies, wire::EVENT) < fed + 100 + counted || Received(bodies, wire::EVENT_DEBUG) < 3) {
      co_await core::SleepFor(milliseconds(5));
    }
  });
  // At least, not exactly: an event handed straight to a waiting receiver takes no slot, so more
  // than the capacity can be accepted.
  EXPECT_GE(fed, kQueueCapacity);
  EXPECT_GE(counted, kQueueCapacity);

  // The wait was satisfied with "at least"; equality also catches an event delivered twice.
  EXPECT_EQ(Received(bodies, wire::EVENT), fed + 100 + counted);
  EXPECT_EQ(Received(bodies, wire::EVENT_DEBUG), 3u);
  std::map<std::string, int> by_name;
  for (const auto& b : bodies) {
    EXPECT_LE(b["data"].size(), kBatchSize);
    for (const auto& e : b["data"]) {
      ++by_name[e["event_name"]];
      EXPECT_EQ(e["instance_id"], "qrtnox--abc");
      if (e["event_name"].get<std::string>().rfind("Agg", 0) == 0) {
        EXPECT_EQ(e["time"], kMs);
        EXPECT_EQ(e["content"], "agg");
        EXPECT_EQ(e["tags"].size(), 2u);
        EXPECT_EQ(e["tags"][1], "counterType=first");
      }
      if (e["event_name"] == "Dbg") {
        EXPECT_EQ(b["request"], wire::EVENT_DEBUG);
        EXPECT_EQ(e["tags"][0], "x=");
        EXPECT_GT(e["time"].get<int64_t>(), kMs);  // stamped with the real clock
      }
    }
  }
  EXPECT_EQ(by_name["Agg0"] + by_name["Agg1"], static_cast<int>(counted));
  EXPECT_EQ(by_name["Dbg"], 3);
  EXPECT_EQ(by_name["Fed0"] + by_name["Fed1"] + by_name["Fed2"] + by_name["Fed3"], static_cast<int>(fed + 100));
  // Four "Fed" names, two "Agg" names and "Dbg". The lookups above insert missing names, so this
  // check is about there being no others.
  EXPECT_EQ(by_name.size(), 7u);
  // The logged text is the event as it was taken from the queue: the instance id is still blank,
  // and in the debug line further down the time is still 0.
  EXPECT_TRUE(cap.Contains("[D] SysEventChan get new event { 1700000000123 0 0 Fed0 fed  []}"));
  EXPECT_TRUE(cap.Contains("[D] SysEventCounterChan get new event { 1700000000123 0 0 Agg0 agg  [k=0]}"));
  EXPECT_TRUE(cap.Contains("[D] SysEventDebugChan get new event { 0 0 0 Dbg disk not support  [x=]}"));
  EXPECT_FALSE(cap.Contains("reach limit"));
}

TEST_F(EventTasks, SummaryTaskSendsOntoSysEventChan) {
  // With a minute of 10 ms the five-minute period of "Agg" lasts about 50 ms, while the summary
  // text still speaks of 5 minutes.
  timings_.minute = milliseconds(10);
  std::vector<nlohmann::json> bodies;
  size_t idle_left = 0;
  testing::run_coro_test([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acc(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    asio::co_spawn(ex, testing::ReceiveFrames(acc, bodies), asio::detached);
    config::G.Push = "127.0.0.1:" + std::to_string(acc.local_endpoint().port());

    asio::co_spawn(ex, wire::loopSend(), asio::detached);
    InitSysEvent(timings_);
    // Added straight to the counter, past the pipeline, so no "first" event is sent and the
    // summary is the only thing the server receives.
    for (const char* content : {"a", "a", "b"}) GEventCounter().AddEvent(Ev("Agg", content, {"t=1"}));
    GEventCounter().AddEvent(Ev("Idle", "x"));
    GEventCounter().AddEvent(Ev("Idle", "x"));
    core::Spawn("counter Agg", PushCounterLog("Agg", 5, 0));
    core::Spawn("counter Idle", PushCounterLog("Idle", 0, 0));
    while (Received(bodies, wire::EVENT) < 1) co_await core::SleepFor(milliseconds(5));
    // Read only after the "Agg" summary has arrived, which gives the idle task time to take the
    // entry if it were going to. Both "Idle" events share one key, hence a size of 1.
    idle_left = GEventCounter().PopEvent("Idle").size();
  });
  ASSERT_EQ(bodies.size(), 1u);
  ASSERT_EQ(bodies[0]["data"].size(), 1u);
  const auto& e = bodies[0]["data"][0];
  EXPECT_EQ(e["event_name"], "Agg");
  EXPECT_TRUE(e["content"] == "[5分钟内发生3次],详情为: a[2次],b[1次]" ||
              e["content"] == "[5分钟内发生3次],详情为: b[1次],a[2次]")
      << e["content"];
  EXPECT_EQ(e["tags"], nlohmann::json::array({"t=1", "counterType=counter"}));
  EXPECT_EQ(e["instance_id"], "qrtnox--abc");
  // The summary itself carries time 0, so a positive value shows that it went through the event
  // task.
  EXPECT_GT(e["time"].get<int64_t>(), 0);
  EXPECT_EQ(idle_left, 1u);  // a period of 0 minutes never ends
}

// Sends 250 debug events from a plain thread through a queue of 100. None may be refused or lost,
// so the sending side has to cope with a full queue.
TEST_F(EventTasks, ForeignThreadReachesEachQueueWithNothingLost) {
  constexpr int kDebugEvents = 250;  // well over a queue's 100
  std::vector<nlohmann::json> bodies;
  // Declared outside the coroutine so that it can be joined after the run. Joining inside would
  // block the scheduler that drains the queues, and destroying a thread that is still joinable
  // ends the process.
  std::thread vendor;
  // Raised on the vendor thread and read on this one, hence atomic.
  std::atomic<int> refused{0};
  bool refused_scheduler = false;
  testing::run_coro_test(
      [&]() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        tcp::acceptor acc(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        asio::co_spawn(ex, testing::ReceiveFrames(acc, bodies), asio::detached);
        config::G.Push = "127.0.0.1:" + std::to_string(acc.local_endpoint().port());

        asio::co_spawn(ex, wire::loopSend(), asio::detached);
        InitSysEvent(timings_);
        try {
          // On the scheduler's own thread the call must throw and queue nothing; the check for
          // exactly two immediate names below would notice this event.
          SendFromForeignThread(QueueId::kSys, Ev("OnTheScheduler"));
        } catch (const std::logic_error&) {
          refused_scheduler = true;
        }
        vendor = std::thread([&] {
          auto send = [&](QueueId q, wire::SysEvent e) {
            if (!SendFromForeignThread(q, std::move(e))) ++refused;
          };
          send(QueueId::kSys, Ev("ForeignNow", "c", {"card=0"}, kMs));
          send(QueueId::kCounter, Ev("ForeignCounted", "c", {"card=1"}, kMs));
          for (int i = 0; i < kDebugEvents; ++i) send(QueueId::kDebug, Ev("ForeignDebug", std::to_string(i)));
        });
        while (Received(bodies, wire::EVENT) < 2 || Received(bodies, wire::EVENT_DEBUG) < kDebugEvents) {
          co_await core::SleepFor(milliseconds(5));
        }
      },
      std::chrono::seconds(60));
  if (vendor.joinable()) vendor.join();
  EXPECT_TRUE(refused_scheduler);
  EXPECT_EQ(refused.load(), 0);

  std::vector<std::string> debug_contents, want_contents;
  std::map<std::string, nlohmann::json> immediate_tags;
  for (const auto& b : bodies) {
    for (const auto& e : b["data"]) {
      if (b["request"] == wire::EVENT_DEBUG) {
        debug_contents.push_back(e["content"]);
      } else {
        immediate_tags[e["event_name"]] = e["tags"];
      }
    }
  }
  for (int i = 0; i < kDebugEvents; ++i) want_contents.push_back(std::to_string(i));
  // Compares whole sequences, so it proves the order across all batches as well as completeness.
  EXPECT_EQ(debug_contents, want_contents);
  EXPECT_EQ(immediate_tags.size(), 2u);
  EXPECT_EQ(immediate_tags["ForeignNow"], nlohmann::json::array({"card=0"}));
  EXPECT_EQ(immediate_tags["ForeignCounted"], nlohmann::json::array({"card=1", "counterType=first"}));

  // The scheduler that carried the queues is gone: refused at once.
  EXPECT_FALSE(SendFromForeignThread(QueueId::kDebug, Ev("Late")));
}

}  // namespace
}  // namespace vigil::events
