/*
 * Checks the NVMe parsers and event builders on tables of inputs, and the whole NvmeStatus pass
 * against canned command output. The fixture tests put texts into Answers() under the exact
 * command line, run the coroutine to its end, and then read the sent events from Emitted() and the
 * commands from Ran(). Those three stores are shared between tests, so the fixture clears them
 * before each one. A changed command string in NvmeStatus must be changed here too, or the canned
 * answer no longer matches.
 */
#include "storage/nvme.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "storage/seam_for_tests.h"
#include "support/coro_test.h"
#include "support/temp_tree.h"

namespace vigil::storage {
namespace {

using testing::Fixture;
using Texts = std::vector<std::string>;

using namespace seam;

// Fixture for the tests that run NvmeStatus; the tests of the parsers and event builders need no
// shared state and use plain TEST.
class Nvme : public ::testing::Test {
 protected:
  // The stores outlive a single test, so answers or events left by an earlier one would change the
  // counts expected here.
  void SetUp() override {
    Emitted().clear();
    Answers().clear();
    Ran().clear();
  }
  // Holds the drive count between passes. GoogleTest builds a new fixture object for each test, so
  // the count does not carry over from one test to the next.
  StorageChecks checks_{FakeSettings()};
};

// Builds a listing of n drives named /dev/nvme0n1 up to n-1, with other keys around the path as
// the tool prints them. Listing(0) gives an empty "Devices" list.
std::string Listing(int n) {
  std::string devices;
  for (int i = 0; i < n; ++i) {
    if (i) devices += ",";
    devices += R"({"NameSpace":1,"DevicePath":"/dev/nvme)" + std::to_string(i) + R"(n1","SectorSize":512})";
  }
  return R"({"Devices":[)" + devices + "]}";
}

// Separates a listing that decodes to zero drives from one that does not decode: both show count 0
// in the table, but only the first has a value. The entry without a path must still be counted.
TEST(ParseNvmeList, Shapes) {
  struct Case {
    std::string name;
    std::string text;
    bool decodes;
    size_t count;
    Texts paths;
  } cases[] = {
      {"1.x spaced with Index and ProductName",
       Fixture("nvme--list-json--v1.16-spaced-with-index-productname.txt"),
       true,
       1,
       {"/dev/nvme0n1"}},
      {"2.x compact with negative sizes",
       Fixture("nvme--list-json--v2.x-compact-negative-sizes-bug.txt"),
       true,
       1,
       {"/dev/nvme0n1"}},
      {"no device: empty output", Fixture("nvme--list-json--vm-no-devices.txt"), false, 0, {}},
      {"an empty list", R"({"Devices":[]})", true, 0, {}},
      {"no Devices key", "{}", true, 0, {}},
      {"Devices not a list", R"({"Devices":{"DevicePath":"/dev/nvme0n1"}})", false, 0, {}},
      {"text instead of JSON", Fixture("nvme--smart-log--text--v1.txt"), false, 0, {}},
      {"a top-level list", "[1,2]", false, 0, {}},
      {"entry without a path",
       R"({"Devices":[{"NameSpace":1},{"DevicePath":"/dev/nvme1n1"}]})",
       true,
       2,
       {"", "/dev/nvme1n1"}},
  };
  for (const auto& c : cases) {
    auto got = ParseNvmeList(c.text);
    // ASSERT stops the test on a mismatch, so got is not read below when it is unexpectedly empty.
    ASSERT_EQ(got.has_value(), c.decodes) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->count, c.count) << c.name;
    EXPECT_EQ(got->paths, c.paths) << c.name;
  }
}

// Covers both forms of "critical_warning", the object and the bare integer, and the inputs that
// must fail rather than read as healthy.
TEST(ParseSmartLog, Shapes) {
  struct Case {
    std::string name;
    std::string text;
    bool decodes;
    int64_t value;
    Texts flags;  // the raised ones
  } cases[] = {
      {"object form, healthy", Fixture("nvme--smart-log-json--new-style-critical-warning-object.txt"), true, 0, {}},
      {"bare integer, healthy", Fixture("nvme--smart-log-json--v1-shape-critical-warning-int-kelvin.txt"), true, 0, {}},
      {"float counters beside the byte", Fixture("nvme--smart-log-json--old-style-float-counters.txt"), true, 0, {}},
      {"no device: empty output", Fixture("nvme--smart-log-json-H--vm-no-device.txt"), false, 0, {}},
      {"text form", Fixture("nvme--smart-log--text--v1.txt"), false, 0, {}},
      {"object with reliability degraded",
       R"({"critical_warning":{"value":4,"available_spare":0,"temp_threshold":0,"reliability_degraded":1,"ro":0,)"
       R"("vmbu_failed":0,"pmr_ro":0}})",
       true,
       4,
       {"reliability_degraded"}},
      {"bare integer 10: read-only and temperature", R"({"critical_warning":10})", true, 10, {"temp_threshold", "ro"}},
      {"bare integer 63: every flag",
       R"({"critical_warning":63})",
       true,
       63,
       {"available_spare", "temp_threshold", "reliability_degraded", "ro", "vmbu_failed", "pmr_ro"}},
      {"a flag of 2 is not set", R"({"critical_warning":{"value":1,"available_spare":2}})", true, 1, {}},
      {"a flag as text", R"({"critical_warning":{"value":1,"ro":"1"}})", false, 0, {}},
      {"value as text", R"({"critical_warning":{"value":"4"}})", false, 0, {}},
      {"critical_warning as text", R"({"critical_warning":"0x4"})", false, 0, {}},
  };
  for (const auto& c : cases) {
    auto got = ParseSmartLog(c.text);
    ASSERT_EQ(got.has_value(), c.decodes) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->value, c.value) << c.name;
    // Collected in a fixed order, least significant bit first, so that one comparison shows
    // missing and surplus flags alike. The flags column of the table has to follow this order.
    Texts raised;
    if (got->available_spare) raised.push_back("available_spare");
    if (got->temp_threshold) raised.push_back("temp_threshold");
    if (got->reliability_degraded) raised.push_back("reliability_degraded");
    if (got->ro) raised.push_back("ro");
    if (got->vmbu_failed) raised.push_back("vmbu_failed");
    if (got->pmr_ro) raised.push_back("pmr_ro");
    EXPECT_EQ(raised, c.flags) << c.name;
  }
}

