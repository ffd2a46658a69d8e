/*
 * Tests scraping from the parser's output up to whole server collectors. The first tests call
 * ParsePrometheusMetric and Key directly; the ScrapeIo tests run real transfers against a small
 * HTTP server on loopback, or real shell commands, and compare the points through Dump. The server
 * runs as coroutines on the same loop as the code under test, so its records need no locks. The
 * collector tests add a second acceptor that receives pushed frames, or look straight into the
 * outbound buffer.
 */
#include "collect/scrape.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "config/config.h"
#include "core/cmd.h"
#include "core/log.h"
#include "support/coro_test.h"
#include "support/temp_tree.h"
#include "wire/config_map.h"
#include "wire/frame.h"
#include "wire/push.h"

namespace vigil::collect {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using core::Task;
using std::chrono::milliseconds;

// "metric[t1,t2]=value" per point, sorted (family order is not part of the
// contract); a value that is not a float shows as such.
std::string Dump(const std::vector<Point>& pts) {
  std::vector<std::string> items;
  for (const auto& p : pts) {
    std::string s = p.Metric + "[";
    for (size_t i = 0; i < p.Tags.size(); ++i) s += (i ? "," : "") + p.Tags[i];
    s += "]=";
    // Value is a variant; get_if gives nullptr for another alternative, so a wrong type shows up
    // in the comparison text instead of throwing.
    const double* v = std::get_if<double>(&p.Value);
    s += v ? fmt::format("{}", *v) : "<not a float>";
    items.push_back(std::move(s));
  }
  // Expected strings must list their points in this text order, as in "a.n[]=1 b.n[]=2".
  std::sort(items.begin(), items.end());
  std::string out;
  for (const auto& s : items) out += (out.empty() ? "" : " ") + s;
  return out;
}

// The defaults describe a plain rename: no counter conversion, no factor and no tags.
config::MetricTransConfig Trans(std::string metric, std::string type = "", double multiple = 0,
                                std::vector<std::string> tags = {}) {
  config::MetricTransConfig t;
  t.NewMetric = std::move(metric);
  t.Type = std::move(type);
  t.Multiple = multiple;
  t.Tags = std::move(tags);
  return t;
}

// Keeps the gauge "g" as "g.n"; runs every 20 s (Cycle seconds).
config::ScrapeConfig GaugeEntry(std::string url, std::string cmd = "") {
  config::ScrapeConfig c;
  c.Interval = 20;
  c.Url = std::move(url);
  c.Cmd = std::move(cmd);
  // A value unlike the other numbers here, so that the Key test can tell Version from Interval
  // when it checks MTime and Cycle.
  c.Version = 7;
  c.Config["g"] = Trans("g.n");
  return c;
}

// Removes proxy settings inherited from the environment, because libcurl would follow them and the
// loopback requests might never reach the test's server.
void NoProxies() {
  for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    unsetenv(v);
  }
}

