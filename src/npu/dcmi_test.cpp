/*
 * Checks the DCMI call layer against a fake library whose answers are scripted by a JSON state
 * file. A test writes the state, calls DcManager or a FuncDcmi function, and compares both the
 * value and the exact error text; counters and recorded arguments show what reached the library.
 * Calls go through one function table, DcmiTable(), shared by all managers, so a test that needs
 * an open library loads it first. Fault events arrive on the library's own thread and are gathered
 * under a lock, which is why teardown has to end them before the fixture's members go. Tests
 * without the fixture cover text formatting, record conversion and the table itself.
 */
#include "npu/dcmi.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fakes/dcmi/fake_dcmi_hooks.h"
#include "npu/libpath.h"
#include "support/temp_tree.h"

namespace vigil::npu {
namespace {

using testing::FakeDcmiCallsOf;
using testing::FakeDcmiLibrary;
using testing::LogLines;

// One card (ID 0) holding one chip; `card` and `chip` are extra JSON members.
std::string OneChip(const std::string& chip, const std::string& card = "") {
  // The separator is added only when `card` has content, so the JSON stays valid either way: chip
  // `"power": 0` alone gives {"cards": [{"card_id": 0, "chips": [{"power": 0}]}]}.
  return R"({"cards": [{"card_id": 0, )" + (card.empty() ? "" : card + ", ") + R"("chips": [{)" + chip + "}]}]}";
}

// Calls counted by the fake across its entry points. The count keeps growing, so callers compare
// two readings. If the hook is not found the result is 0, and a difference of two readings is then
// 0 as well.
unsigned long TotalCalls(const std::string& variant) {
  auto* fn = testing::FakeDcmiHook<unsigned long()>(variant, "vigilFakeDcmiCalls");
  return fn ? fn() : 0;
}

// A result as (value, error text), for tables over results of any number type.
using Reading = std::pair<double, std::string>;
// A double holds every 32-bit integer exactly, so integer and floating results fit the same table.
// The value is kept on failure too, because the fallback value is part of what the tables check;
// success is expected to give an empty text.
template <class T>
Reading Read(const core::Result<T>& r) {
  return {static_cast<double>(r.value), r.err.message()};
}

// Fault events handed over by the library's own thread.
class Received {
 public:
  // The returned function keeps a bare pointer to this object, so the object must stay alive and
  // in place for as long as the function can be called.
  FaultEventFunc Handler() {
    return [this](DevFaultInfo f) {
      std::lock_guard lock(mu_);
      got_.push_back(f);
      cv_.notify_all();
    };
  }
  // The events once `n` have come, or what came within the deadline.
  std::vector<DevFaultInfo> WaitFor(size_t n) {
    // The condition is tested before any waiting, so a count that is already met, or n = 0,
    // returns at once. Reaching the deadline is not an error here: callers have to check the size.
    // The result is a copy made under the lock, so later events cannot change it while a test
    // reads it.
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return got_.size() >= n; });
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<DevFaultInfo> got_;
};

// Gives each test a freshly loaded and initialised library, its own state file and a manager. A
// test may call Load again to switch to another variant.
class Dcmi : public ::testing::Test {
 protected:
  void SetUp() override { Load("full"); }
  // Events are stopped before the handler is cleared. The handler points into got_, which is
  // declared last and therefore destroyed first, so it must be detached here and not left to the
  // members' destructors.
  void TearDown() override {
    testing::FakeDcmiStopEvents(variant_);
    dc_.DcSetFaultEventCallFunc(nullptr);
  }
  // The variant is recorded before the assertions so that TearDown addresses the same library even
  // when loading fails. A failed ASSERT returns from this helper only; the test body is skipped
  // when that happens within SetUp, but not when a test calls Load itself.
  void Load(const std::string& variant) {
    variant_ = variant;
    ASSERT_EQ(dcmi::Load(FakeDcmiLibrary(variant).c_str()), 0);
    ASSERT_EQ(dcmi::Init(), 0);
  }
  // Replaces the whole state: whatever the new JSON leaves out is no longer scripted.
  void State(const std::string& json) { state_.Write(json); }

