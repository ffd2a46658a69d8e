/*
 * Checks the decisions of npu/chip.h on hand-built answers, so no device library, network tool or
 * clock is involved. Answered and AllFailed supply chip readings, which go through packChipInfo or
 * assembleNPUInfo, and the resulting chip then goes to Reported or ChipPoints. Times are plain
 * arguments, which lets the cache lifetime and the counter gaps be tested at exact boundaries.
 * Counter points depend on earlier readings held in a CounterToGauge, so a test either gives each
 * case a fresh one or shares one across ordered steps.
 */
#include "npu/chip.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/points.h"

namespace vigil::npu {
namespace {

using testing::ExpectPoints;
using testing::Want;
using Texts = std::vector<std::string>;

// The device type and the training flag vary separately: the type decides whether device memory is
// reported, the flag whether network and HBM points are.
const ChipContext k910{"Ascend910", true};
const ChipContext k910B{"Ascend910B", true};
const ChipContext k910BInference{"Ascend910B", false};  // board ID 40
const ChipContext k310P{"Ascend310P", false};

// One fixed error serves every failed query, because the tests look at the fallback values and not
// at this text.
core::Error Failed() { return core::Error("failed to get it by logicID(0)"); }

// A chip whose every query answered.
ChipReading Answered() {
  // LogicID 0 and PhyID 4 differ on purpose of the checks below: a record or tag built from the
  // wrong ID would not read 4.
  ChipReading r;
  r.CardID = 1;
  r.LogicID = 0;
  r.PhyID = 4;
  r.Chip = ChipInfo{"Ascend", "910B3", "V1"};
  r.Utilization = 37u;
  // 0x80E01801 is 2162169857, above the int32 maximum, so the expected value only holds while the
  // code stays in a 64-bit integer.
  r.ErrorCode = ErrorCodeInfo{1, 0x80E01801};
  r.NetHealth = core::Result<uint32_t>(0u);
  r.Frequency = 1800u;
  r.Power = 123.4f;
  r.Temperature = 51;
  r.Voltage = 0.86f;
  // Total 32768 and available 8192 lead to a used memory of 32768 - 8192 = 24576 in the points.
  r.Memory = MemoryInfo{32768, 8192, 1200, 25};
  r.Hbm = HbmInfo{65536, 1600, 4096, 40, 3};
  r.Health = 0u;
  return r;
}

// Every query that packChipInfo reads is set to an error explicitly. The physical ID stays 4,
// because it is an input of the reading and not an answer that can fail, and the two 310P
// optionals stay unset.
ChipReading AllFailed() {
  ChipReading r;
  r.PhyID = 4;
  r.Chip = Failed();
  r.Utilization = Failed();
  r.ErrorCode = Failed();
  r.NetHealth = core::Result<uint32_t>(Failed());
  r.Frequency = Failed();
  r.Power = Failed();
  r.Temperature = Failed();
  r.Voltage = Failed();
  r.Memory = Failed();
  r.Hbm = Failed();
  r.Health = Failed();
  return r;
}

// The count, the ID list and the per-device entries all say two, so the record is consistent
// whichever of them is consulted.
VirtualDevInfo TwoVirtualDevices() {
  VirtualDevInfo v;
  v.TotalResource.VDevNum = 2;
  v.TotalResource.VDevID = {100, 101};
  v.VDevInfo.resize(2);
  v.VDevInfo[0].QueryInfo.Name = "vir02";
  v.VDevInfo[1].QueryInfo.Name = "vir02";
  return v;
}

// Pins the boundary of the lifetime: 3599 seconds after Store the table is still handed out, at
// exactly 3600 it is not. An empty table is never handed out, even one second after being stored.
TEST(CardInfo, ReusedForAnHourWhenNotEmpty) {
  using S = std::chrono::seconds;
  // A start 1000 hours past the clock's epoch keeps the default time of an unused cache far away
  // from the times asked about.
  const cardInfo::TimePoint t0{std::chrono::hours(1000)};
  CardTable one{{0, {{0, 0, 0}}}};
  struct Case {
    std::string name;
    CardTable stored;
    S storedAt;  // after t0; negative: never stored
    S askedAt;
    bool cached;
  } cases[] = {
      {"nothing stored yet", {}, S(-1), S(0), false},
      {"just built", one, S(0), S(0), true},
      {"a second before the hour", one, S(0), S(3599), true},
      {"at the hour", one, S(0), S(3600), false},
      {"an empty table is retried at once", {}, S(0), S(1), false},
  };
  for (const auto& c : cases) {
    cardInfo info;
    // A negative offset marks the case in which Store is never called, as opposed to storing an
    // empty table.
    if (c.storedAt >= S(0)) info.Store(c.stored, t0 + c.storedAt);
    const CardTable* got = info.Cached(t0 + c.askedAt);
    EXPECT_EQ(got != nullptr, c.cached) << c.name;
    if (got) {
      EXPECT_EQ(*got, c.stored) << c.name;
    }
  }
  // Asked at the very moment of storing, the table would still be valid, so only Clear can explain
  // the null.
  cardInfo cleared;
  cleared.Store(one, t0);
  cleared.Clear();
  EXPECT_EQ(cleared.Cached(t0), nullptr) << "cleared for a rebuild";
}

// Each case runs one reading through packChipInfo and compares the whole record. The network cases
// differ only in the code or the training flag: 0 and 6 give Healthy, 5 gives UnHealthy, and code
// 0 without the training flag gives UnHealthy too.
TEST(PackChipInfo, AnswersAndFailures) {
  // Starting from a full set of answers and changing only the two health codes shows that a bad
  // health state leaves the measured values untouched.
  ChipReading unhealthy = Answered();
  unhealthy.Health = 1u;
  unhealthy.NetHealth = core::Result<uint32_t>(5u);
  ChipReading initialising = Answered();
  initialising.NetHealth = core::Result<uint32_t>(6u);
  struct Case {
    std::string name;
    ChipReading reading;
    ChipContext ctx;
    std::string health, netHealth;
    int64_t errorCode;
    int utilization, temperature;
    float power, voltage;
    uint32_t freq;
    MemoryInfo memory;
    HbmInfo hbm;
  } cases[] = {
      {"answered", Answered(), k910, "Healthy", "Healthy", 0x80E01801, 37, 51, 123.4f, 0.86f, 1800,
       MemoryInfo{32768, 8192, 1200, 25}, HbmInfo{65536, 1600, 4096, 40, 3}},
      {"every query failed: zeros, error code -1", AllFailed(), k910, "UnHealthy", "UnHealthy", -1, 0, 0, 0, 0, 0,
       MemoryInfo{}, HbmInfo{}},
      {"health code not 0, network code 5", unhealthy, k910, "UnHealthy", "UnHealthy", 0x80E01801, 37, 51, 123.4f,
       0.86f, 1800, MemoryInfo{32768, 8192, 1200, 25}, HbmInfo{65536, 1600, 4096, 40, 3}},
      {"network still initialising counts as healthy", initialising, k910, "Healthy", "Healthy", 0x80E01801, 37, 51,
       123.4f, 0.86f, 1800, MemoryInfo{32768, 8192, 1200, 25}, HbmInfo{65536, 1600, 4096, 40, 3}},
      {"no training card: network never healthy", Answered(), k910BInference, "Healthy", "UnHealthy", 0x80E01801, 37,
       51, 123.4f, 0.86f, 1800, MemoryInfo{32768, 8192, 1200, 25}, HbmInfo{65536, 1600, 4096, 40, 3}},
  };
  // The floats are compared exactly, which works because the expected values are the same float
  // literals that went into the reading.
  for (const auto& c : cases) {
    HuaWeiAIChip got = packChipInfo(c.reading, c.ctx);
    EXPECT_EQ(got.HealthStatus, c.health) << c.name;
    EXPECT_EQ(got.NetHealthStatus, c.netHealth) << c.name;
    EXPECT_EQ(got.ErrorCode, c.errorCode) << c.name;
    EXPECT_EQ(got.Utilization, c.utilization) << c.name;
    EXPECT_EQ(got.Temperature, c.temperature) << c.name;
    EXPECT_EQ(got.Power, c.power) << c.name;
    EXPECT_EQ(got.Voltage, c.voltage) << c.name;
    EXPECT_EQ(got.AICoreCurrentFreq, c.freq) << c.name;
    EXPECT_EQ(got.Meminf, c.memory) << c.name;
    EXPECT_EQ(got.HbmInfo, c.hbm) << c.name;
  }
}

// Covers what assembleNPUInfo adds to packChipInfo. The MCU power follows the device type in the
// context, while leaving a chip out also needs 310P in the chip's own name: the last case takes
// 75.5 as its power yet is still reported.
TEST(AssembleNPUInfo, PowerVirtualDevicesAndNetwork) {
  // The base reading carries a device power of 123.4, so a result of 75.5, or 0 after a failed MCU
  // query, proves that the card's value replaced it. Network health is reset because a 310P here
  // is no training card.
  const auto with310P = [](const char* name, core::Result<float> mcu, core::Result<VirtualDevInfo> vdevs) {
    ChipReading r = Answered();
    r.Chip = ChipInfo{"Ascend", name, "V1"};
    r.NetHealth.reset();
    r.McuPower = mcu;
    r.VirtualDevs = vdevs;
    return r;
  };
  struct Case {
    std::string name;
    ChipReading reading;
    ChipContext ctx;
    float power;
    bool reported, network;
    Texts errors;
  } cases[] = {
      {"910 training card: network runs", Answered(), k910, 123.4f, true, true, {}},
      {"910B inference card: no network", Answered(), k910BInference, 123.4f, true, false, {}},
      {"310P: the card's MCU power", with310P("310P3", 75.5f, VirtualDevInfo{}), k310P, 75.5f, true, false, {}},
      {"310P: MCU power failed",
       with310P("310P3", core::Error("mcu_get_power_info failed, error code is:-8020"), VirtualDevInfo{}),
       k310P,
       0,
       true,
       false,
       {"mcu_get_power_info failed, error code is:-8020"}},
      {"310P split into virtual devices: left out",
       with310P("310P3", 75.5f, TwoVirtualDevices()),
       k310P,
       75.5f,
       false,
       false,
       {}},
      {"310P whose virtual devices cannot be read: reported",
       with310P("310P3", 75.5f, core::Error("get virtual device info failed, error is: x and vdev num is: 0")),
       k310P,
       75.5f,
       true,
       false,
       {}},
      {"virtual devices of a chip whose name lacks 310P",
       with310P("310", 75.5f, TwoVirtualDevices()),
       k310P,
       75.5f,
       true,
       false,
       {}},
  };
  // Errors are compared as a whole list, so the case with unreadable virtual devices also proves
  // that this failure adds no error line, unlike a failed MCU power.
  for (const auto& c : cases) {
    AssembledChip got = assembleNPUInfo(c.reading, c.ctx);
    EXPECT_EQ(got.chip.DeviceID, 4) << c.name << ": the physical ID";
    EXPECT_EQ(got.chip.Power, c.power) << c.name;
    EXPECT_EQ(Reported(got.chip), c.reported) << c.name;
    EXPECT_EQ(got.wantsNetwork, c.network) << c.name;
    EXPECT_EQ(got.errors, c.errors) << c.name;
  }
}

// Network values with every counter at `base` and a link-up count.
NpuNetInfo Net(double base, double linkUp) {
  // Speed and bandwidth are constants because they are reported as they are; only the counters and
  // the link-up count vary between readings.
  NpuNetInfo n;
  n.LinkSpeedInfo.Speed = 100000;
  n.LinkStatInfo.LinkUPNum = linkUp;
  n.BandwidthInfo = {10.5, 2.25};
  // A reference, so the writes through the pointers below land in the record that is returned.
  StatInfo& s = n.StatInfo;
  for (double* f : {&s.MacRxPauseNum, &s.MacTxPauseNum, &s.MacRxPfcPktNum, &s.MacTxPfcPktNum, &s.MacRxBadPktNum,
                    &s.MacTxBadPktNum, &s.RoceRxAllPktNum, &s.RoceTxAllPktNum, &s.RoceRxErrPktNum, &s.RoceTxErrPktNum,
                    &s.RoceRxCnpPktNum, &s.RoceTxCnpPktNum, &s.RoceNewPktRtyNum, &s.MacTxBadOctNum, &s.MacRxBadOctNum,
                    &s.RoceUnexpectedAckNum, &s.RoceOutOfOrderNum, &s.RoceVerificationErrNum, &s.RoceQpStatusErrNum}) {
    *f = base;
  }
  return n;
}

// The order matters: entry i is expected at point 16 + i, after 15 gauges and the link-up point. A
// metric added to ChipPoints must be put at the same place here.
const Texts kCounterMetrics = {
    "npu.chip.mac.rx.pause.num",        "npu.chip.mac.tx.pause.num",      "npu.chip.mac.rx.pfc.pkt.num",
    "npu.chip.mac.tx.pfc.pkt.num",      "npu.chip.mac.rx.bad.pkt.num",    "npu.chip.mac.tx.bad.pkt.num",
    "npu.chip.roce.rx.all.pkt.num",     "npu.chip.roce.tx.all.pkt.num",   "npu.chip.roce.rx.err.pkt.num",
    "npu.chip.roce.tx.err.pkt.num",     "npu.chip.roce.rx.cnp.pkt.num",   "npu.chip.roce.tx.cnp.pkt.num",
    "npu.chip.roce.new.pkt.rty.num",    "npu.chip.mac.tx.bad.oct.num",    "npu.chip.mac.rx.bad.oct.num",
    "npu.chip.roce.unexpected.ack.num", "npu.chip.roce.out.of.order.num", "npu.chip.roce.verification.err.num",
    "npu.chip.roce.qp.status.err.num"};

// Builds the expected gauges in output order: seven common ones, then memory, then training. With
// two memory and six training entries that makes 7 + 2 + 6 = 15 points.
std::vector<Want> Gauges(const std::vector<Want>& memory, const std::vector<Want>& training) {
  const Texts tag{"4"};
  std::vector<Want> w = {{"npu.chip.info.utilization", tag, 37.0},
                         {"npu.chip.info.temperature", tag, 51.0},
                         {"npu.chip.info.power", tag, 123.4},
                         {"npu.chip.info.voltage", tag, 0.86},
                         {"npu.chip.info.health.status", tag, 1.0},
                         {"npu.chip.info.error.code", tag, double(0x80E01801)},
                         {"npu.chip.info.aicore.current.freq", tag, 1800.0}};
  w.insert(w.end(), memory.begin(), memory.end());
  w.insert(w.end(), training.begin(), training.end());
  return w;
}

// Every case starts with a fresh CounterToGauge, so each is a first reading and only gauges are
// expected, even when network values are present.
TEST(ChipPoints, ByDeviceTypeAndCard) {
  const Texts tag{"4"};
  const std::vector<Want> memory = {{"npu.chip.info.used.memory", tag, 24576.0},
                                    {"npu.chip.info.total.memory", tag, 32768.0}};
  const std::vector<Want> training = {
      {"npu.chip.info.network.status", tag, 1.0},       {"npu.chip.info.hbm.used.memory", tag, 4096.0},
      {"npu.chip.info.hbm.total.memory", tag, 65536.0}, {"npu.chip.link.speed", tag, 100000.0},
      {"npu.chip.info.bandwidth.tx", tag, 10.5},        {"npu.chip.info.bandwidth.rx", tag, 2.25}};
  // Without network values the link speed and both bandwidths, entries 3 to 5, are still reported
  // but as 0. Network status and HBM keep their values, since they come from the device manager's
  // answers.
  std::vector<Want> trainingFailedNet = training;
  trainingFailedNet[3].value = 0.0;
  trainingFailedNet[4].value = 0.0;
  trainingFailedNet[5].value = 0.0;
  // The MCU power equals the device power of Answered, so the shared gauge list fits the 310P case
  // unchanged.
  ChipReading mcu = Answered();
  mcu.McuPower = 123.4f;
  mcu.VirtualDevs = VirtualDevInfo{};
  struct Case {
    std::string name;
    ChipReading reading;
    ChipContext ctx;
    bool withNet;
    std::vector<Want> want;
  } cases[] = {
      {"910 training card, first reading of the counters", Answered(), k910, true, Gauges(memory, training)},
      {"910B: no device memory", Answered(), k910B, true, Gauges({}, training)},
      {"910B inference card: no network or HBM", Answered(), k910BInference, true, Gauges({}, {})},
      {"310P", mcu, k310P, false, Gauges(memory, {})},
      {"training card whose network runs gave nothing", Answered(), k910, false, Gauges(memory, trainingFailedNet)},
  };
  for (const auto& c : cases) {
    // The inference case gets network values as well, which proves that the training flag and not
    // their presence decides about the network points.
    HuaWeiAIChip chip = assembleNPUInfo(c.reading, c.ctx).chip;
    if (c.withNet) chip.NetInfo = Net(100, 3);
    collect::CounterToGauge counters;
    ExpectPoints(ChipPoints(chip, c.ctx, counters, 1000), c.want, c.name);
  }
}

// The steps share one CounterToGauge and must run in this order. Counters become rates per second,
// (160 - 100) / 30 = 2, while the link-up count becomes a plain difference, 4 - 3 = 1. A counter
// that falls gives a negative rate, (70 - 160) / 30 = -3. The gap of 121 seconds yields no points
// but still stores its reading, so the next step gives (110 - 100) / 10 = 1.
TEST(ChipPoints, CountersFromTheSecondReading) {
  collect::CounterToGauge counters;
  HuaWeiAIChip chip = assembleNPUInfo(Answered(), k910).chip;
  struct Step {
    std::string name;
    int64_t now;
    double counters, linkUp;
    size_t points;      // all of the chip's
    double rate, diff;  // of the counters and the link-up count, when present
  } steps[] = {
      {"first reading", 1000, 100, 3, 15, 0, 0},
      {"30 s later: 60 more per counter, one more link up", 1030, 160, 4, 35, 2, 1},
      {"a counter that went back", 1060, 70, 4, 35, -3, 0},
      {"a gap above 120 s gives nothing", 1181, 100, 4, 15, 0, 0},
      {"the reading after the gap counts again", 1191, 110, 5, 35, 1, 1},
  };
  for (const auto& s : steps) {
    chip.NetInfo = Net(s.counters, s.linkUp);
    auto points = ChipPoints(chip, k910, counters, s.now);
    ASSERT_EQ(points.size(), s.points) << s.name;
    // With 15 points there are only gauges, and index 15 would be past the end.
    if (s.points == 15) continue;
    EXPECT_EQ(points[15].Metric, "npu.chip.link.up.num") << s.name;
    EXPECT_EQ(points[15].Value, wire::Value(s.diff)) << s.name;
    for (size_t i = 0; i < kCounterMetrics.size(); ++i) {
      EXPECT_EQ(points[16 + i].Metric, kCounterMetrics[i]) << s.name;
      EXPECT_EQ(points[16 + i].Tags, Texts{"4"}) << s.name;
      EXPECT_EQ(points[16 + i].Value, wire::Value(s.rate)) << s.name << " " << kCounterMetrics[i];
    }
  }
}

// A training card with no answers and no network values still yields its 15 gauges, so a failing
// chip shows up as health 0 and error code -1 and does not vanish from the data.
TEST(ChipPoints, FailedChipStillReportsItsGauges) {
  HuaWeiAIChip chip = assembleNPUInfo(AllFailed(), k910).chip;
  collect::CounterToGauge counters;
  auto points = ChipPoints(chip, k910, counters, 1000);
  ASSERT_EQ(points.size(), 15u);
  EXPECT_EQ(points[4].Metric, "npu.chip.info.health.status");
  EXPECT_EQ(points[4].Value, wire::Value(0.0));
  EXPECT_EQ(points[5].Metric, "npu.chip.info.error.code");
  EXPECT_EQ(points[5].Value, wire::Value(-1.0));
  EXPECT_EQ(points[9].Metric, "npu.chip.info.network.status");
  EXPECT_EQ(points[9].Value, wire::Value(0.0));
}

// The expected value is an int64_t, unlike the doubles of the chip gauges, and the tag list is
// empty because the count belongs to the machine.
TEST(NpuNumPoint, IntegerWithoutTags) {
  ExpectPoints({NpuNumPoint(8)}, {{"machine.npu.nums", {}, int64_t{8}}}, "eight chips");
}

}  // namespace
}  // namespace vigil::npu
