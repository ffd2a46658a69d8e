/*
 * Runs the device manager against a fake DCMI library whose answers come from JSON that each test
 * writes. Tests that start from GetDeviceManager or AutoInit point a LibLocator at a directory and
 * work on a ManagerSlot; the others load the library directly and wrap a chosen family class in a
 * DeviceManager by hand. Results are judged by returned values, whole error texts, captured log
 * lines and the fake's per-entry call counters. Those counters run on from case to case, so a test
 * reads one before the action and compares afterwards. State must be written before the call that
 * is meant to see it.
 */
#include "npu/devmanager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <typeinfo>
#include <utility>
#include <vector>

#include "fakes/dcmi/fake_dcmi_hooks.h"
#include "npu/libpath.h"
#include "support/temp_tree.h"

namespace vigil::npu {
namespace {

using testing::FakeDcmiCallsOf;
using testing::FakeDcmiDir;
using testing::FakeDcmiLibrary;
using testing::LogLines;

// The match starts at the first character, so "A910B3" gives no family. The B family needs a digit
// after the letter: "910B4" is Ascend910B, while "910B" and "910Bx" fall back to Ascend910. An
// unknown or empty name gives an empty type, not an error.
TEST(GetDeviceTypeByChipName, Families) {
  struct Case {
    std::string chip, want;
  } cases[] = {
      {"310P3", "Ascend310P"},
      {"310B1", "Ascend310B"},
      {"310", "Ascend310"},
      {"910B4", "Ascend910B"},
      {"910B3", "Ascend910B"},
      {"910B", "Ascend910"},
      {"910A", "Ascend910"},
      {"910", "Ascend910"},
      {"920", ""},
      {"A910B3", ""},
      {"", ""},
      {"910Bx", "Ascend910"},
  };
  for (const auto& c : cases) EXPECT_EQ(GetDeviceTypeByChipName(c.chip), c.want) << c.chip;
}

// A template is valid only for its own family: vir16 passes on Ascend910 and fails on Ascend310P,
// and vir04_3c the other way round. An empty template name, an empty device type and the Ascend310
// row are all refused.
TEST(IsValidTemplateName, ByDeviceType) {
  struct Case {
    std::string devType, name;
    bool want;
  } cases[] = {
      {"Ascend910", "vir16", true},
      {"Ascend910", "vir04_3c", false},
      {"Ascend310P", "vir04_3c", true},
      {"Ascend310P", "vir04_3c_ndvpp", true},
      {"Ascend310P", "vir16", false},
      {"Ascend910B", "vir10_3c_16g_nm", true},
      {"Ascend910B", "vir04", false},
      {"Ascend310", "vir01", false},
      {"", "vir01", false},
      {"Ascend910", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidTemplateName(c.devType, c.name), c.want) << c.devType << " " << c.name;
}

// Tests over the fake library. Those that go through GetDeviceManager find
// the fake by LD_LIBRARY_PATH and need it to pass the ownership walk.
class Manager : public ::testing::Test {
 protected:
  // The callback is cleared through a throwaway DcManager, which relies on it being shared between
  // instances, not held by one object. Without this, a callback left by an earlier test would
  // upset the no-callback checks in FaultSubscription.
  void SetUp() override { DcManager().DcSetFaultEventCallFunc(nullptr); }
  // Events are stopped first, in both library variants whichever one the test loaded, and only
  // then is the callback cleared, so no delivery should overlap the change.
  void TearDown() override {
    testing::FakeDcmiStopEvents("full");
    testing::FakeDcmiStopEvents("lacking");
    DcManager().DcSetFaultEventCallFunc(nullptr);
  }
  // A slot with no manager yet.
  void Fresh() { slot_ = std::make_unique<ManagerSlot>(); }

  // May be called again after Load: ProductTypes goes from readable cards to a failing card list
  // with no reload in between.
  void State(const std::string& json) { state_.Write(json); }

  // The library loaded directly, for a manager made by hand.
  void Load(const std::string& variant) {
    // A failed ASSERT leaves only this helper. The calling test is marked as failed but goes on
    // running.
    ASSERT_EQ(dcmi::Load(FakeDcmiLibrary(variant).c_str()), 0);
    ASSERT_EQ(dcmi::Init(), 0);
  }

  // Why the fake cannot be found the agent's way, or "".
  static std::string Unvetted(const std::string& variant = "full") {
    // Doing the path check up front turns a build tree with unsuitable ownership into a skip with
    // a stated reason, instead of a load failure deep inside a test.
    auto r = checkAbsPath(FakeDcmiLibrary(variant));
    return r.err ? "the fake library's directory chain must be owned by root and closed to group and others "
                   "writes (a root-owned build tree): " +
                       r.err.message()
                 : "";
  }

  void FindFake(const std::string& variant = "full") {
    loc_.ldLibraryPath = FakeDcmiDir(variant);
    // /bin/false prints nothing and exits with a failure, so the library path above is the only
    // source that can yield a library, even on a host with a real driver installed.
    loc_.ldconfig = "/bin/false";
  }

  testing::TempTree tmp_;
  // Built from tmp_, so it must stay declared after it: members are constructed in declaration
  // order.
  testing::FakeDcmiState state_{tmp_.Path("dcmi.json")};
  LibLocator loc_;  // how the manager finds the library (FindFake)
  // Keeps the outcome of the first initialisation, good or bad. Table tests therefore call Fresh()
  // for each case.
  std::unique_ptr<ManagerSlot> slot_ = std::make_unique<ManagerSlot>();
};

// Has to be a macro used directly in the test body: GTEST_SKIP returns from the function it stands
// in, so inside a helper it would not end the test. It checks the "full" variant.
#define SKIP_UNLESS_VETTED() \
  if (const std::string why = Unvetted(); !why.empty()) GTEST_SKIP() << why

// Builds the JSON object of one chip. The extra text must be finished members without a leading
// comma: Chip("910B3", "\"board_id\": 40") ends in "chip_ver": "V1", "board_id": 40}.
std::string Chip(const std::string& name, const std::string& extra = "") {
  return R"({"chip_type": "Ascend", "chip_name": ")" + name + R"(", "chip_ver": "V1")" +
         (extra.empty() ? "" : ", " + extra) + "}";
}

// Detection goes on past a card whose chip info or device count fails, and the next card that
// answers decides. The 310 and 310B chips share A310Manager and differ only in the device type. An
// unsupported chip, or one that differs from the expected type, makes AutoInit fail and leaves the
// type empty.
TEST_F(Manager, AutoInitRecognisesTheChipFamily) {
  SKIP_UNLESS_VETTED();
  FindFake();
  // Makes the chip info query of one device fail, to push the search on to another card.
  const std::string failing = R"({"errors": {"dcmi_get_device_chip_info": -8020}})";
  struct Case {
    std::string name, state, dType, wantType, wantErr;
    // The family rows use dynamic_cast. The 920 row compares typeid instead, since it wants
    // exactly DcManager and a class derived from it must not pass.
    std::function<bool(const DcDriverInterface*)> isVariant;
  } cases[] = {
      {"310P3", R"({"cards": [{"chips": [)" + Chip("310P3") + "]}]}", "", "Ascend310P", "",
       [](auto* d) { return dynamic_cast<const A310PManager*>(d) != nullptr; }},
      {"310B1", R"({"cards": [{"chips": [)" + Chip("310B1") + "]}]}", "", "Ascend310B", "",
       [](auto* d) { return dynamic_cast<const A310Manager*>(d) != nullptr; }},
      {"310", R"({"cards": [{"chips": [)" + Chip("310") + "]}]}", "", "Ascend310", "",
       [](auto* d) { return dynamic_cast<const A310Manager*>(d) != nullptr; }},
      {"910B4", R"({"cards": [{"chips": [)" + Chip("910B4") + "]}]}", "", "Ascend910B", "",
       [](auto* d) { return dynamic_cast<const A910Manager*>(d) != nullptr; }},
      {"910A, expected", R"({"cards": [{"chips": [)" + Chip("910A") + "]}]}", "Ascend910", "Ascend910", "",
       [](auto* d) { return dynamic_cast<const A910Manager*>(d) != nullptr; }},
      {"the second card decides when the first fails",
       R"({"cards": [{"card_id": 4, "chips": [)" + failing + R"(, {}]}, {"card_id": 9, "chips": [)" + Chip("310P3") +
           "]}]}",
       "", "Ascend310P", "", [](auto* d) { return dynamic_cast<const A310PManager*>(d) != nullptr; }},
      {"a card without a device count is passed over",
       R"({"cards": [{"errors": {"dcmi_get_device_num_in_card": -8020}, "chips": [)" + Chip("310") +
           R"(]}, {"chips": [)" + Chip("910B3") + "]}]}",
       "", "Ascend910B", "", [](auto* d) { return dynamic_cast<const A910Manager*>(d) != nullptr; }},
      {"920", R"({"cards": [{"chips": [)" + Chip("920") + "]}]}", "", "", "unsupport device type ()",
       [](auto* d) { return typeid(*d) == typeid(DcManager); }},
      {"not the expected type", R"({"cards": [{"chips": [)" + Chip("910B3") + "]}]}", "Ascend910", "",
       "the value of dType(Ascend910) is inconsistent with the actual chip type(Ascend910B)",
       [](auto* d) { return dynamic_cast<const A910Manager*>(d) != nullptr; }},
      {"no chip answers", R"({"cards": [{"chips": [)" + failing + ", {}]}]}", "", "",
       "auto init failed, err: cannot get valid chip info", [](auto*) { return true; }},
      {"no card", R"({"card_num": 0})", "", "", "auto init failed, err: get card list failed for init",
       [](auto*) { return true; }},
  };
  for (const auto& c : cases) {
    // A used slot would hand back the manager of the previous case, so the slot is replaced, and
    // the state written, before AutoInit reads the chips.
    Fresh();
    State(c.state);
    auto r = AutoInit(*slot_, c.dType, loc_);
    EXPECT_EQ(r.err.message(), c.wantErr) << c.name;
    // Succeeds even in the rows where AutoInit fails: once the library is loaded the slot has a
    // manager, and a failed detection does not take it away.
    auto m = GetDeviceManager(*slot_, loc_);
    ASSERT_FALSE(m.err) << c.name;
    EXPECT_EQ(m.value->GetDevType(), c.wantType) << c.name;
    EXPECT_TRUE(c.isVariant(m.value->DcMgr.get())) << c.name;
    // On success AutoInit returns the slot's own manager, the same pointer and not a second
    // object; on failure it returns null.
    EXPECT_EQ(r.value, r.err ? nullptr : m.value) << c.name;
  }
}

// Board 40 means "not training" for a 910B only. The first board that answers decides, across
// devices and then cards: 41 followed by 40 is training, while a silent device followed by 40 is
// not. If no board answers, a 910B counts as training. A 910 is training even with board 40, and a
// 310P is never asked for its board.
TEST_F(Manager, AutoInitDecidesTrainingCardsAndProductTypes) {
  SKIP_UNLESS_VETTED();
  FindFake();
  // Passed to Chip as the extra members, for a device whose board query fails while its chip info
  // still answers.
  const std::string noBoard = R"("errors": {"dcmi_get_device_board_info": -8020})";
  struct Case {
    std::string name, state;
    bool wantTraining;
    bool wantBoardQuery;
  } cases[] = {
      {"910B board 40", R"({"cards": [{"chips": [)" + Chip("910B3", R"("board_id": 40)") + "]}]}", false, true},
      {"910B board 41", R"({"cards": [{"chips": [)" + Chip("910B3", R"("board_id": 41)") + "]}]}", true, true},
      {"910B without an answering board", R"({"cards": [{"chips": [)" + Chip("910B3", noBoard) + "]}]}", true, true},
      {"910B, the second device answers 40",
       R"({"cards": [{"chips": [)" + Chip("910B3", noBoard) + "," + Chip("910B3", R"("board_id": 40)") + "]}]}", false,
       true},
      {"910B, only the second card answers 40",
       R"({"cards": [{"chips": [)" + Chip("910B3", noBoard) + R"(]}, {"chips": [)" +
           Chip("910B3", R"("board_id": 40)") + "]}]}",
       false, true},
      {"910B, the first answer decides",
       R"({"cards": [{"chips": [)" + Chip("910B3", R"("board_id": 41)") + "," + Chip("910B3", R"("board_id": 40)") +
           "]}]}",
       true, true},
      {"910 board 40", R"({"cards": [{"chips": [)" + Chip("910A", R"("board_id": 40)") + "]}]}", true, true},
      {"310P", R"({"cards": [{"chips": [)" + Chip("310P3", R"("board_id": 41)") + "]}]}", false, false},
  };
  for (const auto& c : cases) {
    Fresh();
    State(c.state);
    // Read anew for each case, because the question is whether this AutoInit asked for a board,
    // not whether an earlier one did.
    const unsigned long boards = FakeDcmiCallsOf("full", "dcmi_get_device_board_info");
    auto r = AutoInit(*slot_, "", loc_);
    ASSERT_FALSE(r.err) << c.name << ": " << r.err.message();
    EXPECT_EQ(r.value->IsTrainingCard(), c.wantTraining) << c.name;
    EXPECT_EQ(FakeDcmiCallsOf("full", "dcmi_get_device_board_info") > boards, c.wantBoardQuery) << c.name;
  }

  // Three cards with two different product types: the repeated type is kept once. The result is
  // sorted before comparing, so the order of the array is not part of the check.
  Fresh();
  State(R"({"cards": [{"chips": [)" + Chip("910B3", R"("product_type": "Atlas 800T A2")") + R"(]},
      {"chips": [)" +
        Chip("910B3", R"("product_type": "Atlas 800T A2")") + R"(]},
      {"chips": [)" +
        Chip("910B3", R"("product_type": "Atlas 900 A2 PoD")") + "]}]}");
  auto r = AutoInit(*slot_, "", loc_);
  ASSERT_FALSE(r.err) << r.err.message();
  auto types = r.value->GetProductTypeArray();
  std::sort(types.begin(), types.end());
  EXPECT_EQ(types, (std::vector<std::string>{"Atlas 800T A2", "Atlas 900 A2 PoD"}));
}

// An empty card list counts as an error, and a failed refresh must not reset the flag. It is set
// to true first because a new manager starts with false, which would look the same as a flag that
// had been reset.
TEST_F(Manager, TrainingFlagKeptWhenCardsCannotBeListed) {
  Load("full");
  State(R"({"card_num": 0})");
  DeviceManager m(std::make_shared<A910Manager>());
  m.DevType = "Ascend910";
  m.isTrainingCard = true;
  LogLines log;
  EXPECT_EQ(m.SetIsTrainingCard().message(), "get error card quantity: 0");
  EXPECT_TRUE(m.IsTrainingCard());
  EXPECT_EQ(log.Count("[E]failed to get card list when set 'IsTrainingCard' err: get error card quantity: 0"), 1u);
}

// Each card gives one type, from its first device that answers. The second card fails on device 0
// and gives A300I from device 1; the third stops at A800 and never reaches its other device. The
// fourth cannot count its devices and is passed over without failing the call.
TEST_F(Manager, ProductTypes) {
  Load("full");
  State(R"({"cards": [
      {"chips": [{"product_type": "A300"}]},
      {"chips": [{"errors": {"dcmi_get_product_type": -8020}}, {"product_type": "A300I"}]},
      {"chips": [{"product_type": "A800"}, {"product_type": "ignored: one type per card"}]},
      {"errors": {"dcmi_get_device_num_in_card": -8020}, "chips": [{"product_type": "never asked"}]}]})");
  DeviceManager m(std::make_shared<A310PManager>());
  auto r = m.GetAllProductType();
  ASSERT_FALSE(r.err) << r.err.message();
  std::sort(r.value.begin(), r.value.end());
  EXPECT_EQ(r.value, (std::vector<std::string>{"A300", "A300I", "A800"}));

  // Only now does the whole call fail: without a card list there is nothing to go through, unlike
  // a single card that does not answer.
  State(R"({"errors": {"dcmi_get_card_list": -8010}})");
  EXPECT_EQ(m.GetAllProductType().err.message(), "get card list failed, error code: -8010");
}

// The first card speaks for the host: modes 0 and 1 on two cards give AMP. Mode 0 is AMP and the
// other modes tried give SMP. Failures show as an empty string, not an error. Negative card IDs
// are dropped, so a list of just -1 ends before the mode query.
TEST_F(Manager, WorkMode) {
  Load("full");
  struct Case {
    std::string name, devType, state, want;
    bool wantCall;
  } cases[] = {
      {"910B is always AMP", "Ascend910B", R"({"cards": [{"work_mode": 1}]})", "AMP", false},
      {"mode 0", "Ascend910", R"({"cards": [{"work_mode": 0}, {"work_mode": 1}]})", "AMP", true},
      {"other modes", "Ascend910", R"({"cards": [{"work_mode": 2}]})", "SMP", true},
      {"no card list", "Ascend910", R"({"errors": {"dcmi_get_card_list": -8010}})", "", false},
      {"only negative card IDs", "Ascend910", R"({"card_list": [-1]})", "", false},
      {"mode query fails", "Ascend910", R"({"cards": [{"errors": {"dcmi_get_npu_work_mode": -8020}}]})", "", true},
  };
  for (const auto& c : cases) {
    State(c.state);
    DeviceManager m(std::make_shared<A910Manager>());
    m.DevType = c.devType;
    // The counter tells apart rows with the same result: an empty mode after a failed query has
    // made a call, an empty mode for lack of cards has not.
    const unsigned long before = FakeDcmiCallsOf("full", "dcmi_get_npu_work_mode");
    EXPECT_EQ(m.GetNpuWorkMode(), c.want) << c.name;
    EXPECT_EQ(FakeDcmiCallsOf("full", "dcmi_get_npu_work_mode") > before, c.wantCall) << c.name;
  }
}

// Card 0 holds logical IDs 0 (answers everything) and 1 (fails everything);
// logical ID 7 is unknown to the library.
const char* kTwoChips = R"({"cards": [{"card_id": 0, "chips": [
    {"logic_id": 0, "phy_id": 4, "health": 0, "network_health": 6, "utilization": 55, "temperature": 40,
     "voltage": 850, "power": 1234, "frequency": 1000, "error_codes": [7, 0, 9],
     "memory": {"memory_size": 64, "memory_available": 16}, "hbm": {"memory_size": 32, "memory_usage": 8, "temp": 50},
     "chip_type": "Ascend", "chip_name": "910B3", "chip_ver": "V1", "board_id": 41, "pcie": {"bus": 1},
     "ndie": [1, 2, 3, 4, 5], "ip": "10.1.1.1"},
    {"logic_id": 1, "phy_id": 5, "errors": {
      "dcmi_get_device_health": -8020, "dcmi_get_device_network_health": -8020,
      "dcmi_get_device_utilization_rate": -8020, "dcmi_get_device_temperature": -8020,
      "dcmi_get_device_voltage": -8020, "dcmi_get_device_power_info": -8020, "dcmi_get_device_frequency": -8020,
      "dcmi_get_device_memory_info_v3": -8020, "dcmi_get_device_hbm_info": -8020,
      "dcmi_get_device_errorcode_v2": -8020, "dcmi_get_device_chip_info": -8020,
      "dcmi_get_device_board_info": -8020, "dcmi_get_device_pcie_info_v2": -8020,
      "dcmi_get_device_die_v2": -8020, "dcmi_get_device_resource_info": -8020}}]}]})";