  testing::TempTree tmp_;
  // Built from tmp_, so it must stay declared after it.
  testing::FakeDcmiState state_{tmp_.Path("dcmi.json")};
  DcManager dc_;
  std::string variant_;
  Received got_;  // outlives the subscription, which TearDown ends
};

// Most rows come in pairs on either side of a limit: the last value accepted and the first one
// refused. A refused answer must give both the error text and the fallback value, which differs by
// call: -1 for temperature, 0 for frequency, and 4294967295 for the unsigned network health.
TEST_F(Dcmi, AnswerRanges) {
  struct Case {
    std::string name, chip, card;
    // Takes the manager so that one loop can drive every getter; rows for the free FuncDcmi
    // functions ignore it.
    std::function<Reading(DcManager&)> call;
    double want;
    std::string wantErr;
  } cases[] = {
      {"temperature -275", R"("temperature": -275)", "",
       [](DcManager& d) { return Read(d.DcGetDeviceTemperature(0, 0)); }, -275, ""},
      {"temperature -276", R"("temperature": -276)", "",
       [](DcManager& d) { return Read(d.DcGetDeviceTemperature(0, 0)); }, -1,
       "get wrong device temperature, devcie (cardID: 0, deviceID: 0), temperature: -276"},
      {"utilisation 100", R"("utilization": 100)", "",
       [](DcManager& d) { return Read(d.DcGetDeviceUtilizationRate(0, 0, 2)); }, 100, ""},
      {"utilisation 101", R"("utilization": 101)", "",
       [](DcManager& d) { return Read(d.DcGetDeviceUtilizationRate(0, 0, 2)); }, -1,
       "get wrong device (cardID: 0, deviceID: 0) utilization rate: 101"},
      {"voltage raw 1234 is 12.34 V", R"("voltage": 1234)", "",
       [](DcManager& d) { return Read(d.DcGetDeviceVoltage(0, 0)); }, 12.34, ""},
      {"voltage raw 2147483646", R"("voltage": 2147483646)", "",
       [](DcManager& d) { return Read(d.DcGetDeviceVoltage(0, 0)); }, 21474836.46, ""},
      {"voltage raw 2147483647", R"("voltage": 2147483647)", "",
       [](DcManager& d) { return Read(d.DcGetDeviceVoltage(0, 0)); }, -1,
       "voltage value out of range(max is int32), card_id(0) and device_id(0), voltage: 2147483647"},
      {"power raw 0", R"("power": 0)", "", [](DcManager& d) { return Read(d.DcGetDevicePowerInfo(0, 0)); }, 0, ""},
      {"power raw 2345 is 234.5 W", R"("power": 2345)", "",
       [](DcManager& d) { return Read(d.DcGetDevicePowerInfo(0, 0)); }, 234.5, ""},
      {"power raw -1", R"("power": -1)", "", [](DcManager& d) { return Read(d.DcGetDevicePowerInfo(0, 0)); }, -1,
       "get wrong device power, card_id(0) and device_id(0), power: -0.100000"},
      {"health 2147483646", R"("health": 2147483646)", "", [](DcManager& d) { return Read(d.DcGetDeviceHealth(0, 0)); },
       2147483646, ""},
      {"health 2147483647", R"("health": 2147483647)", "", [](DcManager& d) { return Read(d.DcGetDeviceHealth(0, 0)); },
       -1, "get wrong health state , device (cardID: 0, deviceID: 0) health: 2147483647"},
      {"network health 127", R"("network_health": 127)", "",
       [](DcManager& d) { return Read(d.DcGetDeviceNetWorkHealth(0, 0)); }, 127, ""},
      {"network health 128", R"("network_health": 128)", "",
       [](DcManager& d) { return Read(d.DcGetDeviceNetWorkHealth(0, 0)); }, 4294967295.0,
       "get wrong device network healthCode, cardID(0), deviceID(0), error healthCode: 128"},
      {"network health -1 read unsigned", R"("network_health": -1)", "",
       [](DcManager& d) { return Read(d.DcGetDeviceNetWorkHealth(0, 0)); }, 4294967295.0,
       "get wrong device network healthCode, cardID(0), deviceID(0), error healthCode: 4294967295"},
      {"frequency 2147483646", R"("frequency": 2147483646)", "",
       [](DcManager& d) { return Read(d.DcGetDeviceFrequency(0, 0, kDcmiFreqAicoreCurrent)); }, 2147483646, ""},
      {"frequency 2147483647", R"("frequency": 2147483647)", "",
       [](DcManager& d) { return Read(d.DcGetDeviceFrequency(0, 0, kDcmiFreqAicoreCurrent)); }, 0,
       "frequency value out of range [0, int32), card_id(0) and device_id(0), frequency: 2147483647"},
      {"logical ID 255", R"("logic_id": 255)", "", [](DcManager& d) { return Read(d.DcGetDeviceLogicID(0, 0)); }, 255,
       ""},
      {"logical ID 256", R"("logic_id": 256)", "", [](DcManager& d) { return Read(d.DcGetDeviceLogicID(0, 0)); }, -1,
       "get invalid logicID: 256"},
      {"physical ID 256", R"("phy_id": 256)", "", [](DcManager& d) { return Read(d.DcGetPhysicIDFromLogicID(0)); }, -1,
       "get wrong physicID(256) from logicID(0)"},
      {"logical ID 300 from a physical ID", R"("logic_id": 300, "phy_id": 7)", "",
       [](DcManager& d) { return Read(d.DcGetLogicIDFromPhysicID(7)); }, -1, "get wrong logicID(300) from physicID(7)"},
      {"4 devices in a card", "", R"("device_num": 4)", [](DcManager& d) { return Read(d.DcGetDeviceNumInCard(0)); }, 4,
       ""},
      {"5 devices in a card", "", R"("device_num": 5)", [](DcManager& d) { return Read(d.DcGetDeviceNumInCard(0)); },
       -1, "get error device quantity: 5"},
      {"no device in a card", "", R"("device_num": 0)", [](DcManager& d) { return Read(d.DcGetDeviceNumInCard(0)); },
       -1, "get error device quantity: 0"},
      {"HBM temperature 0", R"("hbm": {"temp": 0, "memory_size": 65536})", "",
       [](DcManager&) {
         // The result is a record, so a single field stands for it: the memory size shows that a
         // temperature of 0 lets the rest of the answer through.
         auto r = FuncDcmiGetDeviceHbmInfo(0, 0);
         return Reading{static_cast<double>(r.value.MemorySize), r.err.message()};
       },
       65536, ""},
      {"HBM temperature -1", R"("hbm": {"temp": -1})", "",
       [](DcManager&) {
         // Here the temperature itself is read, to show that a refused record carries 0 and not
         // the raw -1.
         auto r = FuncDcmiGetDeviceHbmInfo(0, 0);
         return Reading{static_cast<double>(r.value.Temp), r.err.message()};
       },
       0, "get wrong device HBM temporary, card_id(0) and device_id(0), HBM.temp: -1"},
      {"MCU power raw 0", "", R"("mcu_power": 0)", [](DcManager&) { return Read(FuncDcmiMcuGetPowerInfo(0)); }, 0, ""},
      {"MCU power raw -1", "", R"("mcu_power": -1)", [](DcManager&) { return Read(FuncDcmiMcuGetPowerInfo(0)); }, -1,
       "get wrong mcu_get_power_info, cardID: 0, power: -0.100000"},
      {"128 error codes", R"("error_count": 128)", "",
       [](DcManager& d) {
         // 128 is the largest count accepted, and it is reported unchanged.
         auto r = d.DcGetDeviceErrorCode(0, 0);
         return Reading{static_cast<double>(r.value.Count), r.err.message()};
       },
       128, ""},
      {"129 error codes", R"("error_count": 129)", "",
       [](DcManager& d) {
         // With 129 codes the first-code field is compared instead of the count, since a refused
         // answer sets it to -1.
         auto r = d.DcGetDeviceErrorCode(0, 0);
         return Reading{static_cast<double>(r.value.Code), r.err.message()};
       },
       -1, "get wrong errorcode count, card_id(0) and device_id(0), errorcode count: 129"},
  };
  for (const auto& c : cases) {
    // The state is rewritten for each row, so no scripted value carries over from the row before.
    State(OneChip(c.chip, c.card));
    const auto [value, err] = c.call(dc_);
    EXPECT_EQ(err, c.wantErr) << c.name;
    // The tolerance scales with the expected value: about 0.000012 for 12.34, which absorbs binary
    // rounding, and exactly 0 when 0 is expected. For 2147483646 it is about 2147, so near that
    // limit it is the error text that tells an accepted value from its refused neighbour.
    EXPECT_NEAR(value, c.want, std::abs(c.want) * 1e-6) << c.name;
  }
}

// Identifiers out of range must be refused before the library is entered, which the text alone
// cannot show, so library calls are counted too. Accepted ranges are tested at their edges: cards
// up to 2147483646, devices 0 to 3, virtual devices 100 to 1123. An identifier in range but
// unknown, such as device 3, costs one call and returns the library's -8003.
TEST_F(Dcmi, IdentifierChecksBeforeTheCall) {
  // Both edge virtual devices exist in the state, so their queries succeed and the empty error
  // text really means acceptance.
  State(OneChip(R"("temperature": 40, "vdevs": [{"vdev_id": 100}, {"vdev_id": 1123}])"));
  struct Case {
    std::string name;
    std::function<core::Error(DcManager&)> call;
    std::string wantErr;
    unsigned long wantCalls;  // into the library
  } cases[] = {
      {"card -1", [](DcManager& d) { return d.DcGetDeviceTemperature(-1, 0).err; },
       "cardID(-1) or deviceID(0) is invalid", 0},
      {"card 2147483647", [](DcManager& d) { return d.DcGetDeviceTemperature(2147483647, 0).err; },
       "cardID(2147483647) or deviceID(0) is invalid", 0},
      {"card 2147483646 is asked", [](DcManager& d) { return d.DcGetDeviceTemperature(2147483646, 0).err; },
       "get device (cardID: 2147483646, deviceID: 0) temperature failed, error code is : -8003", 1},
      {"device 4", [](DcManager& d) { return d.DcGetDeviceTemperature(0, 4).err; },
       "cardID(0) or deviceID(4) is invalid", 0},
      {"device 3 is asked", [](DcManager& d) { return d.DcGetDeviceTemperature(0, 3).err; },
       "get device (cardID: 0, deviceID: 3) temperature failed, error code is : -8003", 1},
      {"card only", [](DcManager& d) { return d.DcGetDeviceNumInCard(-1).err; }, "cardID(-1) is invalid", 0},
      {"logical ID 256", [](DcManager& d) { return d.DcGetCardIDDeviceID(256).err; }, "input invalid logicID: 256", 0},
      {"logical ID -1", [](DcManager& d) { return d.DcGetCardIDDeviceID(-1).err; }, "input invalid logicID: -1", 0},
      {"physical from logical 256", [](DcManager& d) { return d.DcGetPhysicIDFromLogicID(256).err; },
       "logicID(256) is invalid", 0},
      {"logical from physical -1", [](DcManager& d) { return d.DcGetLogicIDFromPhysicID(-1).err; },
       "physicID(-1) is invalid", 0},
      {"virtual device 99", [](DcManager& d) { return d.DcGetVDevActivityInfo(0, 0, 99).err; }, "vDevID(99) invalid",
       0},
      {"virtual device 100", [](DcManager& d) { return d.DcGetVDevActivityInfo(0, 0, 100).err; }, "", 1},
      {"virtual device 1123", [](DcManager& d) { return d.DcGetVDevActivityInfo(0, 0, 1123).err; }, "", 1},
      {"virtual device 1124", [](DcManager& d) { return d.DcGetVDevActivityInfo(0, 0, 1124).err; },
       "vDevID(1124) invalid", 0},
      {"die type 2", [](DcManager& d) { return d.DcGetDieID(0, 0, static_cast<DcmiDieType>(2)).err; },
       "dcmi die type can only be one of 0 or 1", 0},
      {"template name of 33 bytes",
       [](DcManager& d) {
         // One byte over the accepted length: the name is refused by its length and never handed
         // to the library.
         return d.DcCreateVirtualDevice(0, 0, {0, 0, std::string(33, 'v')}).err;
       },
       "the length of template name exceeds the upper limit", 0},
      {"virtual device by logical ID 300", [](DcManager& d) { return d.DcGetVDeviceInfo(300).err; },
       "input invalid logicID: 300", 0},
  };
  for (const auto& c : cases) {
    // Taken anew for each row because the counter is never reset between rows.
    const unsigned long before = TotalCalls(variant_);
    EXPECT_EQ(c.call(dc_).message(), c.wantErr) << c.name;
    EXPECT_EQ(TotalCalls(variant_) - before, c.wantCalls) << c.name;
  }
}

// The reported count and the list of usable IDs are separate: for [-1, 0, -5, 2] the count stays 4
// while only 0 and 2 are kept. A failed call gives a count of -1 and an empty list.
TEST_F(Dcmi, CardList) {
  std::string ids64;
  // Yields "0,1,...,63": a comma goes before each number but the first. This is the largest card
  // count accepted; the row with 65 is refused although its list holds one ID, because card_num
  // sets the count.
  for (int i = 0; i < 64; ++i) ids64 += (i ? "," : "") + std::to_string(i);
  struct Case {
    std::string name, state;
    CardList want;
    std::string wantErr;
    size_t wantBadIDLines;
  } cases[] = {
      {"cards of the state", R"({"cards": [{"card_id": 3}, {"card_id": 7}]})", {2, {3, 7}}, "", 0},
      {"negative IDs are dropped and logged", R"({"card_list": [-1, 0, -5, 2]})", {4, {0, 2}}, "", 2},
      {"64 cards", R"({"card_list": [)" + ids64 + "]}", {64, {}}, "", 0},
      {"count 0", R"({"card_num": 0})", {-1, {}}, "get error card quantity: 0", 0},
      {"count 65", R"({"card_list": [0], "card_num": 65})", {-1, {}}, "get error card quantity: 65", 0},
      {"library failure",
       R"({"cards": [{}], "errors": {"dcmi_get_card_list": -8010}})",
       {-1, {}},
       "get card list failed, error code: -8010",
       0},
  };
  for (auto& c : cases) {
    State(c.state);
    // Created inside the loop and before the call, so that each row counts only its own log lines.
    LogLines log;
    auto r = dc_.DcGetCardList();
    EXPECT_EQ(r.err.message(), c.wantErr) << c.name;
    // The 64-card row leaves its expected list empty, so comparing it whole would fail. The size
    // and the last ID are checked instead, which shows that the list was neither cut short nor
    // shifted.
    if (c.want.Count == 64) {
      EXPECT_EQ(r.value.CardIDs.size(), 64u) << c.name;
      EXPECT_EQ(r.value.CardIDs.back(), 63) << c.name;
    } else {
      EXPECT_EQ(r.value, c.want) << c.name;
    }
    // The trailing minus sign limits the match to negative IDs: -1 and -5 make the two lines
    // expected above.
    EXPECT_EQ(log.Count("get invalid card ID: -"), c.wantBadIDLines) << c.name;
  }
}

// The pair returned by the library is checked as strictly as one passed in by a caller, so a card
// ID of 2147483647 or a fifth chip is refused even though the call itself succeeded. The device ID
// is the chip's position in its card: logical ID 9 is the second chip, hence {5, 1}. Failures give
// {-1, -1}, never half a pair.
TEST_F(Dcmi, CardAndDeviceFromLogicalID) {
  struct Case {
    std::string name, state;
    int32_t logicID;
    CardDeviceID want;
    std::string wantErr;
  } cases[] = {
      {"second chip of card 5",
       R"({"cards": [{"card_id": 5, "chips": [{"logic_id": 8}, {"logic_id": 9}]}]})",
       9,
       {5, 1},
       ""},
      {"card 2147483647 from the library",
       R"({"cards": [{"card_id": 2147483647, "chips": [{"logic_id": 1}]}]})",
       1,
       {-1, -1},
       "failed to get card id and device id, cardID(2147483647) or deviceID(0) is invalid"},
      {"fifth chip of a card",
       R"({"cards": [{"chips": [{}, {}, {}, {}, {"logic_id": 30}]}]})",
       30,
       {-1, -1},
       "failed to get card id and device id, cardID(0) or deviceID(4) is invalid"},
      {"unknown to the library",
       R"({"cards": [{"chips": [{}]}]})",
       12,
       {-1, -1},
       "failed to get card id and device id by logicID(12), errorcode is: -8003"},
  };
  for (const auto& c : cases) {
    State(c.state);
    auto r = dc_.DcGetCardIDDeviceID(c.logicID);
    EXPECT_EQ(r.err.message(), c.wantErr) << c.name;
    EXPECT_EQ(r.value, c.want) << c.name;
  }
}

// The library fills fixed-size character fields that may lack a terminating NUL. Reading must stop
// at the NUL or at the field's end, whichever comes first.
TEST_F(Dcmi, TextsAreBounded) {
  // Four chips on one card: ordinary texts, texts filling their fields without a NUL, no texts at
  // all, and a failing chip-info call.
  State(R"({"cards": [{"chips": [
      {"chip_type": "Ascend", "chip_name": "910B3", "chip_ver": "V1", "product_type": "Atlas 800T A2"},
      {"chip_type": "Ascend", "chip_name": "310P3", "chip_ver": "V1", "product_type": "Atlas 300I Duo",
       "unterminated": ["dcmi_get_device_chip_info", "dcmi_get_product_type"]},
      {},
      {"errors": {"dcmi_get_device_chip_info": -8020}}]}]})");
  auto plain = dc_.DcGetChipInfo(0, 0);
  EXPECT_FALSE(plain.err);
  EXPECT_EQ(plain.value, (ChipInfo{"Ascend", "910B3", "V1"}));
  EXPECT_EQ(dc_.DcGetProductType(0, 0).value, "Atlas 800T A2");

  // Fields without their NUL: each is read to its own end and no further.
  auto full = dc_.DcGetChipInfo(0, 1);
  EXPECT_FALSE(full.err);
  // The fake repeats the text until the field is full: five times "Ascend" is 30 bytes, and "As"
  // makes 32. Any byte beyond that would belong to the next field.
  EXPECT_EQ(full.value.Type, "AscendAscendAscendAscendAscendAs");
  EXPECT_EQ(full.value.Name, "310P3310P3310P3310P3310P3310P331");
  EXPECT_EQ(full.value.Version.size(), 32u);
  auto type = dc_.DcGetProductType(0, 1);
  EXPECT_EQ(type.value.size(), 64u);
  // "Atlas 300I Duo" has 14 bytes, so the first 20 also show the start of the repetition.
  EXPECT_EQ(type.value.substr(0, 20), "Atlas 300I DuoAtlas ");

  // The library reports success here, but all the texts are empty. That counts as a failure of its
  // own and so carries no error code, unlike the failing call checked next.
  EXPECT_EQ(dc_.DcGetChipInfo(0, 2).err.message(),
            "get device ChipInfo information failed, chip info is empty, cardID(0), deviceID(2)");
  EXPECT_EQ(dc_.DcGetChipInfo(0, 3).err.message(),
            "get device ChipInfo information failed, cardID(0), deviceID(3), error code: -8020");
}

