/*
 * Runs the collector without NPU hardware, in two ways. The NpuRuns tests hand it a FakeManager,
 * an in-memory table of chips, through UseManager; the NpuWithLibrary tests let it load a fake
 * libdcmi.so that reads its chips, faults and delays from a JSON file. Both use the same fixture,
 * with a fake clock, a temporary root holding a fake hccn_tool and a sink that records events.
 * Settings must be changed before the first call of Npu(), which builds the collector from them.
 * Configuration, disable map and environment belong to the whole process, so TearDown restores
 * them.
 */
#include "npu/npu.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "core/host_paths.h"
#include "core/log.h"
#include "core/text.h"
#include "core/timer.h"
#include "fakes/dcmi/fake_dcmi_hooks.h"
#include "npu/hccn.h"
#include "npu/libpath.h"
#include "npu/npu_err.h"
#include "support/coro_test.h"
#include "support/event_sink.h"
#include "support/temp_tree.h"
#include "wire/config_map.h"

namespace vigil::npu {
namespace {

using Texts = std::vector<std::string>;

// Queries find a chip by `logic`, the layout calls by the pair `card` and `dev`, and the points
// are tagged with `phy`. The struct is an aggregate, so {5, 0, 9, 9} is enough for a chip and
// leaves the default name and no virtual devices.
struct FakeChip {
  int32_t card, dev, logic, phy;
  std::string name = "910B3";
  uint32_t vdevs = 0;  // virtual devices reported
};

// A device manager over a table of chips, recording every call with the
// thread it ran on. Configured by the test between runs; called on the
// library's thread while the test waits.
class FakeManager : public DeviceInterface {
 public:
  explicit FakeManager(std::vector<FakeChip> chips) : chips_(std::move(chips)) {}

  // The text must equal the one the method passes to Enter. Layout calls include their IDs, so
  // "GetDeviceNumInCard:0" fails for card 0 alone; chip queries pass the bare name, so
  // "GetDeviceHealth" fails for every chip.
  void Fail(const std::string& call) {
    std::lock_guard lock(mu_);
    failing_.insert(call);
  }
  // Growing the vector may move the chips, and Find hands out pointers that are used after the
  // lock is released. A chip may therefore be added only while no call is in progress.
  void Add(FakeChip c) {
    std::lock_guard lock(mu_);
    chips_.push_back(std::move(c));
  }
  // Applies to calls that begin from now on. A call already asleep keeps the delay it read on
  // entry.
  void HangFor(std::chrono::milliseconds d) { hang_ms_ = d.count(); }
  void ThrowOn(const std::string& call) {
    std::lock_guard lock(mu_);
    throw_on_ = call;
  }
  // The threads calls ran on, and how many calls there were.
  std::set<pid_t> Threads() {
    std::lock_guard lock(mu_);
    return threads_;
  }
  size_t Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Calls begun, hung ones included.
  size_t Entered() const { return entered_.load(); }