using Reading = std::pair<double, std::string>;
// Brings the different result types into one table. The value is read even when there is an error,
// because the value returned beside an error is checked too. A double holds 32-bit integers and
// floats exactly.
template <class T>
Reading Read(const core::Result<T>& r) {
  return {static_cast<double>(r.value), r.err.message()};
}

// Every query is made three times: logical ID 0 answers, ID 1 translates to card 0 and device 1
// but fails in the query, and ID 7 already fails in translation. The last two give the same
// wording and the same failure value; only the log shows which step failed.
TEST_F(Manager, QueriesByLogicalID) {
  Load("full");
  State(kTwoChips);
  DeviceManager m(std::make_shared<A910Manager>());
  m.DevType = "Ascend910";
  // The integer queries return 4294967295 on failure. A float has 24 significant bits and cannot
  // hold that number, so the float queries show the nearest one, 4294967296.
  const double failedFloat = 4294967296.0;
  const double failedUint = 4294967295.0;
  struct Case {
    std::string name;
    std::function<Reading(DeviceManager&, int32_t)> call;
    // The good value is in the manager's unit, not the library's: voltage 850 comes back as 8.5
    // and power 1234 as 123.4. The failed value is what stands beside the error.
    double ok, failed;
    std::string what;  // the middle of "failed to get ... by logicID(%d)"
  } cases[] = {
      {"health", [](DeviceManager& d, int32_t l) { return Read(d.GetDeviceHealth(l)); }, 0, failedUint, "health code"},
      {"network health", [](DeviceManager& d, int32_t l) { return Read(d.GetDeviceNetWorkHealth(l)); }, 6, failedUint,
       "network health code"},
      {"utilisation", [](DeviceManager& d, int32_t l) { return Read(d.GetDeviceUtilizationRate(l, 2)); }, 55,
       failedUint, "utilization"},
      {"temperature", [](DeviceManager& d, int32_t l) { return Read(d.GetDeviceTemperature(l)); }, 40, -1,
       "temperature"},
      {"voltage", [](DeviceManager& d, int32_t l) { return Read(d.GetDeviceVoltage(l)); }, 8.5, failedFloat, "voltage"},
      {"power", [](DeviceManager& d, int32_t l) { return Read(d.GetDevicePowerInfo(l)); }, 123.4, failedFloat, "power"},
      {"frequency", [](DeviceManager& d, int32_t l) { return Read(d.GetDeviceFrequency(l, kDcmiFreqAicoreCurrent)); },
       1000, 0, "frequency"},
      {"error code",
       [](DeviceManager& d, int32_t l) {
         // Packs two fields into one number. Codes 7, 0, 9 give first code 7 and count 3, so 7 *
         // 1000 + 3 = 7003. On failure both are -1, which makes -1001.
         auto r = d.GetDeviceErrorCode(l);
         return Reading{static_cast<double>(r.value.Code * 1000 + r.value.Count), r.err.message()};
       },
       7003, -1001, "device error code"},
      {"memory",
       [](DeviceManager& d, int32_t l) {
         auto r = d.GetDeviceMemoryInfo(l);
         return Reading{static_cast<double>(r.value.MemorySize), r.err.message()};
       },
       64, 0, "memory info"},
      {"HBM",
       [](DeviceManager& d, int32_t l) {
         auto r = d.GetDeviceHbmInfo(l);
         return Reading{static_cast<double>(r.value.Usage), r.err.message()};
       },
       8, 0, "hbm info"},
      {"chip info",
       [](DeviceManager& d, int32_t l) {
         // The length of the name stands in for the name: "910B3" has 5 characters, and a failed
         // query leaves it empty, so 0.
         auto r = d.GetChipInfo(l);
         return Reading{static_cast<double>(r.value.Name.size()), r.err.message()};
       },
       5, 0, "chip info code"},
  };
  for (const auto& c : cases) {
    const auto [okValue, okErr] = c.call(m, 0);
    EXPECT_EQ(okErr, "") << c.name;
    // The tolerance is relative, to absorb float rounding in values such as 123.4. Where 0 is
    // expected it is 0 as well, so the match must be exact.
    EXPECT_NEAR(okValue, c.ok, std::abs(c.ok) * 1e-6) << c.name;
    {
      // A new capture in its own block for each call, so that the counts below cover this one
      // failure and nothing before it.
      LogLines log;
      const auto [value, err] = c.call(m, 1);
      EXPECT_EQ(err, "failed to get " + c.what + " by logicID(1)") << c.name;
      EXPECT_EQ(value, c.failed) << c.name;
      EXPECT_EQ(log.Count("error code"), 1u) << c.name << ": the library's failure is logged once";
      EXPECT_EQ(log.Count("[E]"), 1u) << c.name;
    }
    {
      LogLines log;
      // Here the single error line comes from the ID translation with -8003, since the query
      // itself has no card and device to ask.
      const auto [value, err] = c.call(m, 7);
      EXPECT_EQ(err, "failed to get " + c.what + " by logicID(7)") << c.name;
      EXPECT_EQ(value, c.failed) << c.name;
      EXPECT_EQ(log.Count("[E] failed to get card id and device id by logicID(7), errorcode is: -8003"), 1u) << c.name;
    }
  }
}