// Covers totals that contradict each other and the difference between the count of error codes and
// the codes themselves.
TEST_F(Dcmi, MemoryAndErrorCodes) {
  State(R"({"cards": [{"chips": [
      {"memory": {"memory_size": 32768, "memory_available": 16384, "freq": 1600, "utiliza": 50},
       "error_codes": [2162161665, 0, 5]},
      {"memory": {"memory_size": 100, "memory_available": 200}, "error_codes": []}]}]})");
  EXPECT_EQ(dc_.DcGetMemoryInfo(0, 0).value, (MemoryInfo{32768, 16384, 1600, 50}));
  // 200 available out of 100 cannot be right, so the answer is refused as a whole.
  EXPECT_EQ(dc_.DcGetMemoryInfo(0, 1).err.message(),
            "failed to obtain the memory info by v3 interface based on card_id(0) and device_id(1), total memory is "
            "less than available memory");
  // The short form gives the library's count and only the first code.
  EXPECT_EQ(dc_.DcGetDeviceErrorCode(0, 0).value, (ErrorCodeInfo{3, 2162161665}));
  // Zero codes are left out of the list, yet the count remains the library's: 3 reported, 2
  // listed. Code using this result must not take the count as the length of the list.
  EXPECT_EQ(dc_.DcGetDeviceAllErrorCode(0, 0).value, (AllErrorCodes{3, {2162161665, 5}}));
  // Having no error codes is a normal answer, not a failure.
  EXPECT_EQ(dc_.DcGetDeviceErrorCode(0, 1).value, (ErrorCodeInfo{0, 0}));
}

