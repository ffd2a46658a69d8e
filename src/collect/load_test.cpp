/*
 * Checks the load collector at three levels: parsing text, building points from given averages,
 * and Metrics on a temporary proc tree. The fixture ties one collector to a CpuStats object and to
 * the global configuration, so its tests change the product prefix, the switch, the file or the
 * CPU sample and call Metrics again to see the effect.
 */
#include "collect/load.h"

#include <gtest/gtest.h>

#include <string>

#include "collect/cpu.h"
#include "config/config.h"
#include "core/host_paths.h"
#include "core/text.h"
#include "support/commands.h"
#include "support/coro_test.h"
#include "support/host_tree.h"
#include "support/points.h"
#include "support/temp_tree.h"

namespace vigil::collect {
namespace {

using testing::Fixture;

using testing::ExpectPoints;
using testing::Want;

// A wrong shape quotes the whole trimmed line, a bad number only its word. "nan" parses and is
// refused by the finite check, while "1e999" is already out of range for a double.
TEST(ParseLoadAvg, Texts) {
  struct Case {
    std::string text;
    LoadAvg want;
    std::string err;
  } cases[] = {
      {Fixture("proc--loadavg--vm.txt"), {0.33, 0.55, 0.39, 1, 119}, ""},
      {"  12.5\t0 100.25 30/4000  \n", {12.5, 0, 100.25, 30, 4000}, ""},
      {"", {}, "invalid loadavg "},
      {"0.1 0.2 0.3\n", {}, "invalid loadavg 0.1 0.2 0.3"},
      {" 0.1 0.2 0.3 5 77\n", {}, "invalid loadavg 0.1 0.2 0.3 5 77"},
      {"x 0.2 0.3 1/2", {}, "invalid loadavg number \"x\""},
      {"0.1 0.2 0.3x 1/2", {}, "invalid loadavg number \"0.3x\""},
      {"0.1 nan 0.3 1/2", {}, "invalid loadavg number \"nan\""},
      {"0.1 0.2 1e999 1/2", {}, "invalid loadavg number \"1e999\""},
      {"0.1 0.2 0.3 /2", {}, "invalid loadavg number \"\""},
      {"0.1 0.2 0.3 1/", {}, "invalid loadavg number \"\""},
      {"0.1 0.2 0.3 1/2/3", {}, "invalid loadavg number \"2/3\""},
      {"0.1 0.2 0.3 a/2", {}, "invalid loadavg number \"a\""},
  };
  for (const auto& c : cases) {
    auto r = ParseLoadAvg(c.text);
    // An empty err marks a row that must parse; for the others only the message is compared, so
    // their want stays empty.
    if (c.err.empty()) {
      EXPECT_FALSE(r.err) << c.text << ": " << r.err.message();
      EXPECT_EQ(r.value, c.want) << c.text;
    } else {
      EXPECT_EQ(r.err.message(), c.err) << c.text;
    }
  }
}

TEST(LoadPoints, PlainAndExtended) {
  // Powers of two divide by 8 exactly, giving 0.5, 0.25 and 0.125.
  LoadAvg load{4.0, 2.0, 1.0, 3, 200};
  struct Case {
    std::string name;
    bool extended;
    int cpus;
    std::vector<Want> want;
  } cases[] = {
      {"plain ignores the CPU count",
       false,
       0,
       {{"load.1min", {}, 4.0}, {"load.5min", {}, 2.0}, {"load.15min", {}, 1.0}}},
      {"extended, 8 CPUs",
       true,
       8,
       {{"system.cpu.load", {"percpu", "avg1"}, 4.0 / 8},
        {"system.cpu.load", {"percpu", "avg5"}, 2.0 / 8},
        {"system.cpu.load", {"percpu", "avg15"}, 1.0 / 8},
        {"system.cpu.load", {"all", "avg1"}, 4.0},
        {"system.cpu.load", {"all", "avg5"}, 2.0},
        {"system.cpu.load", {"all", "avg15"}, 1.0}}},
      {"extended, no CPU count", true, 0, {}},
      {"extended, negative CPU count", true, -1, {}},
  };
  for (const auto& c : cases) ExpectPoints(LoadPoints(load, c.extended, c.cpus), c.want, c.name);
}

class LoadMetricsTest : public testing::HostTreeTest {
 protected:
  // load_ is already built when SetUp runs; the procfs path set here still takes effect because
  // Metrics asks for the path on each call.
  void SetUp() override {
    env_.paths.procfs = tree_.Path("proc");
    config::G.Collector["load"] = true;
  }
  testing::TestEnv env_;
  CpuStats cpus_{2};
  // Declared last, since its constructor uses env_ and takes the address of cpus_.
  LoadCollector load_{env_.env(), cpus_};
};

TEST_F(LoadMetricsTest, PlainProductReadsTheFile) {
  config::G.ProductPrefx = "qrtnox--";
  tree_.Write("proc/loadavg", Fixture("proc--loadavg--vm.txt"));
  ExpectPoints(load_.Metrics(), {{"load.1min", {}, 0.33}, {"load.5min", {}, 0.55}, {"load.15min", {}, 0.39}}, "plain");
  // The file is still there, so the empty result comes from the switch alone.
  config::G.Collector["load"] = false;
  EXPECT_TRUE(load_.Metrics().empty());
}

TEST_F(LoadMetricsTest, ExtendedNeedsACpuSample) {
  config::G.ProductPrefx = "lum";
  tree_.Write("proc/loadavg", "4.00 2.00 1.00 2/300 4242\n");
  // Assignment keeps the object at the address load_ holds. Until Update has seen a sample, the
  // extended layout yields nothing, even with 8 passed here.
  cpus_ = CpuStats(8);
  EXPECT_TRUE(load_.Metrics().empty());

  cpus_.Update("cpu 1 2 3 4\n");
  auto points = load_.Metrics();
  ASSERT_EQ(points.size(), 6u);
  EXPECT_EQ(points[0].Tags, (std::vector<std::string>{"percpu", "avg1"}));
  EXPECT_EQ(points[0].Value, wire::Value(0.5));
  EXPECT_EQ(points[3].Tags, (std::vector<std::string>{"all", "avg1"}));
  EXPECT_EQ(points[3].Value, wire::Value(4.0));
}

TEST_F(LoadMetricsTest, ErrorsAreLogged) {
  struct Case {
    std::string content;  // "" = no file
    std::string line;
  } cases[] = {
      {"", "open " + tree_.Path("proc/loadavg") + ": no such file or directory"},
      {"0.33 0.55 0.39 119 19732\n", "invalid loadavg 0.33 0.55 0.39 119 19732"},
      {"0.33 0.55\n", "invalid loadavg 0.33 0.55"},
  };
  // Row order matters: the first row needs the file to be absent, and the later ones create and
  // overwrite it.
  for (const auto& c : cases) {
    if (!c.content.empty()) tree_.Write("proc/loadavg", c.content);
    // A capture per row keeps a line logged by an earlier row from satisfying this one.
    testing::LogCapture cap;
    EXPECT_TRUE(load_.Metrics().empty()) << c.line;
    EXPECT_TRUE(cap.Contains(": " + c.line + "\n")) << cap.text();
  }
}

}  // namespace
}  // namespace vigil::collect
