/*
 * Checks the port table and port list parsers on fixed text, then drives both collectors end to
 * end. The collector tests run in a scratch working directory, because the port files are found by
 * relative path, and they switch the "port" collector on in the global config, which is put back
 * afterwards. One test opens real sockets and lets the host's own "ss" find them. The failure test
 * swaps in canned command answers, so that bad output and a failing exit can be produced at will.
 */
#include "collect/ports.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/config.h"
#include "support/commands.h"
#include "support/coro_test.h"
#include "support/temp_tree.h"

#include "core/text.h"

namespace vigil::collect {
namespace {

using testing::Fixture;
using testing::LogCapture;
using testing::run_coro_test;
using testing::TempTree;

TEST(ParseListeningPorts, Tables) {
  using Set = std::set<int64_t>;
  // An empty err means the table must parse and want is compared; otherwise the message alone is
  // checked and want is left empty.
  struct Case {
    std::string name;
    std::string text;
    Set want;
    std::string err;
  } cases[] = {
      {"real tcp", Fixture("ss--t-l-n--vm-with-loopback-listener.txt"), Set{18080, 2024}, ""},
      {"real udp incl. ipv6", Fixture("ss--u-a-n--vm-with-udp-sockets.txt"), Set{45666, 18125, 18126}, ""},
      {"four fields", "Recv-Q Send-Q Local Peer\n0 128 *:22 *:*\n", Set{22}, ""},
      {"header only", "State Recv-Q Send-Q Local Address:Port Peer Address:Port\n", Set{}, ""},
      {"empty", "", Set{}, ""},
      {"duplicates collapse", "h\nLISTEN 0 1 0.0.0.0:22 0.0.0.0:*\nLISTEN 0 1 [::]:22 [::]:*\n", Set{22}, ""},
      {"odd row", "h\nLISTEN 0 1 0.0.0.0:22 0.0.0.0:* users:((x))\n", {}, "output of sh format not supported"},
      {"bad port", "h\nLISTEN 0 1 0.0.0.0:ssh 0.0.0.0:*\n", {}, "parse port to int64 fail: parsing \"ssh\": invalid syntax"},
  };
  for (const auto& c : cases) {
    // In "four fields" the address is "*:22" in the third column. The "odd row" has six fields,
    // which fits neither known layout, and "[::]:22" shows why the last ":" is the one that
    // counts.
    auto r = ParseListeningPorts(c.text);
    if (c.err.empty()) {
      EXPECT_FALSE(r.err) << c.name << ": " << r.err.message();
      EXPECT_EQ(r.value, c.want) << c.name;
    } else {
      EXPECT_EQ(r.err.message(), c.err) << c.name;
    }
  }
}

// Eight lines hold data or errors and four of them give points, in file order. "port=80 a b" fails
// for its third field, while "a,,b" is accepted and keeps its empty middle tag.
TEST(PortFile, LinesTagsAndFormatErrors) {
  LogCapture cap;
  auto lines = ParsePortFile(
      "  # listeners we care about\r\n\r\nport=80\rport=22  app=sshd,team=ops\nport=abc\n8080\n"
      "port=80 a b\nport=9 a,,b\n\t# indented comment\nport=+443\n");
  // Ports 22 and 443 count as listening. "port=+443" therefore gets the value 1 through its parsed
  // number, though its tag keeps the plus sign as written.
  std::vector<Point> points = PortPoints(lines, {22, 443}, "tcp.port.listen", "conf/tcpport.conf");
  struct Want {
    std::vector<std::string> tags;
    int64_t value;
  } want[] = {
      {{"port=80"}, 0},
      {{"port=22", "app=sshd", "team=ops"}, 1},
      {{"port=9", "a", "", "b"}, 0},
      {{"port=+443"}, 1},
  };
  ASSERT_EQ(points.size(), std::size(want));
  for (size_t i = 0; i < points.size(); ++i) {
    EXPECT_EQ(points[i].Metric, "tcp.port.listen");
    EXPECT_EQ(points[i].Tags, want[i].tags) << i;
    EXPECT_EQ(points[i].Value, wire::Value{want[i].value}) << i;
  }
  for (const char* bad : {"port=abc", "8080", "port=80 a b"}) {
    EXPECT_TRUE(cap.Contains(std::string("E: line: [") + bad + "] of conf/tcpport.conf format error")) << bad;
  }
  // The indented comment must be dropped without a log line, so "#" has to be looked for after
  // trimming.
  EXPECT_FALSE(cap.Contains("comment"));
  EXPECT_TRUE(ParsePortFile(" \n\r\n ").empty());
}

// A socket the test holds open, on a free loopback port.
class Socket {
 public:
  explicit Socket(int type) : fd_(::socket(AF_INET, type, 0)) {
    // Zeroing leaves sin_port at 0, which makes bind pick a free port; getsockname then fills in
    // the one chosen.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // A stream socket shows up as listening after listen(), whereas a datagram socket has no such
    // state and needs just the bind.
    if (type == SOCK_STREAM) {
      EXPECT_EQ(::listen(fd_, 1), 0);
    }
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    // The kernel reports the port in network byte order.
    port_ = ntohs(a.sin_port);
  }
  ~Socket() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// Runs in a scratch working directory, where the port files live.
class PortCollectors : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved before the first change, so that TearDown restores the config as it was.
    saved_ = config::G;
    config::G.Collector["port"] = true;
    char buf[4096];
    ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
    cwd_ = buf;
    ASSERT_EQ(::chdir(tree_.root().c_str()), 0);
  }
  void TearDown() override {
    // Leaves the scratch directory while it still exists: tree_ is destroyed after TearDown.
    EXPECT_EQ(::chdir(cwd_.c_str()), 0);
    config::G = saved_;
  }
  // Drives one collector coroutine to its end and hands back its points. The lambda may capture by
  // reference because the locals outlive the run.
  std::vector<Point> Run(core::Task<std::vector<Point>> (*collector)(core::Env), core::Env env = core::SystemEnv()) {
    std::vector<Point> out;
    EXPECT_TRUE(run_coro_test([&]() -> core::Task<void> { out = co_await collector(env); }));
    return out;
  }
  TempTree tree_;
  config::GlobalConfig saved_;
  std::string cwd_;
};

TEST_F(PortCollectors, RealSocketsOnTheHost) {
  Socket tcp(SOCK_STREAM), udp(SOCK_DGRAM);
  Socket closed(SOCK_DGRAM);  // bound for UDP, so no TCP listener has its port
  tree_.Write("conf/tcpport.conf",
              "port=" + std::to_string(tcp.port()) + " app=web\nport=" + std::to_string(closed.port()) + "\n");
  tree_.Write("conf/udpport.conf", "port=" + std::to_string(udp.port()) + "\n");
  auto t = Run(TCPPortMetrics);
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].Tags, (std::vector<std::string>{"port=" + std::to_string(tcp.port()), "app=web"}));
  EXPECT_EQ(t[0].Value, wire::Value{int64_t{1}});
  // The second line of the file has no extra tags and a port without a TCP listener, which still
  // yields a point, with value 0.
  EXPECT_EQ(t[1].Value, wire::Value{int64_t{0}});
  auto u = Run(UDPPortMetrics);
  ASSERT_EQ(u.size(), 1u);
  EXPECT_EQ(u[0].Metric, "udp.port.listen");
  EXPECT_EQ(u[0].Value, wire::Value{int64_t{1}});
}