// Each row gives a text, a configuration, and either the points or the error that must come out.
// Rows whose text has no TYPE line also show that untyped samples are accepted.
TEST(ParsePrometheusMetric, Cases) {
  struct Case {
    const char* what;
    std::string text;
    MetricConfigs config;
    std::string want;
    std::string err;
  } cases[] = {
      {"only configured families, named by NewMetric",
       "# TYPE a gauge\na 1\n# TYPE b gauge\nb 2\nb 3\n",
       {{"b", Trans("b.new")}},
       "b.new[]=2 b.new[]=3",
       ""},
      {"Multiple scales", "g 5", {{"g", Trans("g.m", "", 1024)}}, "g.m[]=5120", ""},
      {"Multiple 0 means no factor", "g 5", {{"g", Trans("g.m", "", 0)}}, "g.m[]=5", ""},
      {"tags are label values in the order of Tags",
       "t{mode=\"x\",device=\"y\",other=\"z\"} 1",
       {{"t", Trans("t.n", "", 0, {"device", "mode"})}},
       "t.n[y,x]=1",
       ""},
      {"labels outside Tags are dropped, so series may collide",
       "t{mode=\"x\",cpu=\"0\"} 1\nt{mode=\"x\",cpu=\"1\"} 2",
       {{"t", Trans("t.n", "", 0, {"mode"})}},
       "t.n[x]=1 t.n[x]=2",
       ""},
      {"one sample lacking a tag label spoils the whole scrape",
       "a{d=\"1\"} 1\nb{d=\"2\"} 2\nb 3\n",
       {{"a", Trans("a.n", "", 0, {"d"})}, {"b", Trans("b.n", "", 0, {"d"})}},
       "",
       "tags error"},
      {"summary samples give no value but still need the tag labels",
       "# TYPE s summary\ns{quantile=\"0.5\"} 1\n",
       {{"s", Trans("s.n", "", 0, {"x"})}},
       "",
       "tags error"},
      {"an unknown Type gives nothing", "g 5", {{"g", Trans("g.n", "rate")}}, "", ""},
      {"counter, gauge and untyped values; summary and histogram none",
       "# TYPE c counter\nc 1\n# TYPE g gauge\ng 2\nu 3\n# TYPE s summary\ns{quantile=\"1\"} 4\ns_sum 4\ns_count 1\n"
       "# TYPE h histogram\nh_bucket{le=\"+Inf\"} 1\nh_sum 5\nh_count 1\n",
       {{"c", Trans("c.n")}, {"g", Trans("g.n")}, {"u", Trans("u.n")}, {"s", Trans("s.n")}, {"h", Trans("h.n")}},
       "c.n[]=1 g.n[]=2 u.n[]=3",
       ""},
      {"an empty NewMetric gives an empty name", "g 5", {{"g", Trans("")}}, "[]=5", ""},
      {"a malformed line gives its error and no points",
       "g 5\ng x\n",
       {{"g", Trans("g.n")}},
       "",
       "line 2: bad number \"x\""},
  };
  for (const auto& c : cases) {
    auto r = ParsePrometheusMetric(c.text, c.config, 1000);
    // An empty message stands for "no error", so one comparison serves good and bad rows. For a
    // bad row the next check also demands that no points come back with the error.
    EXPECT_EQ(r.err.message(), c.err) << c.what;
    EXPECT_EQ(Dump(r.value), c.want) << c.what;
  }
}

// Feeds two readings of one counter, 100 at second 1000 and 150 at second 1010. The rise of 50
// over 10 seconds becomes 5 as a rate and 50 as a delta.
TEST(ParsePrometheusMetric, CountersBecomeRatesOrDeltas) {
  // Metric names are unique to this test: the converter is process-wide.
  struct {
    const char* type;
    const char* metric;
    std::string second;
  } cases[] = {{"ps", "scrape_test.rate", "scrape_test.rate[]=5"},
               {"counter", "scrape_test.delta", "scrape_test.delta[]=50"}};
  for (const auto& c : cases) {
    MetricConfigs cfg = {{"req", Trans(c.metric, c.type)}};
    auto first = ParsePrometheusMetric("# TYPE req counter\nreq 100\n", cfg, 1000);
    EXPECT_FALSE(first.err);
    // A first reading has nothing to be compared with, so it gives no point, and no error either.
    EXPECT_EQ(Dump(first.value), "") << c.type;
    auto second = ParsePrometheusMetric("# TYPE req counter\nreq 150\n", cfg, 1010);
    EXPECT_EQ(Dump(second.value), c.second) << c.type;
  }
}

TEST(Key, JoinsUrlCmdArgsAndInterval) {
  config::ScrapeConfig url = GaugeEntry("http://a:9100/metrics");
  url.CmdArgs = {"x", "y"};
  config::ScrapeConfig cmd = GaugeEntry("", "exporter --once");
  cmd.Interval = 0;
  // The empty command leaves two underscores between the URL and "x@y".
  EXPECT_EQ(Key(url), "http://a:9100/metrics__x@y_20");
  // Without a URL the key begins with the separator, and the missing arguments leave two
  // underscores before the 0.
  EXPECT_EQ(Key(cmd), "_exporter --once__0");
  Collector c = MakeCollector(url);
  EXPECT_EQ(c.MTime, 7);
  EXPECT_EQ(c.Cycle, 20);
}