// These queries do not share the common "failed to get ... by logicID" pattern, so each row states
// its own texts. They are compared whole, including spelling and spacing, and a change of wording
// in the manager shows up here.
TEST_F(Manager, QueriesWithTheirOwnResults) {
  Load("full");
  State(kTwoChips);
  DeviceManager m(std::make_shared<A910Manager>());
  // Five of the six queries give this same text for an ID that cannot be translated, whatever they
  // were asked for. The IP address query has a text of its own.
  const std::string cardID7 = "failed to get cardID in get device error code by logicID(7)";
  struct Case {
    std::string name;
    std::function<core::Error(DeviceManager&, int32_t)> call;
    std::string fails1, fails7;
  } cases[] = {
      {"die ID", [](DeviceManager& d, int32_t l) { return d.GetDieID(l, NDIE).err; },
       "get chip die ID faied, cardID(0) and deviceID(1), error code: -8020", cardID7},
      {"processes", [](DeviceManager& d, int32_t l) { return d.GetDevProcessInfo(l).err; },
       "get device resource info failed, cardID(0) and deviceID(1) , error code: -8020", cardID7},
      {"PCIe bus", [](DeviceManager& d, int32_t l) { return d.GetPCIeBusInfo(l).err; },
       "get pcie bus info failed, cardID(0) and deviceID(1) , error code: -8020", cardID7},
      {"board", [](DeviceManager& d, int32_t l) { return d.GetBoardInfo(l).err; },
       "get board info failed, cardID(0) and deviceID(1) , error code: -8020", cardID7},
      {"all error codes", [](DeviceManager& d, int32_t l) { return d.GetDeviceAllErrorCode(l).err; },
       "failed to get device error code by logicID(1)", cardID7},
      {"IP address", [](DeviceManager& d, int32_t l) { return d.GetDeviceIPAddress(l, kDcmiIpAddrV4).err; },
       "get device IP address failed, cardID(0), deviceID(1), error code: -8003",
       "failed to get cardID and deviceID by logicID(7), failed to get card id and device id by logicID(7), "
       "errorcode is: -8003"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(c.call(m, 0)) << c.name;
    // Device 1 has no IP address in the state, which is why that row ends in -8003 and not in the
    // injected -8020.
    EXPECT_EQ(c.call(m, 1).message(), c.fails1) << c.name;
    EXPECT_EQ(c.call(m, 7).message(), c.fails7) << c.name;
  }
  // The five die words are each padded to eight digits and joined with dashes.
  EXPECT_EQ(m.GetDieID(0, NDIE).value, "00000001-00000002-00000003-00000004-00000005");
  EXPECT_EQ(m.GetBoardInfo(0).value.BoardId, 41u);
  // The count is the library's own and includes the zero entry, while the list leaves zeros out:
  // 7, 0, 9 becomes count 3 with codes 7 and 9. The next line shows the failure form, count -1 and
  // no codes.
  EXPECT_EQ(m.GetDeviceAllErrorCode(0).value, (AllErrorCodes{3, {7, 9}}));
  EXPECT_EQ(m.GetDeviceAllErrorCode(7).value, (AllErrorCodes{-1, {}}));
  EXPECT_EQ(m.GetDeviceIPAddress(0, kDcmiIpAddrV4).value, "10.1.1.1");
  EXPECT_EQ(m.GetPhysicIDFromLogicID(1).value, 5);
  auto unknown = m.GetPhysicIDFromLogicID(7);
  EXPECT_EQ(unknown.value, -1);
  EXPECT_EQ(unknown.err.message(), "failed to get physicID by logicID(7)");
  EXPECT_EQ(m.GetPhysicIDFromLogicID(256).err.message(), "failed to get physicID by logicID(256)");
}

// The MCU power (456) differs from both device powers (100 and 200), so each reading shows its
// source: 45.6 can only come from the MCU, 20.0 only from device 1.
TEST_F(Manager, ChipFamilyDifferences) {
  Load("full");
  State(R"({"cards": [{"mcu_power": 456, "chips": [
      {"memory": {"memory_size": 64, "memory_available": 16}, "hbm": {"memory_size": 32, "memory_usage": 8},
       "power": 100},
      {"power": 200}]}]})");
  const auto calls = [](const char* entry) { return FakeDcmiCallsOf("full", entry); };

  // 910B: memory is all zero without a v3 query, but the ID must still translate.
  DeviceManager b(std::make_shared<A910Manager>());
  b.DevType = "Ascend910B";
  unsigned long before = calls("dcmi_get_device_memory_info_v3");
  auto mem = b.GetDeviceMemoryInfo(0);
  EXPECT_FALSE(mem.err);
  EXPECT_EQ(mem.value, MemoryInfo{});
  EXPECT_EQ(calls("dcmi_get_device_memory_info_v3"), before);
  // The zero result is not a blanket answer: an unknown ID still fails, although no memory query
  // would follow.
  EXPECT_EQ(b.GetDeviceMemoryInfo(7).err.message(), "failed to get memory info by logicID(7)");
  EXPECT_EQ(b.GetDeviceHbmInfo(0).value, (HbmInfo{32, 0, 8, 0, 0}));
  // The same object now does query the memory, so this choice hangs on DevType and not on the
  // manager class.
  b.DevType = "Ascend910";
  EXPECT_EQ(b.GetDeviceMemoryInfo(0).value, (MemoryInfo{64, 16, 0, 0}));

  // 310P: every device of the card reports the card's MCU power; no HBM query.
  DeviceManager p(std::make_shared<A310PManager>());
  p.DevType = "Ascend310P";
  before = calls("dcmi_get_device_power_info");
  const unsigned long hbm = calls("dcmi_get_device_hbm_info");
  EXPECT_NEAR(p.GetDevicePowerInfo(0).value, 45.6, 1e-4);
  EXPECT_NEAR(p.GetDevicePowerInfo(1).value, 45.6, 1e-4);
  EXPECT_NEAR(p.GetMcuPowerInfo(0).value, 45.6, 1e-4);
  EXPECT_EQ(calls("dcmi_get_device_power_info"), before);
  auto noHbm = p.GetDeviceHbmInfo(0);
  EXPECT_FALSE(noHbm.err);
  // A family without the query reports zeros and no error, so callers need no special case for it.
  EXPECT_EQ(noHbm.value, HbmInfo{});
  EXPECT_EQ(calls("dcmi_get_device_hbm_info"), hbm);

  // The plain family: device power, no MCU power.
  DeviceManager plain(std::make_shared<A310Manager>());
  // Taken before both calls below, so it also shows that the device power reading did not go
  // through the MCU.
  before = calls("dcmi_mcu_get_power_info");
  EXPECT_NEAR(plain.GetDevicePowerInfo(1).value, 20.0, 1e-4);
  auto mcu = plain.GetMcuPowerInfo(0);
  EXPECT_FALSE(mcu.err);
  EXPECT_EQ(mcu.value, 0.0f);
  EXPECT_EQ(calls("dcmi_mcu_get_power_info"), before);
}

