#include "remote/remote_write.h"

#include <gtest/gtest.h>
#include <snappy-c.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/self_metrics.h"
#include "core/timer.h"
#include "remote_write.pb-c.h"
#include "support/coro_test.h"
#include "wire/records.h"

#include <nlohmann/json.hpp>

namespace vigil::remote {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using wire::Point;

Point P(std::string metric, std::vector<std::string> tags, wire::Value v, int64_t t, std::string uuid = "") {
  Point p = wire::MakePoint(std::move(metric), std::move(tags), std::move(v));
  p.Time = t;
  p.ReplaceUUID = std::move(uuid);
  return p;
}

using Labels = std::vector<std::pair<std::string, std::string>>;

TEST(RemoteWriteMapping, NamesTagsAndInstance) {
  struct Case {
    const char* name;
    Point point;
    Labels labels;
  };
  const std::vector<Case> cases = {
      {"plain", P("vm.memory.size", {}, int64_t{5}, 60), {{"__name__", "vm_memory_size"}, {"instance", "host-1"}}},
      {"positional tags",
       P("system.cpu.util", {"", "idle", "avg1"}, 1.5, 60),
       {{"__name__", "system_cpu_util"}, {"instance", "host-1"}, {"tag2", "idle"}, {"tag3", "avg1"}}},
      {"k=v tags, mixed",
       P("disk-io/x", {"dev=sda", "rd"}, 1.0, 60),
       {{"__name__", "disk_io_x"}, {"dev", "sda"}, {"instance", "host-1"}, {"tag2", "rd"}}},
      {"odd names and a leading digit",
       P("9a:b.c", {"1x-y=v", "a=b=c"}, 1.0, 60),
       {{"_1x_y", "v"}, {"__name__", "_9a:b_c"}, {"a", "b=c"}, {"instance", "host-1"}}},  // byte order
      {"reserved and repeated label names: ours and the first win",
       P("m", {"instance=evil", "__name__=evil", "k=1", "k=2"}, 1.0, 60),
       {{"__name__", "m"}, {"instance", "host-1"}, {"k", "1"}}},
      {"replacement UUID is the instance",
       P("m", {}, int64_t{1}, 60, "uuid-7"),
       {{"__name__", "m"}, {"instance", "uuid-7"}}},
  };
  for (const auto& c : cases) {
    Mapped m = MapPoints({c.point}, "host-1");
    ASSERT_EQ(m.series.size(), 1u) << c.name;
    EXPECT_EQ(m.series[0].labels, c.labels) << c.name;
    ASSERT_EQ(m.series[0].samples.size(), 1u) << c.name;
    EXPECT_EQ(m.series[0].samples[0].timestamp_ms, 60000) << c.name;
  }
}

TEST(RemoteWriteMapping, NumbersOnlyAndSamplesInTimeOrder) {
  const uint64_t big = 18446744073709551615u;
  const std::vector<Point> pts = {
      P("a", {}, 3.0, 120),
      P("a", {}, 1.0, 60),
      P("a", {}, std::string("text"), 90),
      P("a", {}, wire::JsonValue{std::make_shared<const nlohmann::json>(nlohmann::json::object())}, 90),
      P("a", {}, 2.0, 120),  // same time as the first: the later one is sent
      P("b", {}, true, 60),
      P("c", {}, big, 60),
      P("a", {"x"}, int64_t{-9}, 60),
  };
  Mapped m = MapPoints(pts, "h");
  EXPECT_EQ(m.skipped, 2u);
  ASSERT_EQ(m.series.size(), 4u);
  ASSERT_EQ(m.series[0].samples.size(), 2u);
  EXPECT_EQ(m.series[0].samples[0].timestamp_ms, 60000);
  EXPECT_EQ(m.series[0].samples[0].value, 1.0);
  EXPECT_EQ(m.series[0].samples[1].value, 2.0);
  EXPECT_EQ(m.series[1].samples[0].value, 1.0);
  EXPECT_EQ(m.series[2].samples[0].value, static_cast<double>(big));
  EXPECT_EQ(m.series[3].samples[0].value, -9.0);
  EXPECT_EQ(m.samples, 5u);
}

TEST(RemoteWriteMapping, OutcomesAndEndpointNames) {
  auto answer = [](unsigned status) { return core::Result<collect::HttpAnswer>(collect::HttpAnswer{status, ""}); };
  EXPECT_EQ(Judge(answer(200)), Outcome::kDelivered);
  EXPECT_EQ(Judge(answer(204)), Outcome::kDelivered);
  EXPECT_EQ(Judge(answer(400)), Outcome::kDropped);
  EXPECT_EQ(Judge(answer(404)), Outcome::kDropped);
  EXPECT_EQ(Judge(answer(429)), Outcome::kRetry);
  EXPECT_EQ(Judge(answer(500)), Outcome::kRetry);
  EXPECT_EQ(Judge(answer(503)), Outcome::kRetry);
  EXPECT_EQ(Judge(core::Result<collect::HttpAnswer>(core::Error("connection refused"))), Outcome::kRetry);

  EXPECT_EQ(EndpointLabel("https://user:secret@rw.example:9090/api/v1/write?token=s#f"),
            "https://rw.example:9090/api/v1/write");
  EXPECT_EQ(EndpointLabel("http://10.0.0.1/write"), "http://10.0.0.1/write");
}

TEST(RemoteWriteSettings, RefusesBadHeadersAndTwoAuthMethods) {
  config::RemoteWriteConfig c;
  c.Url = "http://127.0.0.1:9/w";
  c.Headers = {{"X-Scope-OrgID", "team-a"}};
  auto ok = SettingsFrom(c, 1 << 20);
  ASSERT_FALSE(ok.err) << ok.err.message();
  EXPECT_EQ(ok.value.headers, (collect::HeaderList{{"X-Scope-OrgID", "team-a"}}));

  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"X-A", "v\r\nInjected: 1"}, {"Bad Name", "v"}, {"content-encoding", "gzip"}, {"", "v"}}) {
    config::RemoteWriteConfig b = c;
    b.Headers = {{name, value}};
    EXPECT_TRUE(SettingsFrom(b, 1 << 20).err) << name;
  }
  config::RemoteWriteConfig both = c;
  both.BasicAuth.Username = "u";
  both.BearerTokenFile = "/x";
  EXPECT_TRUE(SettingsFrom(both, 1 << 20).err);
  config::RemoteWriteConfig file_url = c;
  file_url.Url = "file:///etc/passwd";
  EXPECT_TRUE(SettingsFrom(file_url, 1 << 20).err);
}