// ---- a loopback HTTP server ----

struct Reply {
  int status;
  std::string headers;
  std::string body;
};

// One sample, enough for GaugeEntry to produce "g.n[]=5" whenever a body is fetched and parsed.
constexpr char kGauge[] = "# TYPE g gauge\ng 5\n";

Reply RouteFor(const std::string& path) {
  if (path == "/metrics") return {200, "", kGauge};
  if (path == "/fail") return {500, "", kGauge};
  if (path == "/moved") return {302, "Location: /metrics\r\n", ""};
  // 15 bytes of TYPE line, 200 empty lines and 4 bytes of sample make 219, over the 100-byte cap
  // of the small_body cases; a body cut short instead of refused would lack the sample.
  if (path == "/big") return {200, "", "# TYPE g gauge\n" + std::string(200, '\n') + "g 5\n"};
  // Parsed as metric "not" with the value "a", which is no number.
  if (path == "/text") return {200, "", "not a metric\n"};
  // The relative target resolves to /loop again, so the redirects never end by themselves.
  if (path == "/loop") return {302, "Location: loop\r\n", ""};
  return {404, "", ""};
}

// Shared by the accept loop, the connection coroutines and the test body. It has to outlive the
// requests being served, since ServeOne keeps only a reference to it.
struct FakeHttp {
  std::vector<std::string> paths;  // request paths, in arrival order
  std::vector<tcp::socket> held;   // "/hang": accepted, never answered
  milliseconds delay{0};           // before each answer
};

