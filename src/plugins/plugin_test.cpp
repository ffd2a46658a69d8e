/*
 * Exercises the plugin runner at three levels: name and output parsing, directory scans and timers
 * on a hand-advanced clock, and real scripts run through PluginRun. The scan tests delete a script
 * before its tick and count the "no such plugin" log lines, which shows each run without starting
 * a shell. The run tests point the global configuration at a loopback server and push a marker
 * request after the run, so the requests ahead of the marker are the plugin's own. Both fixtures
 * reset config::G before and after each test, because the code under test reads its directory,
 * server and debug switch from there.
 */
#include "plugins/plugin.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "config/config.h"
#include "core/timer.h"
#include "support/coro_test.h"
#include "support/frame_server.h"
#include "support/temp_tree.h"
#include "wire/frame.h"
#include "wire/push.h"

namespace vigil::plugins {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;
using core::Task;
using namespace std::chrono_literals;

// The executable bit matters to the run tests: the shell refuses a file without it with status
// 126, which VanishedOrNotExecutable provokes by calling Write directly. The returned path is also
// the key under which scans list the plugin.
std::string Script(const testing::TempTree& t, const std::string& name, const std::string& body) {
  std::string p = t.Write(name, "#!/bin/sh\n" + body);
  ::chmod(p.c_str(), 0755);
  return p;
}

// Sets a whole-second time, so a test can make a file look touched without waiting for the real
// clock to move on. A failed ASSERT here leaves this helper alone; the calling test is marked
// failed but goes on.
void SetMTime(const std::string& path, int64_t sec) {
  // The first entry is the access time, the second the modification time; the scans compare the
  // second.
  struct timespec ts[2] = {{static_cast<time_t>(sec), 0}, {static_cast<time_t>(sec), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Counts matches that do not overlap, resuming after the end of each one. `what` must not be
// empty: an empty text matches where the search stands, so the loop would not advance.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Pins down which names carry a period. One sign and leading zeros are accepted ("007" is 7), and
// zero and negative periods are still returned, since leaving those without a timer is the
// directory's decision. Blanks, a doubled sign, a sign alone and numbers past int64 count as no
// period, not as a clamped one.
TEST(PluginPeriod, FileNames) {
  struct Case {
    const char* name;
    std::optional<int64_t> want;
  } cases[] = {
      {"60_disk_check.sh", 60},
      {"1_a", 1},
      {"60_", 60},
      {"+5_x", 5},
      {"-5_x", -5},
      {"0_x", 0},
      {"007_x", 7},
      {"check.sh", std::nullopt},
      {"60.sh", std::nullopt},
      {"abc_1.sh", std::nullopt},
      {"_5", std::nullopt},
      {"5a_x", std::nullopt},
      {"+-5_x", std::nullopt},
      {"+_x", std::nullopt},
      {" 5_x", std::nullopt},
      {"99999999999999999999_x", std::nullopt},  // past int64
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(PluginPeriod(c.name), c.want) << "'" << c.name << "'";
}

// Of the six files three remain: check.sh and 60.sh have no "_", and abc_1.sh has no number before
// it. The order is that of the bytes in the path, so "+5_x" comes before "10_..." and "10_..."
// before "60_...", not by period.
TEST(ListPlugins, TakesFilesDirectlyInsideInNameOrder) {
  testing::TempTree t;
  for (const char* name : {"60_disk_check.sh", "check.sh", "60.sh", "abc_1.sh", "+5_x", "10_b c.sh"}) {
    Script(t, name, "echo []\n");
  }
  // The directory's name has a valid period, so it can be left out only for being a directory; the
  // script inside it would be listed if the listing descended.
  t.MakeDir("10_dir");
  Script(t, "10_dir/20_inner.sh", "echo []\n");
  SetMTime(t.Path("60_disk_check.sh"), 1700000000);

  // The directory as written by an operator: the paths come out cleaned.
  std::map<std::string, Plugin> got = listPlugins(t.root() + "//./");
  std::vector<Plugin> want = {
      {t.Path("+5_x"), 0, 5},
      {t.Path("10_b c.sh"), 0, 10},
      {t.Path("60_disk_check.sh"), 1700000000, 60},
  };
  // A fatal check, because the loop below indexes `want` by position and would run past its end if
  // more plugins came back.
  ASSERT_EQ(got.size(), want.size());
  size_t i = 0;
  for (const auto& [path, p] : got) {
    EXPECT_EQ(path, want[i].FilePath);
    EXPECT_EQ(p.FilePath, want[i].FilePath);
    EXPECT_EQ(p.Cycle, want[i].Cycle) << path;
    // An expected time of 0 means "not checked": those files keep the time of their creation,
    // which the test does not know.
    if (want[i].MTime != 0) {
      EXPECT_EQ(p.MTime, want[i].MTime) << path;
    }
    ++i;
  }
}

// The three cases must also be silent. The directory is scanned every 10 s, so a log line for a
// missing one would repeat for as long as the agent runs.
TEST(ListPlugins, NothingToList) {
  testing::TempTree t;
  std::string file = Script(t, "60_a.sh", "echo []\n");
  testing::LogCapture cap;
  for (const std::string& dir : {std::string(), t.Path("missing"), file}) {
    EXPECT_TRUE(listPlugins(dir).empty()) << "'" << dir << "'";
  }
  EXPECT_EQ(cap.text(), "");
}

// Expected fields are all written as text, so one array type fits every row. A missing "value" and
// a null one both read "<nil>", a missing "time" reads 0, and a bare null document counts as an
// empty list.
TEST(ParsePluginOutput, Points) {
  struct Case {
    const char* name;
    const char* out;
    // metric, tags joined by ",", value text, time, replace_uuid
    std::vector<std::array<std::string, 5>> want;
  } cases[] = {
      {"all keys",
       R"([{"metric":"disk.ok","tags":["sda","x"],"value":1.5,"time":1700000000,"replace_uuid":"u-1"}])",
       {{"disk.ok", "sda,x", "1.5", "1700000000", "u-1"}}},
      {"values of every JSON type",
       R"([{"metric":"a","value":3},{"metric":"b","value":"up"},{"metric":"c","value":true},)"
       R"({"metric":"d","value":null},{"metric":"e","value":[1,"x"]},{"metric":"f"}])",
       {{"a", "", "3", "0", ""},
        {"b", "", "up", "0", ""},
        {"c", "", "true", "0", ""},
        {"d", "", "<nil>", "0", ""},
        {"e", "", "[1 x]", "0", ""},
        {"f", "", "<nil>", "0", ""}}},
      {"null tags, unknown keys", R"([{"metric":"m","tags":null,"unit":"s","value":2}])", {{"m", "", "2", "0", ""}}},
      {"keys in any letter case",
       R"([{"METRIC":"m","Tags":["t"],"Value":1,"TIME":5,"Replace_UUID":"r"}])",
       {{"m", "t", "1", "5", "r"}}},
      {"the exact key wins over a case match",
       R"([{"metric":"exact","Metric":"folded"}])",
       {{"exact", "", "<nil>", "0", ""}}},
      {"empty list", "[]", {}},
      {"null", "null\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParsePluginOutput(c.out);
    ASSERT_FALSE(got.err) << got.err.message();
    // Fatal, since the loop below reads got.value at every expected index.
    ASSERT_EQ(got.value.size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      const wire::Point& p = got.value[i];
      std::string tags;
      for (const auto& t : p.Tags) tags += (tags.empty() ? "" : ",") + t;
      EXPECT_EQ(p.Metric, c.want[i][0]);
      EXPECT_EQ(tags, c.want[i][1]);
      EXPECT_EQ(wire::ValueText(p.Value), c.want[i][2]);
      EXPECT_EQ(std::to_string(p.Time), c.want[i][3]);
      EXPECT_EQ(p.ReplaceUUID, c.want[i][4]);
    }
  }
  // Numbers are floats whatever the plugin printed.
  auto ints = ParsePluginOutput(R"([{"metric":"a","value":3}])");
  // The text "3" in the table does not tell which type is held, so the variant itself is examined
  // here.
  ASSERT_EQ(ints.value.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<double>(ints.value[0].Value));
}

TEST(ParsePluginOutput, Refusals) {
  // A value nested a million deep is refused while parsing, never built.
  const std::string deep = "[{\"value\":" + std::string(1000000, '[') + std::string(1000000, ']') + "}]";
  // Beyond text that is not JSON, these are an object where the list belongs, a metric that is no
  // string, a fractional time, tags that are no list or hold a number, an element that is no
  // object, and a second document after the first. One bad point refuses the whole output.
  for (const std::string& out :
       {std::string("not json"), std::string("{\"metric\":\"m\"}"), std::string("[{\"metric\":5}]"),
        std::string("[{\"time\":1.5}]"), std::string("[{\"tags\":\"a\"}]"), std::string("[{\"tags\":[1]}]"),
        std::string("[1]"), std::string("[] []"), deep}) {
    auto got = ParsePluginOutput(out);
    // The message is cut to 40 characters because the nested case is about two million characters
    // long.
    EXPECT_TRUE(got.err) << out.substr(0, 40);
    EXPECT_FALSE(got.err.message().empty()) << out.substr(0, 40);
  }
}

// ---- scans and timers, on a manual time ----

class PluginScan : public ::testing::Test {
 protected:
  // The directory object already exists at this point, but it reads the configuration only when a
  // test calls Scan or Start, so setting the path here is early enough.
  void SetUp() override {
    config::G = config::GlobalConfig();
    config::G.Plugin = tree_.root();
  }
  void TearDown() override {
    dir_.reset();       // stops every scheduler
    time_.Advance(0s);  // lets the stopped tasks end while their scheduler lives
    config::G = config::GlobalConfig();
  }
  // Runs of a plugin whose file is gone: each tick logs it instead of starting a shell.
  size_t Runs(const std::string& path) const { return Count(cap_.text(), "no such plugin: " + path + "\n"); }
  // Finds the timer by its task name, "plugin " plus the path, which tells whether it is alive
  // without waiting a period for a tick.
  bool TaskRunning(const std::string& path) const {
    auto names = core::RunningTaskNames();
    return std::find(names.begin(), names.end(), "plugin " + path) != names.end();
  }
  // The schedulers sit in a map, so the paths come out sorted and can be compared with a literal
  // vector.
  std::vector<std::string> Scheduled() const {
    std::vector<std::string> out;
    for (const auto& [path, s] : dir_->scheduled()) out.push_back(path);
    return out;
  }

  // Members are destroyed from the bottom up: the directory goes before the log capture, the clock
  // and the loop, and the tree goes last. Keep that order when adding members.
  testing::TempTree tree_;
  core::ScopedLoop loop_;
  core::ManualTime time_;
  testing::LogCapture cap_;
  std::unique_ptr<PluginDirectory> dir_ = std::make_unique<PluginDirectory>();
};

TEST_F(PluginScan, RenameStopsTheOldPeriodAndStartsTheNew) {
  const std::string p30 = Script(tree_, "30_a.sh", "echo []\n");
  const std::string p60 = tree_.Path("60_a.sh");
  dir_->Scan();
  // Advancing by zero lets ready tasks run without moving the clock, so the new timer has started
  // before it is looked for.
  time_.Advance(0s);
  ASSERT_EQ(dir_->known().size(), 1u);
  EXPECT_EQ(dir_->known().at(p30).Cycle, 30);
  EXPECT_TRUE(TaskRunning(p30));

  fs::rename(p30, p60);
  time_.Advance(10s);
  dir_->Scan();
  time_.Advance(0s);
  EXPECT_EQ(Scheduled(), std::vector<std::string>{p60});
  EXPECT_EQ(dir_->known().count(p30), 0u);
  EXPECT_FALSE(TaskRunning(p30));
  EXPECT_TRUE(TaskRunning(p60));

  // With the file gone each tick leaves a line for Runs to count. The second scan was at t = 10,
  // and the clock now goes to 69, 70 and 130: a surviving 30 s timer would have ticked at 30 and
  // 60, while the new one is due at 70 and 130. No scan follows, as Start was not called, so the
  // timer outlives its file.
  fs::remove(p60);
  time_.Advance(59s);  // 30 s and 60 s after the first scan: the old timer is gone
  EXPECT_EQ(Runs(p30), 0u);
  EXPECT_EQ(Runs(p60), 0u);
  time_.Advance(1s);  // one period after the second scan
  EXPECT_EQ(Runs(p60), 1u);
  time_.Advance(60s);
  EXPECT_EQ(Runs(p60), 2u);
  EXPECT_EQ(Runs(p30), 0u);
}

TEST_F(PluginScan, TouchedFileRestartsItsPeriodOthersKeepTheirs) {
  const std::string a = Script(tree_, "30_a.sh", "echo []\n");
  const std::string b = Script(tree_, "30_b.sh", "echo []\n");
  // Times are kept in whole seconds, so both files get a fixed one; two real writes within the
  // same second could look unchanged.
  SetMTime(a, 1000);
  SetMTime(b, 1000);
  dir_->Scan();
  time_.Advance(20s);
  SetMTime(a, 1005);
  dir_->Scan();
  EXPECT_EQ(dir_->known().at(a).MTime, 1005);
  // From here a should tick at 50 and 80, counted from its restart at 20, and b at 30 and 60,
  // counted from the first scan. That gives 0 and 1 runs at t = 30, and 2 each at t = 80.
  fs::remove(a);
  fs::remove(b);
  time_.Advance(10s);  // t = 30
  EXPECT_EQ(Runs(a), 0u);
  EXPECT_EQ(Runs(b), 1u);
  time_.Advance(20s);  // t = 50: a's period restarted at 20
  EXPECT_EQ(Runs(a), 1u);
  time_.Advance(30s);  // t = 80
  EXPECT_EQ(Runs(a), 2u);
  EXPECT_EQ(Runs(b), 2u);
}

// Being known without having a scheduler is what keeps such a plugin quiet: the second scan finds
// it unchanged and does not warn again, hence exactly one warning each after two scans.
TEST_F(PluginScan, PeriodsOfZeroOrLessAreKnownButNeverRun) {
  const std::string zero = Script(tree_, "0_x.sh", "echo []\n");
  const std::string neg = Script(tree_, "-5_x.sh", "echo []\n");
  dir_->Scan();
  dir_->Scan();  // unchanged: not looked at again
  EXPECT_EQ(dir_->known().size(), 2u);
  EXPECT_TRUE(dir_->scheduled().empty());
  EXPECT_EQ(Count(cap_.text(), "[W] plugin " + zero + " has period 0; it is not run"), 1u);
  EXPECT_EQ(Count(cap_.text(), "[W] plugin " + neg + " has period -5; it is not run"), 1u);
  // Had a timer been started after all, its ticks would now log the missing file, so the count of
  // zero below means something.
  fs::remove(zero);
  fs::remove(neg);
  time_.Advance(100s);
  EXPECT_EQ(Count(cap_.text(), "no such plugin:"), 0u);
}

// Start scans on the caller before it leaves the rest to a task, hence no Advance before the first
// check. Later changes are still unseen at t = 9 and taken up at t = 10; the last removal is taken
// up at t = 20.
TEST_F(PluginScan, DetectScansAtOnceThenEveryTenSeconds) {
  const std::string a = Script(tree_, "30_a.sh", "echo []\n");
  dir_->Start();
  EXPECT_EQ(dir_->known().count(a), 1u);  // before the scheduler ran at all

  const std::string b = Script(tree_, "20_b.sh", "echo []\n");
  fs::remove(a);
  time_.Advance(9s);
  EXPECT_EQ(dir_->known().count(b), 0u);
  EXPECT_EQ(dir_->known().count(a), 1u);
  time_.Advance(1s);
  EXPECT_EQ(dir_->known().count(b), 1u);
  EXPECT_EQ(dir_->known().count(a), 0u);
  EXPECT_EQ(Scheduled(), std::vector<std::string>{b});
  // The last file going away stops everything at the next scan.
  fs::remove(b);
  time_.Advance(10s);
  EXPECT_TRUE(dir_->known().empty());
  EXPECT_TRUE(dir_->scheduled().empty());
  EXPECT_EQ(Runs(a), 0u);  // removed before its first period ended
}

// ---- one run of a real script ----

// Collects the body of every request sent to it, one per connection, in order.
bool HasSentinel(const std::vector<std::string>& bodies) {
  // The last body is enough to look at: the marker is pushed after the run has ended, so once it
  // is there the run's requests stand before it.
  return !bodies.empty() && bodies.back().find("\"sentinel\"") != std::string::npos;
}

// Runs the plugin against a local server, then pushes a marker request; what
// arrived before the marker is what the run pushed.
Task<void> RunAndCapture(Plugin p, std::vector<std::string>& bodies) {
  auto ex = co_await asio::this_coro::executor;
  // Port 0 lets the system choose a free port. The acceptor must be listening and its address
  // stored in config::G before the sender and the run start, or they would have nowhere to connect
  // to.
  tcp::acceptor acc(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  asio::co_spawn(ex, testing::ReceiveFrames(acc, bodies), asio::detached);
  config::G.Push = "127.0.0.1:" + std::to_string(acc.local_endpoint().port());
  asio::co_spawn(ex, wire::loopSend(), asio::detached);
  co_await PluginRun(core::SystemEnv(), wire::OutboundSink(), p);
  // PluginRun has returned, so whatever it pushes has been handed over. The marker ends the wait
  // below even when the run pushed nothing, which a plain wait for a request could not do.
  std::vector<wire::Point> marker;
  marker.push_back(wire::MakePoint("sentinel", {}, int64_t{1}));
  wire::Push(std::move(marker));
  while (!HasSentinel(bodies)) co_await core::SleepFor(5ms);
  // Removes the marker, leaving the caller the run's own requests.
  bodies.pop_back();
  acc.close();
}

// Slots go to waiters in the order they came; a waiter gives up at its limit.
TEST(RunSlots, FirstComeFirstServedWithinEachWaitersLimit) {
  core::ScopedLoop loop;
  core::ManualTime time;
  RunSlots slots(2);
  std::vector<std::string> got;
  auto take = [&](std::string name, std::chrono::seconds limit) {
    // The coroutine lambda captures nothing and gets everything as parameters. Parameters are kept
    // in the coroutine's frame, whereas captures would live in a temporary closure that is gone
    // once this statement ends, while the coroutine may still be waiting for its slot.
    asio::co_spawn(
        loop.ctx(),
        [](RunSlots& s, std::vector<std::string>& out, std::string who, std::chrono::seconds wait) -> Task<void> {
          out.push_back(who + (co_await s.Acquire(wait) ? "+" : "-"));
        }(slots, got, std::move(name), limit),
        asio::detached);
  };
  // With two slots a and b are served at once, and c, d and e queue in that order. The limit
  // covers the wait alone: a and b keep their slots after their 1 s has passed.
  take("a", 1s);
  take("b", 1s);
  take("c", 10s);
  take("d", 10s);
  take("e", 1s);
  time.Advance(0s);
  EXPECT_EQ(got, (std::vector<std::string>{"a+", "b+"}));
  EXPECT_EQ(slots.waiting(), 3u);
  slots.Release();  // to c, the first waiter
  time.Advance(0s);
  EXPECT_EQ(got, (std::vector<std::string>{"a+", "b+", "c+"}));
  time.Advance(1s);  // e gives up; d still waits
  EXPECT_EQ(got, (std::vector<std::string>{"a+", "b+", "c+", "e-"}));
  // Two slots are out at this point. The first release goes to d, the last waiter; the second
  // finds nobody and goes back to the pool, so one slot is free at the end.
  slots.Release();
  slots.Release();
  time.Advance(0s);
  EXPECT_EQ(got, (std::vector<std::string>{"a+", "b+", "c+", "e-", "d+"}));
  EXPECT_EQ(slots.free(), 1u);
  EXPECT_EQ(slots.waiting(), 0u);
}

class PluginRunTest : public ::testing::Test {
 protected:
  // Host and prefix together give "qrtnox--h", the host the pushed items must carry unless a point
  // brings a replace_uuid.
  void SetUp() override {
    config::G = config::GlobalConfig();
    config::G.Host = "h";
    config::G.ProductPrefx = "qrtnox--";
    // Anything a plugin's name would make a shell do happens in here.
    cwd_ = fs::current_path();
    fs::current_path(tree_.root());
  }
  // The working directory belongs to the whole process, so it is put back before tree_, which it
  // points into, is destroyed.
  void TearDown() override {
    fs::current_path(cwd_);
    config::G = config::GlobalConfig();
  }
  // The items of every request the run pushed, as JSON.
  std::vector<nlohmann::json> RunPlugin(const Plugin& p) {
    // Keeps one entry per request, so an empty result means that nothing was sent, while a request
    // without items shows up as a single null.
    std::vector<std::string> bodies;
    testing::run_coro_test([&] { return RunAndCapture(p, bodies); }, 20s);
    std::vector<nlohmann::json> out;
    for (const auto& b : bodies) out.push_back(nlohmann::json::parse(b)["data"]);
    return out;
  }

  testing::TempTree tree_;
  fs::path cwd_;
};

// The pieces join into one echo line. The first point has tags and a number but no replace_uuid,
// the second a text and a replace_uuid but no tags, so both ways of choosing the host are covered.
constexpr char kTwoPointsScript[] = R"(echo '[{"metric":"disk.ok","tags":["sda","p 1"],"value":1.5,"time":1700000000},)"
                                    R"({"metric":"raid.state","value":"ok","time":1700000060,"replace_uuid":"u-1"}]')"
                                    "\n";

// kEmptyRequest is not kNothing: a request does arrive, with null for its items.
enum class Pushed { kNothing, kEmptyRequest, kTwoItems };

TEST_F(PluginRunTest, Outcomes) {
  using enum Pushed;
  // An empty `logs` demands that nothing was logged at all. In the table, "kill -TERM 0" signals
  // the sender's whole process group, so the shell above the script dies too, and 5000000 bytes
  // from head exceed the cap of 4194304.
  struct Case {
    const char* name;
    const char* file;
    std::string script;
    bool debug;
    Pushed pushed;
    std::vector<std::string> logs;  // "P" stands for the plugin's path
  } cases[] = {
      {"two points", "30_a.sh", kTwoPointsScript, false, kTwoItems, {}},
      {"two points, debug",
       "30_a.sh",
       kTwoPointsScript,
       true,
       kTwoItems,
       {"P running...\n", "I: >>> plugin push 2 metrics\n", "I: >>> plugin items: [<Metric:disk.ok",
        "I: >>> plugin first item r_uuid: \n"}},
      {"blank and ; in the name run only that file", "30_b c;touch x.sh", kTwoPointsScript, false, kTwoItems, {}},
      {"warning on standard error, exit 0",
       "30_a.sh",
       "echo careful >&2\n" + std::string(kTwoPointsScript),
       false,
       kTwoItems,
       {"[E] exec P fail: careful\n"}},
      {"exit 1 after a valid list",
       "30_a.sh",
       std::string(kTwoPointsScript) + "exit 1\n",
       false,
       kNothing,
       {"[E] exec plugin P occur error: exit status 1\n"}},
      {"killed by a signal",
       "30_a.sh",
       "kill -TERM 0\n",
       false,
       kNothing,
       {"[E] exec plugin P occur error: signal: terminated\n"}},
      {"not JSON",
       "30_a.sh",
       "echo not json\n",
       false,
       kNothing,
       {"[E] json.Unmarshal stdout of P fail. error:", "stdout: not json\n"}},
      {"empty list, debug off: an empty request", "30_a.sh", "echo '[]'\n", false, kEmptyRequest, {}},
      {"empty list, debug on", "30_a.sh", "echo '[]'\n", true, kNothing, {"[D] P item result is empty\n"}},
      {"no output, debug on", "30_a.sh", "true\n", true, kNothing, {"[D] stdout of P is blank\n"}},
      {"output past the cap",
       "30_a.sh",
       "printf '[' ; yes '{},' | head -c 5000000\n",
       false,
       kNothing,
       {"[E] plugin P output passed 4194304 bytes; killed, output dropped\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Script(tree_, c.file, c.script);
    config::G.Debug = c.debug;
    testing::LogCapture cap;
    // The run is started directly, without a scan, so the time of 0 plays no part. A period of 30
    // s gives a limit of 29.5 s, beyond the 20 s RunPlugin allows, so no case here ends by the
    // plugin's own timeout.
    std::vector<nlohmann::json> pushed = RunPlugin(Plugin{path, 0, 30});
    fs::remove(path);
    ASSERT_EQ(pushed.size(), c.pushed == kNothing ? 0u : 1u) << cap.text();
    for (std::string want : c.logs) {
      // Replaces the first capital P in the copy, so an expected line must not have another one
      // ahead of the path.
      if (size_t at = want.find('P'); at != std::string::npos) want.replace(at, 1, path);
      EXPECT_TRUE(cap.Contains(want)) << want << "\n---\n" << cap.text();
    }
    if (c.logs.empty()) {
      EXPECT_EQ(cap.text(), "");
    }
    // Unquoted, the name "30_b c;touch x.sh" would make the shell run "touch x.sh" and leave that
    // file in the working directory, which SetUp moved into the tree.
    EXPECT_FALSE(fs::exists(tree_.Path("x.sh")));
    if (c.pushed == kNothing) continue;
    const nlohmann::json& items = pushed[0];
    if (c.pushed == kEmptyRequest) {
      EXPECT_TRUE(items.is_null()) << items;
      continue;
    }
    ASSERT_EQ(items.size(), 2u) << items;
    EXPECT_EQ(items[0]["key"], "disk.ok[sda,p 1]");
    EXPECT_EQ(items[0]["host"], "qrtnox--h");
    EXPECT_EQ(items[0]["value"], 1.5);
    EXPECT_EQ(items[0]["clock"], 1700000000);
    EXPECT_EQ(items[1]["key"], "raid.state");
    // A replace_uuid takes the place of the host as it is, without the product prefix.
    EXPECT_EQ(items[1]["host"], "u-1");
    EXPECT_EQ(items[1]["value"], "ok");
    EXPECT_EQ(items[1]["clock"], 1700000060);
  }
}

TEST_F(PluginRunTest, VanishedOrNotExecutable) {
  testing::LogCapture cap;
  const std::string gone = tree_.Path("30_gone.sh");
  EXPECT_TRUE(RunPlugin(Plugin{gone, 0, 30}).empty());
  EXPECT_TRUE(cap.Contains("no such plugin: " + gone + "\n")) << cap.text();

  // Written without Script, so the file lacks the executable bit; 126 is the shell's status for a
  // command it found but could not execute.
  const std::string plain = tree_.Write("30_plain.sh", "echo '[]'\n");
  EXPECT_TRUE(RunPlugin(Plugin{plain, 0, 30}).empty());
  EXPECT_TRUE(cap.Contains("[E] exec plugin " + plain + " occur error: exit status 126\n")) << cap.text();
}

// /proc/PID/stat's state letter; 0 when the process is gone.
char ProcState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may itself hold blanks or a ")", so the search goes
  // from the end: in "12 (a b) S 1" the state is two characters after the last ")". A file that
  // could not be opened leaves an empty text and gives 0.
  size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

TEST_F(PluginRunTest, OverrunKillsTheWholeGroupAndDropsTheOutput) {
  // Cycle 1 s: the limit is 500 ms. The background child would outlive the shell.
  const std::string path =
      Script(tree_, "1_slow.sh", "sleep 30 &\necho $! > child.pid\necho '[{\"metric\":\"m\"}]'\nsleep 30\n");
  // With debug on, a push would log its line, so the absence of that line below shows that the
  // list printed before the kill was dropped.
  config::G.Debug = true;
  testing::LogCapture cap;
  EXPECT_TRUE(RunPlugin(Plugin{path, 0, 1}).empty());
  EXPECT_TRUE(cap.Contains("timeout, process:")) << cap.text();
  EXPECT_TRUE(cap.Contains("sh will be killed\n")) << cap.text();
  EXPECT_TRUE(cap.Contains("[I] timeout and kill process " + path + " successfully\n")) << cap.text();
  EXPECT_FALSE(cap.Contains("I: >>> plugin push")) << cap.text();

  // The script wrote to a relative path, which lands in the tree because the run inherits the
  // working directory set in SetUp.
  const pid_t child = std::stoi(tree_.Read("child.pid"));
  ASSERT_GT(child, 0);
  // Killed: gone, or a zombie waiting for a reaper that may never come.
  const auto until = std::chrono::steady_clock::now() + 5s;
  // The background process was started by the plugin's shell, not by this test, so it cannot be
  // waited for with waitpid; its state is polled for up to 5 s instead.
  char state = ProcState(child);
  while (state != 0 && state != 'Z' && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
    state = ProcState(child);
  }
  EXPECT_TRUE(state == 0 || state == 'Z') << "child " << child << " state " << state;
}

// With every run slot taken for a plugin's whole period, its run is skipped
// and logged; the slots come back when the runs end.
TEST_F(PluginRunTest, RunsPastTheSlotsWaitThenAreSkipped) {
  // The slow runs would sleep 10 s but are killed at 2.5 s (3 s less 500 ms). The quick plugin
  // asks for a slot at about 0.1 s and gives up after its period, at about 1.1 s, while all slots
  // are still held.
  const std::string slow = Script(tree_, "3_slow.sh", "exec sleep 10\n");
  const std::string quick = Script(tree_, "1_quick.sh", "echo '[]'\n");
  testing::LogCapture cap;
  testing::run_coro_test(
      [&]() -> Task<void> {
        int ended = 0;
        auto ex = co_await asio::this_coro::executor;
        const Plugin slow_plugin{slow, 0, 3}, quick_plugin{quick, 0, 1};  // named: see the g++ 12 pitfall
        for (size_t i = 0; i < kMaxPluginRuns; ++i) {
          // The handler counts a run as ended whether or not it threw. It refers to `ended` in
          // this coroutine's frame, so the wait at the end must see every run finish before the
          // frame goes away.
          asio::co_spawn(ex, PluginRun(core::SystemEnv(), wire::OutboundSink(), slow_plugin),
                         [&ended](std::exception_ptr) { ++ended; });
        }
        // Gives the slow runs time to take their slots before the quick one asks.
        co_await core::SleepFor(100ms);
        co_await PluginRun(core::SystemEnv(), wire::OutboundSink(), quick_plugin);
        EXPECT_EQ(ended, 0) << "the slow runs hold every slot";
        while (ended < static_cast<int>(kMaxPluginRuns)) co_await core::SleepFor(50ms);
      },
      20s);
  // The text spells out the 16, so it has to change together with kMaxPluginRuns.
  EXPECT_TRUE(
      cap.Contains("[W] plugins: 1 runs skipped, every one of the 16 run slots busy for the plugin's whole "
                   "period (one: " +
                   quick + ")"))
      << cap.text();
}

}  // namespace
}  // namespace vigil::plugins
