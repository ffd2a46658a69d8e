/*
 * Checks how output of the RAID, lspci, lsblk and SMART tools turns into events, first by calling
 * the classifiers on captured samples and hand-made text, then by running whole passes. Events are
 * flattened to one string each by Described, so a case table can list them in order. Pass tests
 * fill Answers(), keyed by the command text, run RaidStatus and then read Emitted() and Ran();
 * these lists and config::G are shared between tests, so the Pass fixture resets them. One test
 * runs real shell commands against fake tools to check quoting, and the last two drive the
 * periodic task.
 */
#include "storage/raid.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "config/config.h"
#include "core/cmd.h"
#include "core/timer.h"
#include "storage/seam_for_tests.h"
#include "support/coro_test.h"
#include "support/temp_tree.h"

namespace vigil::storage {
namespace {

using testing::Fixture;
using Texts = std::vector<std::string>;

// ---- the tools as the pass sees them ----

constexpr const char* kLsi = "lspci |grep LSI";
// These constants serve as keys of Answers() and are compared as whole strings with Ran(), so each
// has to equal the command the pass runs, down to blanks and quotes. This one is expected when
// kLsi printed nothing, and must not run once kLsi has shown an HBA.
constexpr const char* kRaidBus = "lspci |grep \"RAID bus controller\"";
// One line of output, such as "Product Name = x", is enough to send the pass down the storcli
// path. With no output the pass goes on to MegaCli, or reports "disk not support 2" when
// ForceStorCli holds for the controller.
constexpr const char* kStorcliProbe = "storcli64 /c0 show nolog|grep -E \"Product Name|FW Version|Serial Number\"";
constexpr const char* kStorcliShow = "storcli64 show nolog J";
constexpr const char* kStorcliVd = "storcli64 /call/vall show nolog J";
constexpr const char* kStorcliPd = "storcli64 /call/eall/sall show all nolog J";
// LdLines filters samples with the same four words; change both together, or the samples no longer
// look like what the pass receives.
constexpr const char* kMegaLd =
    "MegaCli64 -LDInfo -Lall -Aall -NoLog| grep -E \"RAID Level|State|Virtual Drive:|Span Depth\"";
// cut -c9- drops the first eight characters of each line, which is why the summaries in the tests
// start directly with "Status" and have no indent.
constexpr const char* kMegaSummary = "MegaCli64 -ShowSummary -aALL -NoLog | grep -A 4 Controller| cut -c9-";
// The word list is repeated in PdLines and has to stay equal to it. "Physical Disk:" belongs in it
// because that line opens each drive's block.
constexpr const char* kMegaPd =
    "MegaCli64 -cfgdsply -aALL -NoLog | grep -E \"Drive has flagged|Inquiry Data|Device Firmware Level|Firmware "
    "state|Enclosure Device ID|Slot Number|PD Type|Media Type|Media Error Count|Predictive Failure "
    "Count|WWN:|Physical Disk:\"";
// awk leaves the first word of each line, so a faked answer is bare names such as "sda\nsdb\n".
constexpr const char* kLsblk = "lsblk |grep disk|grep sd|awk '{print $1}'";
constexpr const char* kNvmeList = "nvme list --output-format=json";

// The lines of `text` holding any of `words`, as grep -E with plain words keeps them.
std::string Grep(const std::string& text, const Texts& words) {
  // A last line without a newline still counts and gains one, so the result is either empty or
  // ends in a newline. Text that ends in a newline gives no extra empty line, because start then
  // equals the size and the loop stops.
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    for (const auto& w : words) {
      if (line.find(w) != std::string::npos) {
        out += line + "\n";
        // grep prints a line once however many of the words it holds; without the break it would
        // be copied once per matching word.
        break;
      }
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}
// Brings a raw -LDInfo sample into the form kMegaLd's grep leaves, which is what MegaCliVdFindings
// is given during a pass.
std::string LdLines(const std::string& name) {
  return Grep(Fixture(name), {"RAID Level", "State", "Virtual Drive:", "Span Depth"});
}
// Takes text and not a sample name, because -PDList samples first go through AsCfgDsply.
std::string PdLines(const std::string& text) {
  return Grep(text, {"Drive has flagged", "Inquiry Data", "Device Firmware Level", "Firmware state",
                     "Enclosure Device ID", "Slot Number", "PD Type", "Media Type", "Media Error Count",
                     "Predictive Failure Count", "WWN:", "Physical Disk:"});
}
// A -PDList sample in the -cfgdsply layout: a "Physical Disk: N" line before each drive.
std::string AsCfgDsply(const std::string& pdlist) {
  // Drives are numbered from 0 in the order they appear. Text with no "Enclosure Device ID:" line
  // comes back unchanged, so the samples of other tools can be passed through as well.
  std::string out;
  int n = 0;
  size_t start = 0;
  while (start < pdlist.size()) {
    size_t nl = pdlist.find('\n', start);
    // The + 1 keeps the newline with its line, so the input is copied exactly, including a last
    // line that has none.
    std::string line = pdlist.substr(start, nl == std::string::npos ? std::string::npos : nl - start + 1);
    // rfind with position 0 can match only at the start, so this is a prefix test; an indented
    // line or a mention further along gets no header.
    if (line.rfind("Enclosure Device ID:", 0) == 0) out += "Physical Disk: " + std::to_string(n++) + "\n";
    out += line;
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

using namespace seam;

// "path name content | tags" per event, for compact expectations.
std::string Describe(Path p, const wire::SysEvent& e) {
  // Only Path::kDebug is marked, so a debug event reads "debug RAIDError type=storcli" and an
  // immediate one "RAIDError type=storcli". Content is not part of the string and has to be
  // checked separately.
  std::string s = (p == Path::kDebug ? "debug " : "") + e.EventName;
  for (const auto& t : e.Tags) s += " " + t;
  return s;
}
Texts Described(const std::vector<Emission>& events) {
  Texts out;
  for (const auto& e : events) out.push_back(Describe(e.path, e.event));
  return out;
}
// Same strings for what a pass sent as for what a classifier returned, so both kinds of test can
// use the same expectations.
Texts Described(const std::vector<Sent>& events) {
  Texts out;
  for (const auto& e : events) out.push_back(Describe(e.path, e.event));
  return out;
}

// Changes only the first match. If `from` is absent the test is marked as failed but goes on with
// the text unchanged, so a sample that no longer holds the word cannot pass for an edited one.
std::string Replace(std::string s, const std::string& from, const std::string& to) {
  size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// Content of the immediate RAIDError from storcli; the debug event beside it carries the
// controller's summary instead.
const std::string kRaidContent = "当前实例发生RAID错误，实例数据可能受到影响，需要进行业务数据迁移。";

// ---- text helpers ----

TEST(FormatMegaDGVD, Fields) {
  // The value is split at runs of blanks and the fourth field without its ")" is the target id: "1
  // (Target Id: 3)" gives "1", "(Target", "Id:", "3)" and so "3/1". "(Target Id:0)" has one blank
  // less, which leaves three fields and an empty result.
  struct Case {
    std::string name, in, want;
  } cases[] = {
      {"drive 0", "0 (Target Id: 0)", "0/0"},
      {"target id differs", "1 (Target Id: 3)", "3/1"},
      {"extra blanks", "  2   (Target  Id:   2)  ", "2/2"},
      {"three fields", "0 (Target Id:0)", ""},
      {"five fields", "0 (Target Id: 0) x", ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatMegaDGVD(c.in), c.want) << c.name;
}

// With "Primary-1, Secondary-0" a span depth of "2" gives "RAID" + "1" + "0" = "RAID10", while "1"
// drops the second digit and gives "RAID1". The depth is compared as text, so "01" and an empty
// depth both count as more than one span: "RAID50", "RAID60".
TEST(MegaCliRaidType, LevelAndSpan) {
  struct Case {
    std::string name, level, span, want;
  } cases[] = {
      {"RAID1, one span", "Primary-1, Secondary-0, RAID Level Qualifier-0", "1", "RAID1"},
      {"RAID10 over two spans", "Primary-1, Secondary-0, RAID Level Qualifier-0", "2", "RAID10"},
      {"RAID5", "Primary-5, Secondary-0, RAID Level Qualifier-3", "1", "RAID5"},
      {"span depth must be exactly 1", "Primary-5, Secondary-0", "01", "RAID50"},
      {"no span depth", "Primary-6, Secondary-0", "", "RAID60"},
      {"no match", "RAID-1", "1", ""},
      {"two-digit primary does not match", "Primary-10, Secondary-0", "1", ""},
      {"cut short", "Primary-1, Secondary-", "1", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MegaCliRaidType(c.level, c.span), c.want) << c.name;
}

// The vendor word and "SAS39xx" must stand on one line and in that order; the last two cases hold
// both words and still give false.
TEST(ForceStorCli, Lspci) {
  struct Case {
    std::string name, text;
    bool want;
  } cases[] = {
      {"MegaRAID 9560 (SAS39xx)", Fixture("lspci--grep-RAID--broadcom-megaraid-sas39xx-no-rev.txt"), true},
      {"SAS3108", Fixture("lspci--raid-line--lsi-megaraid-sas3108-invader.txt"), false},
      {"words on two lines", "Broadcom x\nSAS39xx\n", false},
      {"wrong order", "SAS39xx Broadcom", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ForceStorCli(c.text), c.want) << c.name;
}

TEST(LsblkDisks, Lines) {
  // A line of blanks is dropped like an empty one, and the last name needs no newline.
  EXPECT_EQ(LsblkDisks("sda\nsdb\n\n  \nsdc"), (Texts{"sda", "sdb", "sdc"}));
  EXPECT_EQ(LsblkDisks(""), Texts{});
}

// ---- storcli ----

TEST(StorcliControllerFindings, Health) {
  // A controller with a Hlth value yields one debug RAIDError, and an immediate one before it
  // unless the value is exactly "Opt" or "NdAtn". Output that cannot be parsed, or a Hlth that is
  // not a string, yields one log line and no event; valid JSON without Hlth yields neither.
  std::string two = Fixture("storcli64--show-J--two-megaraid-intel-rs3dc080-hlth-opt.txt");
  ASSERT_FALSE(two.empty());
  // Replace edits only the first match, so the changed-health cases start from the sample with a
  // single controller.
  std::string one = Fixture("storcli64--show-J--one-megaraid-intel-rs3dc080-hlth-opt-reformatted.txt");
  struct Case {
    std::string name, text;
    Texts events;
    size_t log_lines;
  } cases[] = {
      {"two controllers, Opt", two, {"debug RAIDError type=storcli", "debug RAIDError type=storcli"}, 0},
      {"one controller Dgd",
       Replace(one, "\"Opt\"", "\"Dgd\""),
       {"RAIDError type=storcli", "debug RAIDError type=storcli"},
       0},
      {"NdAtn passes", Replace(one, "\"Opt\"", "\"NdAtn\""), {"debug RAIDError type=storcli"}, 0},
      {"health compared by case",
       Replace(one, "\"Opt\"", "\"opt\""),
       {"RAIDError type=storcli", "debug RAIDError type=storcli"},
       0},
      {"HBA: IT System Overview without Hlth",
       Fixture("storcli64--show-J--hba-9400-16i-it-system-overview-no-hlth.txt"),
       {},
       0},
      {"no controllers", Fixture("storcli64--show-J--no-controllers.txt"), {}, 0},
      {"command failure with data", Fixture("storcli64--show-J--hba-9400-16i-status-failure-errcd59.txt"), {}, 0},
      {"empty output", "", {}, 1},
      {"megabytes of noise", std::string(size_t{8} << 20, '{'), {}, 1},
      {"text output", Fixture("storcli64--show--text--hba-9500-16e-it-system-overview-windows.txt"), {}, 1},
      {"Hlth of the wrong type", R"({"Controllers":[{"Response Data":{"System Overview":[{"Hlth":1}]}}]})", {}, 1},
  };
  for (const auto& c : cases) {
    Findings f = StorcliControllerFindings(c.text);
    EXPECT_EQ(Described(f.events), c.events) << c.name;
    // ASSERT leaves the whole test at the first wrong count, so later cases are not tried; the
    // EXPECT lines let the loop go on.
    ASSERT_EQ(f.log_lines.size(), c.log_lines) << c.name;
    // Only the fixed start of the log line is compared; the text of the error after it is left
    // open.
    for (const auto& l : f.log_lines) EXPECT_EQ(l.rfind("storcli64 show nolog Jget err: ", 0), 0u) << c.name;
    for (const auto& e : f.events) {
      // Only immediate events carry the fixed sentence. The debug content is covered by the next
      // test.
      if (e.path == Path::kImmediate) {
        EXPECT_EQ(e.event.Content, kRaidContent) << c.name;
      }
    }
  }
}

TEST(StorcliControllerFindings, DebugContentIsTheSummary) {
  Findings f = StorcliControllerFindings(Fixture("storcli64--show-J--two-megaraid-intel-rs3dc080-hlth-opt.txt"));
  ASSERT_EQ(f.events.size(), 2u);
  // Both controllers are "Opt" and give one debug event each, so index 1 is the second controller,
  // the one with "Ctl": 1.
  const std::string& text = f.events[1].event.Content;
  EXPECT_EQ(text.back(), '\n');
  // Comparing the raw start pins the key order and the two-space indent, which would go unnoticed
  // after parsing.
  EXPECT_EQ(text.rfind("{\n  \"Ctl\": 1,\n  \"Model\": ", 0), 0u) << text;
  auto j = nlohmann::json::parse(text);
  EXPECT_EQ(j["Hlth"], "Opt");
  EXPECT_EQ(j["Model"], "Intel(R)RAIDControllerRS3DC080");
  EXPECT_EQ(f.debug_lines, (Texts{"CmdLsiStorCliRaidStatus PASS", "CmdLsiStorCliRaidStatus PASS"}));
}

// Builds the smallest report with one virtual drive. The arguments are pasted in as they are, so
// they must not need JSON escaping.
std::string VdJson(const std::string& dgvd, const std::string& type, const std::string& state) {
  return R"({"Controllers":[{"Command Status":{"Status":"Success"},"Response Data":{"Virtual Drives":[{"DG/VD":")" +
         dgvd + R"(","TYPE":")" + type + R"(","State":")" + state + R"(","Access":"RW"}]}}]})";
}

TEST(StorcliVdFindings, States) {
  std::string optl = Fixture("storcli64--c0-v1-show-J--vd-raid0-optl.txt");
  // An empty sample could look just like the optimal case, which expects no events, so it is ruled
  // out first.
  ASSERT_FALSE(optl.empty());
  // storcli reports short codes: "Optl" gives no event, "OfLn", "Pdgd", "Dgrd" and "Fld" each have
  // their own, and other values become a debug LogicalDiskUnknown. That includes "Degraded", which
  // is known only in MegaCli output.
  struct Case {
    std::string name, text;
    Texts events;
    std::string content;  // of the first event
  } cases[] = {
      {"optimal", optl, {}, ""},
      {"degraded RAID1",
       VdJson("0/0", "RAID1", "Dgrd"),
       {"LogicalDiskDegraded type=storcli DGVD=0/0 raid_type=RAID1"},
       "当前实例发生逻辑盘 Degraded，DG/VD:0/0 RAID1，实例数据可能受到影响，需要进行业务数据迁移。"},
      {"sample turned offline",
       Replace(optl, "\"Optl\"", "\"OfLn\""),
       {"LogicalDiskOffline type=storcli DGVD=2/1 raid_type=RAID0"},
       "当前实例发生逻辑盘 Offline，DG/VD:2/1 RAID0，实例数据可能受到影响，需要进行业务数据迁移。"},
      {"partially degraded",
       VdJson("1/1", "RAID6", "Pdgd"),
       {"LogicalDiskPartialDegraded type=storcli DGVD=1/1 raid_type=RAID6"},
       "当前实例发生逻辑盘 Partial Degraded，DG/VD:1/1 RAID6，实例数据可能受到影响，需要进行业务数据迁移。"},
      {"failed",
       VdJson("0/2", "RAID5", "Fld"),
       {"LogicalDiskFailed type=storcli DGVD=0/2 raid_type=RAID5"},
       "当前实例发生逻辑盘 Failed，DG/VD:0/2 RAID5，实例数据可能受到影响，需要进行业务数据迁移。"},
      {"MegaCli word from storcli is unknown",
       VdJson("0/0", "RAID1", "Degraded"),
       {"debug LogicalDiskUnknown type=storcli"},
       ""},
      {"recovering", VdJson("0/0", "RAID1", "Rec"), {"debug LogicalDiskUnknown type=storcli"}, ""},
      {"the controller list of /c0 show is no VD list",
       Fixture("storcli64--c0-show-J--intel-rs3dc080-vd-optl-12-ugood-dg-dash.txt"),
       {},
       ""},
  };
  for (const auto& c : cases) {
    Findings f = StorcliVdFindings(c.text);
    EXPECT_EQ(Described(f.events), c.events) << c.name;
    // An empty `content` means the text is not compared. The second test is needed because the
    // EXPECT above does not stop the loop, and events[0] of an empty list would be undefined.
    if (!c.content.empty() && !f.events.empty()) {
      EXPECT_EQ(f.events[0].event.Content, c.content) << c.name;
    }
  }
}

TEST(StorcliVdFindings, UnknownCarriesTheDrive) {
  Findings f = StorcliVdFindings(VdJson("0/0", "RAID1", "Rec"));
  ASSERT_EQ(f.events.size(), 1u);
  // An unknown state is sent with the drive's own JSON entry, so the code that was not recognised
  // can be read from the event.
  auto j = nlohmann::json::parse(f.events[0].event.Content);
  EXPECT_EQ(j["DG/VD"], "0/0");
  EXPECT_EQ(j["State"], "Rec");
  EXPECT_EQ(f.debug_lines, Texts{"CmdLsiStorCliVdStatus PASS Rec"});
  // Empty output is not JSON; it has to leave a log line and not pass for a report without drives.
  EXPECT_FALSE(StorcliVdFindings("").log_lines.empty());
}

// `dg` is pasted without quotes, so "0" becomes a number, while `slot` and `state` become strings.
// The "Detailed Information" key holds an object where the drive key holds a list, so each use
// also checks that the classifier passes over it.
std::string PdJson(const std::string& slot, const std::string& state, const std::string& dg) {
  return R"({"Controllers":[{"Response Data":{"Drive /c0/e)" + slot + R"(":[{"EID:Slt":")" + slot +
         R"(","DID":5,"State":")" + state + R"(","DG":)" + dg + R"(,"Size":"1 TB"}],"Drive /c0/e)" + slot +
         R"( - Detailed Information":{"x":1}}}]})";
}