// Feeds hand-built warnings to the event builder, including pairs of value and flags that
// disagree, to fix both the order of the events and the role of the value.
TEST(CriticalWarningEvents, FlagsInOrder) {
  CriticalWarning rel;
  rel.value = 4;
  rel.reliability_degraded = true;
  CriticalWarning ro_temp;
  ro_temp.value = 10;
  ro_temp.ro = ro_temp.temp_threshold = true;
  // The value stays 0 while a flag is up: the value wins and no event is expected.
  CriticalWarning zero_with_flag;
  zero_with_flag.ro = true;
  CriticalWarning no_flag;
  // 64 is 0x40, one bit above the six known flags, so the value is not 0 but no table row matches.
  no_flag.value = 64;
  CriticalWarning all;
  all.value = 63;
  all.available_spare = all.temp_threshold = all.reliability_degraded = all.ro = all.vmbu_failed = all.pmr_ro = true;
  struct Case {
    std::string name;
    CriticalWarning cw;
    Texts contents;
  } cases[] = {
      {"reliability degraded", rel, {"Nvme磁盘错误,ReliabilityDegraded:磁盘/dev/nvme0n1,错误代码:4"}},
      {"read-only before temperature",
       ro_temp,
       {"Nvme磁盘错误,Ro:磁盘/dev/nvme0n1,错误代码:10", "Nvme磁盘错误,TempThreshold:磁盘/dev/nvme0n1,错误代码:10"}},
      {"value 0 with a flag at 1", zero_with_flag, {}},
      {"value without any of the six flags", no_flag, {}},
      {"all six",
       all,
       {"Nvme磁盘错误,PmrRo:磁盘/dev/nvme0n1,错误代码:63", "Nvme磁盘错误,VmbuFailed:磁盘/dev/nvme0n1,错误代码:63",
        "Nvme磁盘错误,Ro:磁盘/dev/nvme0n1,错误代码:63", "Nvme磁盘错误,ReliabilityDegraded:磁盘/dev/nvme0n1,错误代码:63",
        "Nvme磁盘错误,TempThreshold:磁盘/dev/nvme0n1,错误代码:63",
        "Nvme磁盘错误,AvailableSpare:磁盘/dev/nvme0n1,错误代码:63"}},
  };
  for (const auto& c : cases) {
    Texts got;
    for (const auto& e : CriticalWarningEvents("/dev/nvme0n1", c.cw)) {
      EXPECT_EQ(e.EventName, "NvmeError") << c.name;
      ASSERT_EQ(e.Tags.size(), 2u) << c.name;
      // Cuts the reason out of the content, between the first comma and the first colon, and
      // expects the same word in the tag. For "Nvme磁盘错误,Ro:磁盘..." that is "Ro".
      EXPECT_EQ(e.Tags[0],
                "reason=" + e.Content.substr(e.Content.find(',') + 1, e.Content.find(':') - e.Content.find(',') - 1))
          << c.name;
      EXPECT_EQ(e.Tags[1], "device=/dev/nvme0n1") << c.name;
      got.push_back(e.Content);
    }
    EXPECT_EQ(got, c.contents) << c.name;
  }
}

