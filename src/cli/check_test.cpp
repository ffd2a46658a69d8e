/*
 * Runs CheckConfigFile on files written into temporary trees and compares the verdict and a piece
 * of the report text. Table rows supply either members that are joined to a rootfs key or a whole
 * file. Two further cases cover a host without an identity and a path that does not exist, and a
 * second test pins how close a key must be for NearestKey to suggest it.
 */
#include "cli/check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_tree.h"

namespace vigil::cli {
namespace {

// One row per kind of mistake: the verdict and a line the report must hold.
TEST(CheckConfigFile, OneRowPerKindOfMistake) {
  struct Case {
    const char* name;
    std::string body;  // spliced after the path keys; "RAW:" = the whole file as written
    // The expected verdict: rows that bring only warnings expect true.
    bool ok;
    // Searched for anywhere in the report, so a row does not notice additional findings unless
    // they change the verdict.
    std::string want;
  };
  const std::vector<Case> cases = {
      {"a good file", R"("push":"10.0.0.1:10051","report":"monitor.example:10051","interval":60,
        "collector":{"cpu":true},"logCollectors":[{"enable":true,"path":""}])",
       true, "OK, 0 warnings"},
      {"a wrong type names the key", R"("push":"10.0.0.1:10051","interval":"60")", false,
       "error: parse configuration file"},
      {"a nested wrong type names its path",
       R"("push":"10.0.0.1:10051","collectorConfig":{"if":{"autoDiscoveryInterval":[]}})", false,
       "collectorConfig.if.autoDiscoveryInterval"},
      {"an unknown key, with the nearest", R"("push":"10.0.0.1:10051","colector":{"cpu":true})", true,
       "warning: unknown key \"colector\" is ignored (did you mean \"collector\"?)"},
      {"an unknown nested key", R"("push":"10.0.0.1:10051","logCollectors":[{"enable":true,"pth":"/x"}])", true,
       "warning: unknown key \"logCollectors[0].pth\" is ignored (did you mean \"path\"?)"},
      {"an unknown collector", R"("push":"10.0.0.1:10051","collector":{"cpuu":true})", true,
       "warning: unknown collector \"collector.cpuu\" is ignored (did you mean \"cpu\"?)"},
      {"broken JSON names line and column", "RAW:{\n  \"push\": \"10.0.0.1:10051\",\n  \"interval\": 1,,\n}", false,
       "line 3, column"},
      {"an address without a port", R"("push":"10.0.0.1")", false,
       "error: \"push\" 10.0.0.1 is no \"host:port\" address"},
      {"a port out of range", R"("push":"10.0.0.1:70000")", false, "is no \"host:port\" address"},
      {"no push server", R"("interval":1)", true, "warning: \"push\" is empty: no metric or event will be sent"},
      {"a rule that does not compile", R"("push":"10.0.0.1:10051","logCollectors":[{"enable":true,"path":"/var/log/x",
        "messageConfig":[{"type":"T","regs":["ok","(unclosed"]}]}])",
       false, "error: logCollectors[0].messageConfig[0].regs[1] (unclosed does not compile: missing )"},
      {"a lookback that does not parse",
       R"("push":"10.0.0.1:10051","logCollectors":[{"enable":true,"lookback":"5 min"}])", false,
       "error: logCollectors[0]: failed to parse lookback duration \"5 min\""},
      {"a cap below its floor", R"("push":"10.0.0.1:10051","bufferMemory":1000)", true,
       "warning: config: bufferMemory 1000 is below 1 MiB; 1 MiB (1048576 bytes) is used"},
      {"a duration past the limit", R"("push":"10.0.0.1:10051","interval":99999999999)", true,
       "warning: \"interval\" value 99999999999 exceeds the limit of 31536000 s; using the limit"},
      {"a negative interval", R"("push":"10.0.0.1:10051","interval":-5)", true, "warning: \"interval\" -5 is negative"},
      {"a plugin directory that is missing", R"("push":"10.0.0.1:10051","plugin":"/no/such/plugins")", true,
       "warning: \"plugin\" /no/such/plugins is not a directory"},
      {"a status listener open to the network", R"("push":"10.0.0.1:10051","statusListen":":5591")", true,
       "warning: \"statusListen\" :5591 is reachable beyond this host"},
      {"a remote-write header that would split the request",
       R"("push":"10.0.0.1:10051","remoteWrite":[{"url":"http://10.0.0.9/w","headers":{"X-A":"v\r\nX-B: 1"}}])", false,
       "error: remoteWrite header \"X-A\" is not a valid header field"},
  };
  for (const auto& c : cases) {
    testing::TempTree t;
    // Without an identity the report gains a warning, as the case after the loop shows, and the
    // first row expects none.
    t.Write("etc/.instance_id", "host-1\n");
    // Made in advance so that a stray write of .instance_id could succeed and be caught at the end
    // of the loop.
    t.MakeDir("usr/local/vigil-nox");
    // Empty for ordinary rows, which is also how the choice below tells the two kinds apart.
    const std::string raw = c.body.rfind("RAW:", 0) == 0 ? c.body.substr(4) : "";
    // The body follows the rootfs member after a comma, so it must hold at least one member and no
    // outer braces.
    const std::string path = t.Write(
        "vigil-nox.json",
        raw.empty() ? "{\"rootfs\":\"" + t.root() + "\"," + c.body + "}" : raw);
    const CheckReport r = CheckConfigFile(path);
    const std::string text = r.Text(path);
    // The row's name and the full report are printed on failure, since the loop alone would not
    // show which row broke. EXPECT lets the remaining rows run.
    EXPECT_EQ(r.ok(), c.ok) << c.name << "\n" << text;
    EXPECT_NE(text.find(c.want), std::string::npos) << c.name << "\n" << text;
    // The check writes nothing on the host.
    EXPECT_FALSE(std::filesystem::exists(t.Path("usr/local/vigil-nox/.instance_id"))) << c.name;
  }
  // A host without an identity: the file is still judged (it may be checked
  // before it ships), and the missing identity is said.
  {
    testing::TempTree t;
    t.MakeDir("sys");
    // Both roots point into the tree, where no identity was written. The sys directory is made
    // first because a path that is not a directory adds a warning of its own.
    const std::string path = t.Write("vigil-nox.json", "{\"rootfs\":\"" + t.root() + "\",\"sysfs\":\"" +
                                                           t.Path("sys") + "\",\"push\":\"10.0.0.1:10051\"}");
    const CheckReport r = CheckConfigFile(path);
    EXPECT_TRUE(r.ok()) << r.Text(path);
    EXPECT_NE(r.Text(path).find("warning: no instance identity on this host"), std::string::npos) << r.Text(path);
  }
  // A file that cannot be loaded must give an error, not an empty report, which would count as OK.
  const CheckReport missing = CheckConfigFile("/no/such/vigil-nox.json");
  EXPECT_FALSE(missing.ok());
  EXPECT_NE(missing.Text("/no/such/vigil-nox.json").find("is nonexistent"), std::string::npos);
}

TEST(NearestKey, OnlyCloseKeysAreSuggested) {
  const std::vector<std::string> keys = {"collector", "interval", "push", "report"};
  EXPECT_EQ(NearestKey("colector", keys), "collector");
  EXPECT_EQ(NearestKey("Intervall", keys), "interval");
  EXPECT_EQ(NearestKey("pus", keys), "push");
  EXPECT_EQ(NearestKey("something", keys), "");
}

}  // namespace
}  // namespace vigil::cli
