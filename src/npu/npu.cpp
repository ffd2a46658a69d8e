#include "npu/npu.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "collect/collector.h"
#include "collect/counter.h"
#include "config/config.h"
#include "core/channel.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/text.h"
#include "core/timer.h"
#include "core/vendor_call.h"
#include "events/sys_event.h"
#include "npu/hccn.h"
#include "npu/npu_err.h"
#include "wire/config_map.h"

namespace vigil::npu {

namespace asio = boost::asio;

namespace {

constexpr DeviceType kUsageAll = 2;  // the utilisation kind the collector reports

// The network readings of one chip: the last complete one, and whether a
// run is under way (never two at once).
struct NetCache {
  std::optional<NpuNetInfo> last;
  bool running = false;
};

}  // namespace

struct NpuState {
  NpuSettings settings;
  // Shared with the library's thread, which may outlive the collector.
  std::shared_ptr<ManagerSlot> slot = std::make_shared<ManagerSlot>();
  std::unique_ptr<core::VendorExecutor> exec;
  std::map<int, NetCache> Net;  // by physical ID
  DeviceInterface* NpuManager = nullptr;
  std::shared_ptr<DcDriverInterface> callLayer;  // where the fault handler goes
  ChipContext ctx;                               // fixed once the manager is up
  bool NpuInitStatus = false;
  cardInfo CardInfo;
};

namespace {

core::VendorExecutor& Executor(NpuState& s) {
  if (!s.exec) s.exec = std::make_unique<core::VendorExecutor>("libdcmi.so", s.settings.callDeadline);
  return *s.exec;
}

// One card of one collection.
struct HuaWeiNPUCard {
  std::vector<HuaWeiAIChip> DeviceList;
  std::chrono::system_clock::time_point Timestamp;
  int CardID = 0;
};

// ---- the jobs handed to the library's thread; each returns a plain record ----

struct InitOutcome {
  DeviceInterface* manager = nullptr;
  std::shared_ptr<DcDriverInterface> callLayer;
  ChipContext ctx;
  core::Error err;
};

// Loads and starts the library (the device manager is made once; a start
// that outlived its caller's deadline is found made by the next attempt).
struct Made {
  core::Error err;
};

struct ManagerJob {
  std::shared_ptr<ManagerSlot> slot;
  LibLocator locator;
  Made operator()() const { return {GetDeviceManager(*slot, locator).err}; }
};

struct InitJob {
  std::shared_ptr<ManagerSlot> slot;
  LibLocator locator;
  InitOutcome operator()() const {
    auto m = AutoInit(*slot, "", locator);
    if (m.err) return {nullptr, nullptr, {}, m.err};
    return {m.value, m.value->DcMgr, {m.value->GetDevType(), m.value->IsTrainingCard()}, {}};
  }
};

struct RegisterJob {
  std::shared_ptr<DcDriverInterface> callLayer;
  events::EventSink* sink;
  bool operator()() const {
    events::EventSink* to = sink;
    callLayer->DcSetFaultEventCallFunc([to](DevFaultInfo fault) { npuFaultHandler(fault, *to); });
    return true;
  }
};

struct Subscribed {
  core::Error err;
};

struct SubscribeJob {
  DeviceInterface* m;
  Subscribed operator()() const { return {m->SubscribeDeviceFaultEvent(kAllDevices)}; }
};

struct CardsJob {
  DeviceInterface* m;
  CardLayout operator()() const { return ReadCards(*m); }
};

struct ChipJob {
  DeviceInterface* m;
  Card card;
  ChipContext ctx;
  ChipReading operator()() const { return ReadChip(*m, card, ctx); }
};

// ---- the network runs: read with hccn_tool, never holding the chip's other points ----

// What a collection waits for the network runs it started; a run still going
// then fills the chip's cache for the next collection.
constexpr auto kNetworkWait = std::chrono::milliseconds(500);

// The network runs one collection waits for: one slot per chip that reads
// its network; a slot whose chip has a run from before under way is finished
// at once (that run fills the cache).
struct NetworkRuns {
  size_t started = 0, finished = 0;
  std::vector<std::optional<NpuNetInfo>> results;  // by slot
  asio::steady_timer* waker = nullptr;             // while the collection waits
};

core::Task<void> NetworkTask(std::shared_ptr<NpuState> s, int phyId, std::shared_ptr<NetworkRuns> runs, size_t slot) {
  std::optional<NpuNetInfo> got;
  try {
    got = co_await networkPackInfo(s->settings.env, phyId, s->settings.hccn);
  } catch (const std::exception& e) {
    log::Error("npu network of", phyId, "failed:", e.what());
  }
  auto& cache = s->Net[phyId];
  cache.running = false;
  if (got) cache.last = *got;
  runs->results[slot] = std::move(got);
  if (++runs->finished == runs->started && runs->waker) runs->waker->cancel();
}

// Waits for the runs, at most kNetworkWait.
core::Task<void> WaitForNetwork(std::shared_ptr<NetworkRuns> runs) {
  if (runs->finished == runs->started) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  runs->waker = &timer;
  struct Unhook {
    NetworkRuns& r;
    ~Unhook() { r.waker = nullptr; }
  } unhook{*runs};
  co_await core::WaitFor(timer, kNetworkWait);
}

std::chrono::nanoseconds Since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0);
}