// The encoder linked in, decoded back with the protobuf and snappy libraries.
Vnrw__WriteRequest* Decode(const std::string& body) {
  size_t len = 0;
  if (snappy_uncompressed_length(body.data(), body.size(), &len) != SNAPPY_OK) return nullptr;
  std::string raw(len, '\0');
  if (snappy_uncompress(body.data(), body.size(), raw.data(), &len) != SNAPPY_OK) return nullptr;
  return vnrw__write_request__unpack(nullptr, len, reinterpret_cast<const uint8_t*>(raw.data()));
}

const Codec::Api kLinked{vnrw_abi_version, vnrw_encode, vnrw_free};

TEST(RemoteWriteCodec, EncodesWhatTheSchemaDecodes) {
  Codec codec(&kLinked);
  Mapped m = MapPoints({P("vm.memory.size", {"k=v"}, int64_t{1} << 40, 60), P("vm.memory.size", {"k=v"}, 2.5, 120),
                        P("agent.alive", {}, int64_t{1}, 60)},
                       "host-1");
  core::Result<std::string> body = codec.Encode(m.series);
  ASSERT_FALSE(body.err);
  Vnrw__WriteRequest* req = Decode(body.value);
  ASSERT_NE(req, nullptr);
  ASSERT_EQ(req->n_timeseries, 2u);
  const Vnrw__TimeSeries* ts = req->timeseries[0];
  ASSERT_EQ(ts->n_labels, 3u);
  EXPECT_STREQ(ts->labels[0]->name, "__name__");
  EXPECT_STREQ(ts->labels[0]->value, "vm_memory_size");
  EXPECT_STREQ(ts->labels[1]->name, "instance");
  EXPECT_STREQ(ts->labels[2]->name, "k");
  EXPECT_STREQ(ts->labels[2]->value, "v");
  ASSERT_EQ(ts->n_samples, 2u);
  EXPECT_EQ(ts->samples[0]->value, 1099511627776.0);
  EXPECT_EQ(ts->samples[0]->timestamp, 60000);
  EXPECT_EQ(ts->samples[1]->value, 2.5);
  EXPECT_EQ(ts->samples[1]->timestamp, 120000);
  EXPECT_STREQ(req->timeseries[1]->labels[0]->value, "agent_alive");
  vnrw__write_request__free_unpacked(req, nullptr);

  // Nothing to send still encodes (an empty request).
  core::Result<std::string> empty = codec.Encode({});
  ASSERT_FALSE(empty.err);
  Vnrw__WriteRequest* none = Decode(empty.value);
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->n_timeseries, 0u);
  vnrw__write_request__free_unpacked(none, nullptr);
}