TEST(StorcliPdFindings, States) {
  std::string online = Fixture("storcli64--call-eall-sall-show-all-J--praid-ep420i-4-online.txt");
  ASSERT_FALSE(online.empty());
  // The state alone does not decide the result. The spun-down sample has a dash as its DG and
  // yields a debug line but no event, while "UGUnsp" with DG 0 yields PhysicalDiskUnconfigedGood.
  // A hot spare with DG 0 yields both a debug event and a debug line.
  struct Case {
    std::string name, text;
    Texts events;
    std::string content;
    size_t debug_lines;
  } cases[] = {
      {"four online", online, {}, "", 0},
      {"one of the sample's drives failed",
       Replace(online, "\"Onln\"", "\"Fld\""),
       {"PhysicalDiskFailed type=storcli EIDSlt=252:0"},
       "当前实例发生物理盘 Failed，槽位:252:0，实例数据可能受到影响，需要进行业务数据迁移。",
       0},
      {"offline in group 2",
       Fixture("storcli64--c0-e35-s12-show-J--drive-offln-dg-2.txt"),
       {"PhysicalDiskOffline type=storcli EIDSlt=35:12"},
       "当前实例发生物理盘 Offline，槽位:35:12，实例数据可能受到影响，需要进行业务数据迁移。",
       0},
      {"unconfigured good outside a group: DG is a dash",
       Fixture("storcli64--c0-e35-sall-show-J--drive-ugood-dg-dash-spun-down.txt"),
       {},
       "",
       1},
      {"unconfigured bad",
       PdJson("8:3", "UBad", "0"),
       {"PhysicalDiskUnconfigedBad type=storcli EIDSlt=8:3"},
       "当前实例发生物理盘 UnconfigedBad，槽位:8:3，实例数据可能受到影响，需要进行业务数据迁移。",
       0},
      {"unconfigured good",
       PdJson("8:4", "UGUnsp", "0"),
       {"PhysicalDiskUnconfigedGood type=storcli EIDSlt=8:4"},
       "当前实例发生物理盘 UnconfigedGood，槽位:8:4。",
       0},
      {"hot spare is unknown", PdJson("8:5", "GHS", "0"), {"debug PhysicalDiskUnknown type=storcli"}, "", 1},
      {"a key that holds no list", R"({"Controllers":[{"Response Data":{"Drive /c0/e8/s1":"x"}}]})", {}, "", 0},
  };
  for (const auto& c : cases) {
    Findings f = StorcliPdFindings(c.text);
    EXPECT_EQ(Described(f.events), c.events) << c.name;
    if (!c.content.empty() && !f.events.empty()) {
      EXPECT_EQ(f.events[0].event.Content, c.content) << c.name;
    }
    EXPECT_EQ(f.debug_lines.size(), c.debug_lines) << c.name;
  }
  // The table only counts debug lines; here the text shows that the one for a dash is the error
  // line and not a report of an unknown state.
  Findings dash = StorcliPdFindings(Fixture("storcli64--c0-e35-sall-show-J--drive-ugood-dg-dash-spun-down.txt"));
  ASSERT_EQ(dash.debug_lines.size(), 1u);
  EXPECT_EQ(dash.debug_lines[0].rfind("CmdLsiStorCliPdStatus got error: ", 0), 0u);
}

