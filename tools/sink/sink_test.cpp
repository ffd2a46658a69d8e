/*
 * Checks the sink at three levels: the pure text functions for arrival times and output lines, the
 * answer file with its reload rules, and a real server reached over loopback TCP. The first two
 * groups walk tables of cases through plain calls. The server tests run client and sink as
 * coroutines on one scheduler, so an await in the client is what lets the sink make progress.
 * StartSink collects the output lines in memory, and the clients match log lines to a connection
 * by its address and port. JSON is compared after parsing into an order-keeping type, so spacing
 * may differ but member order may not.
 */
#include "sink/sink.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/coro_test.h"
#include "support/temp_tree.h"
#include "wire/frame.h"

namespace vigil::sink {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using core::Task;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using vigil::testing::LogCapture;
using vigil::testing::run_coro_test;
using vigil::testing::TempTree;

// ---- output lines ----

TEST(FormatArrivalTest, Utc3339WithMilliseconds) {
  using namespace std::chrono;
  struct Case {
    system_clock::time_point t;
    std::string want;
  };
  // The case before 1970 lies 500.001 ms below the epoch. Going down to a whole millisecond gives
  // -501 ms, hence 59.499; cutting toward zero would give -500 ms and 59.500.
  const std::vector<Case> cases = {
      {system_clock::time_point{}, "1970-01-01T00:00:00.000Z"},
      {sys_days{2026y / December / 15} + 2h + 30min + 123ms, "2026-12-15T02:30:00.123Z"},
      // Cut, not rounded: the second must not roll over.
      {sys_days{2024y / February / 29} + 23h + 59min + 59s + 999999us, "2024-02-29T23:59:59.999Z"},
      // Before 1970 the cut goes down, not toward zero.
      {sys_days{1970y / January / 1} - 500ms - 1us, "1969-12-31T23:59:59.499Z"},
      {sys_days{2038y / January / 19} + 3h + 14min + 8s + 7ms, "2038-01-19T03:14:08.007Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatArrival(c.t), c.want);
}

// n arrays, each holding the next.
std::string Nested(size_t n) { return std::string(n, '[') + std::string(n, ']'); }

// Bodies that ParseRequest accepts go on through OutputLine, and the line is parsed again to
// compare it with the body. Refused ones stop at the error text.
TEST(OutputLineTest, KeepsTheRequestAsReceived) {
  struct Case {
    std::string body;
    bool ok;
  };
  // Whitespace around the object is accepted, line feeds included, but a second value after it is
  // not. The last body holds the byte 0xff, which is never valid in UTF-8.
  const std::vector<Case> cases = {
      // 127 levels with the request object; its line adds the 128th.
      {R"({"request":"sender data","data":)" + Nested(126) + "}", true},
      {R"({"request":"sender data","data":)" + Nested(127) + "}", false},
      {R"({"request":"sender data","data":[{"host":"h","key":"k[1]","value":"1","clock":1,"ns":2}]})", true},
      {R"({"request":"get config","host":"日本","note":"\u00e9 \ud83d\ude00 <a&b>","tab":"\t"})", true},
      {R"({"z":1,"a":{"y":[1,2.5,-3,1e300,null,true,18446744073709551615,-9223372036854775808],"b":{}}})", true},
      {" \n{\"request\":\"report\"}\n ", true},
      {"{}", true},
      {"[1]", false},
      {"\"text\"", false},
      {"null", false},
      {"", false},
      {"{\"request\":", false},
      {"{\"a\":1} {}", false},
      {"{\"a\":\"\xff\"}", false},
  };
  auto t = std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} + 5h + 6min + 7s + 89ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto req = ParseRequest(c.body);
    // Has to be an ASSERT: when the outcome differs from the table, the code below would work on a
    // value that was not parsed.
    ASSERT_EQ(req.ok(), c.ok) << req.err.message();
    if (!c.ok) {
      EXPECT_TRUE(req.err.message().starts_with("body is not a JSON object: ")) << req.err.message();
      continue;
    }
    std::string line = OutputLine(t, "[::1]:40000", req.value);
    // Output is one request per line, so a line feed copied from the body, as around the "report"
    // request above, would break one entry into several.
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    auto parsed = ordered_json::parse(line);
    std::vector<std::string> keys;
    // ordered_json yields members in the order of the text, so this list also pins the order of
    // the three outer members.
    for (const auto& [k, v] : parsed.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"time", "peer", "request"}));
    // Compares only with FormatArrival itself; the format of the text is pinned by the test above.
    EXPECT_EQ(parsed["time"], FormatArrival(t));
    EXPECT_EQ(parsed["peer"], "[::1]:40000");
    // ordered_json compares members in order, so reordering fails too.
    EXPECT_EQ(parsed["request"], ordered_json::parse(c.body));
  }
}

