/*
 * Checks how an answer becomes running state, from the filtering of entries to exchanges that
 * fail. Most cases build a ConfigDataResponse and call Apply inside a coroutine, because
 * schedulers need a running loop; the last test goes through detect against a loopback server. The
 * state under test is process-wide, so the fixture resets intervals, switch tables, collectors and
 * configuration around each test. Restarts are counted from debug lines in the captured log.
 */
#include "collect/remote_config.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <limits>

#include "collect/interval.h"
#include "collect/scrape.h"
#include "config/config.h"
#include "core/json_decode.h"
#include "core/log.h"
#include "support/coro_test.h"
#include "wire/config_map.h"
#include "wire/frame.h"

namespace vigil::collect {
namespace {

namespace asio = boost::asio;
using core::Task;

config::ScrapeConfig Entry(std::string url, int64_t interval, int64_t version, std::string cmd = "") {
  config::ScrapeConfig c;
  c.Url = std::move(url);
  c.Cmd = std::move(cmd);
  c.Interval = interval;
  c.Version = version;
  return c;
}

class RemoteConfig : public ::testing::Test {
 protected:
  // Starts from a default configuration with a general interval of 60, which is what
  // GetInterval("Cpu") gives below when no group interval is set.
  void SetUp() override {
    saved_ = config::G;
    config::G = config::GlobalConfig();
    config::G.Interval = 60;
    config::G.Host = "abc";
    SetInterval({});
  }
  void TearDown() override {
    // Collectors started by Apply live in a static map and would otherwise still be there in the
    // next test.
    StopServerCollectors();
    SetInterval({});
    wire::DisableMap().Set({});
    wire::EnableMap().Set({});
    config::G = saved_;
  }
  config::GlobalConfig saved_;
};

TEST_F(RemoteConfig, ScrapeTableKeepsUrlEntriesWithAPeriod) {
  std::vector<config::ScrapeConfig> entries = {Entry("http://a/metrics", 10, 1), Entry("", 10, 1, "echo x"),
                                               Entry("http://b/metrics", 0, 1), Entry("http://c/metrics", -5, 1),
                                               Entry("http://a/metrics", 10, 2)};
  auto table = ScrapeTable(entries);
  ASSERT_EQ(table.size(), 1u);
  // URL, command, arguments and interval are joined by single underscores; with command and
  // arguments empty, three stand in a row before the 10.
  EXPECT_EQ(table.begin()->first, "http://a/metrics___10");
  EXPECT_EQ(table.begin()->second.Version, 2);  // the later entry wins
}

// Each case starts with a known Cpu interval, applies one answer and looks at what is left. With
// "lum" the answer's 30 replaces 45, and an answer without a table brings back the general 60.
TEST_F(RemoteConfig, IntervalsOnlyForExtendedProducts) {
  struct Case {
    const char* prefix;
    bool with_table;
    int64_t want_cpu;
  } cases[] = {{"qrtnox--", true, 60}, {"lum", true, 30}, {"dpu_nox", true, 30}, {"lum", false, 60}};
  for (const auto& c : cases) {
    config::G.ProductPrefx = c.prefix;
    SetInterval({{"Cpu", 45}});
    // Apply leaves the intervals alone for this prefix, so the 45 would stay; clearing it makes
    // the expected value the general 60, and a wrongly applied answer would show as 30.
    if (std::string(c.prefix) == "qrtnox--") SetInterval({});
    wire::ConfigDataResponse resp;
    resp.response = "success";
    if (c.with_table) resp.interval_configs = {{"Cpu", 30}};
    testing::run_coro_test([&]() -> Task<void> {
      Apply(resp);
      co_return;
    });
    EXPECT_EQ(GetInterval("Cpu"), c.want_cpu) << c.prefix << " " << c.with_table;
  }
}

// Runs answers from JSON text through decoding and Apply, to show that the limit holds for group
// intervals and server collectors alike.
TEST_F(RemoteConfig, AnswerDurationsClampedAtTheLimit) {
  config::G.ProductPrefx = "lum";
  const std::string url = "http://127.0.0.1:1/metrics";
  // The limit itself passes without a warning, and the lowest int64 value is stored unchanged,
  // since only the upper side is clamped. In the last case the entry with interval 0 is skipped
  // but still counted, so the warning names scrape_configs[1].
  struct Case {
    std::string answer;
    std::string group;   // a group of interval_configs, or "" for the server collector
    int64_t want;        // the group's interval
    std::string logged;  // "" when nothing may be logged
  } cases[] = {
      {R"({"interval_configs":{"Cpu":571849066285}})", "Cpu", config::kMaxDurationSeconds,
       "[W] \"interval_configs.Cpu\" value 571849066285 exceeds the limit of 31536000 s; using the limit\n"},
      {R"({"interval_configs":{"Mem":9223372036854775807}})", "Mem", config::kMaxDurationSeconds,
       "\"interval_configs.Mem\" value 9223372036854775807 exceeds the limit of 31536000 s"},
      {R"({"interval_configs":{"Load":31536000}})", "Load", config::kMaxDurationSeconds, ""},
      {R"({"interval_configs":{"Load":-9223372036854775808}})", "Load", std::numeric_limits<int64_t>::min(), ""},
      {R"({"scrape_configs":[{"url":"u0","interval":0},{"url":")" + url + R"(","interval":571849066285}]})", "",
       config::kMaxDurationSeconds, "\"scrape_configs[1].interval\" value 571849066285 exceeds the limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    auto doc = core::ParseJson(c.answer);
    ASSERT_FALSE(doc.err) << doc.err.message();
    wire::ConfigDataResponse resp;
    ASSERT_FALSE(core::DecodeJson(doc.value, resp, ""));
    testing::LogCapture cap;
    testing::run_coro_test([&]() -> Task<void> {
      Apply(resp);
      // The key carries the period the collector really runs at.
      std::vector<std::string> want_running;
      if (c.group.empty()) want_running.push_back(url + "___" + std::to_string(c.want));
      EXPECT_EQ(RunningServerCollectors(), want_running);
      StopServerCollectors();  // while their loop is alive
      co_return;
    });
    // The collector case has no group to look up; its clamped period was already checked through
    // the running key.
    if (!c.group.empty()) {
      EXPECT_EQ(GetInterval(c.group), c.want);
    }
    if (c.logged.empty()) {
      EXPECT_FALSE(cap.Contains("exceeds the limit")) << cap.text();
    } else {
      EXPECT_TRUE(cap.Contains(c.logged)) << cap.text();
    }
  }
}

// Counts the occurrences of a text in the captured log. The search resumes one character after
// each hit, so it ends when find returns npos.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// Follows one entry through five answers: added, repeated, given a new version, given a new
// interval, and removed. A restart shows as one more "deleted" line and one more "added" line,
// while a repeat adds neither.
TEST_F(RemoteConfig, ServerCollectorsKeepRestartOrReplace) {
  config::G.ProductPrefx = "qrtnox--";
  testing::LogCapture cap;
  // Both counted lines are debug lines, so without this the counts would stay at 0.
  log::SetDebugEnabled(true);
  const std::string added = "NewCollectorScheduler begin to add collector:";
  const std::string deleted = "deleteCollector delete collector:";
  testing::run_coro_test([&]() -> Task<void> {
    wire::ConfigDataResponse resp;
    resp.response = "success";
    resp.scrape_configs.push_back(Entry("http://127.0.0.1:1/metrics", 10, 1));
    // An entry with only a command must not start anything, which the key list below shows.
    resp.scrape_configs.push_back(Entry("", 10, 1, "echo never"));
    Apply(resp);
    std::vector<std::string> want = {"http://127.0.0.1:1/metrics___10"};
    EXPECT_EQ(RunningServerCollectors(), want);
    EXPECT_EQ(Count(cap.text(), added), 1u);

    Apply(resp);  // the same entry again: untouched
    EXPECT_EQ(Count(cap.text(), added), 1u);
    EXPECT_EQ(Count(cap.text(), deleted), 0u);

    resp.scrape_configs[0].Version = 2;  // new version: restarted
    Apply(resp);
    EXPECT_EQ(Count(cap.text(), deleted), 1u);
    EXPECT_EQ(Count(cap.text(), added), 2u);
    // MTime is copied from the entry's Version, so 2 proves that the scheduler was rebuilt and not
    // just kept under its old key.
    EXPECT_EQ(ServerCollector(want[0])->collector().MTime, 2);

    // The old key ending in 10 is no longer wanted and the one ending in 20 is new, so a single
    // Apply does both the removal and the start.
    resp.scrape_configs[0].Interval = 20;  // new interval: a new key
    Apply(resp);
    std::vector<std::string> replaced = {"http://127.0.0.1:1/metrics___20"};
    EXPECT_EQ(RunningServerCollectors(), replaced);

    resp.scrape_configs.clear();
    Apply(resp);
    EXPECT_TRUE(RunningServerCollectors().empty());
    co_return;
  });
  // The fixture's TearDown does not reset this switch, so the test has to do it.
  log::SetDebugEnabled(false);
}

// HasKey is false for a key stored as false, and for one that the next answer leaves out: each
// answer replaces the whole table instead of being merged into it.
TEST_F(RemoteConfig, SwitchTablesFollowEachAnswer) {
  testing::run_coro_test([&]() -> Task<void> {
    wire::ConfigDataResponse resp;
    resp.response = "success";
    resp.disable_map = {{"gpu", true}, {"scrape", false}};
    Apply(resp);
    EXPECT_TRUE(wire::DisableMap().HasKey("gpu"));
    EXPECT_FALSE(wire::DisableMap().HasKey("scrape"));
    resp.disable_map.clear();
    Apply(resp);
    EXPECT_FALSE(wire::DisableMap().HasKey("gpu"));
    co_return;
  });
}

// Answers every connection with `answer` after reading the request.
Task<void> AnswerAll(asio::ip::tcp::acceptor& acc, std::string answer) {
  for (;;) {
    auto s = co_await acc.async_accept(asio::use_awaitable);
    std::array<char, 4096> buf;
    co_await s.async_read_some(asio::buffer(buf), asio::use_awaitable);
    co_await asio::async_write(s, asio::buffer(answer), asio::use_awaitable);
  }
}

// Sets recognisable state, a Cpu interval of 45 and a disabled "gpu", then lets three exchanges
// fail in different ways. The product is an extended one, so an answer applied by mistake would
// also reach the intervals.
TEST_F(RemoteConfig, BadAnswersChangeNothing) {
  config::G.ProductPrefx = "lum";
  SetInterval({{"Cpu", 45}});
  wire::DisableMap().Set({{"gpu", true}});
  testing::run_coro_test([&]() -> Task<void> {
    asio::ip::tcp::acceptor acc(co_await asio::this_coro::executor,
                                asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    // Port 0 above lets the system choose a free port, so the address is known only once the
    // acceptor is bound.
    config::G.Push = "127.0.0.1:" + std::to_string(acc.local_endpoint().port());
    // These 13 bytes are the start of an HTTP status line, not a frame made by EncodeFrame as in
    // the second exchange.
    asio::co_spawn(acc.get_executor(), AnswerAll(acc, std::string("HTTP/1.1 200 ", 13)), asio::detached);
    co_await detect();
    EXPECT_EQ(GetInterval("Cpu"), 45);
    EXPECT_TRUE(wire::DisableMap().HasKey("gpu"));
  });
  // A known key with the wrong JSON type: the whole answer is rejected.
  testing::run_coro_test([&]() -> Task<void> {
    asio::ip::tcp::acceptor acc(co_await asio::this_coro::executor,
                                asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    config::G.Push = "127.0.0.1:" + std::to_string(acc.local_endpoint().port());
    // Apart from "30" being a string, this answer would succeed and its empty disable_map would
    // clear "gpu"; finding "gpu" still set shows that no part was applied.
    std::string body = R"({"response":"success","disable_map":{},"interval_configs":{"Cpu":"30"}})";
    asio::co_spawn(acc.get_executor(), AnswerAll(acc, wire::EncodeFrame(body)), asio::detached);
    co_await detect();
    EXPECT_EQ(GetInterval("Cpu"), 45);
    EXPECT_TRUE(wire::DisableMap().HasKey("gpu"));
  });
  // Unreachable server: the same.
  testing::LogCapture cap;
  config::G.Push = "127.0.0.1:1";
  testing::run_coro_test([&]() -> Task<void> { co_await detect(); });
  EXPECT_EQ(GetInterval("Cpu"), 45);
  EXPECT_TRUE(cap.Contains("[E] exec GetConfig  error: dial tcp4 127.0.0.1:1: ")) << cap.text();
}

}  // namespace
}  // namespace vigil::collect