// ---- MegaCli ----

TEST(MegaCliVdFindings, Layouts) {
  // Already in the form the grep leaves. Primary 1, secondary 0 and span depth 2 make "RAID10";
  // with depth 1 the same level would read "RAID1".
  const std::string two_span_block =
      "Virtual Drive: 1 (Target Id: 1)\nRAID Level          : Primary-1, Secondary-0, RAID Level Qualifier-0\n"
      "State               : Degraded\nSpan Depth          : 2\n";
  // Lines that are absent or malformed do not suppress the event, they only change its tags.
  // Without a RAID level the tag is "raid_type=", with a short drive value it is "DGVD=", and
  // without a span depth "Primary-1, Secondary-0" reads "RAID10", because an empty depth is not
  // "1".
  struct Case {
    std::string name, text;
    // False stands for nullopt, the result when no "Virtual Drive:" line was found, as in the old
    // layout that says "Virtual Disk". True with no events means that drives were found and are
    // optimal.
    bool has_drives;
    Texts events;
    std::string content;
  } cases[] = {
      {"RAID1 degraded",
       LdLines("MegaCli64--LDInfo-Lall-Aall--raid1-degraded.txt"),
       true,
       {"LogicalDiskDegraded type=megacli DGVD=0/0 raid_type=RAID1"},
       "当前实例发生逻辑盘 Degraded，DG/VD:0/0 RAID1，实例数据可能受到影响，需要进行业务数据迁移。"},
      {"RAID10 over two spans",
       two_span_block,
       true,
       {"LogicalDiskDegraded type=megacli DGVD=1/1 raid_type=RAID10"},
       ""},
      {"seven optimal", LdLines("MegaCli64--LDInfo-Lall-aALL-NoLog--7-vds-optimal.txt"), true, {}, ""},
      {"RAID1 optimal behind a prompt line",
       LdLines("MegaCli64--LDInfo-Lall-aALL-NoLog--raid1-optimal-virtual-drive-format.txt"),
       true,
       {},
       ""},
      {"old layout: Virtual Disk",
       LdLines("MegaCli64--LDInfo-Lall-aALL--raid10-old-virtual-disk-format.txt"),
       false,
       {},
       ""},
      {"no virtual drive configured",
       LdLines("MegaCli64--LDInfo-Lall-aALL--no-virtual-drive-configured-jbod.txt"),
       false,
       {},
       ""},
      {"empty", "", false, {}, ""},
      {"unmatched RAID level leaves an empty tag",
       "Virtual Drive: 0 (Target Id: 0)\nRAID Level : Primary-X\nState : Offline\n",
       true,
       {"LogicalDiskOffline type=megacli DGVD=0/0 raid_type="},
       ""},
      {"short Virtual Drive value",
       "Virtual Drive: 0\nRAID Level : Primary-1, Secondary-0\nState : Failed\n",
       true,
       {"LogicalDiskFailed type=megacli DGVD= raid_type=RAID10"},
       ""},
      {"partially degraded",
       "Virtual Drive: 2 (Target Id: 2)\nState : Partially Degraded\nSpan Depth : 1\n",
       true,
       {"LogicalDiskPartialDegraded type=megacli DGVD=2/2 raid_type="},
       ""},
      {"unknown state",
       "Virtual Drive: 0 (Target Id: 0)\nState : Recovery\n",
       true,
       {"debug LogicalDiskUnknown type=megacli"},
       ""},
  };
  for (const auto& c : cases) {
    auto f = MegaCliVdFindings(c.text);
    ASSERT_EQ(f.has_value(), c.has_drives) << c.name;
    // Both sides agree here that there are no drives; going on would dereference an empty
    // optional.
    if (!f) continue;
    EXPECT_EQ(Described(f->events), c.events) << c.name;
    if (!c.content.empty() && !f->events.empty()) {
      EXPECT_EQ(f->events[0].event.Content, c.content) << c.name;
    }
  }
}