// Serves a single request and lets the socket close on return. Errors arrive in ec instead of
// being thrown, so a client that gives up early just ends this coroutine.
Task<void> ServeOne(tcp::socket s, FakeHttp& srv) {
  std::string req;
  boost::system::error_code ec;
  co_await asio::async_read_until(s, asio::dynamic_buffer(req), "\r\n\r\n",
                                  asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  // In "GET /metrics HTTP/1.1" the path starts at 4 and the next space is at 12, which gives 8
  // characters.
  const size_t from = req.find(' ') + 1;
  std::string path = req.substr(from, req.find(' ', from) - from);
  // Recorded before any delay or answer, so a test can watch this list to learn that a request is
  // under way.
  srv.paths.push_back(path);
  if (path == "/hang") {
    // Keeping the socket stops it from closing, so the client waits for an answer until its own
    // deadline.
    srv.held.push_back(std::move(s));
    co_return;
  }
  if (srv.delay.count() > 0) co_await core::SleepFor(srv.delay);
  Reply r = RouteFor(path);
  if (path == "/to-name") {  // a redirect that leaves the direct client for libcurl
    // Built here because the target needs the port, which RouteFor does not know.
    r = {302, fmt::format("Location: http://localhost:{}/metrics\r\n", s.local_endpoint().port()), ""};
  }
  std::string out = fmt::format("HTTP/1.1 {} Whatever\r\n{}Content-Length: {}\r\nConnection: close\r\n\r\n{}", r.status,
                                r.headers, r.body.size(), r.body);
  co_await asio::async_write(s, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
}

// Gives every connection its own coroutine, so one that hangs or is delayed does not hold up the
// next.
Task<void> ServeHttp(tcp::acceptor& acc, FakeHttp& srv) {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket s = co_await acc.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    // Destroying the acceptor aborts the pending accept. The loop then returns without touching
    // acc or srv, which belong to the test's frame and may be gone.
    if (ec) co_return;
    asio::co_spawn(acc.get_executor(), ServeOne(std::move(s), srv), asio::detached);
  }
}

tcp::endpoint Loopback() { return tcp::endpoint(asio::ip::address_v4::loopback(), 0); }

// By address the direct client fetches it; by name, libcurl.
std::string UrlOf(const tcp::acceptor& acc, const std::string& path, bool by_name = false) {
  return fmt::format("http://{}:{}{}", by_name ? "localhost" : "127.0.0.1", acc.local_endpoint().port(), path);
}

// Resets what the scrapes read and write outside their arguments: proxies, configuration, the
// disable table and the outbound buffer.
class ScrapeIo : public ::testing::Test {
 protected:
  void SetUp() override {
    NoProxies();
    config::G = config::GlobalConfig();
    wire::DisableMap().Set({});
    // A fresh buffer keeps points pushed by an earlier test out of the checks on its contents.
    wire::Outbound() = wire::OutboundBuffer(wire::kMaxQueuedBytes, wire::kMaxPointsPerRequest);
  }
  void TearDown() override {
    log::SetDebugEnabled(false);
    wire::DisableMap().Set({});
  }
};

// One request and its expected outcome: the points, the paths the server must have seen in order,
// and the end of the log line. An empty log means that nothing at all may be logged.
struct HttpCase {
  std::string path;
  ScrapeHttpLimits limits;
  std::string want;
  std::vector<std::string> seen;
  std::string log;  // expected in the log after the URL
  bool by_name = false;
};

// Sets up a server for this one case, scrapes it and compares points and request paths. The URL
// goes back to the caller, since the port is known only here and the log line quotes it.
Task<void> ScrapeOverHttp(const HttpCase& c, std::string& url) {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acc(ex, Loopback());
  FakeHttp srv;
  asio::co_spawn(ex, ServeHttp(acc, srv), asio::detached);
  url = UrlOf(acc, c.path, c.by_name);
  // Passes false for file_entry: SetUp leaves the "scrape" key absent, which would switch a file
  // entry off before any request.
  std::vector<Point> pts = co_await ScrapeMetric(false, GaugeEntry(url), c.limits);
  EXPECT_EQ(Dump(pts), c.want) << c.path;
  EXPECT_EQ(srv.paths, c.seen) << c.path;
}

// The first group of cases goes to the direct client, by address; those ending in true use the
// name localhost and so libcurl, and must give the same results and messages.
TEST_F(ScrapeIo, HttpAnswers) {
  const ScrapeHttpLimits normal;
  // Short enough for the hanging request to end quickly, with the body cap left at its default.
  const ScrapeHttpLimits short_deadline{milliseconds(300), normal.max_body};
  const ScrapeHttpLimits small_body{normal.timeout, 100};
  // "/loop" must be requested 11 times: the first request and the ten redirects allowed after it.
  const HttpCase cases[] = {
      {"/metrics", normal, "g.n[]=5", {"/metrics"}, ""},
      {"/fail", normal, "g.n[]=5", {"/fail"}, ""},  // a 500 body is parsed like any other
      {"/moved", normal, "g.n[]=5", {"/moved", "/metrics"}, ""},
      {"/hang", short_deadline, "", {"/hang"}, "\": Operation timed out"},
      {"/big", small_body, "", {"/big"}, "\": response body exceeds 100 bytes"},
      {"/loop", normal, "", std::vector<std::string>(11, "/loop"), "\": Maximum (10) redirects followed"},
      {"/to-name", normal, "g.n[]=5", {"/to-name", "/metrics"}, ""},
      // The same answers through libcurl.
      {"/metrics", normal, "g.n[]=5", {"/metrics"}, "", true},
      {"/moved", normal, "g.n[]=5", {"/moved", "/metrics"}, "", true},
      {"/hang", short_deadline, "", {"/hang"}, "\": Operation timed out", true},
      {"/big", small_body, "", {"/big"}, "\": response body exceeds 100 bytes", true},
  };
  for (const auto& c : cases) {
    testing::LogCapture cap;
    std::string url;
    testing::run_coro_test([&] { return ScrapeOverHttp(c, url); });
    if (c.log.empty()) {
      EXPECT_EQ(cap.text(), "") << c.path;
    } else {
      // The expected text begins with the quote that closes the URL, so the line must name exactly
      // this URL and then the reason.
      EXPECT_TRUE(cap.Contains("E: ScrapeMetric fail Get \"" + url + c.log)) << cap.text();
    }
  }
}

// Transfers run on the scheduler side by side: a fast request completes
// while two others hang, and the hanging ones hold no thread.
Task<void> FastBesideHanging() {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acc(ex, Loopback());
  FakeHttp srv;
  asio::co_spawn(ex, ServeHttp(acc, srv), asio::detached);
  const std::string hang = UrlOf(acc, "/hang");
  HttpLimits limits;
  // Nobody waits for these two results; the transfers only have to stay open beside the fast ones.
  asio::co_spawn(ex, HttpGet(hang, limits), asio::detached);
  asio::co_spawn(ex, HttpGet(hang, limits), asio::detached);
  while (srv.held.size() < 2) co_await core::SleepFor(milliseconds(1));
  // The loop above has made sure that both hanging requests reached the server, so each of these
  // five really runs beside them.
  for (int i = 0; i < 5; ++i) {
    core::Result<std::string> fast = co_await HttpGet(UrlOf(acc, "/metrics"), limits);
    EXPECT_FALSE(fast.err) << fast.err.message();
    EXPECT_EQ(fast.value, kGauge);
  }
  // Only the two hanging transfers still count; each finished one must have left the total.
  EXPECT_EQ(HttpTransfersInFlight(), 2u);
}

TEST_F(ScrapeIo, FastTransferCompletesBesideHangingOnes) { testing::run_coro_test(FastBesideHanging); }

// GaugeEntry does not ask for the metric "not", yet its bad value fails the scrape: a malformed
// line counts even outside the configured families. The transfer itself succeeds, so the log line
// comes from the parser.
TEST_F(ScrapeIo, MalformedBodyIsLogged) {
  testing::LogCapture cap;
  HttpCase c{"/text", ScrapeHttpLimits(), "", {"/text"}, ""};
  std::string url;
  testing::run_coro_test([&] { return ScrapeOverHttp(c, url); });
  EXPECT_TRUE(cap.Contains("E: ParsePrometheusMetric fail line 1: bad number \"a\"")) << cap.text();
}

// run_coro_test takes a Task<void>, so the points leave through a reference.
Task<void> ScrapeUrl(std::string url, std::vector<Point>& out) { out = co_await ScrapeMetric(false, GaugeEntry(url)); }

// Nothing is expected to listen on port 1. The file holds a valid exposition, so an empty result
// shows that the scheme was refused and not that the content was unusable.
TEST_F(ScrapeIo, RefusedConnectionsAndOtherSchemesFail) {
  testing::TempTree tree;
  const std::string file_url = "file://" + tree.Write("metrics.txt", kGauge);
  for (const std::string& url : {std::string("http://127.0.0.1:1/metrics"), file_url}) {
    testing::LogCapture cap;
    // Starts with a point in the vector, so that finding it empty proves the scrape's result was
    // really assigned.
    std::vector<Point> pts = {MakePoint("stale", {}, 1.0)};
    testing::run_coro_test([&] { return ScrapeUrl(url, pts); });
    EXPECT_TRUE(pts.empty()) << url;
    EXPECT_TRUE(cap.Contains("E: ScrapeMetric fail Get \"" + url + "\": ")) << cap.text();
  }
}

Task<void> ScrapeCmd(config::ScrapeConfig cfg, bool file_entry, std::vector<Point>& out) {
  out = co_await ScrapeMetricCmd(file_entry, std::move(cfg));
}

// Runs the same command under each combination of switches. A file entry needs "scrape" present
// and true in the configuration and not disabled by the server; a server entry runs even with both
// against it.
TEST_F(ScrapeIo, SwitchesApplyToFileEntriesOnly) {
  struct {
    const char* what;
    bool file_entry;
    bool disabled;
    // Empty means that the key is left out of the configuration, which is not the same input as
    // false but has the same effect.
    std::optional<bool> scrape_key;
    bool runs;
  } cases[] = {
      {"file entry, scrape on", true, false, true, true},
      {"file entry, disabled by the server", true, true, true, false},
      {"file entry, scrape off", true, false, false, false},
      {"file entry, scrape absent", true, false, std::nullopt, false},
      {"server entry ignores both", false, true, std::nullopt, true},
  };
  for (const auto& c : cases) {
    testing::TempTree tree;
    // The command creates this file, so its absence proves that the command was never started,
    // which an empty result alone would not.
    const std::string marker = tree.Path("ran");
    config::G = config::GlobalConfig();
    if (c.scrape_key) config::G.Collector["scrape"] = *c.scrape_key;
    std::map<std::string, bool> disable;
    if (c.disabled) disable["scrape"] = true;
    // Set in every round, so an empty map also clears what the round before left behind.
    wire::DisableMap().Set(disable);
    std::vector<Point> pts;
    testing::run_coro_test(
        [&] { return ScrapeCmd(GaugeEntry("", "touch '" + marker + "'; printf 'g 5\\n'"), c.file_entry, pts); });
    EXPECT_EQ(Dump(pts), c.runs ? "g.n[]=5" : "") << c.what;
    EXPECT_EQ(std::filesystem::exists(marker), c.runs) << c.what;
  }
}

TEST_F(ScrapeIo, EmptyCommandOutputIsADebugLine) {
  log::SetDebugEnabled(true);
  testing::LogCapture cap;
  std::vector<Point> pts;
  // The command "true" succeeds without printing; the scrape cannot tell that from a failure
  // without output and treats both as having no points.
  testing::run_coro_test([&] { return ScrapeCmd(GaugeEntry("", "true"), false, pts); });
  EXPECT_TRUE(pts.empty());
  EXPECT_TRUE(cap.Contains("[D] ScrapeMetric fail ,cmd: true\n")) << cap.text();
}

// A command printing more samples than the cap: the first kMaxScrapeSamples
// become points, with one warning.
TEST_F(ScrapeIo, SamplesBeyondTheCapAreLeftOutWithAWarning) {
  testing::LogCapture cap;
  std::vector<Point> pts;
  // sed turns each number into a sample, such as g{i="1"} 1 for the first. The 60000 lines exceed
  // the cap of 50000 by 10000, and distinct labels make every one a sample of its own.
  const std::string cmd = "echo '# TYPE g gauge'; seq 60000 | sed 's/.*/g{i=\"&\"} 1/'";
  config::ScrapeConfig entry = GaugeEntry("", cmd);
  testing::run_coro_test([&] { return ScrapeCmd(entry, false, pts); }, std::chrono::seconds(60));
  EXPECT_EQ(pts.size(), kMaxScrapeSamples);
  EXPECT_TRUE(cap.Contains(fmt::format(
      "[W] scrape {}: more than {} samples of the configured metrics; the rest are left out", cmd, kMaxScrapeSamples)))
      << cap.text().substr(0, 2000);
}

Task<void> GroupFuncs() {
  // Calls the returned functions directly, first with the switch on and then with it off.
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acc(ex, Loopback());
  FakeHttp srv;
  asio::co_spawn(ex, ServeHttp(acc, srv), asio::detached);

  config::G.Collector["scrape"] = true;
  CollectorFunc by_url = ScrapeGroupFunc(GaugeEntry(UrlOf(acc, "/metrics")));
  std::vector<Point> on = co_await by_url();
  EXPECT_EQ(Dump(on), "g.n[]=5");
  // Through the shell: a pipeline works.
  CollectorFunc by_cmd = ScrapeGroupFunc(GaugeEntry("", "printf 'g 4\\n' | sed s/4/5/"));
  std::vector<Point> piped = co_await by_cmd();
  EXPECT_EQ(Dump(piped), "g.n[]=5");

  // Turned off after by_url was made: the switch is read at every run, so the existing function
  // must obey it.
  config::G.Collector["scrape"] = false;
  std::vector<Point> off = co_await by_url();
  EXPECT_TRUE(off.empty());
  EXPECT_EQ(srv.paths.size(), 1u);  // the switched-off run asked nothing
}

TEST_F(ScrapeIo, GroupFuncUsesUrlElseCommandAndObeysSwitches) { testing::run_coro_test(GroupFuncs); }

// ---- server collectors ----

// Collects the bodies of every frame sent to it.
Task<void> ReceiveFrames(tcp::acceptor& acc, std::vector<std::string>& bodies) {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket s = co_await acc.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    wire::FrameDecoder d;
    std::array<char, 8192> buf;
    std::vector<std::string> out;
    // A frame may arrive in several pieces, so the decoder is fed until it yields at least one
    // body. On a read error n is 0, and the loop ends through ec.
    while (out.empty() && !ec) {
      size_t n = co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      d.Feed(std::string_view(buf.data(), n), out);
    }
    bodies.insert(bodies.end(), out.begin(), out.end());
  }
}