// One query gathers totals, free resources, and a description and activity record for each virtual
// device. Some failures discard the whole result, while a failed activity query costs only its own
// record.
TEST_F(Dcmi, VirtualDevicesOf310P) {
  const std::string vdevs = R"("vdevs": [
        {"vdev_id": 100, "name": "vir04_3c", "status": 1, "container_id": 77,
         "computing": {"aic": 4, "vdev_aicore_utilization": 30, "vdev_memory_total": 1000, "vdev_memory_free": 400}},
        {"vdev_id": 101, "name": "vir02_1c", "computing": {"aic": 2, "vdev_memory_total": 10, "vdev_memory_free": 20}}],
      "total_resource": {"vfg_num": 2, "computing": {"aic": 8}},
      "free_resource": {"vfg_num": 1, "computing": {"aic": 2}})";
  // The chips are, in order: two usable virtual devices; a unit that is not an NPU; 33 virtual
  // devices, which is over the limit; and a pair in which one ID is out of range and one name has
  // no NUL.
  State(R"({"cards": [{"chips": [{)" + vdevs + R"(}, {"unit_type": 1}, {"vdev_num": 33},
      {"vdevs": [{"vdev_id": 99, "name": "vir01", "computing": {"aic": 1}},
                 {"vdev_id": 102, "name": "vir01", "unterminated": ["name"]}]}]}]})");

  auto r = dc_.DcVGetDeviceInfo(0, 0);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.value.TotalResource.VDevNum, 2u);
  EXPECT_EQ(r.value.TotalResource.VDevID, (std::vector<uint32_t>{100, 101}));
  EXPECT_EQ(r.value.TotalResource.VfgNum, 2u);
  EXPECT_EQ(r.value.TotalResource.Computing.Aic, 8.0f);
  EXPECT_EQ(r.value.FreeResource.Computing.Aic, 2.0f);
  ASSERT_EQ(r.value.VDevInfo.size(), 2u);
  EXPECT_EQ(r.value.VDevInfo[0].VDevID, 100u);
  EXPECT_EQ(r.value.VDevInfo[0].QueryInfo.Name, "vir04_3c");
  EXPECT_EQ(r.value.VDevInfo[0].QueryInfo.Status, 1u);
  EXPECT_EQ(r.value.VDevInfo[0].QueryInfo.ContainerID, 77u);
  ASSERT_EQ(r.value.VDevActivityInfo.size(), 2u);
  // Used memory is derived as total minus free: 1000 - 400 = 600.
  EXPECT_EQ(r.value.VDevActivityInfo[0], (VDevActivityInfo{100, 30, 1000, 600, 4.0, true}));
  // More free than total: no wrapped-around use.
  EXPECT_EQ(r.value.VDevActivityInfo[1], (VDevActivityInfo{101, 0, 10, 0, 2.0, true}));

  struct Case {
    std::string name;
    int32_t device;
    std::string wantErr;
  } failures[] = {
      {"not an NPU", 1, "not support unit type: 1"},
      {"33 virtual devices", 2, "get device total resource failed, error is: get error virtual quantity: 33"},
  };
  for (const auto& c : failures) {
    auto f = dc_.DcVGetDeviceInfo(0, c.device);
    EXPECT_EQ(f.err.message(), c.wantErr) << c.name;
    // A failed query returns an empty record, with nothing left over from the steps that had
    // already succeeded.
    EXPECT_EQ(f.value, VirtualDevInfo{}) << c.name;
  }

  // An activity query that fails leaves a zero record carrying the AI core count.
  LogLines log;
  auto partial = dc_.DcVGetDeviceInfo(0, 3);
  ASSERT_FALSE(partial.err) << partial.err.message();
  // The failing device keeps its place, so the list still has one entry per virtual device and the
  // second entry stays second.
  ASSERT_EQ(partial.value.VDevActivityInfo.size(), 2u);
  EXPECT_EQ(partial.value.VDevActivityInfo[0], (VDevActivityInfo{0, 0, 0, 0, 1.0, false}));
  // ID 99 lies just below the accepted range that starts at 100. The failure is logged and the
  // query as a whole still succeeds; the ID in the record is 0, not 99.
  EXPECT_EQ(log.Count("get cur vDev's activity info failed, err: vDevID(99) invalid"), 1u);
  ASSERT_EQ(partial.value.VDevInfo.size(), 2u);
  EXPECT_EQ(partial.value.VDevInfo[1].QueryInfo.Name, "vir01vir01vir01v");  // all 16 bytes, no NUL
}