// A library without this entry still loads and initialises. The gap appears only when the query is
// made, as error code -99998, and the caller sees the usual failure text.
TEST_F(Manager, HbmOfALibraryWithoutTheQuery) {
  Load("lacking");
  State(R"({"cards": [{"chips": [{"hbm": {"memory_size": 32}}]}]})");
  DeviceManager m(std::make_shared<A910Manager>());
  LogLines log;
  auto r = m.GetDeviceHbmInfo(0);
  EXPECT_EQ(r.err.message(), "failed to get hbm info by logicID(0)");
  EXPECT_EQ(log.Count("failed to obtain the hbm info based on card_id(0) and device_id(0), error code: -99998"), 1u);
}

// The order matters: a callback must be registered before any subscription, even one for all
// devices, and a null callback is refused.
TEST_F(Manager, FaultSubscription) {
  Load("full");
  State(R"({"cards": [{"card_id": 2, "chips": [{}, {"logic_id": 6}]}]})");
  DeviceManager m(std::make_shared<A910Manager>());
  const auto translations = [] { return FakeDcmiCallsOf("full", "dcmi_get_card_id_device_id_from_logicid"); };
  const auto arg = [](int i) { return testing::FakeDcmiLastArg("full", "dcmi_subscribe_fault_event", i); };

  EXPECT_EQ(m.SetFaultEventCallFunc(nullptr).message(), "business func can't be nil");
  EXPECT_EQ(m.SubscribeDeviceFaultEvent(kAllDevices).message(), "failed to subscribe device error code by logicID(-1)");

  ASSERT_FALSE(m.SetFaultEventCallFunc([](DevFaultInfo) {}));
  unsigned long before = translations();
  // All devices go to the library as card -1 and device -1. There is no single ID to translate,
  // hence the unchanged translation counter.
  EXPECT_FALSE(m.SubscribeDeviceFaultEvent(kAllDevices));
  EXPECT_EQ(translations(), before);
  EXPECT_EQ(arg(0), -1);
  EXPECT_EQ(arg(1), -1);

  // Logical ID 6 belongs to the second chip of card 2, so the library must be given card 2 and
  // device 1, not the 6.
  EXPECT_FALSE(m.SubscribeDeviceFaultEvent(6));
  EXPECT_EQ(arg(0), 2);
  EXPECT_EQ(arg(1), 1);
  EXPECT_EQ(m.SubscribeDeviceFaultEvent(7).message(),
            "failed to get cardID in subscribe device error code by logicID(7)");
}

