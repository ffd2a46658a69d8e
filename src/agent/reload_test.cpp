/*
 * Checks a configuration reload at three levels: how PlanReload sorts the differing keys, how
 * CopyKeys moves the named ones, and what Reload does with real files on disk. The first two work
 * on GlobalConfig values built in memory. The last goes through config::G and the process-wide
 * host paths, so it saves and restores both, and it must parse and remember a first file before
 * any reload has something to compare with.
 */
#include "agent/reload.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/host_paths.h"
#include "support/coro_test.h"
#include "support/temp_tree.h"

namespace vigil::agent {
namespace {

using config::GlobalConfig;

// Both lists are compared as vectors, so order counts as well as membership. The same top-level
// key can land in either list: collectorConfig is live when only the interface names differ, and
// waits once discovery is switched on.
TEST(PlanReload, SplitsChangedKeysIntoLiveAndRestart) {
  GlobalConfig base;
  base.Push = "10.0.0.1:10051";
  base.Interval = 60;
  base.Collector = {{"cpu", true}};
  // The log rule case edits element 0, so the base must already hold one.
  base.LogCollectors.resize(1);
  base.LogCollectors[0].Enable = true;
  struct Case {
    const char* name;
    std::function<void(GlobalConfig&)> edit;
    std::vector<std::string> live, restart;
  } cases[] = {
      {"the same file", [](GlobalConfig&) {}, {}, {}},
      {"interval and a switch",
       [](GlobalConfig& c) {
         c.Interval = 10;
         c.Collector["mem"] = true;
       },
       {"interval", "collector"},
       {}},
      {"a log rule", [](GlobalConfig& c) { c.LogCollectors[0].MessageConfigs.push_back({"T", "", {}, {"x"}, 0, 0}); },
       {"logCollectors"}, {}},
      {"buffer caps, and the spool directory that waits",
       [](GlobalConfig& c) {
         c.BufferMemory = 2 << 20;
         c.BufferDir = "/var/spool/x";
         c.BufferDisk = 4 << 20;
       },
       {"bufferMemory", "bufferDisk"},
       {"bufferDir"}},
      {"host paths, profiling and the identity wait",
       [](GlobalConfig& c) {
         // Set in a different order from the one expected below: the plan follows the file's
         // order, not the order of the edits.
         c.Rootfs = "/host";
         c.PprofListen = "127.0.0.1:1";
         c.Host = "other";
       },
       {},
       {"host", "rootfs", "pprofListen"}},
      {"the interface list without discovery",
       [](GlobalConfig& c) { c.CollectorConfig.If.DefaultIfNames = {"eth9"}; }, {"collectorConfig"}, {}},
      {"discovery switched on",
       [](GlobalConfig& c) { c.CollectorConfig.If.AutoDiscoveryInterval = 30; }, {}, {"collectorConfig"}},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so no edit carries over into the next.
    GlobalConfig next = base;
    c.edit(next);
    const ReloadPlan plan = PlanReload(base, next);
    EXPECT_EQ(plan.live, c.live) << c.name;
    EXPECT_EQ(plan.restart, c.restart) << c.name;
  }
}

TEST(CopyKeys, CopiesTheNamedKeysOnly) {
  GlobalConfig from, to;
  from.Interval = 5;
  // Differs on both sides and is not named in the call, so a copy of the whole configuration would
  // show up as "/host" in `to`.
  from.Rootfs = "/host";
  from.CollectorConfig.If.SetDefaultIfNames({"eth1"});
  to.Interval = 60;
  to.Rootfs = "/";
  CopyKeys(from, to, {"interval", "collectorConfig"});
  EXPECT_EQ(to.Interval, 5);
  EXPECT_EQ(to.Rootfs, "/");
  EXPECT_EQ(to.CollectorConfig.If.GetDefaultIfNames(), std::vector<std::string>{"eth1"});
}

// The running configuration and host paths, as they were before the test.
class Saved {
 public:
  Saved() : g_(config::G), paths_(core::GetHostPaths()) {}
  // Runs as well when a failed ASSERT leaves the test early, so later tests in the process do not
  // inherit its configuration.
  ~Saved() {
    config::G = g_;
    core::SetHostPaths(paths_);
  }

 private:
  GlobalConfig g_;
  core::HostPaths paths_;
};

TEST(Reload, AppliesLiveKeysKeepsRestartKeysAndRefusesABadFile) {
  // Must come before Parse, which overwrites config::G.
  Saved saved;
  testing::TempTree t;
  t.Write("etc/.instance_id", "host-1\n");
  // Repeated in each version meant to load, so that rootfs itself never counts as a change.
  const std::string root = "\"rootfs\":\"" + t.root() + "\"";
  const std::string path = t.Write("vigil-nox.json", "{" + root + ",\"push\":\"10.0.0.1:10051\",\"interval\":60}");
  ASSERT_FALSE(config::Parse(path, false));
  // Sets the baseline the first Reload compares with; it has to follow Parse, while config::G
  // still holds just what the file gave.
  RememberLoaded(config::G);
  const core::HostPaths paths = core::GetHostPaths();

  // A live key and a restart key: the first changes, the second stays,
  // and so do the running host paths.
  t.Write("vigil-nox.json", "{" + root + ",\"push\":\"10.0.0.1:10051\",\"interval\":15,\"procfs\":\"" +
                                t.Path("proc2") + "\"}");
  EXPECT_TRUE(Reload(path));
  EXPECT_EQ(config::G.Interval, 15);
  EXPECT_EQ(config::G.Procfs, "");
  EXPECT_EQ(core::GetHostPaths().Proc("x"), paths.Proc("x"));

  // The restart key is judged against what runs: named again while the file
  // still differs, not named once the file is reverted.
  const std::string changed = "reload: procfs changed";
  {
    testing::LogCapture cap;
    // True means the file was accepted, not that something changed: this second reload reads the
    // same content again.
    EXPECT_TRUE(Reload(path));
    EXPECT_TRUE(cap.Contains(changed)) << cap.text();
  }
  // Interval 15 already runs and procfs is gone again, so neither list has an entry left.
  t.Write("vigil-nox.json", "{" + root + ",\"push\":\"10.0.0.1:10051\",\"interval\":15}");
  {
    // A new capture, because the text of the previous one contains the very message that must be
    // absent here.
    testing::LogCapture cap;
    EXPECT_TRUE(Reload(path));
    EXPECT_FALSE(cap.Contains(changed)) << cap.text();
    EXPECT_TRUE(cap.Contains("holds no change")) << cap.text();
  }

  // What the check refuses changes nothing: a wrong type, broken JSON, a
  // rule that does not compile, a missing file.
  for (const std::string& body : {"{" + root + ",\"interval\":\"5\"}", std::string("{\"interval\":5,,}"),
                                 "{" + root + ",\"interval\":5,\"logCollectors\":[{\"enable\":true,\"path\":\"/x\","
                                              "\"messageConfig\":[{\"type\":\"T\",\"regs\":[\"(\"]}]}]}"}) {
    t.Write("vigil-nox.json", body);
    EXPECT_FALSE(Reload(path)) << body;
    // The broken JSON and the bad rule both carry interval 5, so a file applied in part before its
    // refusal would show 5 here instead of 15.
    EXPECT_EQ(config::G.Interval, 15) << body;
  }
  EXPECT_FALSE(Reload(t.Path("missing.json")));
  EXPECT_EQ(config::G.Interval, 15);
}

}  // namespace
}  // namespace vigil::agent