  // Card IDs are listed once each, in the order they first appear in the chip table: Chips(2, 2)
  // gives {0, 1} with a Count of 2.
  core::Result<CardList> GetCardList() override {
    if (auto e = Enter("GetCardList")) return *e;
    CardList l;
    // The lock is taken only after Enter has returned. Enter locks the same mutex, which is not
    // recursive, so holding it across that call would deadlock.
    std::lock_guard lock(mu_);
    for (const auto& c : chips_) {
      if (std::find(l.CardIDs.begin(), l.CardIDs.end(), c.card) == l.CardIDs.end()) l.CardIDs.push_back(c.card);
    }
    l.Count = static_cast<int32_t>(l.CardIDs.size());
    return l;
  }
  core::Result<int32_t> GetDeviceNumInCard(int32_t cardID) override {
    if (auto e = Enter("GetDeviceNumInCard:" + std::to_string(cardID))) return *e;
    std::lock_guard lock(mu_);
    return static_cast<int32_t>(std::count_if(chips_.begin(), chips_.end(), [&](auto& c) { return c.card == cardID; }));
  }
  core::Result<int32_t> GetDeviceLogicID(int32_t cardID, int32_t deviceID) override {
    if (auto e = Enter("GetDeviceLogicID:" + std::to_string(cardID) + ":" + std::to_string(deviceID))) return *e;
    const FakeChip* c = Find([&](auto& x) { return x.card == cardID && x.dev == deviceID; });
    if (!c) return core::Error("no such device");
    return c->logic;
  }
  // An unknown logical ID makes ByLogic throw. That would be a mistake in the test's own table,
  // unlike a failure asked for through Fail, which comes back as an error.
  core::Result<int32_t> GetPhysicIDFromLogicID(int32_t logicID) override {
    if (auto e = Enter("GetPhysicIDFromLogicID:" + std::to_string(logicID))) return *e;
    return ByLogic(logicID)->phy;
  }
  core::Result<ChipInfo> GetChipInfo(int32_t logicID) override {
    if (auto e = Enter("GetChipInfo")) return *e;
    return ChipInfo{"Ascend", ByLogic(logicID)->name, "V1"};
  }
  // Only one type gives a figure other than 0, so a collector asking for the wrong type shows up
  // in the value. GetDeviceFrequency works the same way.
  core::Result<uint32_t> GetDeviceUtilizationRate(int32_t, DeviceType type) override {
    if (auto e = Enter("GetDeviceUtilizationRate")) return *e;
    return type == 2 ? 50u : 0u;
  }
  core::Result<ErrorCodeInfo> GetDeviceErrorCode(int32_t) override {
    if (auto e = Enter("GetDeviceErrorCode")) return *e;
    return ErrorCodeInfo{0, 0};
  }
  core::Result<uint32_t> GetDeviceNetWorkHealth(int32_t) override {
    if (auto e = Enter("GetDeviceNetWorkHealth")) return *e;
    return 0u;
  }
  core::Result<uint32_t> GetDeviceFrequency(int32_t, DeviceType type) override {
    if (auto e = Enter("GetDeviceFrequency")) return *e;
    return type == kDcmiFreqAicoreCurrent ? 1000u : 0u;
  }
  // Differs on purpose from the 75.5 of GetMcuPowerInfo, so a test can tell which source a power
  // point came from. Both numbers are exact in a float and can be compared with == after widening.
  core::Result<float> GetDevicePowerInfo(int32_t) override {
    if (auto e = Enter("GetDevicePowerInfo")) return *e;
    return 90.5f;
  }
  core::Result<int32_t> GetDeviceTemperature(int32_t) override {
    if (auto e = Enter("GetDeviceTemperature")) return *e;
    return 45;
  }
  core::Result<float> GetDeviceVoltage(int32_t) override {
    if (auto e = Enter("GetDeviceVoltage")) return *e;
    return 0.9f;
  }
  core::Result<MemoryInfo> GetDeviceMemoryInfo(int32_t) override {
    if (auto e = Enter("GetDeviceMemoryInfo")) return *e;
    return MemoryInfo{32768, 16384, 1200, 50};
  }
  core::Result<HbmInfo> GetDeviceHbmInfo(int32_t) override {
    if (auto e = Enter("GetDeviceHbmInfo")) return *e;
    return HbmInfo{65536, 1600, 1024, 40, 3};
  }
  core::Result<uint32_t> GetDeviceHealth(int32_t) override {
    if (auto e = Enter("GetDeviceHealth")) return *e;
    return 0u;
  }
  core::Result<float> GetMcuPowerInfo(int32_t) override {
    if (auto e = Enter("GetMcuPowerInfo")) return *e;
    return 75.5f;
  }
  core::Result<VirtualDevInfo> GetVirtualDeviceInfo(int32_t logicID) override {
    if (auto e = Enter("GetVirtualDeviceInfo")) return *e;
    VirtualDevInfo v;
    v.TotalResource.VDevNum = ByLogic(logicID)->vdevs;
    return v;
  }
  core::Error SubscribeDeviceFaultEvent(int32_t) override {
    if (auto e = Enter("SubscribeDeviceFaultEvent")) return *e;
    return {};
  }
  std::string GetDevType() const override { return ""; }
  // The tests do not depend on this answer: the ChipContext given to UseManager says whether the
  // cards are training cards, and the hosts set up with {"Ascend910", true} get network points
  // although this returns false.
  bool IsTrainingCard() const override { return false; }
  std::vector<std::string> GetProductTypeArray() const override { return {}; }

  // Not used by the collector.
  core::Result<CreateVDevOut> CreateVirtualDevice(int32_t, const CreateVDevRes&) override { return Unused(); }
  core::Error DestroyVirtualDevice(int32_t, uint32_t) override { return Unused(); }
  core::Result<std::vector<std::string>> GetAllProductType() override { return Unused(); }
  core::Result<BoardInfo> GetBoardInfo(int32_t) override { return Unused(); }
  core::Result<CardDeviceID> GetCardIDDeviceID(int32_t) override { return Unused(); }
  core::Result<DevProcessInfo> GetDevProcessInfo(int32_t) override { return Unused(); }
  core::Result<AllErrorCodes> GetDeviceAllErrorCode(int32_t) override { return Unused(); }
  core::Result<int32_t> GetDeviceBootStatus(int32_t) override { return Unused(); }
  core::Result<int32_t> GetDeviceCount() override { return Unused(); }
  core::Result<std::string> GetDeviceIPAddress(int32_t, int32_t) override { return Unused(); }
  core::Result<LogicIDList> GetDeviceList() override { return Unused(); }
  core::Result<std::string> GetDieID(int32_t, DcmiDieType) override { return Unused(); }
  core::Result<int32_t> GetLogicIDFromPhysicID(int32_t) override { return Unused(); }
  // The return type has no room for an error, so the message itself is handed back.
  std::string GetNpuWorkMode() override { return Unused().message(); }
  core::Result<std::string> GetPCIeBusInfo(int32_t) override { return Unused(); }
  core::Result<std::string> GetProductType(int32_t, int32_t) override { return Unused(); }
  core::Error Init() override { return Unused(); }
  core::Error SetDeviceReset(int32_t, int32_t) override { return Unused(); }
  core::Error SetFaultEventCallFunc(FaultEventFunc) override { return Unused(); }
  core::Error SetIsTrainingCard() override { return Unused(); }
  core::Error ShutDown() override { return Unused(); }