// The card table of this collection; an empty one when the card list could
// not be read (logged), an error when the library did not answer in time.
core::Task<core::Result<CardTable>> GetCards(NpuState& s) {
  if (const CardTable* cached = s.CardInfo.Cached(core::SchedulerNow())) co_return *cached;
  s.CardInfo.Clear();
  const auto t0 = std::chrono::steady_clock::now();
  CardsJob job{s.NpuManager};
  auto layout = co_await Executor(s).Call(job);
  if (layout.err) co_return layout.err;
  for (const auto& line : layout.value.errors) log::Errorf("{}", line);
  if (!layout.value.ok) co_return CardTable{};
  log::Debugf("get card info cost time: {}", core::FormatDuration(Since(t0)));
  s.CardInfo.Store(layout.value.cards, core::SchedulerNow());
  co_return std::move(layout.value.cards);
}

// Every reported chip by card; none when the library did not answer in time.
core::Task<std::optional<std::vector<HuaWeiNPUCard>>> getNPUInfo(std::shared_ptr<NpuState> state) {
  NpuState& s = *state;
  auto table = co_await GetCards(s);
  if (table.err) co_return std::nullopt;
  size_t chips = 0;
  for (const auto& [id, devices] : table.value) chips += devices.size();

  auto ex = co_await asio::this_coro::executor;
  auto runs = std::make_shared<NetworkRuns>();
  runs->results.resize(chips);
  std::vector<int> slotChip(chips, -1);  // slot → physical ID
  std::vector<HuaWeiNPUCard> cards;
  std::vector<std::vector<std::optional<size_t>>> slots;  // per card, per kept chip
  bool hung = false;
  for (const auto& [cardID, devices] : table.value) {
    HuaWeiNPUCard card;
    card.CardID = cardID;
    std::vector<std::optional<size_t>> cardSlots;
    for (const Card& dev : devices) {
      ChipJob job{s.NpuManager, dev, s.ctx};
      auto reading = co_await Executor(s).Call(job);
      if (reading.err) {
        hung = true;
        break;
      }
      AssembledChip a = assembleNPUInfo(reading.value, s.ctx);
      for (const auto& line : a.errors) log::Errorf("{}", line);
      std::optional<size_t> slot;
      if (a.wantsNetwork) {
        slot = runs->started++;
        slotChip[*slot] = dev.PhyID;
        NetCache& cache = s.Net[dev.PhyID];
        if (!cache.running) {  // a run still going from before fills the cache
          cache.running = true;
          asio::co_spawn(ex, NetworkTask(state, dev.PhyID, runs, *slot), asio::detached);
        } else {
          ++runs->finished;  // nothing to wait for: the cache will do
        }
      }
      if (!Reported(a.chip)) continue;
      card.DeviceList.push_back(std::move(a.chip));
      cardSlots.push_back(slot);
    }
    if (hung) break;
    card.Timestamp = s.settings.env.clock().Now();
    cards.push_back(std::move(card));
    slots.push_back(std::move(cardSlots));
  }
  co_await WaitForNetwork(runs);
  if (hung) co_return std::nullopt;
  for (size_t c = 0; c < cards.size(); ++c) {
    for (size_t i = 0; i < cards[c].DeviceList.size(); ++i) {
      if (!slots[c][i]) continue;
      const size_t slot = *slots[c][i];
      // This collection's reading, else the last one (the tool is slow).
      auto& net = runs->results[slot];
      cards[c].DeviceList[i].NetInfo = net ? net : s.Net[slotChip[slot]].last;
    }
  }
  co_return cards;
}

