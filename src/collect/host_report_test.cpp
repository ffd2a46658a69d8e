/*
 * Checks the firmware parser on fixed texts, and the report as a whole against a command table and
 * a loopback server. The fixture sets the global configuration and the two command answers. The
 * helpers then call Send twice on one report and hand back the request bodies the server received,
 * from which the tests judge what was sent and how often.
 */
#include "collect/host_report.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <sys/utsname.h>

#include "config/config.h"
#include "support/commands.h"
#include "support/coro_test.h"
#include "support/frame_server.h"
#include "support/temp_tree.h"

namespace vigil::collect {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using testing::Fixture;
using testing::run_coro_test;

TEST(ParseSystemInfo, FirmwareLines) {
  struct Case {
    const char* name;
    std::string text;
    std::map<std::string, std::string> want;
  } cases[] = {
      {"dell",
       Fixture("dmidecode--t-system--dell-poweredge-r640-3.2.txt"),
       {{"vendor", "Dell Inc."}, {"module", "PowerEdge R640"}, {"sn", "*******"}}},
      {"no firmware table (a VM without /dev/mem)", Fixture("dmidecode--t-SYSTEM--vm.txt"), {}},
      {"blanks around the model", "\tProduct Name:   Oryx Pro  \n", {{"module", "Oryx Pro"}}},
      {"value cut at a second colon", "Serial Number: AB:CD\n", {{"sn", "AB"}}},
      {"a later line wins", "Manufacturer: A\nManufacturer: Acme, Inc.\n", {{"vendor", "Acme, Inc."}}},
      {"other names ignored", "Version: 1\nSKU Number: x\n", {}},
  };
  // The case name is printed on a mismatch, since all cases share this one line.
  for (const auto& c : cases) EXPECT_EQ(ParseSystemInfo(c.text), c.want) << c.name;
}

// dmidecode and ip answered by the command table.
class Report : public ::testing::Test {
 protected:
  void SetUp() override {
    // The configuration is a process-wide global, so it is reset here to keep one test's changes
    // out of the next.
    config::G = config::GlobalConfig();
    config::G.Host = "h1";
    config::G.ProductPrefx = "qrtnox--";
    env_.commands.Answer("dmidecode -t SYSTEM|grep -E \"Manufacturer|Product Name|Serial Number\"",
                         "\tManufacturer: Acme, Inc.\n\tProduct Name: X1\n\tSerial Number: S9\n");
    // The trailing blank and empty lines are there to be trimmed: the report must carry the route
    // text without them.
    env_.commands.Answer("ip route", "default via 192.0.2.1 dev eth0 \n\n");
  }
  testing::TestEnv env_;
  HostReport report_{env_.env()};
};

// The receiver is spawned before the first Send, so that it can take the frame while Send waits
// for its answer. The two uptimes differ, which shows in the body which of the calls was sent.
core::Task<void> TwoRuns(HostReport& report, tcp::acceptor& acceptor, std::vector<std::string>& bodies) {
  core::Spawn("server", testing::ReceiveFrames(acceptor, bodies));
  co_await report.Send(300.5);
  co_await report.Send(900);
}

std::vector<std::string> RunTwiceAgainstAServer(HostReport& report) {
  std::vector<std::string> bodies;
  EXPECT_TRUE(run_coro_test([&]() -> core::Task<void> {
    tcp::acceptor acceptor(co_await asio::this_coro::executor, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    // Port 0 lets the kernel choose a free port; the address has to be in the configuration before
    // Send runs.
    config::G.Report = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
    co_await TwoRuns(report, acceptor, bodies);
  }));
  return bodies;
}

TEST_F(Report, SentOnceEvenWhenTheFirstFails) {
  std::vector<std::string> bodies = RunTwiceAgainstAServer(report_);
  ASSERT_EQ(bodies.size(), 1u);
  auto j = nlohmann::json::parse(bodies[0]);
  EXPECT_EQ(j["request"], "report");
  EXPECT_EQ(j["uuid"], "qrtnox--h1");
  // 300.5 belongs to the first call; a report from the second would carry 900.
  EXPECT_EQ(j["uptime"], 300.5);
  EXPECT_EQ(j["server_now"], 0);
  EXPECT_TRUE(j["network"].is_null());
  EXPECT_EQ(j["ip_route"], "default via 192.0.2.1 dev eth0");
  struct utsname u;
  ASSERT_EQ(::uname(&u), 0);
  EXPECT_EQ(j["uname"]["Release"], u.release);
  EXPECT_EQ(j["uname"]["Sysname"], u.sysname);
  EXPECT_TRUE(report_.sent());
  EXPECT_EQ(report_.systemInfo().at("vendor"), "Acme, Inc.");
  EXPECT_EQ(report_.systemInfo().at("module"), "X1");
  EXPECT_EQ(report_.systemInfo().at("sn"), "S9");
  EXPECT_EQ(env_.commands.keys().size(), 2u) << "each tool once, over two sends";
}

TEST_F(Report, OtherProductsFillTheFactsButSendNothing) {
  // Overrides the prefix from SetUp before the run; Send reads it only after the facts are stored.
  config::G.ProductPrefx = "lum";
  EXPECT_TRUE(RunTwiceAgainstAServer(report_).empty());
  EXPECT_EQ(report_.systemInfo().at("sn"), "S9");
}

TEST_F(Report, MissingToolsLeaveTheFactsEmpty) {
  // A second environment in which no command has an answer, unlike env_ of the fixture.
  testing::TestEnv none;
  HostReport report(none.env());
  config::G.ProductPrefx = "lum";
  EXPECT_TRUE(run_coro_test([&]() -> core::Task<void> { co_await report.Send(10); }));
  EXPECT_TRUE(report.systemInfo().empty());
  // The flag tells that Send has acted, not that a request went out: it is true here although the
  // product check ended the call.
  EXPECT_TRUE(report.sent());
  EXPECT_EQ(none.commands.keys().size(), 1u) << "dmidecode only: nothing is sent for this product";
}

}  // namespace
}  // namespace vigil::collect