TEST(MegaCliSummaryFindings, Health) {
  // The debug event comes last and carries the input unchanged. An immediate RAIDError precedes it
  // unless the text holds "Status : Optimal" or "Status : Need Attention" with the blank before
  // the colon, so empty output counts as an error here, whereas StorcliControllerFindings only
  // logs it.
  struct Case {
    std::string name, text;
    Texts events;
  } cases[] = {
      {"optimal", "Status : Optimal\nProduct Name : PERC H730\n", {"debug RAIDError type=megacli"}},
      {"needs attention", "Status : Need Attention\n", {"debug RAIDError type=megacli"}},
      {"degraded", "Status : Degraded\n", {"RAIDError type=megacli", "debug RAIDError type=megacli"}},
      {"no output", "", {"RAIDError type=megacli", "debug RAIDError type=megacli"}},
      {"no blank before the colon", "Status:Optimal\n", {"RAIDError type=megacli", "debug RAIDError type=megacli"}},
  };
  for (const auto& c : cases) {
    Findings f = MegaCliSummaryFindings(c.text);
    EXPECT_EQ(Described(f.events), c.events) << c.name;
    EXPECT_EQ(f.events.back().event.Content, c.text) << c.name;
  }
}

TEST(MegaCliPdFindings, States) {
  // The sample comes from -PDList, which lacks the "Physical Disk:" lines that open a drive's
  // block in -cfgdsply output, so AsCfgDsply adds them before the filter runs.
  std::string bad =
      PdLines(AsCfgDsply(Fixture("MegaCli64--PDList-aALL-NoLog--unconfigured-bad-hotspare-spun-down.txt")));
  std::string good =
      PdLines(AsCfgDsply(Fixture("MegaCli64--PDList-aALL-NoLog--hotspare-online-unconfigured-good.txt")));
  // EIDSlt joins the enclosure id and the slot number, so enclosure 32 with slot 1 gives "32:1".
  // Online drives give no event; hot spares and JBOD drives give a debug PhysicalDiskUnknown.
  struct Case {
    std::string name, text;
    Texts events;
  } cases[] = {
      {"cfgdsply, both online",
       PdLines(Fixture("MegaCli64--CfgDsply-a0-nolog--cmdtool2-intel-srcsas144e-raid1.txt")),
       {}},
      {"unconfigured bad and a hot spare",
       bad,
       {"PhysicalDiskUnconfigedBad type=megacli EIDSlt=15:10", "debug PhysicalDiskUnknown type=megacli"}},
      {"unconfigured good spun down and a hot spare",
       good,
       {"PhysicalDiskUnconfigedGood type=megacli EIDSlt=9:1", "PhysicalDiskUnconfigedGood type=megacli EIDSlt=9:3",
        "PhysicalDiskUnconfigedGood type=megacli EIDSlt=9:5", "PhysicalDiskUnconfigedGood type=megacli EIDSlt=9:7",
        "debug PhysicalDiskUnknown type=megacli"}},
      {"JBOD drives are unknown",
       PdLines(AsCfgDsply(Fixture("MegaCli64--PDList-aALL--jbod.txt"))),
       {"debug PhysicalDiskUnknown type=megacli", "debug PhysicalDiskUnknown type=megacli",
        "debug PhysicalDiskUnknown type=megacli", "debug PhysicalDiskUnknown type=megacli"}},
      {"offline",
       "Physical Disk: 0\nEnclosure Device ID: 32\nSlot Number: 1\nFirmware state: Offline\n",
       {"PhysicalDiskOffline type=megacli EIDSlt=32:1"}},
      {"failed",
       "Physical Disk: 0\nEnclosure Device ID: 32\nSlot Number: 2\nFirmware state: Failed\n",
       {"PhysicalDiskFailed type=megacli EIDSlt=32:2"}},
      {"no disk lines", "", {}},
  };
  for (const auto& c : cases) {
    Findings f = MegaCliPdFindings(c.text);
    EXPECT_EQ(Described(f.events), c.events) << c.name;
  }
  Findings f = MegaCliPdFindings(bad);
  ASSERT_EQ(f.events.size(), 2u);
  // The content of an unknown drive is its own block, beginning with its header line. Index 1 is
  // the hot spare, which follows the unconfigured bad drive.
  EXPECT_EQ(f.events[1].event.Content.rfind("Physical Disk:", 0), 0u);
  EXPECT_NE(f.events[1].event.Content.find("Hotspare, Spun down"), std::string::npos);
}