// Two chips cover IPv4 and IPv6 addresses, the die ID, the PCIe address and the process list. The
// recorded arguments belong to the latest call of an entry point, so each check must come before
// the next address query.
TEST_F(Dcmi, AddressesAndIdentities) {
  State(R"({"cards": [{"chips": [
      {"ip": "10.0.0.5", "mask": "255.255.255.0", "ndie": [1, 10, 255, 0, 3735928559], "pcie": {"bus": 59}},
      {"ip": "fe80::a", "processes": [{"pid": 42, "mem": 3145728}]}]}]})");
  EXPECT_EQ(dc_.DcGetDeviceIPAddress(0, 0, kDcmiIpAddrV4).value, "10.0.0.5");
  // Arguments are numbered from 0, so 2 and 3 are the port type and the port number that follow
  // card and device.
  EXPECT_EQ(testing::FakeDcmiLastArg(variant_, "dcmi_get_device_ip", 2), kDcmiRocePort);
  EXPECT_EQ(testing::FakeDcmiLastArg(variant_, "dcmi_get_device_ip", 3), 0);
  EXPECT_EQ(dc_.DcGetDeviceIPAddress(0, 1, kDcmiIpAddrV6).value, "fe80::a");
  EXPECT_EQ(testing::FakeDcmiLastArg(variant_, "dcmi_get_device_ip", 4), kDcmiIpAddrV6);  // preset for the library
  // Five 32-bit words, each written as eight upper-case hex digits and joined by dashes: 10
  // becomes 0000000A and 3735928559 becomes DEADBEEF.
  EXPECT_EQ(dc_.DcGetDieID(0, 0, NDIE).value, "00000001-0000000A-000000FF-00000000-DEADBEEF");
  // Bus 59 is 3B in hex; the parts missing from the state come out as zeros.
  EXPECT_EQ(dc_.DcGetPCIeBusInfo(0, 0).value, "0000:3B:00.0");
  // Memory is converted from bytes to MB: 3145728 / 1048576 = 3.0.
  EXPECT_EQ(dc_.DcGetDevProcessInfo(0, 1).value, (DevProcessInfo{{{42, 3.0}}, 1}));
}

