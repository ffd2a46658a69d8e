/*
 * Checks both translators from raw line to finished record, along with the log text they write for
 * bad expressions and missing settings. The tests build a translator from a rule table, feed it
 * lines and compare the results with values written out by hand. The default rules are taken from
 * the config module, so a change to a rule there has to be matched in the expectations here.
 * LogCapture replaces the process-wide log output while it lives, so a test that counts log lines
 * creates it before the translator whose messages it expects.
 */
#include "logwatch/translator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/models.h"
#include "core/log.h"
#include "logwatch/kmsg_record.h"

namespace vigil::logwatch {
namespace {

using namespace std::chrono;
using TimePoint = system_clock::time_point;
using Tags = std::vector<std::string>;

// Copies the built-in kernel rules from the config type into the type the translator takes. The
// initializer is positional, so its order must follow the fields of the target struct.
std::vector<MessageConfig> DefaultRules() {
  std::vector<MessageConfig> out;
  for (const config::MessageConfig& c : config::DefaultDMsgConfig()) {
    out.push_back({c.Type, c.Template, c.Tags, c.Regs, c.AggMinute});
  }
  return out;
}

// Collects the process log while alive.
class LogCapture {
 public:
  // The callback captures nothing and finds its object through `ctx`, so a LogCapture must stay at
  // one address while it is installed. A second one alive at the same time would take over the
  // output.
  LogCapture() {
    log::SetLogOutput([](std::string_view line, void* ctx) { static_cast<LogCapture*>(ctx)->lines.emplace_back(line); },
                      this);
  }
  // Also switches debug output off, so a test that turned it on does not affect the tests after
  // it.
  ~LogCapture() {
    log::SetLogOutput(nullptr, nullptr);
    log::SetDebugEnabled(false);
  }
  // Counts lines that contain `part`; a line containing it twice still counts once.
  size_t Count(std::string_view part) const {
    size_t n = 0;
    for (const auto& l : lines) n += l.find(part) != std::string::npos;
    return n;
  }
  std::vector<std::string> lines;
};

// A fixed time, so that the stamps in the records can be compared exactly.
const TimePoint kTime = TimePoint(seconds(1700000000));

TEST(Translator, DefaultRulesOnKernelLines) {
  Translator t(DefaultRules(), /*log_unmatched=*/true);
  // An expression that fails to compile is merely logged and left out, so this count is what shows
  // that all the default expressions compile.
  ASSERT_EQ(t.EntryCount(), 21u);  // 20 rules, one of them with two expressions
  // One sample line per row with the whole record it should give. Tags are compared as an ordered
  // list, so they stand in the order of the rule's own tags. Several rows share the type MemoryOOM
  // and are told apart by the trigger tag, which shows that the intended rule decided and not
  // another one of that type.
  struct Case {
    const char* line;
    const char* type;
    const char* message;
    Tags tags;
    int64_t agg;
  } cases[] = {
      {"blk_update_request: I/O error, dev sdb, sector 2048 op 0x0:(READ) flags 0x0 phys_seg 1 prio class 0",
       "PhysicalDiskIOError",
       "当前实例发生物理盘出现IO错误，设备:sdb，实例数据可能受到影响。",
       {"type=dmesg_log", "device=sdb"},
       5},
      {"EXT4-fs (sda1): Remounting filesystem read-only",
       "FileSystemReadOnly",
       "当前实例发生文件系统只读，实例数据可能受到影响，需要进行业务数据迁移。",
       {"type=dmesg_log"},
       0},
      {"NVRM: Xid (PCI:0000:3b:00): 79, pid=1234, GPU has fallen off the bus.",
       "XidError",
       "当前实例发生GPU Xid错误,pci:PCI:0000:3b:00,xid:79,日志: pid=1234, GPU has fallen off the bus.",
       {"type=dmesg_log", "xid=79", "pci=PCI:0000:3b:00"},
       1},
      {"nvidia-nvswitch3: SXid (PCI:0000:c5:00.0): 12028, Non-fatal, Link 33 egress non-posted PRIV error (First)",
       "SXidError",
       "当前实例发生NVSwitch SXid错误,pci:PCI:0000:c5:00.0,switch: 3 sxid:12028,日志: Non-fatal, Link 33 egress "
       "non-posted PRIV error (First)",
       {"type=dmesg_log", "sxid=12028", "pci=PCI:0000:c5:00.0", "switch=3"},
       1},
      {"Out of memory: Killed process 4321 (python3) total-vm:8123456kB, anon-rss:7912345kB, file-rss:0kB",
       "MemoryOOM",
       "当前实例发生内存OOM,系统内存使用过载,pid=4321,pname=python3,trigger=oom",
       {"type=dmesg_log", "pname=python3", "trigger=oom"},
       1},
      {"oom-kill:constraint=CONSTRAINT_NONE,nodemask=(null),cpuset=/,mems_allowed=0,global_oom,"
       "task_memcg=/user.slice,task=stress,pid=5678,uid=0",
       "MemoryOOM",
       "当前实例发生内存OOM,系统内存使用过载,pid=5678,pname=stress,trigger=oom_kill",
       {"type=dmesg_log", "pname=stress", "trigger=oom_kill"},
       1},
      {"stress invoked oom-killer: gfp_mask=0x100cca(GFP_HIGHUSER_MOVABLE), order=0, oom_score_adj=0",
       "MemoryOOM",
       "当前实例发生内存OOM,系统内存使用过载,pname=stress,trigger=oom_killer",
       {"type=dmesg_log", "pname=stress", "trigger=oom_killer"},
       1},
      {"Memory cgroup out of memory: Kill process 9012, UID 1000, (java) score 988 or sacrifice child",
       "MemoryOOM",
       "当前实例发生内存OOM,系统内存使用过载,pid=9012,pname=java,trigger=cgroup",
       {"type=dmesg_log", "pname=java", "trigger=cgroup"},
       1},
      {"EDAC MC0: 1 CE memory read error on CPU_SrcID#0_Ha#0_Chan#1_DIMM#0 (channel:1 slot:0 page:0x1234)",
       "MemoryCE",
       "当前实例发生内存CE MC0: EDAC MC0: 1 CE memory read error on CPU_SrcID#0_Ha#0_Chan#1_DIMM#0 (channel:1 "
       "slot:0 page:0x1234)",
       {"type=dmesg_log"},
       1},
      {"mce: Uncorrected hardware memory error in user-access at 3c7c0a000",
       "MemoryUE",
       "当前实例发生内存UE: mce: Uncorrected hardware memory error in user-access at 3c7c0a000",
       {"type=dmesg_log"},
       1},
      {"VFS: file-max limit 1048576 reached",
       "VFSFileMaxLimit",
       "VFS: file-max limit 1048576 reache",
       {"type=dmesg_log"},
       1},
      {"INFO: task kworker/3:1:1234 blocked for more than 120 seconds.",
       "CPUBlock",
       "当前实例发生CPU阻塞,INFO: task kworker/3:1:1234 blocked for more than 120 seconds.",
       {"type=dmesg_log", "pid=1234", "pname=kworker/3:1"},
       0},
      {"watchdog: BUG: soft lockup - CPU#12 stuck for 22s! [migration/12:68]",
       "CPUSoftLockup",
       "当前实例发生CPU软锁定,watchdog: BUG: soft lockup - CPU#12 stuck for 22s! [migration/12:68]",
       {"type=dmesg_log", "cpu=12"},
       0},
      {"python[12345]: segfault at 7f8e4c000000 ip 00007f8e5a1b2c3d sp 00007ffd1e2f3a40 error 4 in "
       "libnccl.so.2[7f8e59e00000+12d4000]",
       "NCCLSegfault",
       "NCCL communication error (segfault in libnccl.so)",
       {"type=dmesg_log"},
       1},
      {"Kernel panic - not syncing: Fatal exception in interrupt",
       "KernelPanic",
       "当前实例发生内核故障,操作系统内核bug或驱动问题导致内核发生致命错误,内容: Fatal exception in interrupt",
       {"type=dmesg_log"},
       1},
      {"mlx5_core 0000:3b:00.0 ens1f0: Link down",
       "NicLinkUpDown",
       "当前实例发生网卡抖动故障,网卡:ens1f0,pci:0000:3b:00.0",
       {"type=dmesg_log", "nic=ens1f0", "pci=0000:3b:00.0", "status=down"},
       5},
      {"mlx5_core 0000:5e:00.0: Port module event: module 0, Cable unplugged",
       "IBLinkUpDown",
       "当前实例发生网卡抖动故障,网卡:0,pci:0000:5e:00.0",
       {"type=dmesg_log", "nic=0", "pci=0000:5e:00.0", "status=unplugged"},
       5},
      {"ixgbe 0000:01:00.0 eth0: NIC Link is Up 10 Gbps, Flow Control: RX/TX",
       "EthLinkUpDown",
       "当前实例发生网卡抖动故障,网卡:eth0",
       {"type=dmesg_log", "nic=eth0", "status=Up"},
       5},
      {"e1000e: eth1 NIC Link is Down",
       "EthLinkUpDown",
       "当前实例发生网卡抖动故障,网卡:eth1",
       {"type=dmesg_log", "nic=eth1", "status=Down"},
       5},
      {"mlx5_core 0000:3b:00.1: temp_warn:165:(pid 0): High temperature on sensors with bit set 0 1",
       "NicLinkError",
       "当前实例网卡温度过高,pci:0000:3b:00.1,temp_warn:165:(pid 0): High temperature on sensors with bit set 0 1",
       {"type=dmesg_log", "reason=temp_warn", "pci=0000:3b:00.1"},
       0},
      {"vigil_nox_event: event_name:DiskFull tags:mount:/data,level:high content:disk is full",
       "VigilNoxEvent",
       "disk is full",
       {"type=dmesg_log", "event_name=DiskFull", "tags=mount:/data,level:high"},
       0},
  };
  // One translator handles all the rows, so scratch left over from one line would show up as a
  // wrong record for a later one.
  for (const auto& c : cases) {
    auto got = t.Translate(c.line, kTime);
    // Stops the test at the first error, because the checks below read got.value.
    ASSERT_FALSE(got.err) << c.line << ": " << got.err.message();
    EXPECT_EQ(got.value.Type, c.type) << c.line;
    EXPECT_EQ(got.value.Message, c.message) << c.line;
    EXPECT_EQ(got.value.Tags, c.tags) << c.line;
    EXPECT_EQ(got.value.AggMinute, c.agg) << c.line;
    EXPECT_EQ(got.value.Timestamp, kTime) << c.line;
  }
  // An ordinary kernel message that no default rule covers; it has to run through every entry and
  // come back as the error that quotes the line.
  auto none = t.Translate("NET: Registered protocol family 10", kTime);
  ASSERT_TRUE(none.err);
  EXPECT_EQ(none.err.message(),
            R"(no message found in line "NET: Registered protocol family 10" with regular expression)");
}

TEST(Translator, KmsgRecordOfALinkDownBecomesANicLinkRecord) {
  const TimePoint boot = kTime - hours(2);
  // The third field of a kmsg record is its time in microseconds since boot, so 5678901 puts this
  // record 5.678901 seconds after `boot`.
  auto rec = ParseKmsgRecord("3,8812,5678901,-;mlx5_core 0000:3b:00.0 ens1f0: Link down\n", boot);
  ASSERT_FALSE(rec.err) << rec.err.message();
  Translator t(DefaultRules(), true);
  // The stamp is passed through as it is; Translator does not look for a time in the text.
  auto got = t.Translate(rec.value.Message, rec.value.Timestamp);
  ASSERT_FALSE(got.err) << got.err.message();
  EXPECT_EQ(got.value.Type, "NicLinkUpDown");
  EXPECT_EQ(got.value.Tags, (Tags{"type=dmesg_log", "nic=ens1f0", "pci=0000:3b:00.0", "status=down"}));
  EXPECT_EQ(got.value.AggMinute, 5);
  EXPECT_EQ(got.value.Timestamp, boot + microseconds(5678901));
}

// Covers each way a message can be built, and what happens when a message or a tag cannot be.
// Skipped and Printf share one expression, so the line "zz aab" reaches Printf only because the
// message of Skipped fails.
TEST(Translator, TemplateKindsAndFailures) {
  std::vector<MessageConfig> rules = {
      // indexes submatch 5 of two: skipped, the next entry decides
      {"Skipped", "x{{index . 5}}", {"t=1"}, {"(a+)(b+)"}, 1},
      {"Printf", "got %s", {"first={{index . 1}}", "k={{ index . 9 }}", "{{ broken", "plain"}, {"(a+)(b+)"}, 2},
      {"WholeMatch", "version %s", {}, {"v\\d+"}, 0},
      {"Plain", "fixed text", {}, {"^plain"}, 0},
      {"Empty", "", {}, {"^empty"}, 0},
      {"Optional", "[{{index . 1}}][{{index . 2}}]", {}, {"opt(x)?(y)"}, 0},
  };
  Translator t(rules);
  // In "zz aab" the groups are "aa" and "b", and "%s" takes the last one, "b". The expression of
  // WholeMatch has no group, so "%s" takes the whole match "v42". The Empty row shows that an
  // empty message still counts as a result and ends the search.
  struct Case {
    const char* line;
    const char* type;
    const char* message;
    Tags tags;
  } cases[] = {
      // "%s" takes the last group; a tag indexing past the groups, or not
      // parsing, stays as written
      {"zz aab", "Printf", "got b", {"first=aa", "k={{ index . 9 }}", "{{ broken", "plain"}},
      {"ver v42 x", "WholeMatch", "version v42", {}},
      {"plain line", "Plain", "fixed text", {}},
      {"empty", "Empty", "", {}},
      {"opty", "Optional", "[][y]", {}},  // a group that took no part is empty
  };
  for (const auto& c : cases) {
    auto got = t.Translate(c.line, kTime);
    ASSERT_FALSE(got.err) << c.line << ": " << got.err.message();
    EXPECT_EQ(got.value.Type, c.type) << c.line;
    EXPECT_EQ(got.value.Message, c.message) << c.line;
    EXPECT_EQ(got.value.Tags, c.tags) << c.line;
  }
}

TEST(Translator, LeftmostMatchWithGoSemantics) {
  // The "1" is tried first but is followed by a space, so the match starts at "22". The optional x
  // is consumed before the second group begins, which leaves that group "yy" and not "xyy". The
  // later "333z" would match too, but it lies further right.
  Translator t({{"T", "{{index . 1}}|{{index . 2}}", {}, {"(\\d+)(?:x)?(\\w*?)z"}, 0}});
  auto got = t.Translate("a1 b22xyyz 333z", kTime);
  ASSERT_FALSE(got.err) << got.err.message();
  EXPECT_EQ(got.value.Message, "22|yy");  // leftmost, then leftmost-first alternatives

  // A byte that is not UTF-8 is one character to ".", as in the rules' syntax,
  // and the submatch keeps the line's own bytes.
  Translator ro({{"RO", "{{index . 1}}", {}, {"(.*filesystem read-only.*)"}, 0}});
  // Has bad bytes at both ends: two before the text and a lone lead byte after it. The group spans
  // the whole line, so both its start and its end must be mapped back from the replaced copy to
  // the original bytes.
  const std::string line = "\xff\xfe EXT4-fs (sda1): Remounting filesystem read-only \xc3";
  auto bad = ro.Translate(line, kTime);
  ASSERT_FALSE(bad.err) << bad.err.message();
  EXPECT_EQ(bad.value.Message, line);
}

// The second expression belongs to the same rule as the broken one and must go on working.
TEST(Translator, ExpressionThatDoesNotCompileIsReportedOnceAndSkipped) {
  // Must exist before the translator, because the report is written during construction.
  LogCapture cap;
  Translator t({{"Broken", "b", {}, {"(unclosed", "works (\\d+)"}, 0}});
  EXPECT_EQ(t.EntryCount(), 1u);
  // Translates repeatedly to show that the report is not written again for each line.
  for (int i = 0; i < 3; ++i) {
    auto got = t.Translate("works 7", kTime);
    ASSERT_FALSE(got.err);
    EXPECT_EQ(got.value.Type, "Broken");
  }
  // The first count rules out a second report in any wording with this phrase; the second checks
  // the rule name and the quoted expression.
  ASSERT_EQ(cap.Count("does not compile"), 1u);
  EXPECT_EQ(cap.Count(R"([E]log rule Broken expression "(unclosed" does not compile)"), 1u);
}

TEST(Translator, UnmatchedExpressionsAreLoggedOnlyInDebugModeForTheKernel) {
  // The line fails "^alpha" and then matches "beta", so one message is expected, for rule A. The
  // search ends at B.
  std::vector<MessageConfig> rules = {{"A", "a", {}, {"^alpha"}, 0}, {"B", "b", {}, {"beta"}, 0}};
  const std::string line = "line with beta";
  const std::string want = "Reg : [^alpha] not match line: line with beta\n";
  {
    LogCapture cap;
    Translator kernel(rules, true);
    ASSERT_FALSE(kernel.Translate(line, kTime).err);
    EXPECT_TRUE(cap.lines.empty());  // debug off
    // Switched on after construction, which shows that the setting is looked up while translating
    // and not stored in the translator.
    log::SetDebugEnabled(true);
    ASSERT_FALSE(kernel.Translate(line, kTime).err);
    ASSERT_EQ(cap.lines.size(), 1u);
    // The logger puts a prefix in front of the text, so only the end of the line is compared.
    EXPECT_TRUE(cap.lines[0].ends_with(": " + want)) << cap.lines[0];
  }
  {
    LogCapture cap;
    // The capture in the block above turned debug output off when it was destroyed, so it has to
    // be enabled again. This translator must stay silent because log_unmatched is false.
    log::SetDebugEnabled(true);
    Translator file_rules(rules, false);
    ASSERT_FALSE(file_rules.Translate(line, kTime).err);
    EXPECT_TRUE(cap.lines.empty());
  }
}

// ---- the file translator ----

const FixedTimeZone kZone("CST", 8 * 3600);

TEST(FileTranslator, UptimeStamps) {
  const TimePoint boot = kTime - hours(3);
  // The \s* outside the group consumes the padding after the bracket, so "[   12.5]" gives the
  // text "12.5".
  FileTranslator t({{"timestamp", R"(^\[\s*([^\]]*)\])"}, {"timestampFormat", "uptime"}},
                   {{"OOM", "oom {{index . 1}}", {}, {R"(Killed process (\d+))"}, 1}}, boot);
  auto got = t.Translate("[   12.5] Out of memory: Killed process 42 (a.out)");
  ASSERT_FALSE(got.err) << got.err.message();
  EXPECT_EQ(got.value.Timestamp, boot + milliseconds(12500));
  EXPECT_EQ(got.value.Message, "oom 42");

  // "12.3456789" is cut to 12345678 microseconds, where rounding would give 12345679. "-1.5" gives
  // a time before boot. "1e3" is not a plain decimal and takes the route through a double.
  struct Case {
    const char* text;
    int64_t micros;
  } cases[] = {{"3", 3000000},   {"0.000001", 1},     {"12.3456789", 12345678},   {"-1.5", -1500000},
               {"+2.", 2000000}, {"1e3", 1000000000}, {"5678.901234", 5678901234}};
  for (const auto& c : cases) {
    auto ts = t.ParseTimestamp(std::string("[") + c.text + "] x");
    ASSERT_FALSE(ts.err) << c.text << ": " << ts.err.message();
    EXPECT_EQ(ts.value, boot + microseconds(c.micros)) << c.text;
  }
  // Parsing stops at the "x", so the leftover character makes this a syntax error. The message
  // nests the parser's reason inside the translator's own.
  auto bad = t.ParseTimestamp("[12.x] x");
  ASSERT_TRUE(bad.err);
  EXPECT_EQ(bad.err.message(),
            R"(failed to parse timestamp "12.x": strconv.ParseFloat: parsing "12.x": invalid syntax)");
  auto none = t.ParseTimestamp("no stamp");
  ASSERT_TRUE(none.err);
  EXPECT_EQ(none.err.message(), R"(no timestamp found in line "no stamp" with regular expression ^\[\s*([^\]]*)\])");
}

TEST(FileTranslator, LayoutStamps) {
  // The layout has no year, so the year 2024 comes from this clock. The zone is eight hours ahead
  // of UTC, so 07:08:09 on 5 March is 23:08:09 UTC on 4 March.
  core::FakeClock clock(TimePoint(seconds(1718452800)));  // 2024-06-15T12:00:00Z
  // The " +" in the expression accepts the two spaces before a one-digit day, and the group keeps
  // them for "_2" in the layout. The boot time is not used with a layout.
  FileTranslator t({{"timestamp", R"(^(\S+ +\S+ \S+))"}, {"timestampFormat", "Jan _2 15:04:05"}}, DefaultRules(), kTime,
                   clock, kZone);
  auto got = t.Translate("Mar  5 07:08:09 host kernel: EXT4-fs (sda1): Remounting filesystem read-only");
  ASSERT_FALSE(got.err) << got.err.message();
  EXPECT_EQ(got.value.Type, "FileSystemReadOnly");
  EXPECT_EQ(got.value.Timestamp, TimePoint(seconds(1709593689)));  // 2024-03-04T23:08:09Z

  // The expression accepts any word as the month, so this line fails later, when the layout is
  // applied.
  auto bad = t.Translate("Foo  5 07:08:09 host kernel: x");
  ASSERT_TRUE(bad.err);
  EXPECT_EQ(bad.err.message(),
            R"(failed to parse timestamp "Foo  5 07:08:09": parsing time "Foo  5 07:08:09" as "Jan _2 15:04:05": )"
            R"(cannot parse "Foo  5 07:08:09" as "Jan")");
  // Here the time is read without trouble and the error comes from the rules.
  auto unmatched = t.Translate("Mar  5 07:08:09 host kernel: nothing to see");
  ASSERT_TRUE(unmatched.err);
  EXPECT_TRUE(unmatched.err.message().starts_with("no message found in line ")) << unmatched.err.message();
}

TEST(FileTranslator, MissingSettingsAreLoggedAndConstructionGoesOn) {
  struct Case {
    std::map<std::string, std::string> settings;
    const char* logged;
    bool line_fails;
  } cases[] = {
      // An empty expression matches an empty time text, which the empty
      // layout reads as 1 January: lines still translate.
      {{}, "Failed to validate plugin configuration map[]: unexpected empty timestamp regular expression\n", false},
      {{{"timestamp", "^(\\d+)"}, {"timestampFormat", ""}},
       "Failed to validate plugin configuration map[timestamp:^(\\d+) timestampFormat:]: unexpected empty timestamp "
       "format string\n",
       true},
  };
  // The line starts with "12" so that the second row's expression finds a time text. An empty
  // layout cannot consume those digits, so that row fails, while the first row has an empty time
  // text.
  for (const auto& c : cases) {
    LogCapture cap;
    FileTranslator t(c.settings, DefaultRules(), kTime);
    // The first row lacks both settings, yet one message is expected. Map keys are sorted, which
    // keeps the printed settings in a fixed order.
    ASSERT_EQ(cap.lines.size(), 1u);
    EXPECT_TRUE(cap.lines[0].ends_with(std::string(": ") + c.logged)) << cap.lines[0];
    auto got = t.Translate("12 EXT4-fs (sda1): Remounting filesystem read-only");
    EXPECT_EQ(bool(got.err), c.line_fails) << got.err.message();
  }
}

}  // namespace
}  // namespace vigil::logwatch