// ---- direct SMART check ----

TEST(DirectFindings, Health) {
  // There are three outcomes: a passed or OK health line gives nothing, any other health result an
  // immediate PhysicalDiskHealthError, and output without a health line a debug
  // PhysicalDiskUnknown with empty content. An empty `sample` stands for a tool that printed
  // nothing.
  struct Case {
    std::string name, sample;
    Texts events;
  } cases[] = {
      {"SATA passed", "smartctl--i-H--sata-passed--seagate-st4000dm000-6.6.txt", {}},
      {"SATA passed, 7.1", "smartctl--i-H--sata-passed--wdc-wd140edfz-7.1.txt", {}},
      {"SAS OK", "smartctl--i-H--sas-ok--wd-wd2001fyyg-6.6.txt", {}},
      {"SAS OK behind MegaRAID, 5.43", "smartctl--i-H--sas-ok--seagate-st4000nm0023-megaraid-5.43.txt", {}},
      {"SATA FAILED!",
       "smartctl--i-H--sata-failed--intel-dell-ssd-7.2.txt",
       {"PhysicalDiskHealthError type=direct device=sdb"}},
      {"SATA FAILED! without failed attributes",
       "smartctl--i-H--sata-failed--crucial-mx200-no-failed-attributes-6.6.txt",
       {"PhysicalDiskHealthError type=direct device=sdb"}},
      {"SAS failure prediction",
       "smartctl--a-d-megaraid-96--sas-seagate-failure-prediction-threshold-exceeded.txt",
       {"PhysicalDiskHealthError type=direct device=sdb"}},
      {"USB bridge without a health line",
       "smartctl--i--usb-unknown-bridge-7.5.txt",
       {"debug PhysicalDiskUnknown type=direct device=sdb"}},
      {"RAID virtual drive without SMART",
       "smartctl--a--megaraid-virtual-drive-lacks-smart-7.2.txt",
       {"debug PhysicalDiskUnknown type=direct device=sdb"}},
      {"no such device", "smartctl--i-H--nonexistent-sda.txt", {"debug PhysicalDiskUnknown type=direct device=sdb"}},
      {"no output", "", {"debug PhysicalDiskUnknown type=direct device=sdb"}},
  };
  for (const auto& c : cases) {
    std::string text = c.sample.empty() ? "" : Fixture(c.sample);
    if (!c.sample.empty()) {
      // Empty text gives PhysicalDiskUnknown, which several cases expect, so an empty sample would
      // let them succeed for the wrong reason.
      ASSERT_FALSE(text.empty()) << c.sample;
    }
    // The device tag and the sentence take the name from this argument and not from the smartctl
    // text, so "sdb" is expected whichever disk the sample was taken from.
    Findings f = DirectFindings("sdb", text, "direct");
    EXPECT_EQ(Described(f.events), c.events) << c.name;
    for (const auto& e : f.events) {
      if (e.path == Path::kDebug) {
        EXPECT_EQ(e.event.Content, "") << c.name;
      }
      if (e.path == Path::kImmediate) {
        EXPECT_EQ(e.event.Content,
                  "当前实例发生物理盘健康状态异常，设备:sdb，实例数据可能受到影响，需要进行业务数据迁移。")
            << c.name;
      }
    }
  }
}