// One virtual device with a template foreign to the device type fails the whole query and leaves
// the result empty. The reported total has to agree with the length of the list in every row.
TEST_F(Manager, VirtualDevices) {
  Load("full");
  State(R"({"cards": [{"chips": [{"vdevs": [{"vdev_id": 100, "name": "vir04_3c"}]}]}]})");
  struct Case {
    std::string name, devType;
    int32_t logicID;
    std::string wantErr;
    size_t wantVDevs;
  } cases[] = {
      {"310P template on a 310P", "Ascend310P", 0, "", 1},
      {"310P template on a 910", "Ascend910", 0, "vdevice id 100, it's template name is invalid: vir04_3c", 0},
      {"unknown logical ID", "Ascend310P", 7,
       "get virtual device info failed, error is: get card id and device id failed, error is: failed to get card id "
       "and device id by logicID(7), errorcode is: -8003 and vdev num is: 0",
       0},
  };
  for (const auto& c : cases) {
    // The manager class stays the same in all rows and only DevType changes, so the template check
    // must follow DevType.
    DeviceManager m(std::make_shared<A310PManager>());
    m.DevType = c.devType;
    auto r = m.GetVirtualDeviceInfo(c.logicID);
    EXPECT_EQ(r.err.message(), c.wantErr) << c.name;
    EXPECT_EQ(r.value.VDevInfo.size(), c.wantVDevs) << c.name;
    EXPECT_EQ(r.value.TotalResource.VDevNum, c.wantVDevs) << c.name;
  }

  DeviceManager m(std::make_shared<A310PManager>());
  m.DevType = "Ascend310P";
  const unsigned long before = FakeDcmiCallsOf("full", "dcmi_create_vdevice");
  // Refused before the library is reached, as the unchanged counter shows: vir16 is a 910 template
  // and this is a 310P.
  EXPECT_EQ(m.CreateVirtualDevice(0, {0, 0, "vir16"}).err.message(), "input invalid template name: vir16");
  EXPECT_EQ(FakeDcmiCallsOf("full", "dcmi_create_vdevice"), before);
  auto out = m.CreateVirtualDevice(0, {103, 2, "vir02"});
  EXPECT_FALSE(out.err) << out.err.message();
  EXPECT_EQ(out.value.VDevID, 103u);
  EXPECT_EQ(out.value.VfgID, 2u);
  EXPECT_FALSE(m.DestroyVirtualDevice(0, 100));
  // No virtual device 105 exists, so the library's -8003 is passed on. Device 100 above comes from
  // the state and can be destroyed.
  EXPECT_EQ(m.DestroyVirtualDevice(0, 105).message(),
            "destroy virtual device failed, error is: destroy virtual device failed, error code: -8003");
}

