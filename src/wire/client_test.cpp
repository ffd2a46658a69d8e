/*
 * Exercises the client over real loopback TCP. In most tests a OneShotServer plays the peer: its
 * script runs on the same executor as the client call, so the two interleave wherever one of them
 * suspends. The address of the server goes into config::G, which the fixture resets before each
 * test. The cases cover split and malformed answers, failed connects, a silent peer and a record
 * that can't be encoded.
 */
#include "wire/client.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include <cmath>

#include "config/config.h"
#include "core/log.h"
#include "support/coro_test.h"
#include "wire/frame.h"

namespace vigil::wire {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using core::Task;
using testing::LogCapture;
using testing::run_coro_test;

// A loopback server that accepts one connection and runs a script on it.
class OneShotServer {
 public:
  // Port 0 lets the system pick a free port, which endpoint() and port() then read back.
  explicit OneShotServer(const asio::any_io_executor& ex)
      : acceptor_(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {}
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

  // The script runs as a coroutine parameter: a lambda's captures would die
  // with the temporary closure at the first suspension.
  template <class Script>
  void Serve(Script script) {
    // Returns at once; the accept happens while the test's coroutine is suspended. Run refers to
    // acceptor_, so the server must outlive the accept.
    asio::co_spawn(acceptor_.get_executor(), Run(acceptor_, std::move(script)), asio::detached);
  }

 private:
  template <class Script>
  static Task<void> Run(tcp::acceptor& acceptor, Script script) {
    tcp::socket s = co_await acceptor.async_accept(asio::use_awaitable);
    // The socket closes when the script returns, so a script that wants the connection kept open
    // has to sleep.
    co_await script(s);
  }

  tcp::acceptor acceptor_;
};

// Reads one request frame's body.
Task<std::string> ReadRequest(tcp::socket& s) {
  // Feeds the decoder until a whole frame is out, however the bytes were split. A decoding error
  // gives "", and a peer that closes early throws out of the read.
  FrameDecoder d;
  std::vector<std::string> out;
  std::array<char, 4096> buf;
  while (out.empty()) {
    size_t n = co_await s.async_read_some(asio::buffer(buf), asio::use_awaitable);
    if (d.Feed(std::string_view(buf.data(), n), out)) co_return "";
  }
  co_return out[0];
}

WireTimeouts ReadWithin(std::chrono::milliseconds read) {
  WireTimeouts t;
  // Connect and write keep their defaults.
  t.read = read;
  return t;
}

class WireClient : public ::testing::Test {
 protected:
  void SetUp() override {
    // G is global, so addresses set by an earlier test would otherwise carry over.
    config::G = config::GlobalConfig();
    config::G.Host = "abc";
    config::G.ProductPrefx = "qrtnox--";
  }
};

// The instance_id comes out as set on the first event, showing that EventRequest adds nothing to
// the events itself.
TEST_F(WireClient, EventRequestCarriesTheEventsAsGiven) {
  std::vector<SysEvent> events(2);
  events[0].EventName = "First";
  events[0].InstanceID = "qrtnox--abc";
  events[1].EventName = "Second";
  RequestEvent req = EventRequest(events, EVENT_DEBUG);
  auto body = Marshal(req);
  ASSERT_FALSE(body.err);
  auto j = nlohmann::json::parse(body.value);
  EXPECT_EQ(j["request"], "event debug data");
  EXPECT_EQ(j["version"], "1.48");
  ASSERT_EQ(j["data"].size(), 2u) << body.value;
  EXPECT_EQ(j["data"][0]["event_name"], "First");
  EXPECT_EQ(j["data"][0]["instance_id"], "qrtnox--abc");
  EXPECT_EQ(j["data"][1]["event_name"], "Second");
}

TEST_F(WireClient, GetConfigReadsAnswerSplitOverSegments) {
  run_coro_test([&]() -> Task<void> {
    OneShotServer srv(co_await asio::this_coro::executor);
    config::G.Push = srv.endpoint();
    // An extended product, so InstanceKey() is the bare Host: "abc" and not "lumabc" in the
    // request below.
    config::G.ProductPrefx = "lum";
    std::string request;
    srv.Serve([&](tcp::socket& s) -> Task<void> {
      request = co_await ReadRequest(s);
      std::string answer = EncodeFrame(R"({"response":"success","interval_configs":{"CPU":30}})");
      // Cut inside the header, inside the length and inside the body.
      size_t pos = 0;
      // The prefix is 5 header bytes and 8 length bytes, so 2 falls in the header, 7 is two bytes
      // into the length, and 20 is seven bytes into the body.
      for (size_t cut : {size_t{2}, size_t{7}, size_t{20}, answer.size()}) {
        co_await asio::async_write(s, asio::buffer(answer.data() + pos, cut - pos), asio::use_awaitable);
        pos = cut;
        // The pause lets each piece arrive alone; writes made back to back could be read as one.
        co_await core::SleepFor(std::chrono::milliseconds(20));
      }
    });
    auto r = co_await GetConfig(InstanceKey(), 1.48);
    EXPECT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(r.value.response, "success");
    EXPECT_EQ(r.value.interval_configs["CPU"], 30);
    EXPECT_EQ(request, R"({"request":"get config","uuid":"abc","version":1.48})");
  });
}

// Lengths are little-endian, so 01 00 10 00 is 0x100001, or 1048577, one above the cap. The
// strings are built with explicit sizes because they hold zero bytes, which would otherwise end
// them early.
TEST_F(WireClient, MalformedAnswers) {
  struct Case {
    std::string name;
    std::string answer;
    bool want_err;
    std::string log;  // a fragment of the log, or empty for no log
  } cases[] = {
      {"wrong header", std::string("HTTP/1.1 200 ", 13), false, ""},
      {"closed inside the prefix", std::string("ZBXD\x01\x05", 6), false, ""},
      {"zero-length body", EncodeFrame(""), true, "[E]Serialize content to struct failed:"},
      {"not an object", EncodeFrame("[1,2]"), true, "[E]Serialize content to struct failed:"},
      {"negative length", std::string("ZBXD\x01", 5) + std::string(8, '\xff'), true,
       "[E]Read content failed:content length out of range,contentLen:-1\n"},
      {"oversized length", std::string("ZBXD\x01", 5) + std::string("\x00\x00\x00\x00\x01\x00\x00\x00", 8), true,
       "[E]Read content failed:content length out of range,contentLen:4294967296\n"},
      {"answer above its cap", std::string("ZBXD\x01", 5) + std::string("\x01\x00\x10\x00\x00\x00\x00\x00", 8), true,
       "[E]Read content failed:content length out of range,contentLen:1048577\n"},
      {"body cut short", std::string("ZBXD\x01", 5) + std::string("\x0a\x00\x00\x00\x00\x00\x00\x00", 8) + "{}", true,
       "[E]Read content failed:EOF,contentLen:10\n"},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so the check for an empty log sees this case's lines only.
    LogCapture cap;
    run_coro_test([&]() -> Task<void> {
      OneShotServer srv(co_await asio::this_coro::executor);
      config::G.Push = srv.endpoint();
      srv.Serve([&](tcp::socket& s) -> Task<void> {
        // The request is drained first: closing a socket with unread input can reset the
        // connection and lose the answer.
        co_await ReadRequest(s);
        co_await asio::async_write(s, asio::buffer(c.answer), asio::use_awaitable);
        // Ends the stream right after the answer, so the short cases meet EOF at once instead of
        // waiting out the default 30 s read deadline.
        s.shutdown(tcp::socket::shutdown_send);
        co_await core::SleepFor(std::chrono::milliseconds(50));
      });
      auto r = co_await GetConfig("x", 1.48);
      EXPECT_EQ(static_cast<bool>(r.err), c.want_err) << c.name;
      if (!c.want_err) {
        EXPECT_TRUE(r.value.response.empty()) << c.name;
      }
    });
    if (c.log.empty()) {
      EXPECT_TRUE(cap.text().empty()) << c.name << ": " << cap.text();
    } else {
      EXPECT_TRUE(cap.Contains(c.log)) << c.name << ": " << cap.text();
    }
  }
}

TEST_F(WireClient, OpeningFailures) {
  run_coro_test([&]() -> Task<void> {
    // IPv6 only: never reached over IPv4.
    config::G.Push = "[::1]:10051";
    auto r = co_await GetConfig("x", 1.48);
    // rfind with position 0 matches only at the start. The rest of the message comes from the
    // resolver or the connect and varies by system, so it isn't compared.
    EXPECT_EQ(r.err.message().rfind("dial tcp4 [::1]:10051: ", 0), 0u) << r.err.message();
    config::G.Push = "no-port";
    EXPECT_TRUE((co_await GetConfig("x", 1.48)).err);
    // Nobody listens on a port just released.
    uint16_t port;
    {
      // Binding to port 0 finds a port that was free; the closing brace releases it before the
      // client dials.
      tcp::acceptor a(co_await asio::this_coro::executor, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
      port = a.local_endpoint().port();
    }
    config::G.Push = "127.0.0.1:" + std::to_string(port);
    core::Error e = (co_await GetConfig("x", 1.48)).err;
    // The "connect: " part shows that the failure came from the connect step, not from parsing or
    // a timeout.
    EXPECT_NE(e.message().find("connect: "), std::string::npos) << e.message();
  });
}

TEST_F(WireClient, SilentServerReleasesCallerAtDeadline) {
  // The server answers after 30 s; the test's own limit (10 s) fails the
  // test if the caller waits for it.
  EXPECT_TRUE(run_coro_test(
      [&]() -> Task<void> {
        OneShotServer srv(co_await asio::this_coro::executor);
        config::G.Push = srv.endpoint();
        // Holds the connection open without writing, so neither data nor EOF can end the client's
        // read.
        srv.Serve([&](tcp::socket&) -> Task<void> { co_await core::SleepFor(std::chrono::seconds(30)); });
        auto r = co_await GetConfig("x", 1.48, ReadWithin(std::chrono::milliseconds(300)));
        EXPECT_NE(r.err.message().find("timed out"), std::string::npos) << r.err.message();
      },
      std::chrono::seconds(10)));
}

TEST_F(WireClient, UnserialisableRequestSendsNothing) {
  LogCapture cap;
  config::G.Report = "";
  run_coro_test([&]() -> Task<void> {
    OneShotServer srv(co_await asio::this_coro::executor);
    config::G.Report = srv.endpoint();
    // Starts at 1 so that the final 0 proves the script ran and saw no bytes.
    size_t received = 1;
    srv.Serve([&](tcp::socket& s) -> Task<void> {
      std::array<char, 64> buf;
      // With as_tuple the client's close yields a byte count here; a plain awaitable would throw
      // on EOF and leave received unset.
      auto [ec, n] = co_await asio::async_read(s, asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      received = n;
    });
    Uname un;
    // JSON has no NaN, so Marshal fails and SendBody writes nothing. The server is still waiting
    // for bytes, so the read ends with an error after 200 ms.
    auto r = co_await Report("u", "", 1.48, std::nan(""), un, ReadWithin(std::chrono::milliseconds(200)));
    EXPECT_TRUE(r.err);
    // Report has closed its socket by now; this gives the server's coroutine time to see that and
    // store its count.
    co_await core::SleepFor(std::chrono::milliseconds(50));
    EXPECT_EQ(received, 0u);
  });
  EXPECT_TRUE(cap.Contains("Serialize request struct failed:unsupported value: NaN\n")) << cap.text();
}

}  // namespace
}  // namespace vigil::wire