core::Task<std::vector<collect::Point>> CollectRun(std::shared_ptr<NpuState> state) {
  NpuState& s = *state;
  const int64_t now = core::UnixSeconds(s.settings.env.clock());
  const auto t0 = std::chrono::steady_clock::now();
  auto cards = co_await getNPUInfo(state);
  if (!cards) co_return std::vector<collect::Point>{};  // the executor logged why
  log::Debug("getNPUInfo cost time:", core::FormatDuration(Since(t0)));
  std::vector<collect::Point> points;
  int64_t n = 0;
  for (const auto& card : *cards) {
    for (const auto& chip : card.DeviceList) {
      std::vector<collect::Point> got = ChipPoints(chip, s.ctx, collect::GCounterToGauge(), now);
      points.insert(points.end(), std::make_move_iterator(got.begin()), std::make_move_iterator(got.end()));
      ++n;
    }
  }
  points.push_back(NpuNumPoint(n));
  co_return points;
}

}  // namespace

NpuCollector::NpuCollector(NpuSettings settings) : s_(std::make_shared<NpuState>()) {
  s_->settings = std::move(settings);
}

NpuCollector::~NpuCollector() = default;

bool NpuCollector::up() const { return s_->NpuInitStatus; }

void NpuCollector::UseManager(DeviceInterface* m, ChipContext ctx) {
  s_->NpuManager = m;
  s_->ctx = std::move(ctx);
  s_->NpuInitStatus = true;
}

core::Task<void> NpuCollector::InitLoop() {
  auto wait = s_->settings.firstRetry;
  for (;;) {
    if (co_await Init()) co_return;
    co_await core::SleepFor(wait);
    wait = s_->settings.laterRetry;
  }
}

core::Task<bool> NpuCollector::Init() {
  NpuState& s = *s_;
  if (s.NpuInitStatus) co_return true;
  s.CardInfo = cardInfo{};
  // Each step has its own deadline: a slow library start is not cut short by
  // the steps after it.
  ManagerJob manager{s.slot, s.settings.locator};
  auto made = co_await Executor(s).Call(manager);
  core::Error err = made.err ? made.err : made.value.err;
  if (!err) {
    InitJob init{s.slot, s.settings.locator};
    auto up = co_await Executor(s).Call(init);
    err = up.err ? up.err : up.value.err;
    if (!err) {
      s.NpuManager = up.value.manager;
      s.callLayer = up.value.callLayer;
      s.ctx = up.value.ctx;
    }
  }
  if (err) {
    log::Logln("[E]: NpuInit GetDeviceManager err: " + err.message());
    s.NpuInitStatus = false;
    co_return false;
  }
  log::Debug("npu init success!");
  RegisterJob reg{s.callLayer, s.settings.sink};
  co_await Executor(s).Call(reg);  // a library that hangs here has been logged; the subscription fails alike
  core::Spawn("summary NPUEvent", events::PushCounterLog("NPUEvent", 5, 0));
  SubscribeJob sub{s.NpuManager};
  auto subscribed = co_await Executor(s).Call(sub);
  if (core::Error e = subscribed.err ? subscribed.err : subscribed.value.err; e) {
    log::Errorf("npu subscribe device fault event failed: {}", e.message());
  }
  s.NpuInitStatus = true;
  co_return true;
}