TEST_F(PortCollectors, MissingFileOffSwitchAndFailingTool) {
  {
    // Scoped, so this capture ends before the one further down begins.
    LogCapture cap;
    EXPECT_TRUE(Run(TCPPortMetrics).empty());
    EXPECT_TRUE(cap.Contains("E: read conf/tcpport.conf fail open conf/tcpport.conf: no such file or directory"))
        << cap.text();
  }
  tree_.Write("conf/tcpport.conf", "port=22\n");
  // The port file exists by now, so an empty result can come from the switch alone.
  config::G.Collector["port"] = false;
  EXPECT_TRUE(Run(TCPPortMetrics).empty());
  config::G.Collector["port"] = true;
  // An "ss" that prints what no table reader understands, then one that fails.
  testing::TestEnv odd;
  // A row of two fields fails the whole table. The answer is keyed by the command line as run, "ss
  // -t -l -n", while the log text spells it "ss -tln".
  odd.commands.Answer("ss -t -l -n", "header\none two\n");
  LogCapture cap;
  EXPECT_TRUE(Run(TCPPortMetrics, odd.env()).empty());
  EXPECT_TRUE(cap.Contains("E: ss -tln exec fail output of sh format not supported")) << cap.text();
  testing::TestEnv failing;
  // Exit status 1 with no output must end in an error, not in a table without ports.
  failing.commands.Answer("ss -t -l -n", "", 1);
  EXPECT_TRUE(Run(TCPPortMetrics, failing.env()).empty());
  EXPECT_TRUE(cap.Contains("E: ss -tln exec fail exit status 1")) << cap.text();
  EXPECT_EQ(failing.commands.asked()[0].argv, (std::vector<std::string>{"sh", "-c", "ss -t -l -n"}));
}

}  // namespace
}  // namespace vigil::collect