 private:
  // Every fake call passes through here first. No value means "carry on"; an error is what the
  // caller must return. The same place counts the call, notes its thread, and delays, throws or
  // fails it as the test asked.
  std::optional<core::Error> Enter(const std::string& call) {
    ++entered_;
    // The sleep comes before the lock. With the mutex held, a test thread calling Calls, Add or
    // Threads would be stuck for the whole delay. The entry is counted before the sleep for the
    // same kind of reason: a hung call is visible in Entered at once and in Calls only after it
    // wakes.
    if (int ms = hang_ms_; ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    std::lock_guard lock(mu_);
    ++calls_;
    threads_.insert(::gettid());
    // A throw wins over a failure set for the same call. It leaves through the lock guard, so the
    // mutex is free again for later calls.
    if (call == throw_on_) throw std::runtime_error("the library crashed in " + call);
    if (failing_.count(call)) return core::Error("failed: " + call);
    return std::nullopt;
  }
  core::Error Unused() {
    Enter("unused");
    return core::Error("not used by the collector");
  }
  template <class P>
  const FakeChip* Find(P pred) {
    std::lock_guard lock(mu_);
    auto it = std::find_if(chips_.begin(), chips_.end(), pred);
    // The pointer outlives the lock, which holds only as long as the table does not change during
    // a call.
    return it == chips_.end() ? nullptr : &*it;
  }
  const FakeChip* ByLogic(int32_t logic) {
    const FakeChip* c = Find([&](auto& x) { return x.logic == logic; });
    if (!c) throw std::logic_error("no chip with logical ID " + std::to_string(logic));
    return c;
  }

  // Guards the table, the failing and throwing calls, the call count and the thread set. The two
  // atomics stay outside it so that a test can change the delay or read the entry count during a
  // hang.
  std::mutex mu_;
  std::vector<FakeChip> chips_;
  std::set<std::string> failing_;
  std::string throw_on_;
  std::atomic<int> hang_ms_{0};
  size_t calls_ = 0;
  std::atomic<size_t> entered_{0};
  std::set<pid_t> threads_;
};

// `cards` cards of `perCard` chips; logical and physical IDs count up.
std::vector<FakeChip> Chips(int cards, int perCard, const std::string& name = "910B3") {
  std::vector<FakeChip> out;
  for (int c = 0; c < cards; ++c) {
    for (int d = 0; d < perCard; ++d) {
      // Numbers run on across cards: with two chips per card, device 0 of card 1 gets ID 1 * 2 + 0
      // = 2.
      const int id = c * perCard + d;
      out.push_back({c, d, id, id, name, 0});
    }
  }
  return out;
}

// One sink serves all tests in the process, so SetUp has to clear what an earlier test left in it.
testing::RecordingSink& Sink() {
  static testing::RecordingSink sink;
  return sink;
}
// What reached the sink, every event on the aggregating queue.
std::vector<wire::SysEvent> Delivered() {
  std::vector<wire::SysEvent> out;
  for (auto& s : Sink().sent()) {
    // The queue is checked here for each event, so any test that reads its events also proves they
    // took the aggregating queue.
    EXPECT_EQ(s.queue, events::QueueId::kCounter) << s.event.EventName;
    out.push_back(std::move(s.event));
  }
  return out;
}

class NpuRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.sink = &Sink();  // never destroyed: the library's thread may still deliver
    Sink().clear();
    // Saved before the "npu" key is set, so that TearDown can put back the configuration as it was
    // before the test.
    saved_config_ = config::G;
    config::G.Collector["npu"] = true;
    paths_.rootfs = tree_.root();
    settings_.env = core::Env(clock_, core::SystemCommands(), paths_, command_path_);
    // The tool is copied from the source tree to its place under the temporary root and then made
    // executable, since a freshly written file need not be. The fatal assertion ends SetUp if the
    // copy cannot be read.
    auto fake = core::ReadFile(std::string(VIGIL_SOURCE_DIR) + "/tests/fakes/tools/hccn_tool");
    ASSERT_FALSE(fake.err);
    std::string tool = tree_.Write("usr/local/Ascend/driver/tools/hccn_tool", fake.value);
    ::chmod(tool.c_str(), 0755);
    // The path reaches the fake tool through the environment, and HccnRuns reads the same file
    // back to count runs.
    calls_ = tree_.Path("hccn-calls");
    ::setenv("VIGIL_FAKE_HCCN_CALLS", calls_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("VIGIL_FAKE_HCCN_CALLS");
    config::G = saved_config_;
    wire::DisableMap().Set({});
    npu_.reset();
  }

  // The collector of the settings as they are; a fresh one after Fresh().
  NpuCollector& Npu() {
    // The settings are passed at this moment and not again. A later change to settings_ has no
    // effect until Fresh() has dropped the collector and the next call builds another.
    if (!npu_) npu_ = std::make_unique<NpuCollector>(settings_);
    return *npu_;
  }
  // Back to "not initialised", with a new vendor-call thread (a hung one is
  // left behind, detached).
  void Fresh() { npu_.reset(); }

  // One collection after moving the clock on by `step`.
  std::vector<collect::Point> Run(std::chrono::seconds step = std::chrono::seconds(30)) {
    // The clock moves before the collection, so two runs in a row lie 30 seconds apart and the
    // counters have an interval to be worked out over. Without the step both readings would carry
    // the same time.
    clock_.Advance(step);
    std::vector<collect::Point> out;
    testing::run_coro_test([&]() -> core::Task<void> { out = co_await Npu().Metrics(); }, std::chrono::seconds(30));
    return out;
  }

  size_t HccnRuns() {
    // Each run of the tool is one line in the file. A file that cannot be read counts as no runs,
    // which is the normal case before the tool is first used.
    auto r = core::ReadFile(calls_);
    return r.err ? 0 : static_cast<size_t>(std::count(r.value.begin(), r.value.end(), '\n'));
  }