// Runs six passes on one StorageChecks, so each listing is compared with the count stored by the
// pass before it.
TEST_F(Nvme, CountDecreaseReportedOncePerDrop) {
  Texts got;
  // The falls are 4 to 3 and, after the rise back to 4, 4 to 2. The repeated 3 and the rise itself
  // must stay silent.
  for (int n : {4, 4, 3, 3, 4, 2}) {
    Answers()["nvme list --output-format=json"] = Listing(n);
    ASSERT_TRUE(testing::run_coro_test([this]() -> core::Task<void> { co_await NvmeStatus(checks_); }));
  }
  for (const auto& s : Emitted()) {
    EXPECT_EQ(s.path, Path::kImmediate);
    EXPECT_EQ(s.event.EventName, "NvmeError");
    EXPECT_EQ(s.event.Tags, Texts{"reason=CountDecrease"});
    got.push_back(s.event.Content);
  }
  EXPECT_EQ(got, (Texts{"Nvme磁盘错误,CountDecrease:上一次数量:4,当前数量:3",
                        "Nvme磁盘错误,CountDecrease:上一次数量:4,当前数量:2"}));
}

// An unreadable second listing must leave the count at 2 without an event, while a readable list
// of zero drives is a real drop to 0.
TEST_F(Nvme, ListingFailuresKeepTheReference) {
  struct Case {
    std::string name;
    std::string second;  // the listing after one of 2 devices
    Texts contents;
  } cases[] = {
      {"tool missing: empty output", "", {}},
      {"garbage", "\x01\xff{{", {}},
      {"zero devices is a drop", R"({"Devices":[]})", {"Nvme磁盘错误,CountDecrease:上一次数量:2,当前数量:0"}},
  };
  for (const auto& c : cases) {
    // The cases share one fixture object, so the count and the events of the previous case are
    // reset by hand.
    checks_.nvmeCount() = 0;
    Emitted().clear();
    Answers()["nvme list --output-format=json"] = Listing(2);
    ASSERT_TRUE(testing::run_coro_test([this]() -> core::Task<void> { co_await NvmeStatus(checks_); }));
    Answers()["nvme list --output-format=json"] = c.second;
    ASSERT_TRUE(testing::run_coro_test([this]() -> core::Task<void> { co_await NvmeStatus(checks_); }));
    Texts got;
    for (const auto& s : Emitted()) got.push_back(s.event.Content);
    EXPECT_EQ(got, c.contents) << c.name;
    // The case that expects an event is the one whose count moves to 0; the failures must keep 2.
    EXPECT_EQ(checks_.nvmeCount(), c.contents.empty() ? 2 : 0) << c.name;
  }
}

// One bad SMART log must neither raise an event nor stop the loop before the third drive.
TEST_F(Nvme, SmartLogPerDevice) {
  Answers()["nvme list --output-format=json"] = Listing(3);
  // nvme0n1: healthy; nvme1n1: unreadable; nvme2n1: reliability degraded.
  Answers()["nvme smart-log '/dev/nvme0n1' --output-format=json  -H"] =
      Fixture("nvme--smart-log-json--new-style-critical-warning-object.txt");
  Answers()["nvme smart-log '/dev/nvme1n1' --output-format=json  -H"] = "not json";
  Answers()["nvme smart-log '/dev/nvme2n1' --output-format=json  -H"] =
      R"({"critical_warning":{"value":4,"reliability_degraded":1}})";
  ASSERT_TRUE(testing::run_coro_test([this]() -> core::Task<void> { co_await NvmeStatus(checks_); }));
  ASSERT_EQ(Emitted().size(), 1u);
  EXPECT_EQ(Emitted()[0].event.Tags, (Texts{"reason=ReliabilityDegraded", "device=/dev/nvme2n1"}));
  EXPECT_EQ(Emitted()[0].event.Content, "Nvme磁盘错误,ReliabilityDegraded:磁盘/dev/nvme2n1,错误代码:4");
  // One listing and three SMART logs: the unreadable drive was asked too.
  EXPECT_EQ(Ran().size(), 4u);
}

// The path holds a blank and a semicolon. It must reach the command inside one pair of quotes, so
// that the shell sees a single argument and no second command.
TEST_F(Nvme, DevicePathIsOneQuotedWord) {
  Answers()["nvme list --output-format=json"] = R"({"Devices":[{"DevicePath":"/dev/nvme0n1; reboot"}]})";
  ASSERT_TRUE(testing::run_coro_test([this]() -> core::Task<void> { co_await NvmeStatus(checks_); }));
  // Checked before Ran()[1] is read: the listing comes first, the SMART log second.
  ASSERT_EQ(Ran().size(), 2u);
  EXPECT_EQ(Ran()[1], "nvme smart-log '/dev/nvme0n1; reboot' --output-format=json  -H");
}

}  // namespace
}  // namespace vigil::storage