namespace {
void ReportPanic(const std::string& failure) { log::Error("Npu  panic", failure); }
}  // namespace

core::Task<std::vector<collect::Point>> NpuCollector::Metrics() {
  if (wire::DisableMap().HasKey("npu") || !config::G.CollectorOn("npu") || !s_->NpuInitStatus) {
    co_return std::vector<collect::Point>{};
  }
  core::Task<std::vector<collect::Point>> run = CollectRun(s_);
  co_return co_await collect::Guarded(std::move(run), ReportPanic);
}

void npuFaultHandler(DevFaultInfo fault, events::EventSink& sink) {
  // Nothing may escape into the library's thread.
  try {
    log::Debugf("npu fault event info: {}", FieldText(fault));
    std::optional<wire::SysEvent> ev = npuFaultEvent(fault);
    if (!ev) return;
    const bool taken = sink.SendFromForeignThread(events::QueueId::kCounter, std::move(*ev));
    if (!taken) log::Errorf("npu fault event 0x{:X} was not queued: the event pipeline is not running", fault.EventID);
  } catch (const std::exception& e) {
    log::Error("npu fault event dropped:", e.what());
  } catch (...) {
    log::Error("npu fault event dropped: unknown failure");
  }
}

CardLayout ReadCards(DeviceInterface& m) {
  CardLayout out;
  auto list = m.GetCardList();
  if (list.err) {
    out.errors.push_back("failed to get npu info, log.Error is: " + list.err.message());
    return out;
  }
  out.ok = true;
  for (int32_t cardID : list.value.CardIDs) {
    auto n = m.GetDeviceNumInCard(cardID);
    if (n.err) {
      out.errors.push_back(fmt::format("get device num of card {} failed: {}", cardID, n.err.message()));
      continue;
    }
    for (int32_t dev = 0; dev < n.value; ++dev) {
      auto logic = m.GetDeviceLogicID(cardID, dev);
      if (logic.err) {
        out.errors.push_back(
            fmt::format("get logic ID of card {} device {} failed: {}", cardID, dev, logic.err.message()));
        continue;
      }
      auto phy = m.GetPhysicIDFromLogicID(logic.value);
      if (phy.err) {
        out.errors.push_back("failed to get phy id when assemble npu info: " + phy.err.message());
        continue;
      }
      out.cards[cardID].push_back({cardID, phy.value, logic.value});
    }
  }
  return out;
}

ChipReading ReadChip(DeviceInterface& m, const Card& c, const ChipContext& ctx) {
  ChipReading r;
  r.CardID = c.CardID;
  r.LogicID = c.LogicId;
  r.PhyID = c.PhyID;
  const int32_t id = c.LogicId;
  r.Chip = m.GetChipInfo(id);
  r.Utilization = m.GetDeviceUtilizationRate(id, kUsageAll);
  r.ErrorCode = m.GetDeviceErrorCode(id);
  if (AsksNetHealth(ctx)) r.NetHealth = m.GetDeviceNetWorkHealth(id);
  r.Frequency = m.GetDeviceFrequency(id, kDcmiFreqAicoreCurrent);
  r.Power = m.GetDevicePowerInfo(id);
  r.Temperature = m.GetDeviceTemperature(id);
  r.Voltage = m.GetDeviceVoltage(id);
  r.Memory = m.GetDeviceMemoryInfo(id);
  r.Hbm = m.GetDeviceHbmInfo(id);
  r.Health = m.GetDeviceHealth(id);
  if (AsksMcuAndVirtualDevs(ctx)) {
    r.McuPower = m.GetMcuPowerInfo(c.CardID);
    r.VirtualDevs = m.GetVirtualDeviceInfo(id);
  }
  return r;
}

}  // namespace vigil::npu