  static std::map<std::string, size_t> PointsPerTag(const std::vector<collect::Point>& points) {
    std::map<std::string, size_t> out;
    // Chip points are grouped by their first tag, the physical ID. The point without tags, the
    // number of chips, goes under its metric name and so shows up as an entry of its own.
    for (const auto& p : points) ++out[p.Tags.empty() ? p.Metric : p.Tags[0]];
    return out;
  }

  static const collect::Point* Find(const std::vector<collect::Point>& points, const std::string& metric,
                                    const Texts& tags) {
    // The whole tag list must be equal, not just contain the tag. The result points into the
    // caller's vector, so the vector has to be kept for as long as the point is used.
    auto it = std::find_if(points.begin(), points.end(), [&](auto& p) { return p.Metric == metric && p.Tags == tags; });
    return it == points.end() ? nullptr : &*it;
  }

  // A fixed start time keeps the points' times independent of the host's clock.
  core::FakeClock clock_{std::chrono::system_clock::time_point(std::chrono::seconds(1700000000))};
  testing::TempTree tree_;
  std::string calls_;
  config::GlobalConfig saved_config_;
  core::HostPaths paths_;
  std::string command_path_;
  NpuSettings settings_;
  std::unique_ptr<NpuCollector> npu_;
};

// The first run gives 15 points per chip and the second 35: the other 20 are counters, which need
// an earlier reading to compare with. Running the collector once would miss them.
TEST_F(NpuRuns, TrainingHostEveryChipWithItsNetwork) {
  FakeManager m(Chips(2, 2, "910A"));
  Npu().UseManager(&m, {"Ascend910", true});
  auto first = Run();
  using Count = std::map<std::string, size_t>;
  EXPECT_EQ(PointsPerTag(first), (Count{{"0", 15}, {"1", 15}, {"2", 15}, {"3", 15}, {"machine.npu.nums", 1}}))
      << "no counter points at the first reading";
  // Two cards of two chips make four chips, and 4 * 4 = 16 runs of the tool.
  EXPECT_EQ(HccnRuns(), 16u) << "four runs per chip";
  auto second = Run();
  EXPECT_EQ(PointsPerTag(second), (Count{{"0", 35}, {"1", 35}, {"2", 35}, {"3", 35}, {"machine.npu.nums", 1}}));
  EXPECT_EQ(second.back().Metric, "machine.npu.nums");
  EXPECT_EQ(second.back().Value, wire::Value(int64_t{4}));
  EXPECT_EQ(second.front().Metric, "npu.chip.info.utilization");
  EXPECT_EQ(second.front().Tags, Texts{"0"}) << "cards and their devices in order";
  for (int phy = 0; phy < 4; ++phy) {
    const Texts tag{std::to_string(phy)};
    const auto* speed = Find(second, "npu.chip.link.speed", tag);
    ASSERT_NE(speed, nullptr);
    EXPECT_EQ(speed->Value, wire::Value(100000.0));
    const auto* tx = Find(second, "npu.chip.info.bandwidth.tx", tag);
    ASSERT_NE(tx, nullptr);
    // The expected figure depends on the chip: 10.5 for physical ID 0 up to 40.5 for ID 3.
    // Readings swapped between chips, or one reading used for all, would fail here.
    EXPECT_EQ(tx->Value, wire::Value((phy + 1) * 10 + 0.5)) << "each chip's own network";
    const auto* linkUp = Find(second, "npu.chip.link.up.num", tag);
    ASSERT_NE(linkUp, nullptr);
    EXPECT_EQ(linkUp->Value, wire::Value(0.0));
  }
}

// A hung hccn_tool never holds the chips' other points back: a run waits for
// the network readers briefly, then reports each chip with its last network
// reading; one reader per chip at a time, however many runs pass meanwhile.
TEST_F(NpuRuns, HungNetworkToolDoesNotHoldTheChipPoints) {
  FakeManager m(Chips(1, 2, "910A"));
  Npu().UseManager(&m, {"Ascend910", true});
  // The fake tool's state lies in a file, so the test can switch it from "ok" to "hang" between
  // runs while the environment stays the same. The first run must succeed, or there would be no
  // last reading to fall back on.
  const std::string state = tree_.Write("hccn-state", "ok\n");
  ::setenv("VIGIL_FAKE_HCCN_STATE", state.c_str(), 1);
  auto first = Run();
  EXPECT_EQ(HccnRuns(), 8u);
  const auto* tx = Find(first, "npu.chip.info.bandwidth.tx", Texts{"1"});
  ASSERT_NE(tx, nullptr);
  EXPECT_EQ(tx->Value, wire::Value(20.5));

  tree_.Write("hccn-state", "hang\n");
  // Each run would take 40 s (four readers, 10 s each) if it waited: the
  // run's own deadline is 30 s.
  for (int run = 0; run < 3; ++run) {
    auto later = Run();
    EXPECT_NE(Find(later, "npu.chip.info.temperature", Texts{"1"}), nullptr) << "run " << run;
    const auto* cached = Find(later, "npu.chip.info.bandwidth.tx", Texts{"1"});
    ASSERT_NE(cached, nullptr) << "run " << run;
    EXPECT_EQ(cached->Value, wire::Value(20.5)) << "the last reading, run " << run;
  }
  // The 8 are the two chips' four runs each from the good reading. After the switch each chip's
  // reader gets stuck in its first run of the tool, and the later collections start no further
  // reader: 8 + 2 = 10, where one reader per collection would give 8 + 6 = 14.
  EXPECT_EQ(HccnRuns(), 8u + 2u) << "one hung reader per chip, not one per run";
  ::unsetenv("VIGIL_FAKE_HCCN_STATE");
}

// Neither case is a training card, so no network points may appear. In the 310P case chip 0 is
// split into two virtual devices and is left out altogether: no points carry its tag, and the
// reported number of chips is 1 although the table holds two.
TEST_F(NpuRuns, InferenceCardsAndVirtualDevices) {
  struct Case {
    std::string name;
    std::vector<FakeChip> chips;
    ChipContext ctx;
    std::map<std::string, size_t> perTag;
    int64_t chipsReported;
  } cases[] = {
      {"910B whose board makes it an inference card",
       Chips(1, 2),
       {"Ascend910B", false},
       {{"0", 7}, {"1", 7}, {"machine.npu.nums", 1}},
       2},
      {"310P, one chip split into two virtual devices",
       {{0, 0, 0, 0, "310P3", 2}, {0, 1, 1, 1, "310P3", 0}},
       {"Ascend310P", false},
       {{"1", 9}, {"machine.npu.nums", 1}},
       1},
  };
  for (const auto& c : cases) {
    // Each case starts with a new collector, because the previous one was given a manager that
    // went out of scope with its case.
    Fresh();
    FakeManager m(c.chips);
    Npu().UseManager(&m, c.ctx);
    auto points = Run();
    EXPECT_EQ(PointsPerTag(points), c.perTag) << c.name;
    EXPECT_EQ(points.back().Value, wire::Value(c.chipsReported)) << c.name;
    EXPECT_EQ(HccnRuns(), 0u) << c.name << ": hccn_tool is never run";
    if (c.ctx.DevType == "Ascend310P") {
      const auto* power = Find(points, "npu.chip.info.power", {"1"});
      ASSERT_NE(power, nullptr);
      // The plain power query would have given 90.5, so this value proves that the 310P takes the
      // other source.
      EXPECT_EQ(power->Value, wire::Value(75.5)) << "the card's MCU power";
    }
  }
}

// A layout failure must cost only the chips it concerns. With two cards of two chips, losing the
// device count of card 0 drops chips 0 and 1, losing the logical ID of card 1 device 0 drops chip
// 2, and losing the physical ID of logical ID 1 drops chip 1.
TEST_F(NpuRuns, CardLayoutFailures) {
  struct Case {
    std::string name;
    std::string failing;
    Texts tags;  // of "npu.chip.info.temperature"
    std::string line;
  } cases[] = {
      {"card list", "GetCardList", {}, "[E]failed to get npu info, log.Error is: failed: GetCardList"},
      {"device count of card 0",
       "GetDeviceNumInCard:0",
       {"2", "3"},
       "[E]get device num of card 0 failed: failed: GetDeviceNumInCard:0"},
      {"logical ID of card 1 device 0",
       "GetDeviceLogicID:1:0",
       {"0", "1", "3"},
       "[E]get logic ID of card 1 device 0 failed: failed: GetDeviceLogicID:1:0"},
      {"physical ID of logical ID 1",
       "GetPhysicIDFromLogicID:1",
       {"0", "2", "3"},
       "[E]failed to get phy id when assemble npu info: failed: GetPhysicIDFromLogicID:1"},
  };
  for (const auto& c : cases) {
    Fresh();
    FakeManager m(Chips(2, 2));
    m.Fail(c.failing);
    Npu().UseManager(&m, {"Ascend910B", false});
    testing::LogCapture log;
    auto points = Run();
    Texts tags;
    for (const auto& p : points) {
      if (p.Metric == "npu.chip.info.temperature") tags.push_back(p.Tags[0]);
    }
    EXPECT_EQ(tags, c.tags) << c.name;
    // The reported number follows the chips that were laid out, not those that exist. With the
    // card list itself failing, the run still ends in this point, with the value 0.
    EXPECT_EQ(points.back().Value, wire::Value(static_cast<int64_t>(c.tags.size()))) << c.name;
    EXPECT_TRUE(log.Contains(c.line)) << c.name << "\n" << log.text();
  }
}

TEST_F(NpuRuns, FailingChipQueriesLeaveZeros) {
  FakeManager m(Chips(1, 1));
  for (const char* call : {"GetChipInfo", "GetDeviceTemperature", "GetDeviceErrorCode", "GetDeviceHealth"}) {
    m.Fail(call);
  }
  Npu().UseManager(&m, {"Ascend910B", false});
  auto points = Run();
  // Seven points for the chip and one for the number of chips: a failed query changes a value and
  // removes no point. The fatal assertion also stops the test before the lookups below are
  // dereferenced.
  ASSERT_EQ(points.size(), 8u);
  EXPECT_EQ(Find(points, "npu.chip.info.temperature", {"0"})->Value, wire::Value(0.0));
  // The error code is the exception to the zeros: a failed query gives -1, which keeps it apart
  // from the code 0 of a chip that answered.
  EXPECT_EQ(Find(points, "npu.chip.info.error.code", {"0"})->Value, wire::Value(-1.0));
  EXPECT_EQ(Find(points, "npu.chip.info.health.status", {"0"})->Value, wire::Value(0.0));
  EXPECT_EQ(Find(points, "npu.chip.info.power", {"0"})->Value, wire::Value(90.5));
}

TEST_F(NpuRuns, CardLayoutReusedForAnHour) {
  FakeManager m(Chips(1, 1));
  Npu().UseManager(&m, {"Ascend910B", false});
  // The layout's age is driven by this manual time and not by the fixture's clock_, which Run
  // moves by 30 seconds per call without ageing the table.
  core::ManualTime time;
  auto chips = [&] { return Run().back().Value; };
  EXPECT_EQ(chips(), wire::Value(int64_t{1}));
  m.Add({5, 0, 9, 9});
  time.Advance(std::chrono::seconds(3599));
  EXPECT_EQ(chips(), wire::Value(int64_t{1})) << "within the hour the new card is not seen";
  // 3599 + 1 seconds is exactly the hour, so the test pins the boundary: at 3600 the table is
  // already rebuilt.
  time.Advance(std::chrono::seconds(1));
  EXPECT_EQ(chips(), wire::Value(int64_t{2})) << "the rebuilt table has it";
}

TEST_F(NpuRuns, OffDisabledOrNotInitialised) {
  FakeManager m(Chips(1, 1));
  Npu().UseManager(&m, {"Ascend910B", false});
  config::G.Collector["npu"] = false;
  EXPECT_TRUE(Run().empty()) << "collector key false";
  config::G.Collector.erase("npu");
  EXPECT_TRUE(Run().empty()) << "collector key missing";
  config::G.Collector["npu"] = true;
  wire::DisableMap().Set({{"npu", true}});
  EXPECT_TRUE(Run().empty()) << "disabled by the server";
  wire::DisableMap().Set({});
  // Shows that the empty runs above came from the switches and that the same collector works again
  // once they are back.
  EXPECT_FALSE(Run().empty());
  // The new collector gets no manager, so it is in the state before Init although the
  // configuration allows the group.
  Fresh();
  EXPECT_TRUE(Run().empty()) << "not initialised";
  EXPECT_FALSE(Npu().up());
}

TEST_F(NpuRuns, NoManagerCallOnTheSchedulerThread) {
  FakeManager m(Chips(4, 4, "910A"));
  Npu().UseManager(&m, {"Ascend910", true});
  Run();
  auto points = Run();  // run_coro_test runs the scheduler on this thread
  EXPECT_EQ(points.back().Value, wire::Value(int64_t{16}));
  // Two runs over 16 chips must make more than 16 * 12 = 192 calls. Without this lower bound the
  // thread checks below could pass because hardly anything was called.
  EXPECT_GT(m.Calls(), 16u * 12);
  EXPECT_EQ(m.Threads().count(::gettid()), 0u);
  EXPECT_EQ(m.Threads().size(), 1u) << "one vendor-call thread";
}

// Each call sleeps 1500 ms against a deadline of 300 ms, so the first run gives up while the
// library is still stuck. The runs after it must neither wait nor queue more calls behind the
// stuck one.
TEST_F(NpuRuns, HungLibraryCostsOnlyItsOwnRuns) {
  FakeManager m(Chips(1, 2));
  settings_.callDeadline = std::chrono::milliseconds(300);
  Npu().UseManager(&m, {"Ascend910B", false});
  m.HangFor(std::chrono::milliseconds(1500));
  testing::LogCapture log;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(Run().empty());
  // Taken after the first run, which has already entered the library. An unchanged number after
  // the second run means that no new call was begun.
  const size_t entered = m.Entered();
  EXPECT_TRUE(Run().empty());
  EXPECT_EQ(m.Entered(), entered) << "the second run skips without calling the library";
  EXPECT_TRUE(log.Contains("did not return within 300 ms")) << log.text();

  // This spares only the calls still to come. The one asleep must first finish its 1500 ms, so the
  // loop below keeps trying every 100 ms until a run gives points, for at most 15 seconds counted
  // from the start of the test.
  m.HangFor(std::chrono::milliseconds(0));
  bool recovered = false;
  for (auto until = t0 + std::chrono::seconds(15); !recovered && std::chrono::steady_clock::now() < until;) {
    recovered = !Run().empty();
    if (!recovered) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(recovered);
}

TEST_F(NpuRuns, AFailureInsideARunIsCaught) {
  FakeManager m(Chips(1, 1));
  // The exception is thrown on the library's thread, in the middle of a chip's queries. It must
  // reach the scheduler as a logged failure of that run: no points at all, and the process goes
  // on.
  m.ThrowOn("GetDeviceVoltage");
  Npu().UseManager(&m, {"Ascend910B", false});
  testing::LogCapture log;
  EXPECT_TRUE(Run().empty());
  EXPECT_TRUE(log.Contains("[E] Npu  panic the library crashed in GetDeviceVoltage")) << log.text();
}

TEST_F(NpuRuns, FaultHandlerDeliversFromAForeignThread) {
  // The line checked at the end is of debug level, so it is written only while debug logging is
  // on. The switch is turned off again right after the thread has ended, for the sake of later
  // tests.
  log::SetDebugEnabled(true);
  testing::LogCapture log;
  std::thread library([] {
    npuFaultHandler({0x80E01801, 3, 2, 1, 1700000000000}, Sink());
    npuFaultHandler({0x80E01801, 3, 2, 0, 1700000000001}, Sink());  // cleared
    npuFaultHandler({0x1234, 65535, -56, 1, 1700000000002}, Sink());
  });
  // The join makes sure all three handler calls have returned before the events are counted.
  library.join();
  log::SetDebugEnabled(false);
  ASSERT_EQ(Delivered().size(), 2u);
  EXPECT_EQ(Delivered()[0].Tags, (Texts{"EventID=0x80E01801", "LogicID=3", "Severity=2"}));
  EXPECT_EQ(Delivered()[1].Tags, (Texts{"EventID=0x1234", "LogicID=65535", "Severity=-56"}));
  // The line belongs to the cleared fault, Assertion 0. It produced no event, yet the handler
  // logged it, and the ID stands here in decimal: 2162169857 is 0x80E01801.
  EXPECT_TRUE(log.Contains(
      "[D]npu fault event info: {EventID:2162169857 LogicID:3 Severity:2 Assertion:0 AlarmRaisedTime:1700000000001}"))
      << log.text();
}

// ---- with the fake libdcmi.so: the library's own thread and its callback thread ----

std::string FakeLibraryDir() { return testing::FakeDcmiDir("full"); }

// The fake library, opened once more for its test hooks (the agent's own
// dlopen of the same file yields the same object).
class FakeLibrary {
 public:
  FakeLibrary() : lib_(::dlopen((FakeLibraryDir() + "/libdcmi.so").c_str(), RTLD_NOW | RTLD_GLOBAL)) {}
  // The events are stopped before the handle is closed, so the fake's event thread is not left
  // delivering faults once the test is over. A library that failed to load has neither hooks nor a
  // handle to close.
  ~FakeLibrary() {
    if (!lib_) return;
    Hook<void (*)()>("vigilFakeDcmiStopEvents")();
    ::dlclose(lib_);
  }
  FakeLibrary(const FakeLibrary&) = delete;
  FakeLibrary& operator=(const FakeLibrary&) = delete;

  bool loaded() const { return lib_ != nullptr; }
  void WatchThread(pid_t tid) { Hook<void (*)(unsigned long)>("vigilFakeDcmiWatchThread")(tid); }
  unsigned long CallsOnWatchedThread() { return Hook<unsigned long (*)()>("vigilFakeDcmiCallsOnWatchedThread")(); }
  unsigned long Calls() { return Hook<unsigned long (*)()>("vigilFakeDcmiCalls")(); }
  unsigned long EventsDelivered() { return Hook<unsigned long (*)()>("vigilFakeDcmiEventsDelivered")(); }

 private:
  template <class F>
  F Hook(const char* name) {
    return reinterpret_cast<F>(::dlsym(lib_, name));
  }
  void* lib_;
};

// A 910 chip as the fake library's state file describes it.
std::string Chip910(int id) {
  // The raw figures are in the library's own units, which the points do not keep: voltage 86 is
  // reported as 0.86 and power 1234 as 123.4. Logical and physical ID are the same number.
  return R"({"chip_type": "Ascend", "chip_name": "910A", "chip_ver": "V1", "logic_id": )" + std::to_string(id) +
         R"(, "phy_id": )" + std::to_string(id) +
         R"(, "health": 0, "network_health": 0, "utilization": 30, "temperature": 50, "voltage": 86,
         "power": 1234, "frequency": 1000, "memory": {"memory_size": 32768, "memory_available": 8192},
         "hbm": {"memory_size": 65536, "memory_usage": 1024, "temp": 40}})";
}

class NpuWithLibrary : public NpuRuns {
 protected:
  void SetUp() override {
    NpuRuns::SetUp();
    // The search path has to be set here, before a test first calls Npu(), because the collector
    // takes its settings when it is built.
    settings_.locator.ldLibraryPath = FakeLibraryDir();
    settings_.locator.ldconfig = "/nonexistent/ldconfig";  // never the host's cache
    state_ = tree_.Path("dcmi.json");
    ::setenv("VIGIL_FAKE_DCMI_STATE", state_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("VIGIL_FAKE_DCMI_STATE");
    // The base class goes last: it drops the collector and restores the configuration.
    NpuRuns::TearDown();
  }
  void State(const std::string& extra = "") {
    // `extra` is pasted in after the card list, so it must begin with a comma and hold further
    // members of the top-level object. The text is written to a second file and renamed over the
    // real one, so the library sees either the old state or the new one, never half a file.
    tree_.Write("dcmi.json.tmp",
                R"({"cards": [{"card_id": 0, "chips": [)" + Chip910(0) + "," + Chip910(1) + "]}]" + extra + "}");
    ASSERT_EQ(::rename(tree_.Path("dcmi.json.tmp").c_str(), state_.c_str()), 0);
  }
  bool Init() {
    bool up = false;
    testing::run_coro_test([&]() -> core::Task<void> { up = co_await Npu().Init(); }, std::chrono::seconds(30));
    return up;
  }

  std::string state_;
};

// A library whose start outlasts the call deadline: the first attempt gives
// up, the retry finds the library started and brings the collector up.
TEST_F(NpuWithLibrary, SlowStartIsRetried) {
  // The times have to fit together: dcmi_init takes 800 ms, the first attempt gives up after 300
  // ms, and the retry follows a second later, at about 1300 ms, when the slow start is over.
  settings_.callDeadline = std::chrono::milliseconds(300);
  settings_.firstRetry = std::chrono::seconds(1);
  State(R"(, "hang_ms": {"dcmi_init": 800})");
  testing::LogCapture cap;
  testing::run_coro_test([&]() -> core::Task<void> { co_await Npu().InitLoop(); }, std::chrono::seconds(20));
  EXPECT_TRUE(Npu().up());
  EXPECT_TRUE(cap.Contains("[E]: NpuInit GetDeviceManager err: libdcmi.so: a call did not return within 300 ms"))
      << cap.text();
  Run();
  EXPECT_NE(Find(Run(), "npu.chip.info.temperature", Texts{"1"}), nullptr);
}

TEST_F(NpuWithLibrary, NoLibraryCallOnTheSchedulerThread) {
  State();
  FakeLibrary lib;
  ASSERT_TRUE(lib.loaded()) << ::dlerror();
  lib.WatchThread(::gettid());  // run_coro_test runs the scheduler on this thread
  // The library object is shared with the collector and its counter may already have a value, so
  // the calls are judged by the difference.
  const auto before = lib.Calls();
  ASSERT_TRUE(Init());
  EXPECT_TRUE(Npu().up());
  Run();
  auto points = Run();
  // The same 35 points per chip as with FakeManager on a training host, here with the chips and
  // the card type read through the library.
  EXPECT_EQ(PointsPerTag(points), (std::map<std::string, size_t>{{"0", 35}, {"1", 35}, {"machine.npu.nums", 1}}));
  EXPECT_EQ(Find(points, "npu.chip.info.power", {"1"})->Value, wire::Value(123.4));
  // Compared with a tolerance because 0.86 has no exact binary form, and a figure that passed
  // through a float differs slightly from the double written here.
  EXPECT_NEAR(std::get<double>(Find(points, "npu.chip.info.voltage", {"1"})->Value), 0.86, 1e-6);
  EXPECT_EQ(Find(points, "npu.chip.info.hbm.used.memory", {"1"})->Value, wire::Value(1024.0));
  EXPECT_GT(lib.Calls(), before + 2 * 2 * 20) << "init, layout and two runs of two chips";
  EXPECT_EQ(lib.CallsOnWatchedThread(), 0u);
}

// The state file gives the IDs in decimal: 2162169857 is 0x80E01801, which has a row, and 4660 is
// 0x1234, which has none. The second event clears the first fault and must add nothing.
TEST_F(NpuWithLibrary, FaultEventsFromTheLibrarysThread) {
  State(R"(, "events": [{"event_id": 2162169857, "deviceid": 3, "severity": 2, "assertion": 1},
                       {"event_id": 2162169857, "deviceid": 3, "severity": 2, "assertion": 0},
                       {"event_id": 4660, "deviceid": 1, "severity": 200, "assertion": 1}])");
  FakeLibrary lib;
  ASSERT_TRUE(Init());
  // The fake counts an event as it calls the handler, so the handler's own
  // work may still be under way when the count is reached: wait for both.
  // (Events come in order on one thread, so two handled means all three were.)
  auto handled = [] { return Delivered().size(); };
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       (lib.EventsDelivered() < 3 || handled() < 2) && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Fatal, like the check below it, because the lines that follow index the delivered events.
  ASSERT_EQ(lib.EventsDelivered(), 3u);
  ASSERT_EQ(Delivered().size(), 2u) << "the cleared fault gives no event";
  EXPECT_EQ(Delivered()[0].EventName, "NPUEvent");
  EXPECT_EQ(Delivered()[0].Content, FindErr("0x80E01801")->ToString());
  EXPECT_EQ(Delivered()[0].Tags, (Texts{"EventID=0x80E01801", "LogicID=3", "Severity=2"}));
  EXPECT_EQ(Delivered()[1].Content, "ErrID: 0x1234");
  // The state file says 200, which as a signed byte is 200 - 256 = -56, and the tag shows the
  // signed value.
  EXPECT_EQ(Delivered()[1].Tags, (Texts{"EventID=0x1234", "LogicID=1", "Severity=-56"}));
}

TEST_F(NpuWithLibrary, SubscriptionFailureKeepsTheMetrics) {
  State(R"(, "errors": {"dcmi_subscribe_fault_event": -8020})");
  FakeLibrary lib;
  testing::LogCapture log;
  // The subscription is made to fail, yet Init must still return true: fault events are lost, but
  // the metrics do not depend on them, as the run at the end shows with both chips.
  ASSERT_TRUE(Init());
  EXPECT_TRUE(
      log.Contains("[E]npu subscribe device fault event failed: failed to subscribe device error code by "
                   "logicID(-1)"))
      << log.text();
  EXPECT_EQ(Run().back().Value, wire::Value(int64_t{2}));
}

TEST_F(NpuWithLibrary, WithoutALibraryTheSubsystemStaysOff) {
  // The temporary root holds no libdcmi.so, and SetUp has already pointed ldconfig at a path that
  // does not exist, so a library installed on the host running the tests is not picked up from its
  // cache.
  settings_.locator.ldLibraryPath = tree_.root();
  testing::LogCapture log;
  EXPECT_FALSE(Init());
  EXPECT_FALSE(Npu().up());
  EXPECT_TRUE(log.Contains("[E]: NpuInit GetDeviceManager err: ")) << log.text();
  // A failed Init leaves the collector usable: a run returns at once with no points.
  EXPECT_TRUE(Run().empty());
}

}  // namespace
}  // namespace vigil::npu