// ---- answers ----

void SetMtime(const std::string& path, int64_t sec) {
  // Entry 0 is the access time and entry 1 the modification time. Setting whole seconds by hand
  // lets a test decide whether two writes look different, instead of leaving that to the clock.
  timespec ts[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
}

constexpr char kSuccess[] = R"({"response":"success"})";

// One AnswerFile lives through all steps of a case, so a step depends on the stamp and the answers
// that earlier steps left behind.
TEST(AnswerFileTest, SelectsAndReloads) {
  // A step is applied in a fixed order: write and set the time, remove, then ask.
  struct Step {
    std::optional<std::string> write;  // new content, written before asking
    // Seconds added to a fixed base time; without new content the value is ignored and the file
    // keeps its time.
    int64_t mtime;                     // given to the file after writing
    std::string request;
    std::optional<std::string> want;   // nullopt: no answer
    // Checked both ways: false demands that the step logs no error, which is how "once per change"
    // is tested.
    bool error_logged = false;
    bool remove = false;               // delete the file before asking
  };
  struct Case {
    std::string name;
    // True only means that a path is given. The file itself appears with the first step that
    // writes it, which the last case uses to start without one.
    bool with_file;
    std::vector<Step> steps;
  };
  const std::string a = R"({"response":"success","config":{"z":1,"a":[1,"ü"]}})";
  const std::string b = R"({"response":"success","n":22})";
  const std::string b2 = R"({"response":"success","n":33})";  // same size as b
  // In the broken-file case each failure has a stamp of its own: the cut object, the array, then
  // the missing file. So each logs one error while answer a stays in use, and the repeated
  // question in between logs none. In the split file, "other" is no answer and is passed over.
  const std::vector<Case> cases = {
      {"no file",
       false,
       {{{}, 0, "get config", kSuccess},
        {{}, 0, "report", kSuccess},
        {{}, 0, "sender data", {}},
        {{}, 0, "event data", {}},
        {{}, 0, "", {}}}},
      {"one object answers both",
       true,
       {{a, 1, "get config", a}, {{}, 0, "report", a}, {{}, 0, "event debug data", {}}}},
      {"split file with only get config",
       true,
       {{R"({"get config":{"response":"success","plugins":[]},"other":1})", 1, "get config",
         R"({"response":"success","plugins":[]})"},
        {{}, 0, "report", kSuccess}}},
      {"split file with a non-object answer", true, {{R"({"report":"yes"})", 1, "report", kSuccess, true}}},
      {"file changing between answers",
       true,
       {{a, 1, "get config", a},
        {b, 2, "get config", b},
        // Same size and time: taken as unchanged, not read again.
        {b2, 2, "report", b},
        {b2, 3, "report", b2}}},
      {"broken file keeps the last good answer",
       true,
       {{a, 1, "get config", a},
        {"{\"response\":", 2, "get config", a, true},
        {{}, 0, "report", a, false},  // reported once per change
        {"[1,2]", 3, "report", a, true},
        {{}, 0, "get config", a, true, true},
        {b, 4, "get config", b}}},
      {"missing at first", true, {{{}, 0, "report", kSuccess, true}, {b, 1, "report", b}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    std::string path = c.with_file ? tree.Path("answers.json") : "";
    // Set up before the AnswerFile, so that whatever it logs is captured.
    LogCapture log;
    AnswerFile file(path);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      SCOPED_TRACE(fmt::format("step {}: {}", i, s.request));
      if (s.write) {
        tree.Write("answers.json", *s.write);
        // Must follow the write, because writing sets the modification time to the present and
        // would undo the chosen one.
        SetMtime(path, 1'700'000'000 + s.mtime);
      }
      if (s.remove) {
        ASSERT_EQ(std::remove(path.c_str()), 0);
      }
      // Remembers where the log ends, so that only text from this step is judged. As this happens
      // after construction, a missing file has to be reported by the first For(), not by the
      // constructor.
      size_t logged = log.text().size();
      auto got = file.For(s.request);
      // Both optionals must agree before the comparison below dereferences them.
      ASSERT_EQ(got.has_value(), s.want.has_value()) << got.value_or("");
      if (got) {
        EXPECT_EQ(ordered_json::parse(*got), ordered_json::parse(*s.want)) << *got;
      }
      std::string fresh = log.text().substr(logged);
      EXPECT_EQ(fresh.find("[E]") != std::string::npos, s.error_logged) << fresh;
      if (s.error_logged) {
        EXPECT_NE(fresh.find(path), std::string::npos) << fresh;
      }
    }
  }
}

// ---- server ----

struct RunningSink {
  // Shared with the writer inside the server, which goes on adding lines after StartSink has
  // returned.
  std::shared_ptr<std::vector<std::string>> lines;
  // Stays 0 when listening failed; tests check for that and give up early.
  uint16_t port = 0;
};

// Starts a sink on a free loopback port of the current scheduler.
RunningSink StartSink(ServerOptions opts) {
  RunningSink out{std::make_shared<std::vector<std::string>>()};
  // Replaces any writer set by the caller. The view is copied into a string, so nothing depends on
  // how long the sink keeps the line.
  opts.write_line = [lines = out.lines](std::string_view l) { lines->emplace_back(l); };
  // This object is gone when StartSink returns; serving goes on because the task from Run() holds
  // the shared state.
  Server server(std::move(opts));
  core::Error err = server.Listen("127.0.0.1:0");
  EXPECT_FALSE(err) << err.message();
  if (err) return out;
  out.port = server.Port();
  // Run() finishes only when the listener fails, so reaching this handler at all is a test
  // failure.
  asio::co_spawn(core::Loop(), server.Run(),
                 [](std::exception_ptr, core::Error e) { ADD_FAILURE() << "sink stopped: " << e.message(); });
  return out;
}

Task<tcp::socket> Connect(uint16_t port) {
  tcp::socket s(co_await asio::this_coro::executor);
  co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
  // Turns off the delay that merges small writes, so that the pieces of a split frame leave one by
  // one.
  s.set_option(tcp::no_delay(true));
  co_return s;
}

// The client's own address, which the sink sees as the peer.
std::string PeerOf(const tcp::socket& s) {
  // Needs a socket that is still open on this side; the sink having closed its end does not
  // matter.
  auto ep = s.local_endpoint();
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

// All bytes until the sink closes the connection.
Task<std::string> ReadToEnd(tcp::socket& s) {
  std::string out;
  char buf[4096];
  boost::system::error_code ec;
  // Errors land in ec instead of being thrown, and any of them ends the loop. That covers a reset
  // as well as an orderly end, since closing a socket with unread input can reset the connection.
  // Bytes received before it are kept.
  while (!ec) {
    size_t n = co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    out.append(buf, n);
  }
  co_return out;
}

// One answer frame's body, read strictly.
Task<std::string> ReadFrame(tcp::socket& s) {
  wire::FrameDecoder decoder;
  std::vector<std::string> bodies;
  char buf[4096];
  // The decoder keeps a partial frame between reads, so an answer may arrive in pieces. A closed
  // connection or a bad frame throws instead of returning an empty body.
  while (bodies.empty()) {
    size_t n = co_await s.async_read_some(asio::buffer(buf), asio::use_awaitable);
    core::Error err = decoder.Feed(std::string_view(buf, n), bodies);
    if (err) throw std::runtime_error(err.message());
  }
  co_return bodies.front();
}

// The log line that names `peer`, or "".
std::string LineAbout(const std::string& log, const std::string& peer) {
  // The space before and the colon after keep one port from matching a longer one: a search for
  // port 4000 does not hit 40001.
  size_t at = log.find(" " + peer + ": ");
  if (at == std::string::npos) return "";
  size_t start = log.rfind('\n', at);
  start = start == std::string::npos ? 0 : start + 1;
  // If the last line has no line feed, find gives npos and the length becomes huge, which substr
  // cuts to the end of the log.
  return log.substr(start, log.find('\n', at) - start);
}

TEST(ServerTest, FramesSplitAcrossReads) {
  TempTree tree;
  const std::string answer = R"({"response":"success","config":{"name":"ü","list":[1,{"b":2}]}})";
  std::string path = tree.Write("answers.json", answer);
  run_coro_test([&]() -> Task<void> {
    ServerOptions opts;
    opts.answer_path = path;
    auto sink = StartSink(std::move(opts));
    // ASSERT macros contain a plain return, which a coroutine does not allow, so the tests here
    // leave by hand.
    if (sink.port == 0) co_return;
    tcp::socket c = co_await Connect(sink.port);
    const std::vector<std::string> bodies = {
        R"({"request":"sender data","data":[{"key":"a","value":"1","clock":5}]})",
        R"({"request":"get config","host":"h1","version":"1.48"})"};
    std::string first = wire::EncodeFrame(bodies[0]);
    std::string bytes = first + wire::EncodeFrame(bodies[1]);
    // Cuts inside the first prefix, then inside the second one.
    const std::vector<size_t> cuts = {0, 1, 8, first.size() + 3, bytes.size()};
    // Makes four writes: byte 0, bytes 1 to 7, the rest of the first frame with three bytes of the
    // second, and the remainder. The third therefore completes one frame and begins another.
    for (size_t i = 0; i + 1 < cuts.size(); ++i) {
      co_await asio::async_write(c, asio::buffer(bytes.data() + cuts[i], cuts[i + 1] - cuts[i]),
                                 asio::use_awaitable);
      // Gives the sink time to read each piece separately; without the pause, several could arrive
      // in one read and the split would go untested.
      co_await core::SleepFor(20ms);
    }
    std::string peer = PeerOf(c);
    // Closes only the sending side. The sink sees the end of input and closes after answering,
    // while the reply can still be received; otherwise ReadToEnd would wait for the idle timeout.
    c.shutdown(tcp::socket::shutdown_send);
    std::string reply = co_await ReadToEnd(c);

    wire::FrameDecoder decoder;
    std::vector<std::string> answers;
    EXPECT_FALSE(decoder.Feed(reply, answers));
    EXPECT_TRUE(decoder.Idle()) << "bytes after the answer frame";
    // Two requests but one answer: "sender data" gets a line and no reply.
    EXPECT_EQ(answers.size(), 1u);
    if (!answers.empty()) {
      EXPECT_EQ(ordered_json::parse(answers[0]), ordered_json::parse(answer));
    }

    EXPECT_EQ(sink.lines->size(), bodies.size());
    // The bound keeps the loop inside both lists when the size check above has failed, as EXPECT
    // does not stop the test.
    for (size_t i = 0; i < std::min(bodies.size(), sink.lines->size()); ++i) {
      auto line = ordered_json::parse((*sink.lines)[i]);
      EXPECT_EQ(line["peer"], peer);
      EXPECT_EQ(line["request"], ordered_json::parse(bodies[i]));
    }
  });
}

TEST(ServerTest, BadClientLosesOnlyItsConnection) {
  auto prefix = [](int64_t length) {
    std::string p(wire::HEADER1, wire::kHeaderSize);
    // Writes the length as eight bytes, lowest first: 2 becomes 02 and seven zero bytes, and -1
    // becomes eight bytes of ff.
    for (int i = 0; i < 8; ++i) p.push_back(static_cast<char>((static_cast<uint64_t>(length) >> (8 * i)) & 0xff));
    return p;
  };
  struct Case {
    std::string name, bytes, logged;
    size_t lines;  // lines the bad client still gets written
  };
  // The two bad lengths are sent without a body, so the sink must refuse them from the prefix
  // alone instead of waiting for more. In the garbage case the good frame is a request without an
  // answer, so the client still reads nothing back.
  const std::vector<Case> cases = {
      {"wrong header", "ZBXE\x01" + prefix(2).substr(5) + "{}", "bad frame header", 0},
      {"plain text", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "bad frame header", 0},
      {"negative length", prefix(-1), "bad frame length -1", 0},
      {"length above the limit", prefix(wire::kMaxBodySize + 1),
       "bad frame length " + std::to_string(wire::kMaxBodySize + 1), 0},
      {"array body", wire::EncodeFrame("[1,2]"), "body is not a JSON object", 0},
      {"cut JSON body", wire::EncodeFrame("{\"request\":"), "body is not a JSON object", 0},
      {"good frame, then garbage", wire::EncodeFrame(R"({"request":"sender data"})") + "garbage and more",
       "bad frame header", 1},
      {"100000 nested arrays", wire::EncodeFrame(Nested(100'000)),
       "body is not a JSON object: containers nested deeper than 127 levels", 0},
      {"request with 100000 nested arrays",
       wire::EncodeFrame(R"({"request":"sender data","data":)" + Nested(100'000) + "}"),
       "body is not a JSON object: containers nested deeper than 127 levels", 0},
  };
  LogCapture log;
  run_coro_test([&]() -> Task<void> {
    auto sink = StartSink({});
    if (sink.port == 0) co_return;
    // Connected before the bad clients and served after each of them.
    tcp::socket held = co_await Connect(sink.port);
    const std::string report = wire::EncodeFrame(R"({"request":"report"})");
    size_t want_lines = 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      tcp::socket bad = co_await Connect(sink.port);
      std::string peer = PeerOf(bad);
      co_await asio::async_write(bad, asio::buffer(c.bytes), asio::use_awaitable);
      // Returns only once the sink has closed the connection.
      EXPECT_EQ(co_await ReadToEnd(bad), "");
      // Looked up only after the connection has ended, so this also requires the error to be
      // logged before the sink closes.
      std::string line = LineAbout(log.text(), peer);
      EXPECT_NE(line.find("[E]"), std::string::npos) << log.text();
      EXPECT_NE(line.find(c.logged), std::string::npos) << log.text();

      co_await asio::async_write(held, asio::buffer(report), asio::use_awaitable);
      EXPECT_EQ(ordered_json::parse(co_await ReadFrame(held)), ordered_json::parse(kSuccess));
      // One line comes from the held client's report, the others from the bad client. Over the
      // nine cases that makes ten, the extra one from the good frame before the garbage.
      want_lines += c.lines + 1;
      EXPECT_EQ(sink.lines->size(), want_lines);
    }
    // New connections are still served.
    tcp::socket fresh = co_await Connect(sink.port);
    co_await asio::async_write(fresh, asio::buffer(report), asio::use_awaitable);
    EXPECT_EQ(ordered_json::parse(co_await ReadFrame(fresh)), ordered_json::parse(kSuccess));
  });
}

TEST(ServerTest, LimitsConnectionsAndClosesIdleOnes) {
  LogCapture log;
  run_coro_test(
      [&]() -> Task<void> {
        ServerOptions opts;
        // Short enough to wait for, yet long enough that both held connections are still open when
        // the third one arrives.
        opts.idle_timeout = 300ms;
        opts.max_connections = 2;
        auto sink = StartSink(std::move(opts));
        if (sink.port == 0) co_return;
        std::vector<tcp::socket> held;
        held.push_back(co_await Connect(sink.port));
        held.push_back(co_await Connect(sink.port));
        // Connecting succeeds even beyond the limit, because the sink accepts first and then
        // closes; the refusal shows only as an end without data.
        tcp::socket extra = co_await Connect(sink.port);
        EXPECT_EQ(co_await ReadToEnd(extra), "");
        EXPECT_NE(LineAbout(log.text(), PeerOf(extra)).find("too many connections"), std::string::npos)
            << log.text();

        // Neither client has sent a byte, so both time out on their own clocks; the second may
        // already be closed when its turn comes.
        for (auto& s : held) {
          EXPECT_EQ(co_await ReadToEnd(s), "");
          EXPECT_NE(LineAbout(log.text(), PeerOf(s)).find("no byte for 300ms"), std::string::npos) << log.text();
        }
        // Their places are free again.
        tcp::socket next = co_await Connect(sink.port);
        co_await asio::async_write(next, asio::buffer(wire::EncodeFrame(R"({"request":"get config"})")),
                                   asio::use_awaitable);
        EXPECT_EQ(ordered_json::parse(co_await ReadFrame(next)), ordered_json::parse(kSuccess));
      },
      5s);
}

}  // namespace
}  // namespace vigil::sink
