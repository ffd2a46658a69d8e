/*
 * Tests the pages at two levels: first by calling the render functions directly, then over real
 * loopback connections to a running server. The server tests share three helpers: StartServer
 * brings up a server on a port the system picks, Exchange sends raw bytes on a new connection, and
 * ReadToEnd collects the reply until the connection ends. Because a reply is complete only when
 * the server closes, requests either ask for the close or rely on the idle timeout. Address
 * parsing is checked on its own, from a table of accepted and refused forms.
 */
#include "core/pprof.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/text.h"
#include "support/coro_test.h"

namespace vigil::core {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
using vigil::testing::run_coro_test;

// ---- pages ----

TEST(RenderPprofPageTest, Pages) {
  ScopedLoop loop;
  // Sleeps far longer than the test runs, so its name is still listed when the tasks page is
  // rendered.
  Spawn("pprof-test-sleeper", SleepFor(1h));
  // Gives the fds page an entry whose number and target are both known.
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);

  // body_has holds pieces that must occur somewhere in the body; an empty list checks the status
  // alone.
  struct Case {
    std::string method, target;
    int status;
    std::vector<std::string> body_has;
  };
  // Built after the task is spawned and the descriptor opened, because two expected texts use the
  // live task count and that descriptor's number. The near misses matter too: a trailing or
  // missing slash gives 404, and a lower-case "get" gives 405 because methods are case-sensitive.
  const std::vector<Case> cases = {
      {"GET", "/debug/pprof/", 200, {"/debug/pprof/status ", "/debug/pprof/tasks ", "/debug/pprof/fds "}},
      {"HEAD", "/debug/pprof/?debug=1", 200, {"/debug/pprof/status "}},
      {"GET", "/debug/pprof/status", 200, {"vm_rss_kb: ", "threads: ", "uptime_seconds: "}},
      {"GET",
       "/debug/pprof/tasks",
       200,
       {fmt::format("tasks: {}\n", RunningTaskNames().size()), "\npprof-test-sleeper\n"}},
      {"GET", "/debug/pprof/fds", 200, {fmt::format("{} -> /dev/null\n", fd)}},
      {"GET", "/debug/pprof/nope", 404, {"not found"}},
      {"GET", "/debug/pprof/status/", 404, {}},
      {"GET", "/debug/pprof", 404, {}},
      {"GET", "/debug/pprofx/status", 404, {}},
      {"GET", "/", 404, {}},
      {"POST", "/elsewhere", 404, {}},
      {"POST", "/debug/pprof/status", 405, {"method not allowed"}},
      {"DELETE", "/debug/pprof/", 405, {}},
      {"get", "/debug/pprof/", 405, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    HttpPage page = RenderPprofPage(c.method, c.target);
    EXPECT_EQ(page.status, c.status);
    for (const auto& s : c.body_has) EXPECT_NE(page.body.find(s), std::string::npos) << s << " in\n" << page.body;
  }
  ::close(fd);
}

// Splits a "name: value" page into a map, at the first ": " of each line. Lines without one are
// dropped, and a repeated name keeps its last value.
std::map<std::string, std::string> Fields(const std::string& body) {
  std::map<std::string, std::string> out;
  for (const auto& line : Split("\n" + body, "\n")) {
    std::string_view l = TrimSpace(line);
    size_t colon = l.find(": ");
    if (colon != std::string_view::npos) out[std::string(l.substr(0, colon))] = std::string(l.substr(colon + 2));
  }
  return out;
}

double Number(const std::string& s) {
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  // Gives -1 for what is not a plain decimal number, which fails the lower bound of each range
  // below. The character check is there because strtod also accepts signs, exponents, "nan" and
  // leading blanks.
  return !s.empty() && *end == '\0' && s.find_first_not_of("0123456789.") == std::string::npos ? v : -1;
}

// Taken at load, so the process's uptime cannot be more than this ago.
const auto kLoaded = std::chrono::steady_clock::now();

// Descriptors counted apart from the code under test (its own listing one taken off).
double CountFds() {
  auto it = std::filesystem::directory_iterator("/proc/self/fd");
  // The iterator's own descriptor appears in the listing: with 0, 1 and 2 open it sees four
  // entries, and one is taken off.
  return static_cast<double>(std::distance(it, std::filesystem::directory_iterator{}) - 1);
}

TEST(PprofStatusTest, FiguresOrUnavailable) {
  // Whether this file can be read depends on the system, so the PSS figure is expected only where
  // the test itself can read it.
  bool pss_readable = ReadFile("/proc/self/smaps_rollup").ok();
  // Used as both the lower and the upper bound of open_fds, so that figure must match exactly; a
  // descriptor opened or closed between here and the page would break the test.
  double fds = CountFds();
  // The process started before this file's statics were set; on a loaded
  // machine loading a sanitizer build takes seconds.
  double up_max = std::chrono::duration<double>(std::chrono::steady_clock::now() - kLoaded).count() + 60;
  // from_proc marks figures read below the given root. The CPU times are not, so they must stay
  // numbers even with the missing root.
  struct Field {
    std::string name;
    double min, max;
    bool from_proc;
  };
  // Plausible ranges for this very test process.
  const std::vector<Field> fields = {
      {"vm_rss_kb", 1, 1e9, true},
      {"vm_hwm_kb", 1, 1e9, true},
      {"pss_kb", 1, 1e9, true},
      {"cpu_user_seconds", 0, 3600, false},
      {"cpu_system_seconds", 0, 3600, false},
      {"threads", 1, 1e5, true},
      {"open_fds", fds, fds, true},
      {"uptime_seconds", 0, up_max, true},
  };
  for (std::string root : {"/proc", "/nonexistent-proc"}) {
    auto got = Fields(PprofStatusText(root));
    // Catches a figure added to the page but not to the table, which the loop below would not
    // notice.
    EXPECT_EQ(got.size(), fields.size()) << root;
    for (const auto& f : fields) {
      SCOPED_TRACE(root + " " + f.name);
      // Ends the test at once, because the lookup below would quietly insert an empty value for a
      // missing name.
      ASSERT_TRUE(got.contains(f.name));
      const std::string& v = got[f.name];
      bool expect_number = !f.from_proc || (root == "/proc" && (f.name != "pss_kb" || pss_readable));
      if (expect_number) {
        double n = Number(v);
        EXPECT_GE(n, f.min) << v;
        EXPECT_LE(n, f.max) << v;
      } else {
        EXPECT_EQ(v, "unavailable");
      }
    }
  }
}

// ---- listen addresses ----

TEST(ParseListenAddressTest, Forms) {
  struct Case {
    std::string addr;
    bool ok;
    std::string host;
    uint16_t port;
  };
  // The edges: the host may be empty and the port may be 0, but the port itself must be there, in
  // digits only, and at most 65535. Brackets are required around an IPv6 host and refused around
  // an IPv4 one.
  const std::vector<Case> cases = {
      {"127.0.0.1:5590", true, "127.0.0.1", 5590},
      {":5590", true, "", 5590},
      {"[::1]:5590", true, "::1", 5590},
      {"[::]:0", true, "::", 0},
      {"localhost:65535", true, "localhost", 65535},
      {"", false, "", 0},
      {"5590", false, "", 0},
      {"127.0.0.1", false, "", 0},
      {"127.0.0.1:", false, "", 0},
      {":", false, "", 0},
      {"127.0.0.1:http", false, "", 0},
      {"127.0.0.1:65536", false, "", 0},
      {"127.0.0.1:99999999999", false, "", 0},
      {"127.0.0.1:-1", false, "", 0},
      {"127.0.0.1:+80", false, "", 0},
      {"::1:5590", false, "", 0},
      {"[::1]", false, "", 0},
      {"[::1]:", false, "", 0},
      {"[::1]5590", false, "", 0},
      {"[::1:5590", false, "", 0},
      {"[127.0.0.1]:80", false, "", 0},
      {"256.1.1.1:80", false, "", 0},
      {"bad host:80", false, "", 0},
      {"-x.example:80", false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    auto r = ParseListenAddress(c.addr);
    // Stops on a mismatch, since the checks below look at either the value or the error depending
    // on it.
    ASSERT_EQ(r.ok(), c.ok) << r.err.message();
    if (c.ok) {
      EXPECT_EQ(r.value.host, c.host);
      EXPECT_EQ(r.value.port, c.port);
    } else {
      // The error must quote the address as it was given, so a user can tell which setting is
      // wrong.
      EXPECT_NE(r.err.message().find("\"" + c.addr + "\""), std::string::npos) << r.err.message();
    }
  }
}

// ---- server ----

Task<std::string> ReadToEnd(tcp::socket& s) {
  std::string out;
  char buf[4096];
  boost::system::error_code ec;
  // Ends on any error, whether a normal end of stream or a reset. What arrived before it is kept,
  // and a failed read appends nothing.
  while (!ec) {
    size_t n = co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    out.append(buf, n);
  }
  co_return out;
}

tcp::endpoint Loopback(uint16_t port) { return {asio::ip::make_address("127.0.0.1"), port}; }

// Sends raw bytes on a fresh connection and returns all that comes back
// before the server closes it ("" when it is closed unanswered).
Task<std::string> Exchange(uint16_t port, std::string raw) {
  // raw is taken by value, so the bytes live in the coroutine's frame while the write is
  // suspended.
  tcp::socket s(co_await asio::this_coro::executor);
  co_await s.async_connect(Loopback(port), asio::use_awaitable);
  boost::system::error_code ec;
  // A write error is swallowed on purpose: a server may answer and close before it has taken the
  // whole request, and the reply is still worth reading. Empty input skips the write, which makes
  // a client that stays silent.
  if (!raw.empty()) co_await asio::async_write(s, asio::buffer(raw), asio::redirect_error(asio::use_awaitable, ec));
  co_return co_await ReadToEnd(s);
}

// Starts a server on a free loopback port; 0 when it did not come up.
Task<uint16_t> StartServer(std::chrono::steady_clock::duration io_timeout = 10s) {
  auto ex = co_await asio::this_coro::executor;
  // Port and timer are shared with the callbacks, because the server keeps running, and keeps its
  // callbacks, after this coroutine has returned.
  auto port = std::make_shared<uint16_t>(0);
  // Serves as a signal, not a clock: it never expires by itself, and cancelling it wakes the
  // waiter.
  auto up = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  HttpServeOptions opts;
  opts.io_timeout = io_timeout;
  opts.on_listening = [port, up](uint16_t p) {
    *port = p;
    up->cancel();
  };
  // The server is meant to outlast the test body, so its ending is a failure. The cancel lets a
  // failed start end the wait below with port 0 instead of hanging.
  asio::co_spawn(ex, ServePprof("127.0.0.1:0", std::move(opts)), [up](std::exception_ptr, Error err) {
    ADD_FAILURE() << "server ended: " << err.message();
    up->cancel();
  });
  boost::system::error_code ec;
  // A cancel made before the wait begins is lost, so the wait is skipped when the port is already
  // known. The wait normally ends with an error, which goes into ec instead of being thrown.
  if (*port == 0) co_await up->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return *port;
}

// Finishes a request header and asks the server to close, so that ReadToEnd returns right after
// the reply and not at the idle timeout.
constexpr char kClose[] = "Host: t\r\nConnection: close\r\n\r\n";

TEST(ServePprofTest, ServesAndSurvivesBadRequests) {
  run_coro_test([]() -> Task<void> {
    uint16_t port = co_await StartServer();
    // Nothing to report here, as the handler in StartServer has already recorded the failure.
    if (port == 0) co_return;

    struct Case {
      std::string request, reply_starts, reply_has;
    };
    // In order: every bad request is followed by one that must still work.
    const std::vector<Case> cases = {
        // Keep-alive: the HEAD reply has no body, so the GET reply follows its header.
        {"HEAD /debug/pprof/status HTTP/1.1\r\nHost: t\r\n\r\nGET /debug/pprof/status HTTP/1.1\r\n" +
             std::string(kClose),
         "HTTP/1.1 200 OK\r\n", "\r\n\r\nHTTP/1.1 200 OK\r\n"},
        {"GET /debug/pprof/status HTTP/1.1\r\n" + std::string(kClose), "HTTP/1.1 200 OK\r\n",
         "Content-Type: text/plain; charset=utf-8\r\n"},
        {"\x01\x02 garbage\r\n\r\n", "HTTP/1.1 400 ", "Connection: close\r\n"},
        {"GET /debug/pprof/ HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK\r\n", "/debug/pprof/tasks"},
        {"GET /debug/pprof/ HTTP/1.1\r\nX-Big: " + std::string(9000, 'a') + "\r\n" + kClose, "HTTP/1.1 431 ", ""},
        {"GET /debug/pprof/nope HTTP/1.1\r\n" + std::string(kClose), "HTTP/1.1 404 ", "not found"},
        {"POST /debug/pprof/ HTTP/1.1\r\nContent-Length: 3\r\n" + std::string(kClose) + "abc", "HTTP/1.1 405 ",
         "Allow: GET, HEAD\r\n"},
        {"GET /debug/pprof/tasks HTTP/1.1\r\n" + std::string(kClose), "HTTP/1.1 200 OK\r\n", "\r\n\r\ntasks: "},
    };
    for (const auto& c : cases) {
      // Each request gets a new connection to the same server, so a bad one can harm the next only
      // by damaging the server itself.
      std::string reply = co_await Exchange(port, c.request);
      EXPECT_TRUE(reply.starts_with(c.reply_starts)) << c.request.substr(0, 60) << "\n->\n" << reply;
      EXPECT_NE(reply.find(c.reply_has), std::string::npos) << c.request.substr(0, 60) << "\n->\n" << reply;
    }

    // The port is taken now: a second server reports that, naming the address.
    std::string addr = fmt::format("127.0.0.1:{}", port);
    // A failed bind must come back as an Error and not as an exception, which would leave this
    // coroutine.
    Error err = co_await ServePprof(addr);
    EXPECT_TRUE(err);
    EXPECT_NE(err.message().find(addr), std::string::npos) << err.message();
  });
}

TEST(ServePprofTest, LimitsConcurrentConnections) {
  run_coro_test([]() -> Task<void> {
    uint16_t port = co_await StartServer();
    if (port == 0) co_return;
    auto ex = co_await asio::this_coro::executor;
    std::vector<tcp::socket> held;
    // Fills the 16 places with clients that send nothing. The default timeout of 10 s in
    // StartServer keeps the server from dropping them while the test goes on.
    for (int i = 0; i < 16; ++i) {
      held.emplace_back(ex);
      co_await held.back().async_connect(Loopback(port), asio::use_awaitable);
    }
    std::string get = "GET /debug/pprof/ HTTP/1.1\r\n" + std::string(kClose);
    // The extra client can connect, but its connection is closed without a reply, which Exchange
    // returns as an empty string.
    EXPECT_EQ(co_await Exchange(port, get), "") << "a 17th connection was served";

    // The sixteenth was taken (not refused) and, once done, frees its place.
    co_await asio::async_write(held.back(), asio::buffer(get), asio::use_awaitable);
    // Reading to the end also waits for the server to close this connection, so the next exchange
    // finds a place free.
    EXPECT_TRUE((co_await ReadToEnd(held.back())).starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_TRUE((co_await Exchange(port, get)).starts_with("HTTP/1.1 200 OK\r\n"));
  });
}

TEST(ServePprofTest, ClosesIdleConnections) {
  run_coro_test(
      []() -> Task<void> {
        // Short, because each of the three cases waits it out once: about 0.6 s in all.
        uint16_t port = co_await StartServer(200ms);
        if (port == 0) co_return;
        struct Case {
          std::string sent, reply_starts;
        };
        const std::vector<Case> cases = {
            {"", ""},                                                                  // never says anything
            {"GET /debug/pprof/ HTTP/1.1\r\n", ""},                                    // stops mid-header
            {"GET /debug/pprof/ HTTP/1.1\r\nHost: t\r\n\r\n", "HTTP/1.1 200 OK\r\n"},  // idle keep-alive
        };
        for (const auto& c : cases) {
          // None of these requests asks for a close, so Exchange returns only because the server
          // gives up on the idle connection.
          std::string reply = co_await Exchange(port, c.sent);
          // An empty reply_starts means that no reply at all may come. It needs its own branch
          // because starts_with is true for an empty prefix whatever the reply.
          EXPECT_TRUE(c.reply_starts.empty() ? reply.empty() : reply.starts_with(c.reply_starts)) << c.sent << "\n->\n"
                                                                                                  << reply;
        }
      },
      5s);
}

}  // namespace
}  // namespace vigil::core