// ---- whole passes ----

class Pass : public ::testing::Test {
 protected:
  // The lists and the configuration outlive a single test, so without this a test would see
  // commands, events or a product prefix left by the one before it.
  void SetUp() override {
    Emitted().clear();
    Answers().clear();
    Ran().clear();
    config::G = config::GlobalConfig{};
  }
  void TearDown() override { config::G = config::GlobalConfig{}; }
  void RunPass() {
    // A failed ASSERT returns only from this helper; the calling test goes on to its own checks.
    ASSERT_TRUE(testing::run_coro_test([this]() -> core::Task<void> { co_await RaidStatus(checks_); }));
  }
  static bool RanCommand(const std::string& cmd) {
    // The whole command must match, so a command that differs in one blank or quote counts as not
    // run.
    for (const auto& r : Ran())
      if (r == cmd) return true;
    return false;
  }
  StorageChecks checks_{FakeSettings()};
};

TEST_F(Pass, ControllerDetection) {
  const std::string sas39 = Fixture("lspci--grep-RAID--broadcom-megaraid-sas39xx-no-rev.txt");
  const std::string sas3108 = Fixture("lspci--raid-line--lsi-megaraid-sas3108-invader.txt");
  const std::string hba = Fixture("lspci--grep-RAID-SAS--lsi-sas2004-spitfire.txt");
  const std::string failed = Fixture("smartctl--i-H--sata-failed--intel-dell-ssd-7.2.txt");
  const std::string passed = Fixture("smartctl--i-H--sata-passed--seagate-st4000dm000-6.6.txt");
  std::string vd_degraded = VdJson("0/0", "RAID1", "Dgrd");
  // The rows follow the decisions of a pass. No kLsi output leads to kRaidBus, and if that is
  // empty too, to the disks. An LSI HBA leads to the disks with type "hba". An LSI RAID controller
  // leads to storcli if the probe answers, otherwise to MegaCli, and from there to the disks if no
  // virtual drive is listed.
  struct Case {
    std::string name;
    // Commands without an entry print nothing, so a row names only the tools that answer. The
    // smartctl keys hold the device path in single quotes, as the pass writes it.
    std::map<std::string, std::string> answers;
    Texts events;
    Texts must_run, must_not_run;
  } cases[] = {
      {"no controller: disks checked directly",
       {{kLsblk, "sda\nsdb\n"}, {"smartctl -i -H '/dev/sda'", passed}, {"smartctl -i -H '/dev/sdb'", failed}},
       {"PhysicalDiskHealthError type=direct device=sdb"},
       {kRaidBus, kNvmeList},
       {kStorcliProbe}},
      {"RAID bus controller of another vendor",
       {{kRaidBus, "5e:00.0 RAID bus controller: Adaptec Series 8\n"}},
       {"debug disk not support"},
       {kNvmeList},
       {kLsblk}},
      {"LSI HBA",
       {{kLsi, hba}, {kLsblk, "sdc\n"}, {"smartctl -i -H '/dev/sdc'", failed}},
       {"PhysicalDiskHealthError type=hba device=sdc"},
       {kNvmeList},
       {kRaidBus, kStorcliProbe}},
      {"SAS39xx without storcli", {{kLsi, sas39}}, {"debug disk not support 2"}, {kNvmeList}, {kMegaLd}},
      {"storcli present",
       {{kLsi, sas3108},
        {kStorcliProbe, "Product Name = x\n"},
        {kStorcliShow, Fixture("storcli64--show-J--two-megaraid-intel-rs3dc080-hlth-opt.txt")},
        {kStorcliVd, vd_degraded},
        {kStorcliPd, Fixture("storcli64--c0-e35-s12-show-J--drive-offln-dg-2.txt")}},
       {"debug RAIDError type=storcli", "debug RAIDError type=storcli",
        "LogicalDiskDegraded type=storcli DGVD=0/0 raid_type=RAID1", "PhysicalDiskOffline type=storcli EIDSlt=35:12"},
       {kNvmeList},
       {kMegaLd}},
      {"MegaCli",
       {{kLsi, sas3108},
        {kMegaLd, LdLines("MegaCli64--LDInfo-Lall-Aall--raid1-degraded.txt")},
        {kMegaSummary, "Status : Optimal\n"},
        {kMegaPd, PdLines(Fixture("MegaCli64--CfgDsply-a0-nolog--cmdtool2-intel-srcsas144e-raid1.txt"))}},
       {"LogicalDiskDegraded type=megacli DGVD=0/0 raid_type=RAID1", "debug RAIDError type=megacli"},
       {kMegaSummary, kMegaPd, kNvmeList},
       {kLsblk, kStorcliShow}},
      {"MegaCli without virtual drives falls back to the disks",
       {{kLsi, sas3108}, {kMegaLd, ""}, {kLsblk, "sda\n"}, {"smartctl -i -H '/dev/sda'", failed}},
       {"PhysicalDiskHealthError type=direct device=sda"},
       {kNvmeList},
       {kMegaSummary, kMegaPd}},
  };
  for (const auto& c : cases) {
    // SetUp runs once per test and not once per row, so the lists are emptied here; the assignment
    // below replaces the previous row's answers as a whole.
    Emitted().clear();
    Ran().clear();
    Answers() = c.answers;
    RunPass();
    EXPECT_EQ(Described(Emitted()), c.events) << c.name;
    for (const auto& cmd : c.must_run) EXPECT_TRUE(RanCommand(cmd)) << c.name << ": " << cmd;
    for (const auto& cmd : c.must_not_run) EXPECT_FALSE(RanCommand(cmd)) << c.name << ": " << cmd;
    // The NVMe check closes the pass on each of these branches, including those that found no
    // supported controller, so the last command must start with "nvme".
    EXPECT_EQ(Ran().back().rfind("nvme", 0), 0u) << c.name;
  }
}