// Widths are minimums, not limits: a function number of 0x12345 is written out in full rather than
// cut. In the domain the sign counts towards the four characters, so -1 becomes "-001".
TEST(DcmiText, PCIeBus) {
  struct Case {
    int domain;
    unsigned bus, device, func;
    std::string want;
  } cases[] = {
      {0, 0x3b, 0, 0, "0000:3B:00.0"},
      {1, 0xff, 0x1f, 0x7, "0001:FF:1F.7"},
      {0, 0x3b, 0, 0x12345, "0000:3B:00.12345"},
      {-1, 0, 0, 0, "-001:00:00.0"},
  };
  for (const auto& c : cases) {
    // Zeroed first, because only four of its fields are set below.
    dcmi_pcie_info_all p{};
    p.domain = c.domain;
    p.bdf_busid = c.bus;
    p.bdf_deviceid = c.device;
    p.bdf_funcid = c.func;
    EXPECT_EQ(PCIeBusText(p), c.want);
  }
}

// The type argument chooses the format, not the type stored in the record: v6 is marked 1 and is
// still written as IPv4 when asked. Its first bytes 0x20, 0x01, 0x0d, 0xb8 then read 32.1.13.184.
TEST(DcmiText, IPAddress) {
  dcmi_ip_addr v4{{192, 168, 1, 20}, 0};
  dcmi_ip_addr v6{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 1};
  EXPECT_EQ(IPAddressText(v4, kDcmiIpAddrV4), "192.168.1.20");
  EXPECT_EQ(IPAddressText(v6, kDcmiIpAddrV6), "2001:db8::1");
  EXPECT_EQ(IPAddressText(v6, kDcmiIpAddrV4), "32.1.13.184");  // the first four bytes
}

// The conversion widens each field, and its signedness matters. 0x80E01801 is above the 32-bit
// signed maximum and must stay positive, as must device ID 65535. Severity and assertion are read
// as signed bytes: 200 - 256 = -56 and 255 - 256 = -1.
TEST(DcmiFault, RecordConversion) {
  struct Case {
    std::string name;
    unsigned eventID;
    unsigned short deviceID;
    unsigned char severity, assertion;
    DevFaultInfo want;
  } cases[] = {
      {"HBM fault on device 3", 0x80E01801u, 3, 2, 1, {0x80E01801LL, 3, 2, 1, 1000}},
      {"device ID 65535 stays positive", 1, 65535, 0, 0, {1, 65535, 0, 0, 1000}},
      {"severity byte 200 is -56", 1, 0, 200, 255, {1, 0, -56, -1, 1000}},
  };
  for (const auto& c : cases) {
    dcmi_dms_fault_event e{};
    e.event_id = c.eventID;
    e.deviceid = c.deviceID;
    e.severity = c.severity;
    e.assertion = c.assertion;
    e.alarm_raised_time = 5;  // the library's time is not used
    // The raised time in the result is the second argument, here 1000 in every row.
    EXPECT_EQ(FaultInfoOf(e, 1000), c.want) << c.name;
  }
  EXPECT_EQ(FieldText({2162161665, 3, -56, 1, 1700000000000}),
            "{EventID:2162161665 LogicID:3 Severity:-56 Assertion:1 AlarmRaisedTime:1700000000000}");
}

// Wall-clock milliseconds since the epoch, the same scale as AlarmRaisedTime, so that event times
// can be bracketed by readings taken before and after.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Follows events from the state file through the library's thread to the handler, checking order,
// conversion, time stamps and that none comes twice.
TEST_F(Dcmi, FaultEventsFromTheLibraryThread) {
  const std::string first = R"({"event_id": 2162161665, "deviceid": 65535, "severity": 200, "assertion": 1})";
  const std::string second = R"({"event_id": 2164780547, "deviceid": 3, "severity": 2, "assertion": 0})";
  const std::string third = R"({"event_id": 4660, "deviceid": 1, "severity": 1, "assertion": 1})";
  State(R"({"cards": [{"chips": [{}]}], "events": [)" + first + "," + second + "]}");
  // The handler has to be set before subscribing, since a subscription without one is refused.
  dc_.DcSetFaultEventCallFunc(got_.Handler());
  // Read before subscribing, so no event can carry an earlier time unless the clock is set back.
  const int64_t before = NowMs();
  ASSERT_FALSE(dc_.DcSubscribeDeviceFaultEvent(-1, -1));
  EXPECT_EQ(testing::FakeDcmiLastArg(variant_, "dcmi_subscribe_fault_event", 0), -1);
  EXPECT_EQ(testing::FakeDcmiLastArg(variant_, "dcmi_subscribe_fault_event", 1), -1);
  EXPECT_EQ(testing::FakeDcmiLastArg(variant_, "dcmi_subscribe_fault_event", 2), 0);  // no filtering

  auto events = got_.WaitFor(2);
  // A shortfall after the deadline ends the test here, before the elements are indexed.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].EventID, 2162161665);
  EXPECT_EQ(events[0].LogicID, 65535);
  // The severity byte 200 arrives as -56, as in the record conversion test.
  EXPECT_EQ(events[0].Severity, -56);
  EXPECT_EQ(events[1].Assertion, 0);
  EXPECT_GE(events[0].AlarmRaisedTime, before);
  EXPECT_LE(events[1].AlarmRaisedTime, NowMs());

  // An event added later comes too; the earlier ones do not come again.
  State(R"({"cards": [{"chips": [{}]}], "events": [)" + first + "," + second + "," + third + "]}");
  events = got_.WaitFor(3);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].EventID, 4660);
  // Delivery keeps file order, so a repeat would come before this marker.
  State(R"({"cards": [{"chips": [{}]}], "events": [)" + first + "," + second + "," + third + R"(, {"event_id": 7}]})");
  events = got_.WaitFor(4);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[3].EventID, 7) << "an event was delivered twice";
}