// A receiver that answers each request with the next status of its script
// (the last one repeats) and keeps what it was sent.
struct Receiver {
  std::deque<unsigned> statuses;
  std::vector<http::request<http::string_body>> got;
  uint16_t port = 0;
};

core::Task<void> Serve(std::shared_ptr<Receiver> r, std::shared_ptr<asio::ip::tcp::acceptor> acceptor) {
  for (;;) {
    asio::ip::tcp::socket s(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    co_await acceptor->async_accept(s, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    boost::beast::tcp_stream stream(std::move(s));
    boost::beast::flat_buffer buf;
    http::request<http::string_body> req;
    co_await http::async_read(stream, buf, req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) continue;
    r->got.push_back(req);
    const unsigned status = r->statuses.front();
    if (r->statuses.size() > 1) r->statuses.pop_front();
    http::response<http::string_body> res(static_cast<http::status>(status), 11);
    res.body() = status >= 400 ? "out of order sample" : "";
    res.prepare_payload();
    res.keep_alive(false);
    co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
  }
}

std::shared_ptr<Receiver> StartReceiver(asio::any_io_executor ex, std::deque<unsigned> statuses) {
  auto r = std::make_shared<Receiver>();
  r->statuses = std::move(statuses);
  auto acceptor =
      std::make_shared<asio::ip::tcp::acceptor>(ex, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  r->port = acceptor->local_endpoint().port();
  asio::co_spawn(ex, Serve(r, acceptor), asio::detached);
  return r;
}

core::Task<void> WaitFor(std::function<bool()> done) {
  for (int i = 0; i < 400 && !done(); ++i) co_await core::SleepFor(std::chrono::milliseconds(10));
}

TEST(RemoteWriteWriter, RetriesServerErrorsInOrderAndDropsRefusals) {
  testing::run_coro_test([]() -> core::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    // 503, then delivered; then a 400 for the next request, then delivered.
    auto r = StartReceiver(ex, {503, 204, 400, 204});
    const std::string dir = ::testing::TempDir() + "rw-token";
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/token") << "s3cret\n";
    EndpointSettings s;
    s.url = "http://127.0.0.1:" + std::to_string(r->port) + "/api/v1/write";
    s.headers = {{"X-Scope-OrgID", "t"}};
    s.bearer_token_file = dir + "/token";
    s.max_bytes = 1 << 20;
    static Codec codec(&kLinked);
    auto w = std::make_shared<Writer>(s, codec);
    // The task holds the writer, so it outlives the test's own frame.
    asio::co_spawn(
        ex, [](std::shared_ptr<Writer> held) -> core::Task<void> { co_await held->Run(); }(w), asio::detached);
    const std::string label = EndpointLabel(s.url);
    const double failures_before = core::Self().At(core::self::kRemoteFailures, {label, "server"});
    const double refused_before = core::Self().At(core::self::kRemoteFailures, {label, "refused"});

    w->Offer({P("a", {}, 1.0, 60)});
    std::function<bool()> two_asked = [&] { return r->got.size() >= 2; };
    co_await WaitFor(two_asked);
    if (r->got.size() != 2) {
      ADD_FAILURE() << "requests received: " << r->got.size();
      co_return;
    }
    EXPECT_EQ(r->got[0].body(), r->got[1].body()) << "the retry sends the same request";
    const auto& h = r->got[1];
    EXPECT_EQ(h[http::field::content_encoding], "snappy");
    EXPECT_EQ(h[http::field::content_type], "application/x-protobuf");
    EXPECT_EQ(h["X-Prometheus-Remote-Write-Version"], "0.1.0");
    EXPECT_EQ(h["X-Scope-OrgID"], "t");
    EXPECT_EQ(h[http::field::authorization], "Bearer s3cret");

    w->Offer({P("a", {}, 2.0, 120)});
    std::function<bool()> three_done = [&] { return r->got.size() >= 3 && w->backlog_bytes() == 0; };
    co_await WaitFor(three_done);
    w->Offer({P("a", {}, 3.0, 180)});
    std::function<bool()> four_done = [&] { return r->got.size() >= 4 && w->backlog_bytes() == 0; };
    co_await WaitFor(four_done);
    EXPECT_EQ(r->got.size(), 4u) << "a refused request is not sent again";
    Vnrw__WriteRequest* last = Decode(r->got.back().body());
    EXPECT_TRUE(last && last->n_timeseries == 1 && last->timeseries[0]->n_samples == 1 &&
                last->timeseries[0]->samples[0]->value == 3.0);
    if (last) vnrw__write_request__free_unpacked(last, nullptr);
    EXPECT_EQ(core::Self().At(core::self::kRemoteFailures, {label, "server"}) - failures_before, 1);
    EXPECT_EQ(core::Self().At(core::self::kRemoteFailures, {label, "refused"}) - refused_before, 1);
  });
}

TEST(RemoteWriteWriter, LogsNetworkErrorsWithoutTheCredentialsOfTheUrl) {
  testing::LogCapture log;
  testing::run_coro_test([]() -> core::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    // A port nobody listens on: taken, then closed.
    uint16_t port = 0;
    {
      asio::ip::tcp::acceptor a(ex, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      port = a.local_endpoint().port();
    }
    EndpointSettings s;
    s.url = "http://user:pw-secret@127.0.0.1:" + std::to_string(port) + "/w?token=tk-secret";
    static Codec codec(&kLinked);
    auto w = std::make_shared<Writer>(s, codec);
    asio::co_spawn(
        ex, [](std::shared_ptr<Writer> held) -> core::Task<void> { co_await held->Run(); }(w), asio::detached);
    const std::string label = EndpointLabel(s.url);
    double& failures = core::Self().At(core::self::kRemoteFailures, {label, "network"});
    const double before = failures;
    w->Offer({P("a", {}, 1.0, 60)});
    std::function<bool()> failed = [&] { return failures > before; };
    co_await WaitFor(failed);
    EXPECT_GT(failures, before);
  });
  EXPECT_TRUE(log.Contains("[E] remote write http://127.0.0.1:")) << log.text();
  EXPECT_FALSE(log.Contains("secret")) << log.text();
}

TEST(RemoteWriteWriter, BacklogKeepsTheNewestAtItsCap) {
  core::ScopedLoop loop;
  static Codec codec(&kLinked);
  EndpointSettings s;
  s.url = "http://127.0.0.1:9/cap";
  s.max_bytes = 4096;
  Writer w(s, codec);
  const double before = core::Self().At(core::self::kRemoteDropped, {EndpointLabel(s.url)});
  for (int i = 0; i < 200; ++i) w.Offer({P("metric.with.a.longer.name", {"tag"}, double(i), i)});
  EXPECT_LE(w.backlog_bytes(), 4096u);
  EXPECT_GT(w.backlog_bytes(), 2048u);
  EXPECT_GT(core::Self().At(core::self::kRemoteDropped, {EndpointLabel(s.url)}) - before, 100);
}

}  // namespace
}  // namespace vigil::remote