TEST_F(Pass, DiskNotSupport2CarriesTheLspciLine) {
  Answers()[kLsi] = Fixture("lspci--grep-RAID--broadcom-megaraid-sas39xx-no-rev.txt");
  RunPass();
  // ASSERT, because the lines below index the first event.
  ASSERT_EQ(Emitted().size(), 1u);
  EXPECT_EQ(Emitted()[0].event.Content, Answers()[kLsi]);
  EXPECT_TRUE(Emitted()[0].event.Tags.empty());
}

// Every captured output of these tools, as the answer to every command of a
// pass: nothing crashes, and only the names each path may carry are sent.
TEST_F(Pass, EverySampleAnywhere) {
  // RAIDError is in both sets because it is sent on both paths: immediately for bad health, and as
  // debug with the report. NvmeError comes from the check that ends the pass.
  const std::set<std::string> immediate = {"RAIDError",
                                           "LogicalDiskOffline",
                                           "LogicalDiskPartialDegraded",
                                           "LogicalDiskDegraded",
                                           "LogicalDiskFailed",
                                           "PhysicalDiskOffline",
                                           "PhysicalDiskFailed",
                                           "PhysicalDiskUnconfigedBad",
                                           "PhysicalDiskUnconfigedGood",
                                           "PhysicalDiskHealthError",
                                           "NvmeError"};
  const std::set<std::string> debug = {"disk not support", "disk not support 2", "RAIDError", "LogicalDiskUnknown",
                                       "PhysicalDiskUnknown"};
  size_t samples = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::string(VIGIL_SOURCE_DIR) + "/tests/fixtures/tool-samples")) {
    std::string name = entry.path().filename().string();
    // Samples are chosen by file name: the name has to begin with one of the tools used in a pass.
    bool ours = false;
    for (const char* tool : {"storcli64", "MegaCli64", "nvme", "smartctl", "lspci", "lsblk"})
      ours = ours || name.rfind(tool, 0) == 0;
    if (!ours) continue;
    ++samples;
    std::string text = Fixture(name);
    // Turns -PDList samples into what kMegaPd would deliver. For the other tools it is simply one
    // more odd input, and may be empty.
    std::string grepped = PdLines(AsCfgDsply(text));
    for (const auto& shape : {text, grepped}) {
      // Each command answered with the sample, in turn; the others say nothing.
      for (const char* cmd : {kLsi, kRaidBus, kStorcliProbe, kStorcliShow, kStorcliVd, kStorcliPd, kMegaLd,
                              kMegaSummary, kMegaPd, kLsblk, kNvmeList}) {
        Emitted().clear();
        Answers().clear();
        Answers()[cmd] = shape;
        // Reach the later steps: a RAID controller, storcli or MegaCli.
        if (std::string(cmd).rfind("storcli64 ", 0) == 0 || std::string(cmd).rfind("MegaCli64", 0) == 0) {
          // Without a line naming an LSI RAID controller the pass would turn to the disks and
          // never run the command under test.
          Answers()[kLsi] = "00:00.0 RAID bus controller: LSI MegaRAID\n";
          // The later storcli commands run only after the probe has answered; the probe itself
          // already has the sample as its answer. Wrapping one side in std::string makes this
          // compare text and not pointers.
          if (std::string(cmd).rfind("storcli64 ", 0) == 0 && cmd != std::string(kStorcliProbe))
            Answers()[kStorcliProbe] = "Product Name = x\n";
          // The summary and drive commands run only once -LDInfo has listed a virtual drive. Its
          // state is "Optimal", so this helper answer adds no event.
          if (cmd == std::string(kMegaSummary) || cmd == std::string(kMegaPd))
            Answers()[kMegaLd] = "Virtual Drive: 0 (Target Id: 0)\nState : Optimal\n";
        }
        RunPass();
        for (const auto& s : Emitted()) {
          const auto& allowed = s.path == Path::kDebug ? debug : immediate;
          EXPECT_TRUE(allowed.count(s.event.EventName)) << name << " as " << cmd << ": " << s.event.EventName;
        }
      }
    }
  }
  // Without a lower bound the test would also succeed with no samples, as the loop would then
  // check nothing.
  EXPECT_GT(samples, 60u);
}