// An event that arrives while no handler is set must be logged and dropped, not kept for later or
// called through an empty function.
TEST_F(Dcmi, FaultEventWithoutHandlerIsDropped) {
  // No events yet, so that nothing can reach the handler between subscribing and its removal.
  State(R"({"cards": [{"chips": [{}]}]})");
  dc_.DcSetFaultEventCallFunc(got_.Handler());
  ASSERT_FALSE(dc_.DcSubscribeDeviceFaultEvent(-1, -1));
  dc_.DcSetFaultEventCallFunc(nullptr);
  // Must exist before the event is written, or the log line could be missed.
  LogLines log;
  State(R"({"cards": [{"chips": [{}]}], "events": [{"event_id": 1, "assertion": 1}]})");
  // The event is handled on another thread, so the log is polled: up to 1000 waits of 10 ms, about
  // 10 seconds, ending as soon as the line appears.
  for (int i = 0; i < 1000 && log.Count("no fault event call back func") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(log.Count("no fault event call back func"), 1u);
  // Asking for 0 events returns without waiting. The drop has been logged by now, so an empty list
  // means the removed handler was not called.
  EXPECT_TRUE(got_.WaitFor(0).empty());
}

// The state makes the library refuse with -8012, so the two failures can be told apart: the first
// attempt must stop at the missing handler, and only the second may reach the library.
TEST_F(Dcmi, SubscribeNeedsHandlerAndReportsFailure) {
  State(R"({"cards": [{"chips": [{}]}], "errors": {"dcmi_subscribe_fault_event": -8012}})");
  const unsigned long before = FakeDcmiCallsOf(variant_, "dcmi_subscribe_fault_event");
  EXPECT_EQ(dc_.DcSubscribeDeviceFaultEvent(-1, -1).message(), "callFunc is invalid, can't start subscribe");
  // An unchanged count proves that the refusal came before the library was called.
  EXPECT_EQ(FakeDcmiCallsOf(variant_, "dcmi_subscribe_fault_event"), before);
  dc_.DcSetFaultEventCallFunc(got_.Handler());
  EXPECT_EQ(dc_.DcSubscribeDeviceFaultEvent(2, 1).message(),
            "subscribe fault event failed, cardID(2) and deviceID(1), error code: -8012");
}

// A library without some entry points must still load. The missing ones become empty slots, and
// calling through them gives an error instead of a crash, while the others go on working.
TEST_F(Dcmi, LibraryLackingEntryPoints) {
  // Replaces the "full" library opened by SetUp, so the slots checked below must have been filled
  // again from this one.
  Load("lacking");
  // Values are scripted for the missing calls too, so their failure can only come from the empty
  // slots and not from absent data.
  State(OneChip(R"("temperature": 41, "hbm": {"temp": 30})", R"("mcu_power": 100)"));
  EXPECT_EQ(DcmiTable().dcmi_get_device_hbm_info_func, nullptr);
  EXPECT_EQ(DcmiTable().dcmi_mcu_get_power_info_func, nullptr);
  EXPECT_NE(DcmiTable().dcmi_get_device_temperature_func, nullptr);
  EXPECT_NE(DcmiTable().dcmi_get_device_board_info_func, nullptr);

  // -99998 is the code given for an empty slot; the same code appears after a shutdown.
  EXPECT_EQ(FuncDcmiGetDeviceHbmInfo(0, 0).err.message(),
            "failed to obtain the hbm info based on card_id(0) and device_id(0), error code: -99998");
  EXPECT_EQ(FuncDcmiMcuGetPowerInfo(0).err.message(), "mcu_get_power_info failed, error code is:-99998");
  EXPECT_EQ(dc_.DcGetDeviceTemperature(0, 0).value, 41);
}

// Guards against a slot bound to the wrong name, a mistake that compiles and shows up only as odd
// answers at run time.
TEST(DcmiGlue, EveryEntryPointOfTheFullLibrary) {
  ASSERT_EQ(dcmi::Load(FakeDcmiLibrary("full").c_str()), 0);
  // RTLD_NOLOAD returns a handle only if the library is already open, so this also proves that
  // Load keeps it open. The handle counts as a further reference and needs its own dlclose.
  void* lib = ::dlopen(FakeDcmiLibrary("full").c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(lib, nullptr);
  // Each name's slot holds what the loader finds for exactly that name.
  const DcmiFuncs& t = DcmiTable();
  // Entry i here must match entry i of names below; a new entry point goes into both lists at the
  // same position.
  const void* slots[] = {
      reinterpret_cast<const void*>(t.dcmi_init_func),
      reinterpret_cast<const void*>(t.dcmi_get_card_num_list_func),
      reinterpret_cast<const void*>(t.dcmi_get_device_num_in_card_func),
      reinterpret_cast<const void*>(t.dcmi_get_device_logic_id_func),
      reinterpret_cast<const void*>(t.dcmi_create_vdevice_func),
      reinterpret_cast<const void*>(t.dcmi_get_device_info_func),
      reinterpret_cast<const void*>(t.dcmi_set_destroy_vdevice_func),
      reinterpret_cast<const void*>(t.dcmi_get_device_type_func),
      reinterpret_cast<const void*>(t.dcmi_get_device_health_func),
      reinterpret_cast<const void*>(t.dcmi_get_device_utilization_rate_func),
      reinterpret_cast<const void*>(t.dcmi_get_device_temperature_func),
      reinterpret_cast<const void*>(t.dcmi_get_device_voltage_func),
      reinterpret_cast<const void*>(t.dcmi_get_device_power_info_func),
      reinterpret_cast<const void*>(t.dcmi_get_device_frequency_func),
      reinterpret_cast<const void*>(t.dcmi_get_device_memory_info_v3_func),
      reinterpret_cast<const void*>(t.dcmi_get_device_hbm_info_func),
      reinterpret_cast<const void*>(t.dcmi_get_device_errorcode_v2_func),
      reinterpret_cast<const void*>(t.dcmi_get_device_chip_info_func),
      reinterpret_cast<const void*>(t.dcmi_get_device_phyid_from_logicid_func),
      reinterpret_cast<const void*>(t.dcmi_get_device_logicid_from_phyid_func),
      reinterpret_cast<const void*>(t.dcmi_get_device_ip_func),
      reinterpret_cast<const void*>(t.dcmi_get_device_network_health_func),
      reinterpret_cast<const void*>(t.dcmi_get_card_list_func),
      reinterpret_cast<const void*>(t.dcmi_get_device_id_in_card_func),
      reinterpret_cast<const void*>(t.dcmi_get_memory_info_func),
      reinterpret_cast<const void*>(t.dcmi_get_device_errorcode_func),
      reinterpret_cast<const void*>(t.dcmi_get_card_id_device_id_from_logicid_func),
      reinterpret_cast<const void*>(t.dcmi_mcu_get_power_info_func),
      reinterpret_cast<const void*>(t.dcmi_get_product_type_func),
      reinterpret_cast<const void*>(t.dcmi_set_device_reset_func),
      reinterpret_cast<const void*>(t.dcmi_get_device_boot_status_func),
      reinterpret_cast<const void*>(t.dcmi_subscribe_fault_event_func),
      reinterpret_cast<const void*>(t.dcmi_get_npu_work_mode_func),
      reinterpret_cast<const void*>(t.dcmi_get_device_die_v2_func),
      reinterpret_cast<const void*>(t.dcmi_get_device_resource_info_func),
      reinterpret_cast<const void*>(t.dcmi_get_device_pcie_info_v2_func),
      reinterpret_cast<const void*>(t.dcmi_get_device_board_info_func),
  };
  const char* const names[] = {
      "dcmi_init", "dcmi_get_card_num_list", "dcmi_get_device_num_in_card", "dcmi_get_device_logic_id",
      "dcmi_create_vdevice", "dcmi_get_device_info", "dcmi_set_destroy_vdevice", "dcmi_get_device_type",
      "dcmi_get_device_health", "dcmi_get_device_utilization_rate", "dcmi_get_device_temperature",
      "dcmi_get_device_voltage", "dcmi_get_device_power_info", "dcmi_get_device_frequency",
      "dcmi_get_device_memory_info_v3", "dcmi_get_device_hbm_info", "dcmi_get_device_errorcode_v2",
      "dcmi_get_device_chip_info", "dcmi_get_device_phyid_from_logicid", "dcmi_get_device_logicid_from_phyid",
      "dcmi_get_device_ip", "dcmi_get_device_network_health", "dcmi_get_card_list", "dcmi_get_device_id_in_card",
      "dcmi_get_memory_info", "dcmi_get_device_errorcode", "dcmi_get_card_id_device_id_from_logicid",
      "dcmi_mcu_get_power_info", "dcmi_get_product_type", "dcmi_set_device_reset", "dcmi_get_device_boot_status",
      "dcmi_subscribe_fault_event", "dcmi_get_npu_work_mode", "dcmi_get_device_die_v2",
      "dcmi_get_device_resource_info", "dcmi_get_device_pcie_info_v2", "dcmi_get_device_board_info",
  };
  static_assert(std::size(slots) == std::size(names) && std::size(names) == 37);
  // The struct is measured in function pointers, so adding a slot to DcmiFuncs stops the build
  // until both lists and the number 37 are updated.
  static_assert(sizeof(DcmiFuncs) == 37 * sizeof(void (*)()), "a slot without its line here");
  for (size_t i = 0; i < std::size(slots); ++i) {
    const void* found = ::dlsym(lib, names[i]);
    // Checked separately because an empty slot and a failed lookup are both null and would compare
    // equal.
    EXPECT_NE(found, nullptr) << names[i];
    EXPECT_EQ(slots[i], found) << names[i];
  }
  ::dlclose(lib);
}

// A null path and a path that does not exist are both reported by the return code, the same one
// for each.
TEST(DcmiGlue, LoadFailures) {
  EXPECT_EQ(dcmi::Load(nullptr), kDcmiLoadFailed);
  EXPECT_EQ(dcmi::Load("/nonexistent/libdcmi.so"), kDcmiLoadFailed);
}

// After a shutdown no slot may point into the closed library: calls made later must fail with
// -99998 instead of jumping into unmapped code. Since the table is shared, this also holds for
// other managers until the next load.
TEST(DcmiGlue, ShutDownEmptiesTheTable) {
  ASSERT_EQ(dcmi::Load(FakeDcmiLibrary("full").c_str()), 0);
  DcManager dc;
  EXPECT_FALSE(dc.DcShutDown());
  EXPECT_EQ(DcmiTable().dcmi_init_func, nullptr);
  EXPECT_EQ(dc.DcGetDeviceTemperature(0, 0).err.message(),
            "get device (cardID: 0, deviceID: 0) temperature failed, error code is : -99998");
  // Unloading a second time is a success that does nothing, so a repeated shutdown needs no guard
  // in the caller.
  EXPECT_EQ(dcmi::Unload(), 0) << "nothing open";
}

// DcInit through the library locator: the fake must pass the ownership walk.
class DcmiInit : public Dcmi {
 protected:
  // Does not call the base SetUp, because opening the library is what these tests leave to DcInit.
  // The path check is made first, so a build tree with unsuitable ownership skips the tests
  // instead of failing them.
  void SetUp() override {
    auto vetted = checkAbsPath(FakeDcmiLibrary("full"));
    if (vetted.err) {
      GTEST_SKIP() << "the fake library's directory chain must be owned by root and closed to group and others "
                      "writes (a root-owned build tree): "
                   << vetted.err.message();
    }
    // Set by hand, as Load is not used here and TearDown needs the name to stop events.
    variant_ = "full";
  }
  // DcInit of a call layer finding the library with `loc`.
  static core::Error InitWith(const LibLocator& loc) { return DcManager(loc).DcInit(); }
};

// Expects dcmi_init to be called exactly once. The manager used for it is a temporary, yet dc_ can
// read the temperature afterwards, because the table filled by DcInit outlives the manager that
// filled it.
TEST_F(DcmiInit, FindsOpensAndInitialises) {
  State(OneChip(R"("temperature": 40)"));
  LibLocator loc;
  loc.ldLibraryPath = testing::FakeDcmiDir("full");
  const unsigned long before = FakeDcmiCallsOf("full", "dcmi_init");
  EXPECT_FALSE(InitWith(loc));
  EXPECT_EQ(FakeDcmiCallsOf("full", "dcmi_init"), before + 1);
  EXPECT_EQ(dc_.DcGetDeviceTemperature(0, 0).value, 40);
}

// /bin/false takes the place of ldconfig so that the second way of finding a library fails the
// same way on every machine. It exits with 1, which gives the "exit status 1" in the expected
// text, and it ensures that an installed driver is not picked up.
TEST_F(DcmiInit, Failures) {
  // A directory that exists but holds no library, so the search by environment path runs and finds
  // nothing.
  const std::string empty = tmp_.MakeDir("empty");
  struct Case {
    std::string name, env, ldconfig, state, wantErr;
  } cases[] = {
      {"dcmi_init fails", testing::FakeDcmiDir("full"), "/bin/false", R"({"errors": {"dcmi_init": -8020}})",
       "dcmi init failed, error code: -8020"},
      {"no library anywhere", empty, "/bin/false", "{}",
       "cannot found valid driver lib, fromEnv: file path no exist or too long, fromLdCmd: command exec failed: exit "
       "status 1"},
  };
  for (const auto& c : cases) {
    // Written before DcInit, so that the scripted failure of dcmi_init is in place when the
    // library is initialised.
    State(c.state);
    LibLocator loc;
    loc.ldLibraryPath = c.env;
    loc.ldconfig = c.ldconfig;
    EXPECT_EQ(InitWith(loc).message(), c.wantErr) << c.name;
  }
}

}  // namespace
}  // namespace vigil::npu
