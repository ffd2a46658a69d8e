/*
 * Turns the query results of one chip into a HuaWeiAIChip and that into metric points. The Asks
 * functions tell from the context which optional queries apply, assembleNPUInfo fills the chip
 * through packChipInfo, and ChipPoints writes the points, with the network ones only for training.
 * A failed reading becomes a fallback value instead of stopping the chip. Only the card table
 * cache and the counter state passed to ChipPoints last from one call to the next.
 */
#include "npu/chip.h"

#include <fmt/format.h>

#include <charconv>
#include <string_view>

namespace vigil::npu {

namespace {

// ChipPoints compares against this text to get 1 or 0, so the functions that set a status must use
// these same constants.
constexpr const char* kHealthy = "Healthy";
constexpr const char* kUnHealthy = "UnHealthy";

// A library float as the decimal it stands for: 123.4f becomes 123.4, not
// 123.40000152587891.
double Widen(float f) {
  char buf[32];
  // Without a precision, to_chars writes the fewest digits that read back as the same float;
  // parsing those as a double gives the short decimal.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
  double d = f;
  if (ec == std::errc()) std::from_chars(buf, end, d);
  return d;
}

// T is deduced from both arguments, so the fallback needs the exact type of the reading: 0u for an
// unsigned one, 0.0f for a float.
template <class T>
T Or(const core::Result<T>& r, T fallback) {
  return r.ok() ? r.value : fallback;
}

}  // namespace

// Null means there is nothing usable: the table is empty or `now` has reached `Time`. An empty
// table is therefore never a hit, even just after Store. The pointer refers to the member, so
// Store and Clear change what it shows.
const CardTable* cardInfo::Cached(TimePoint now) const { return !Cards.empty() && now < Time ? &Cards : nullptr; }

// `Time` can stay as it is, since an empty table is enough to make Cached return null.
void cardInfo::Clear() { Cards.clear(); }

void cardInfo::Store(CardTable cards, TimePoint now) {
  Cards = std::move(cards);
  // This is the moment of expiry, not of storing.
  Time = now + kLifetime;
}

bool AsksNetHealth(const ChipContext& ctx) { return ctx.Training; }

bool AsksMcuAndVirtualDevs(const ChipContext& ctx) { return ctx.DevType == "Ascend310P"; }

// Healthy needs a training context, a query that was made and succeeded, and one of two codes; the
// init code counts as healthy as well. A query that was skipped or failed gives UnHealthy.
std::string setNetHealthStatus(const std::optional<core::Result<uint32_t>>& netHealth, bool training) {
  if (!training || !netHealth || !netHealth->ok()) return kUnHealthy;
  const uint32_t code = netHealth->value;
  return code == kDcmiRdfxDetectOk || code == kDcmiRdfxDetectInit ? kHealthy : kUnHealthy;
}

HuaWeiAIChip packChipInfo(const ChipReading& r, const ChipContext& ctx) {
  // Each reading falls back by itself, so one failure leaves the other fields intact. A zero below
  // can thus be a real value or a failed reading.
  HuaWeiAIChip c;
  c.ChipIfo = Or(r.Chip, ChipInfo{});
  c.Utilization = static_cast<int>(Or(r.Utilization, 0u));
  // -1 marks a failed reading, which keeps it apart from a code of 0.
  c.ErrorCode = r.ErrorCode.ok() ? r.ErrorCode.value.Code : -1;
  c.NetHealthStatus = setNetHealthStatus(r.NetHealth, ctx.Training);
  c.AICoreCurrentFreq = Or(r.Frequency, 0u);
  c.Power = Or(r.Power, 0.0f);
  c.Temperature = Or(r.Temperature, 0);
  c.Voltage = Or(r.Voltage, 0.0f);
  c.Meminf = Or(r.Memory, MemoryInfo{});
  c.HbmInfo = Or(r.Hbm, npu::HbmInfo{});
  // A failed health query counts as UnHealthy; only a successful 0 is healthy.
  c.HealthStatus = r.Health.ok() && r.Health.value == 0 ? kHealthy : kUnHealthy;
  return c;
}

AssembledChip assembleNPUInfo(const ChipReading& r, const ChipContext& ctx) {
  AssembledChip out;
  out.chip = packChipInfo(r, ctx);
  out.chip.DeviceID = r.PhyID;
  // For this type the MCU's figure replaces the power that packChipInfo has just set, even when it
  // is missing: the power is then 0, and a message is added only if the query was made and failed.
  if (AsksMcuAndVirtualDevs(ctx)) {
    if (r.McuPower && r.McuPower->ok()) {
      out.chip.Power = r.McuPower->value;
    } else {
      out.chip.Power = 0;
      if (r.McuPower) out.errors.push_back(r.McuPower->err.message());
    }
    if (!r.VirtualDevs || !r.VirtualDevs->ok() || r.VirtualDevs->value.TotalResource.VDevNum == 0) return out;
    out.chip.VDevInfos = r.VirtualDevs->value;
  }
  out.wantsNetwork = ctx.Training;
  return out;
}

// False only for a 310P chip that has virtual devices: a name with "310P" and 2 of them is left
// out, with 0 it is reported. It must run after assembleNPUInfo, which fills VDevInfos.
bool Reported(const HuaWeiAIChip& chip) {
  return !(chip.ChipIfo.Name.find("310P") != std::string::npos && chip.VDevInfos.TotalResource.VDevNum > 0);
}

std::vector<collect::Point> ChipPoints(const HuaWeiAIChip& c, const ChipContext& ctx, collect::CounterToGauge& counters,
                                       int64_t now) {
  using collect::MakePoint;
  const std::vector<std::string> tag{std::to_string(c.DeviceID)};
  std::vector<collect::Point> out;
  const auto gauge = [&](const char* metric, double v) { out.push_back(MakePoint(metric, tag, v)); };
  const auto counter = [&](const char* metric, bool perSecond, double v) {
    // NewPoint may return nothing, in which case the metric is left out of this round.
    if (auto p = counters.NewPoint(metric, now, perSecond, tag, v)) out.push_back(std::move(*p));
  };
  gauge("npu.chip.info.utilization", c.Utilization);
  gauge("npu.chip.info.temperature", c.Temperature);
  gauge("npu.chip.info.power", Widen(c.Power));
  gauge("npu.chip.info.voltage", Widen(c.Voltage));
  gauge("npu.chip.info.health.status", c.HealthStatus == kHealthy ? 1 : 0);
  gauge("npu.chip.info.error.code", static_cast<double>(c.ErrorCode));
  gauge("npu.chip.info.aicore.current.freq", c.AICoreCurrentFreq);
  if (ctx.DevType != "Ascend910B") {
    const uint64_t size = c.Meminf.MemorySize, avail = c.Meminf.MemoryAvailable;
    // Both values are unsigned, so the comparison prevents a wrap: size 100 with 120 available
    // gives 0, not a number near 2^64.
    gauge("npu.chip.info.used.memory", static_cast<double>(size >= avail ? size - avail : 0));
    gauge("npu.chip.info.total.memory", static_cast<double>(size));
  }
  if (!ctx.Training) return out;
  // Without network data the points below are still written, from a default NpuNetInfo.
  const NpuNetInfo net = c.NetInfo.value_or(NpuNetInfo{});
  const StatInfo& s = net.StatInfo;
  gauge("npu.chip.info.network.status", c.NetHealthStatus == kHealthy ? 1 : 0);
  gauge("npu.chip.info.hbm.used.memory", static_cast<double>(c.HbmInfo.Usage));
  gauge("npu.chip.info.hbm.total.memory", static_cast<double>(c.HbmInfo.MemorySize));
  gauge("npu.chip.link.speed", net.LinkSpeedInfo.Speed);
  gauge("npu.chip.info.bandwidth.tx", net.BandwidthInfo.TxValue);
  gauge("npu.chip.info.bandwidth.rx", net.BandwidthInfo.RxValue);
  // The one counter here that is not asked for as a per-second rate.
  counter("npu.chip.link.up.num", false, net.LinkStatInfo.LinkUPNum);
  counter("npu.chip.mac.rx.pause.num", true, s.MacRxPauseNum);
  counter("npu.chip.mac.tx.pause.num", true, s.MacTxPauseNum);
  counter("npu.chip.mac.rx.pfc.pkt.num", true, s.MacRxPfcPktNum);
  counter("npu.chip.mac.tx.pfc.pkt.num", true, s.MacTxPfcPktNum);
  counter("npu.chip.mac.rx.bad.pkt.num", true, s.MacRxBadPktNum);
  counter("npu.chip.mac.tx.bad.pkt.num", true, s.MacTxBadPktNum);
  counter("npu.chip.roce.rx.all.pkt.num", true, s.RoceRxAllPktNum);
  counter("npu.chip.roce.tx.all.pkt.num", true, s.RoceTxAllPktNum);
  counter("npu.chip.roce.rx.err.pkt.num", true, s.RoceRxErrPktNum);
  counter("npu.chip.roce.tx.err.pkt.num", true, s.RoceTxErrPktNum);
  counter("npu.chip.roce.rx.cnp.pkt.num", true, s.RoceRxCnpPktNum);
  counter("npu.chip.roce.tx.cnp.pkt.num", true, s.RoceTxCnpPktNum);
  counter("npu.chip.roce.new.pkt.rty.num", true, s.RoceNewPktRtyNum);
  counter("npu.chip.mac.tx.bad.oct.num", true, s.MacTxBadOctNum);
  counter("npu.chip.mac.rx.bad.oct.num", true, s.MacRxBadOctNum);
  counter("npu.chip.roce.unexpected.ack.num", true, s.RoceUnexpectedAckNum);
  counter("npu.chip.roce.out.of.order.num", true, s.RoceOutOfOrderNum);
  counter("npu.chip.roce.verification.err.num", true, s.RoceVerificationErrNum);
  counter("npu.chip.roce.qp.status.err.num", true, s.RoceQpStatusErrNum);
  return out;
}

collect::Point NpuNumPoint(int64_t chips) { return collect::MakePoint("machine.npu.nums", {}, chips); }

}  // namespace vigil::npu