// A disk name is one word for the shell, whatever lsblk printed: the
// commands run through bash with fake tools first in PATH.
TEST_F(Pass, HostileDiskNameRunsNothing) {
  testing::TempTree tree;
  // This file appears only if the shell runs part of a disk name, since the `touch` in each name
  // would create it.
  std::string marker = tree.root() + "/created";
  std::string calls = tree.root() + "/calls";
  std::string bin = tree.MakeDir("bin");
  // The script needs its execute bit, or the shell would not run it when looking the tool up in
  // PATH.
  auto tool = [&](const std::string& name, const std::string& body) {
    std::string path = tree.Write("bin/" + name, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
  };
  // An lspci that prints nothing means no controller, so the pass goes on to lsblk and one
  // smartctl per disk. The lines printed by the fake lsblk hold "sd" and "disk" to get through
  // both greps.
  tool("lspci", "exit 0\n");
  // awk keeps the first blank-separated word, so the attempts do without blanks.
  tool("lsblk", "echo 'sda;touch${IFS}" + marker + " disk'\necho 'sdb$(touch${IFS}" + marker +
                    ") disk'\necho 'sdc`touch${IFS}" + marker + "` disk'\n");
  // Logs the number of arguments and the third one. `smartctl -i -H '/dev/...'` has three, so a
  // name that was split or cut off at ";" would show up as a different count or text.
  tool("smartctl", "printf '%s\\n' \"$#:$3\" >>" + calls + "\n");
  // Stands in front of any nvme installed on the host, so the closing check does not depend on the
  // machine.
  tool("nvme", "exit 1\n");
  // The fake tools come first and win; the system directories stay for grep, awk and touch.
  const std::string command_path = bin + ":/usr/bin:/bin";
  const core::HostPaths paths;
  StorageSettings real_tools;
  real_tools.sink = Collect();
  real_tools.env = core::Env(core::SystemClock(), core::SystemCommands(), paths, command_path);
  StorageChecks real(real_tools);
  ASSERT_TRUE(
      testing::run_coro_test([&real]() -> core::Task<void> { co_await RaidStatus(real); }, std::chrono::seconds(30)));
  EXPECT_FALSE(std::filesystem::exists(marker));
  // The absent marker alone would also fit a pass that ran nothing. The log shows that each of the
  // three names reached smartctl whole and in lsblk's order, with ${IFS} not expanded.
  EXPECT_EQ(tree.Read("calls"), "3:/dev/sda;touch${IFS}" + marker + "\n3:/dev/sdb$(touch${IFS}" + marker +
                                    ")\n3:/dev/sdc`touch${IFS}" + marker + "`\n");
}

TEST_F(Pass, TaskRunsOnlyForBareMetalAndDpuNox) {
  struct Case {
    std::string name, prefix;
    size_t passes;
  } cases[] = {
      {"bare metal", "qrtnox--", 1},
      {"dpu_nox", "dpu_nox", 1},
      {"lum", "lum", 0},
      {"dpu_lum", "dpu_lum", 0},
  };
  for (const auto& c : cases) {
    Ran().clear();
    config::G.ProductPrefx = c.prefix;
    // With an interval of 0 the task ends after its first pass, which lets the test await it; with
    // a positive interval it would keep waiting for the next one.
    config::G.DiskStatusInterval = 0;
    ASSERT_TRUE(testing::run_coro_test([this]() -> core::Task<void> { co_await RunDiskStatusCollect(checks_); }))
        << c.name;
    // kLsi runs once per pass, so counting it counts the passes. The expected value is cast
    // because std::count returns a signed number.
    EXPECT_EQ(std::count(Ran().begin(), Ran().end(), std::string(kLsi)), static_cast<long>(c.passes)) << c.name;
  }
}

TEST_F(Pass, OnePassPerInterval) {
  config::G.ProductPrefx = "qrtnox--";
  config::G.DiskStatusInterval = 60;
  core::ScopedLoop loop;
  core::ManualTime time;
  // The task is started and not awaited, because with a 60 second interval it goes on until the
  // test ends.
  core::Spawn("RunDiskStatusCollect", RunDiskStatusCollect(checks_));
  auto passes = [] { return std::count(Ran().begin(), Ran().end(), std::string(kLsi)); };
  // Advancing by zero lets the spawned task run without any time passing, which shows that the
  // first pass does not wait for the interval.
  time.Advance(std::chrono::seconds(0));
  EXPECT_EQ(passes(), 1);
  // One second short of the interval, so still one pass; the next step reaches 60 and brings the
  // second.
  time.Advance(std::chrono::seconds(59));
  EXPECT_EQ(passes(), 1);
  time.Advance(std::chrono::seconds(1));
  EXPECT_EQ(passes(), 2);
  // Moves from 60 to 180 seconds. Passes fall due at 120 and 180, and both have to run within this
  // single step: 2 + 2 = 4.
  time.Advance(std::chrono::seconds(120));
  EXPECT_EQ(passes(), 4);
}

}  // namespace
}  // namespace vigil::storage