// The slot keeps a failed first attempt for good. No vetted build tree is needed, because the fake
// found later must not be loaded at all.
TEST_F(Manager, FailedInitialisationIsFinal) {
  loc_.ldLibraryPath = tmp_.MakeDir("empty");
  loc_.ldconfig = "/bin/false";
  const std::string nil =
      "device Manager is nil, may encounter an exception during initialization. You can check the system log to "
      "confirm";
  LogLines log;
  // The caller gets only the general text; the real cause, no valid driver library, goes to the
  // log.
  EXPECT_EQ(GetDeviceManager(*slot_, loc_).err.message(), nil);
  EXPECT_EQ(log.Count("[E]deviceManager init failed, prepare dcmi failed, err: cannot found valid driver lib"), 1u);

  FindFake();  // a library that would load now is not tried again
  const unsigned long inits = FakeDcmiCallsOf("full", "dcmi_init");
  EXPECT_EQ(GetDeviceManager(*slot_, loc_).err.message(), nil);
  EXPECT_EQ(AutoInit(*slot_, "", loc_).err.message(), "auto init failed, err: get chip info failed, err: " + nil);
  EXPECT_EQ(FakeDcmiCallsOf("full", "dcmi_init"), inits);
  // Three calls have met the failure by now, yet it is logged once, by the attempt that really
  // ran.
  EXPECT_EQ(log.Count("deviceManager init failed"), 1u);
}

// Eight threads race for the first call on one slot. Exactly one dcmi_init may happen, and all of
// them must receive the same manager.
TEST_F(Manager, ConcurrentFirstCallsInitialiseOnce) {
  SKIP_UNLESS_VETTED();
  FindFake();
  State(R"({"cards": [{"chips": [{}]}]})");
  const unsigned long inits = FakeDcmiCallsOf("full", "dcmi_init");
  std::vector<DeviceManager*> got(8, nullptr);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    // Each thread writes only its own element and the vector keeps its size, so no lock is needed.
    // The joins come before the results are read.
    threads.emplace_back([this, &got, i] { got[i] = GetDeviceManager(*slot_, loc_).value; });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(FakeDcmiCallsOf("full", "dcmi_init"), inits + 1);
  ASSERT_NE(got[0], nullptr);
  for (auto* m : got) EXPECT_EQ(m, got[0]);
  // GetDeviceManager alone does not detect the chip: type and training flag keep their defaults
  // until AutoInit runs.
  EXPECT_EQ(got[0]->GetDevType(), "");
  EXPECT_FALSE(got[0]->IsTrainingCard());
}

}  // namespace
}  // namespace vigil::npu
