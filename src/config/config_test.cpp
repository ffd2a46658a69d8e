/*
 * Drives Parse against throwaway host trees and checks what it leaves in the global G, in the
 * identity state file and in the log. A test builds a Host, writes side files or overrides into
 * the tree, starts a log capture if it needs one, and only then calls Parse. An error converts to
 * true, so ASSERT_FALSE(Parse(...)) means success. G is shared by the whole process and the tests
 * call Parse repeatedly, so the expected defaults hold only if each call starts from them again.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <limits>

#include "core/host_paths.h"
#include "core/log.h"
#include "support/coro_test.h"
#include "support/temp_tree.h"

namespace vigil::config {
namespace {

using testing::LogCapture;
using testing::TempTree;

// A host tree with an identity, and a configuration file pointing into it.
struct Host {
  TempTree t;
  Host() {
    // The blanks and the newline are deliberate: the identity has to come out as "abc-123". The
    // directory made next is where Parse writes the identity back, and one test removes it to make
    // that write fail.
    t.Write("etc/.instance_id", "  abc-123\n");
    t.MakeDir("usr/local/vigil-nox");
  }
  // `extra` is spliced into the JSON object after the path keys.
  std::string Config(const std::string& extra, const std::string& name = "vigil-nox.json") const {
    // The comma is added only for a non-empty `extra`, since a trailing comma would not be valid
    // JSON. The paths go in unescaped, so the tree's root must hold no quote or backslash.
    std::string body = "{\"rootfs\":\"" + t.root() + "\",\"sysfs\":\"" + t.Path("sys") + "\"";
    if (!extra.empty()) body += "," + extra;
    body += "}";
    // The file name matters: side files are looked up beside it, so "vigil-nox.json" brings in
    // "vigil-nox-test.json" and "vigil-nox-user.json" when they exist.
    return t.Write("etc/vigil-nox/" + name, body);
  }
};

TEST(Parse, DefaultsAndIdentityFile) {
  Host h;
  // The "host" key must lose to the identity file, the capitalised "Debug" must still be
  // recognised, and an unknown key with nested content must be skipped without an error.
  ASSERT_FALSE(Parse(h.Config(R"("host":"ignored","Debug":false,"unknownKey":{"x":[1]})")));
  EXPECT_EQ(G.Host, "abc-123");
  EXPECT_EQ(G.ProductPrefx, "qrtnox--");
  EXPECT_EQ(G.ConfigInterval, 10);
  EXPECT_EQ(G.Interval, 0);
  EXPECT_FALSE(G.CollectorOn("cpu"));
  EXPECT_EQ(G.PprofListen, "127.0.0.1:5590");
  // The identity state file: the bare identity, mode 0644.
  EXPECT_EQ(h.t.Read("usr/local/vigil-nox/.instance_id"), "abc-123");
  struct stat st;
  ASSERT_EQ(::stat(h.t.Path("usr/local/vigil-nox/.instance_id").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions alone.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Parse also publishes the roots it read to the process-wide host paths, not just to G.
  EXPECT_EQ(core::GetHostPaths().rootfs, h.t.root());
}

// The buffer keys: defaults when absent, caps raised to 1 MiB and the age
// limit kept in range, each with a line naming the key.
TEST(Parse, BufferKeys) {
  struct Case {
    const char* name;
    std::string json;
    int64_t memory, disk, age;
    const char* line;  // "" = none expected
  };
  // Each case moves one key out of range, apart from the first two, so the other columns show that
  // neighbours keep their defaults. A cap of 1000 is raised to 1048576, while 2097152 (2 MiB)
  // passes unchanged. An explicit 0 counts as too small, not as absent.
  const std::vector<Case> cases = {
      {"absent", "", kDefaultBufferMemory, kDefaultBufferDisk, kDefaultBufferMaxAge, ""},
      {"as given", R"("bufferMemory":2097152,"bufferDisk":3145728,"bufferMaxAge":60)", 2097152, 3145728, 60, ""},
      {"memory too small", R"("bufferMemory":1000)", kMinBufferBytes, kDefaultBufferDisk, kDefaultBufferMaxAge,
       "[W] config: bufferMemory 1000 is below 1 MiB; 1 MiB (1048576 bytes) is used"},
      {"disk zero", R"("bufferDisk":0)", kDefaultBufferMemory, kMinBufferBytes, kDefaultBufferMaxAge,
       "[W] config: bufferDisk 0 is below 1 MiB; 1 MiB (1048576 bytes) is used"},
      {"age past the limit", R"("bufferMaxAge":9223372036854775807)", kDefaultBufferMemory, kDefaultBufferDisk,
       kMaxDurationSeconds, "[W] config: bufferMaxAge 9223372036854775807 is out of range"},
  };
  for (const auto& c : cases) {
    Host h;
    // The capture has to exist before Parse runs, or the warning would be missed.
    testing::LogCapture cap;
    ASSERT_FALSE(Parse(h.Config(c.json))) << c.name;
    EXPECT_EQ(G.BufferMemory, c.memory) << c.name;
    EXPECT_EQ(G.BufferDisk, c.disk) << c.name;
    EXPECT_EQ(G.BufferMaxAge, c.age) << c.name;
    EXPECT_EQ(G.BufferDir, "") << c.name;
    if (*c.line) {
      EXPECT_TRUE(cap.Contains(c.line)) << c.name << "\n" << cap.text();
    } else {
      // This prefix is common to the warnings of all three keys, so its absence shows that none of
      // them was logged.
      EXPECT_FALSE(cap.Contains("[W] config: buffer")) << c.name << "\n" << cap.text();
    }
  }
}

// Zero is treated like a missing key and gives 10, whereas 3 is taken as it stands.
TEST(Parse, ConfigInterval) {
  struct Case {
    std::string extra;
    int64_t want;
  } cases[] = {{"", 10}, {R"("config_interval":0)", 10}, {R"("config_interval":3)", 3}};
  for (const auto& c : cases) {
    Host h;
    ASSERT_FALSE(Parse(h.Config(c.extra))) << c.extra;
    EXPECT_EQ(G.ConfigInterval, c.want) << c.extra;
  }
}

TEST(Parse, KeysIgnoreCaseAndNestedRecordsDecode) {
  Host h;
  ASSERT_FALSE(Parse(h.Config(
      R"("DEBUG":true,"Push":"1.2.3.4:10051","collector":{"cpu":true,"mem":false},)"
      R"("collectorConfig":{"IF":{"defaultIfNames":["eth0"],"autoDiscoveryInterval":60}},)"
      R"("scrapeConfig":[{"interval":15,"url":"http://x/metrics","config":{"m":{"type":"ps","multiple":0.5,"tags":["a"]}}}],)"
      R"("debug_conf":{"gpu_num":2})")));
  EXPECT_TRUE(G.Debug);
  EXPECT_TRUE(log::DebugEnabled());
  // Parse switched on debug logging for the whole process, so it is switched off again before
  // other tests run.
  log::SetDebugEnabled(false);
  EXPECT_EQ(G.Push, "1.2.3.4:10051");
  EXPECT_TRUE(G.CollectorOn("cpu"));
  EXPECT_FALSE(G.CollectorOn("mem"));
  EXPECT_EQ(G.CollectorConfig.If.GetDefaultIfNames(), std::vector<std::string>{"eth0"});
  EXPECT_EQ(G.CollectorConfig.If.AutoDiscoveryInterval, 60);
  ASSERT_EQ(G.ScrapeConfigs.size(), 1u);
  // 0.5 has an exact binary form, so comparing for equality is sound here.
  EXPECT_EQ(G.ScrapeConfigs[0].Config.at("m").Multiple, 0.5);
  EXPECT_EQ(G.DebugConf.GpuNum, 2);
}

TEST(Parse, Failures) {
  Host h;
  // The files are written while this array is built, each under its own name, so all exist before
  // the first Parse. Columns in error texts count from 1: in {"interval":1e400} the number starts
  // at column 13. Nested fields are named by their dotted path, and 9223372036854775808 is one
  // above the largest int64_t.
  struct Case {
    std::string path;
    std::string want;  // error text, or a fragment of it
  } cases[] = {
      {"", "use -c to specify configuration file"},
      {h.t.Path("nope.json"), "configuration file " + h.t.Path("nope.json") + " is nonexistent"},
      {h.t.Write("empty.json", " \n"), "parse configuration file " + h.t.Path("empty.json") + " fail "},
      {h.t.Write("bad.json", "{debug:"), "parse configuration file " + h.t.Path("bad.json") + " fail "},
      {h.t.Write("type.json", R"({"debug":"yes"})"), "\"debug\" of type bool"},
      {h.t.Write("nested.json", R"({"collectorConfig":{"if":{"defaultIfNames":"eth0"}}})"),
       "\"collectorConfig.if.defaultIfNames\""},
      {h.t.Write("float.json", R"({"interval":1.5})"), "\"interval\" of type integer"},
      // Above INT64_MAX: must not wrap to -1 (which would stop every group).
      {h.t.Write("u64.json", R"({"interval":18446744073709551615})"),
       "cannot unmarshal number 18446744073709551615 into field \"interval\" of type integer"},
      {h.t.Write("u64nested.json", R"({"scrapeConfig":[{"interval":9223372036854775808}]})"),
       "cannot unmarshal number 9223372036854775808 into field \"scrapeConfig.interval\" of type integer"},
      {h.t.Write("toobig.json", R"({"interval":1e400})"),
       "parse configuration file " + h.t.Path("toobig.json") + " fail number out of range 1e400 at line 1, column 13"},
      {h.t.Write("null.json", "null"),
       "parse configuration file " + h.t.Path("null.json") + " fail cannot unmarshal null into a value of type object"},
      {h.t.Write("array.json", "[]"), "parse configuration file " + h.t.Path("array.json") +
                                          " fail cannot unmarshal array into a value of type object"},
      {h.t.Write("number.json", "7"), "fail cannot unmarshal number 7 into a value of type object"},
      {h.t.MakeDir("adir.json"), "read configuration file " + h.t.Path("adir.json") + " fail open " +
                                     h.t.Path("adir.json") + ": not a regular file"},
  };
  for (const auto& c : cases) {
    core::Error e = Parse(c.path);
    ASSERT_TRUE(e) << c.path;
    // A fragment is enough, because several messages go on with parser details that the table
    // doesn't spell out.
    EXPECT_NE(e.message().find(c.want), std::string::npos) << e.message();
  }
}

// The limit itself is allowed: 31536000 passes silently, while 31536001 is cut to 31536000 and
// logged. Only the upper side is limited, so -5 and even the smallest int64_t come through
// unchanged.
TEST(Parse, DurationsClampedAtTheLimit) {
  const int64_t day_s = 86400;
  // config_interval counts minutes, so its limit is 31536000 / 60 = 525600.
  const int64_t year_min = kMaxDurationSeconds / 60;
  struct Case {
    std::string extra;
    int64_t GlobalConfig::*field;  // nullptr: the scrape entry's interval, or autoDiscoveryInterval
    int64_t want;
    std::string logged;  // "" when nothing may be logged
  } cases[] = {
      {R"("interval":571849066285)", &GlobalConfig::Interval, kMaxDurationSeconds,
       "[W] \"interval\" value 571849066285 exceeds the limit of 31536000 s; using the limit\n"},
      {R"("interval":9223372036854775807)", &GlobalConfig::Interval, kMaxDurationSeconds,
       "\"interval\" value 9223372036854775807 exceeds the limit of 31536000 s"},
      {R"("interval":31536000)", &GlobalConfig::Interval, kMaxDurationSeconds, ""},
      {R"("interval":31536001)", &GlobalConfig::Interval, kMaxDurationSeconds, "\"interval\" value 31536001 exceeds"},
      {R"("interval":-5)", &GlobalConfig::Interval, -5, ""},
      {R"("interval":-9223372036854775808)", &GlobalConfig::Interval, std::numeric_limits<int64_t>::min(), ""},
      {R"("config_interval":525600)", &GlobalConfig::ConfigInterval, year_min, ""},
      {R"("config_interval":525601)", &GlobalConfig::ConfigInterval, year_min,
       "[W] \"config_interval\" value 525601 exceeds the limit of 525600 min; using the limit\n"},
      {R"("config_interval":0)", &GlobalConfig::ConfigInterval, 10, ""},
      {R"("collectWarmup":1000000000000)", &GlobalConfig::CollectWarmup, kMaxDurationSeconds,
       "\"collectWarmup\" value 1000000000000 exceeds the limit of 31536000 s"},
      {"", &GlobalConfig::CollectWarmup, -1, ""},  // absent: the default warm-up
      {R"("lumIfInterval":99999999999)", &GlobalConfig::LumIfInterval, kMaxDurationSeconds, "\"lumIfInterval\" value"},
      {R"("diskStatusInterval":99999999999)", &GlobalConfig::DiskStatusInterval, kMaxDurationSeconds,
       "\"diskStatusInterval\" value"},
      {R"("collectorConfig":{"if":{"autoDiscoveryInterval":99999999999}})", nullptr, kMaxDurationSeconds,
       "\"collectorConfig.if.autoDiscoveryInterval\" value 99999999999 exceeds"},
      {R"("scrapeConfig":[{"interval":60,"url":"u"},{"interval":)" + std::to_string(400 * day_s) + R"(,"url":"v"}])",
       nullptr, kMaxDurationSeconds, "\"scrapeConfig[1].interval\" value 34560000 exceeds the limit of 31536000 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    Host h;
    LogCapture cap;
    ASSERT_FALSE(Parse(h.Config(c.extra)));
    int64_t got = 0;
    // A null `field` leaves two possible places for the value, and an empty scrape list picks
    // autoDiscoveryInterval. This relies on Parse dropping scrape entries left in G by earlier
    // calls.
    if (c.field != nullptr) {
      got = G.*c.field;
    } else if (G.ScrapeConfigs.empty()) {
      got = G.CollectorConfig.If.AutoDiscoveryInterval;
    } else {
      ASSERT_EQ(G.ScrapeConfigs.size(), 2u);
      // The entry within the limit stays at 60 while its neighbour of 400 days (34560000 s) is
      // cut. The index in the logged name counts from 0, hence scrapeConfig[1].
      EXPECT_EQ(G.ScrapeConfigs[0].Interval, 60);
      got = G.ScrapeConfigs[1].Interval;
    }
    EXPECT_EQ(got, c.want);
    if (c.logged.empty()) {
      EXPECT_FALSE(cap.Contains("exceeds the limit")) << cap.text();
    } else {
      EXPECT_TRUE(cap.Contains(c.logged)) << cap.text();
    }
  }
}

// A literal null is an error in the main file, but in a side file it is merely logged, and the
// values already read from the main file stay.
TEST(ParseExt, NullSideFileOnlyLogs) {
  Host h;
  std::string main_path = h.Config(R"("push":"a:1")");
  h.t.Write("etc/vigil-nox/vigil-nox-user.json", "null");
  LogCapture cap;
  ASSERT_FALSE(Parse(main_path));
  EXPECT_EQ(G.Push, "a:1");
  EXPECT_TRUE(cap.Contains("parse test configuration file " + h.t.Path("etc/vigil-nox/vigil-nox-user.json") +
                           " fail cannot unmarshal null into a value of type object\n"))
      << cap.text();
}

// The main file's 60 is valid and the excess comes from the overlay, so limiting the values before
// side files are applied would let it through.
TEST(ParseExt, SideFileDurationsAreClampedToo) {
  Host h;
  std::string main_path = h.Config(R"("interval":60)");
  h.t.Write("etc/vigil-nox/vigil-nox-user.json", R"({"interval":571849066285})");
  LogCapture cap;
  ASSERT_FALSE(Parse(main_path));
  EXPECT_EQ(G.Interval, kMaxDurationSeconds);
  EXPECT_TRUE(cap.Contains("\"interval\" value 571849066285 exceeds the limit of 31536000 s")) << cap.text();
}

TEST(Parse, IdentityFromFirmwareUuid) {
  // The firmware UUID must be used both when the identity file is missing and when a directory
  // sits at its path. The file is unlinked first because Host created it and the directory needs
  // that name.
  for (bool dir_at_id_path : {false, true}) {
    Host h;
    ::unlink(h.t.Path("etc/.instance_id").c_str());
    if (dir_at_id_path) h.t.MakeDir("etc/.instance_id");
    h.t.Write("sys/class/dmi/id/product_uuid", "4C4C4544-0042 -3510\n");
    h.t.Write("etc/.instance_type", "dpu_nox\n");
    ASSERT_FALSE(Parse(h.Config("")));
    // The UUID is lowercased and loses its inner blank as well as the newline. The instance type
    // "dpu_nox" maps to the prefix "lum" instead of being used directly.
    EXPECT_EQ(G.Host, "4c4c4544-0042-3510");
    EXPECT_EQ(G.ProductPrefx, "lum");
  }
  Host h;
  ::unlink(h.t.Path("etc/.instance_id").c_str());
  core::Error e = Parse(h.Config(""));
  ASSERT_TRUE(e);
  // rfind with position 0 tests for a prefix. The message names the path as /sys/..., without the
  // temporary root.
  EXPECT_EQ(e.message().rfind("read /sys/class/dmi/id/product_uuid failed, error:open ", 0), 0u) << e.message();
}

// A type such as "dpu_lum" becomes the prefix itself once trimmed. Failing to write the state file
// is logged, yet Parse still succeeds and reports the file as loaded.
TEST(Parse, InstanceTypeAndStateFileFailure) {
  Host h;
  h.t.Write("etc/.instance_type", " dpu_lum \n");
  ::rmdir(h.t.Path("usr/local/vigil-nox").c_str());
  LogCapture cap;
  ASSERT_FALSE(Parse(h.Config("")));
  EXPECT_EQ(G.ProductPrefx, "dpu_lum");
  EXPECT_TRUE(cap.Contains("write instance_id to /usr/local/vigil-nox/.instance_id fail open ")) << cap.text();
  EXPECT_TRUE(cap.Contains("load configuration file " + h.t.Path("etc/vigil-nox/vigil-nox.json") + " successfully\n"));
}

// The proxy file replaces both push and report. An empty file counts as an override too, and
// clears both addresses.
TEST(Parse, ProxyOverride) {
  struct Case {
    std::string content;
    std::string want;
  } cases[] = {{"10.0.0.9:10051\n", "10.0.0.9:10051"}, {"", ""}};
  for (const auto& c : cases) {
    Host h;
    h.t.Write("etc/.proxy_address", c.content);
    LogCapture cap;
    ASSERT_FALSE(Parse(h.Config(R"("push":"a:1","report":"b:2")")));
    EXPECT_EQ(G.Push, c.want);
    EXPECT_EQ(G.Report, c.want);
    EXPECT_TRUE(cap.Contains("read proxy address: " + c.want + "\n"));
  }
}

TEST(ParseExt, SideFilesOverlay) {
  Host h;
  std::string main_path = h.Config(R"("push":"a:1","collector":{"cpu":true},"attachTags":["x","y"],)"
                                   R"("collectorConfig":{"if":{"defaultIfNames":["eth0"],"autoDiscoveryInterval":5}})");
  h.t.Write("etc/vigil-nox/vigil-nox-test.json", R"({"push":"test:1","interval":7})");
  h.t.Write("etc/vigil-nox/vigil-nox-user.json",
            R"({"push":"user:1","debug":true,"collector":{"mem":true},"attachTags":["z"],)"
            R"("collectorConfig":{"if":{"autoDiscoveryInterval":9}}})");
  // Files apply in the order main, "-test", "-user", so push goes a:1, test:1, user:1. The
  // interval of 7 survives because "-user" doesn't mention it.
  ASSERT_FALSE(Parse(main_path));
  log::SetDebugEnabled(false);
  EXPECT_EQ(G.Push, "user:1");  // "-user" applied last
  EXPECT_EQ(G.Interval, 7);
  EXPECT_TRUE(G.Debug);
  EXPECT_TRUE(G.CollectorOn("cpu"));  // tables merge
  EXPECT_TRUE(G.CollectorOn("mem"));
  EXPECT_EQ(G.AttachTags, std::vector<std::string>{"z"});                            // lists replace
  EXPECT_EQ(G.CollectorConfig.If.DefaultIfNames, std::vector<std::string>{"eth0"});  // records merge
  EXPECT_EQ(G.CollectorConfig.If.AutoDiscoveryInterval, 9);
}

// One side file is cut off mid-value and the other is a directory, which covers the parse and the
// read failure. Neither may undo the main file's push.
TEST(ParseExt, FailuresOnlyLog) {
  Host h;
  std::string main_path = h.Config(R"("push":"a:1")");
  h.t.Write("etc/vigil-nox/vigil-nox-test.json", R"({"push":)");
  h.t.MakeDir("etc/vigil-nox/vigil-nox-user.json");
  LogCapture cap;
  ASSERT_FALSE(Parse(main_path));
  EXPECT_EQ(G.Push, "a:1");
  EXPECT_TRUE(
      cap.Contains("parse test configuration file " + h.t.Path("etc/vigil-nox/vigil-nox-test.json") + " fail "));
  EXPECT_TRUE(
      cap.Contains("read test configuration file " + h.t.Path("etc/vigil-nox/vigil-nox-user.json") + " fail open "));
}

TEST(ParseExt, PathWithoutJsonSuffixReappliesTheMainFile) {
  Host h;
  // Decoding the file onto itself three times changes nothing, and no side file is looked for.
  h.t.Write("etc/vigil-nox/agent-test.json", R"({"push":"never:1"})");
  // "agent-test.json" is a decoy that would change push if it were read. The single "x" also shows
  // that reapplying a list replaces it instead of appending.
  std::string p = h.Config(R"("push":"a:1","attachTags":["x"])", "agent.conf");
  ASSERT_FALSE(Parse(p));
  EXPECT_EQ(G.Push, "a:1");
  EXPECT_EQ(G.AttachTags, std::vector<std::string>{"x"});
}

TEST(Parse, DefaultRulesGoOnlyToEnabledKernelCollectors) {
  const std::string collectors =
      R"("logCollectors":[{"enable":true,"path":"","messageConfig":[{"type":"Own","regs":["x"]}]},)"
      R"({"enable":true,"path":"/var/log/messages"},{"enable":false}])";
  Host h;
  ASSERT_FALSE(Parse(h.Config(collectors)));
  ASSERT_EQ(G.LogCollectors.size(), 3u);
  const auto& rules = G.LogCollectors[0].MessageConfigs;
  // One own rule plus the 20 built-in ones. The second collector gets none because it has a path,
  // the third because it is disabled.
  ASSERT_EQ(rules.size(), 21u);
  EXPECT_EQ(rules[0].Type, "Own");  // own rules first
  EXPECT_EQ(rules[1].Type, "PhysicalDiskIOError");
  EXPECT_EQ(rules[20].Type, "VigilNoxEvent");
  EXPECT_TRUE(G.LogCollectors[1].MessageConfigs.empty());
  EXPECT_TRUE(G.LogCollectors[2].MessageConfigs.empty());

  Host h2;
  // This call refills G, so `rules` from above must not be used after it.
  ASSERT_FALSE(Parse(h2.Config(collectors + R"(,"disableDefault":true)")));
  EXPECT_EQ(G.LogCollectors[0].MessageConfigs.size(), 1u);
}

// These checks go by position and count: adding, removing or moving a built-in rule means updating
// them, together with the 21 and the index 20 in the test above.
TEST(DefaultRules, TableShape) {
  const auto& rules = DefaultDMsgConfig();
  ASSERT_EQ(rules.size(), 20u);
  int oom = 0;
  for (const auto& r : rules) {
    EXPECT_FALSE(r.Regs.empty()) << r.Type;
    EXPECT_EQ(r.IgnoreCount, 0) << r.Type;
    // Asserted, not just expected, because the next line reads the first tag.
    ASSERT_FALSE(r.Tags.empty());
    EXPECT_EQ(r.Tags[0], "type=dmesg_log") << r.Type;
    if (r.Type == "MemoryOOM") {
      ++oom;
      EXPECT_EQ(r.AggMinute, 1);
    }
  }
  EXPECT_EQ(oom, 4);
  EXPECT_EQ(rules[17].Regs.size(), 2u);  // EthLinkUpDown has two expressions
}

}  // namespace
}  // namespace vigil::config