// Looks the task up by the name Schedule gave it, which is how the tests see that a collector's
// task has ended.
bool TaskRunning(const std::string& name) {
  auto names = core::RunningTaskNames();
  return std::find(names.begin(), names.end(), name) != names.end();
}

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Follows a collector from its first run to its stop, with the real sender delivering the points
// to a local receiver, and then an idle one that is simply dropped.
Task<void> ServerCollectorLife() {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor http(ex, Loopback());
  FakeHttp srv;
  asio::co_spawn(ex, ServeHttp(http, srv), asio::detached);
  tcp::acceptor sink(ex, Loopback());
  std::vector<std::string> bodies;
  asio::co_spawn(ex, ReceiveFrames(sink, bodies), asio::detached);
  config::G.Push = "127.0.0.1:" + std::to_string(sink.local_endpoint().port());
  // The collector only puts points into the outbound buffer; this task carries them to the address
  // in Push.
  asio::co_spawn(ex, wire::loopSend(), asio::detached);

  Collector c = MakeCollector(GaugeEntry(UrlOf(http, "/metrics")));
  // The timer fires every 200 ms while Interval stays at 20, so the test is quick but the time
  // stamps still fall on 20-second slots.
  c.Unit = milliseconds(10);  // 20 units of 10 ms
  const std::string task = "scrape " + Key(c.Config);
  std::unique_ptr<CollectorScheduler> sched = NewCollectorScheduler(c);
  sched->Schedule();
  EXPECT_TRUE(TaskRunning(task));
  // The first run comes one Cycle in (the periodic task's timing, counted
  // under a manual time in core's tests).
  while (bodies.empty()) co_await core::SleepFor(milliseconds(5));

  auto first = nlohmann::json::parse(bodies[0]);
  const int64_t clock = first["data"][0]["clock"];
  const int64_t now = UnixNow();
  EXPECT_EQ(first["data"][0]["key"], "g.n");
  EXPECT_EQ(first["data"][0]["value"], 5.0);
  EXPECT_EQ(clock % 20, 0);  // the start of the 20-second slot
  EXPECT_LE(clock, now);
  // The slot starts at most 19 seconds before the second of the run; allowing 20 leaves one more
  // second for the frame to arrive.
  EXPECT_GT(clock, now - 21);

  // Stop while a run waits for its answer: that run still pushes, then the task ends.
  srv.delay = milliseconds(150);
  // The delay is already set, so the next request to raise this count waits 150 ms for its answer,
  // and polling every 2 ms leaves time to call Stop within that wait.
  const size_t asked = srv.paths.size();
  while (srv.paths.size() == asked) co_await core::SleepFor(milliseconds(2));
  sched->Stop();
  while (TaskRunning(task)) co_await core::SleepFor(milliseconds(5));
  EXPECT_EQ(srv.paths.size(), asked + 1);  // no run started after the stop
  while (bodies.size() < asked + 1) co_await core::SleepFor(milliseconds(5));
  // Each request so far answered with one sample and led to one frame, so equal counts mean that
  // no push was lost or doubled.
  EXPECT_EQ(bodies.size(), asked + 1);  // every run pushed once, the stopped one too

  // An entry without a usable period idles until its scheduler is dropped.
  config::ScrapeConfig idle_cfg = GaugeEntry(UrlOf(http, "/metrics"));
  // ScrapeTable would drop such an entry, so the collector is built directly to reach the
  // scheduler with a Cycle of 0.
  idle_cfg.Interval = 0;
  const std::string idle_task = "scrape " + Key(idle_cfg);
  std::unique_ptr<CollectorScheduler> idle = NewCollectorScheduler(MakeCollector(idle_cfg));
  idle->Schedule();
  co_await core::SleepFor(milliseconds(50));
  EXPECT_TRUE(TaskRunning(idle_task));
  // Destroying the object without calling Stop must end the task as well; the loop below would not
  // finish otherwise.
  idle.reset();
  while (TaskRunning(idle_task)) co_await core::SleepFor(milliseconds(5));
}

TEST_F(ScrapeIo, ServerCollectorRunsOnItsPeriodPushesAlignedAndStops) {
  config::G.Host = "h";
  config::G.ProductPrefx = "lum";
  testing::run_coro_test(ServerCollectorLife);
}

// The scheduler is created for its debug line only and is never scheduled. The run is awaited
// directly, so the result does not depend on a timer.
Task<void> RunOnce(Collector c) {
  std::unique_ptr<CollectorScheduler> s = NewCollectorScheduler(c);
  co_await CollectorRun(c);
}

TEST_F(ScrapeIo, CollectorRunLogsItsPushAndHandsThePointsToTheBuffer) {
  log::SetDebugEnabled(true);
  testing::LogCapture cap;
  // A server entry with only a command runs it, whatever the switches say.
  Collector c = MakeCollector(GaugeEntry("", "printf 'g 5\\n'"));
  testing::run_coro_test([&] { return RunOnce(c); });
  EXPECT_TRUE(cap.Contains("[D] NewCollectorScheduler begin to add collector: " + Key(c.Config) + "\n")) << cap.text();
  EXPECT_TRUE(cap.Contains("I: >>> push 1 metrics\n")) << cap.text();
  // The time itself varies, so the text compared stops right before its value.
  EXPECT_TRUE(cap.Contains("[<Metric:g.n, Tags:[], Value:5, Time:")) << cap.text();
  // No sender runs in this test, so the pushed point is still in the buffer and can be taken out.
  auto held = wire::Outbound().Take();
  ASSERT_TRUE(held.has_value());
  ASSERT_EQ(held->points.size(), 1u);
  EXPECT_EQ(held->points[0].Metric, "g.n");
}

}  // namespace
}  // namespace vigil::collect

namespace vigil::collect {
namespace {

// Of four samples only the finite one, tagged "b", comes through. Unlike a missing tag label, a
// NaN or infinite value raises no error and costs only its own sample.
TEST(ParsePrometheusMetric, NonFiniteSamplesAreLeftOut) {
  MetricConfigs cfg;
  cfg["g"].NewMetric = "g.out";
  cfg["g"].Tags = {"k"};
  auto r = ParsePrometheusMetric("g{k=\"a\"} NaN\ng{k=\"b\"} 2\ng{k=\"c\"} +Inf\ng{k=\"d\"} -Inf\n", cfg, 1000);
  ASSERT_FALSE(r.err) << r.err.message();
  ASSERT_EQ(r.value.size(), 1u);
  EXPECT_EQ(r.value[0].Tags, std::vector<std::string>{"b"});
  EXPECT_EQ(std::get<double>(r.value[0].Value), 2.0);
}

}  // namespace
}  // namespace vigil::collect
