#pragma once
// The NPU collector's decisions, free of DCMI, hccn_tool and the scheduler:
// the card-layout cache, one chip's record from the device manager's answers,
// which chips are reported, and the points of a chip.
//
// The answers are gathered elsewhere (on the DCMI library's own thread) into
// the plain records below; nothing here calls the library or reads a clock.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "collect/counter.h"
#include "collect/point.h"
#include "core/result.h"
#include "npu/dcmi.h"
#include "npu/hccn.h"

namespace vigil::npu {

// ---- card layout ----

// One device of a card.
struct Card {
  int32_t CardID = 0, PhyID = 0, LogicId = 0;
  bool operator==(const Card&) const = default;
};
// Card ID -> its devices, in device order. A card none of whose devices
// could be translated has no entry.
using CardTable = std::map<int32_t, std::vector<Card>>;

// The layout of the cards, reused for an hour. Single user: the collector.
class cardInfo {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  static constexpr std::chrono::seconds kLifetime{3600};

  // The table when it may be reused at `now`: not empty and not yet expired.
  const CardTable* Cached(TimePoint now) const;
  // Drops the table (a rebuild starts from nothing).
  void Clear();
  // A rebuilt table, valid until `now` + kLifetime; an empty one is retried
  // at the next collection.
  void Store(CardTable cards, TimePoint now);

 private:
  CardTable Cards;
  TimePoint Time{};
};

// ---- one chip ----

// What the device manager answered for one chip, in the order asked. The
// optional parts are asked only where they apply.
struct ChipReading {
  int32_t CardID = 0, LogicID = 0, PhyID = 0;
  core::Result<ChipInfo> Chip;
  core::Result<uint32_t> Utilization;  // usage type 2
  core::Result<ErrorCodeInfo> ErrorCode;
  std::optional<core::Result<uint32_t>> NetHealth;  // training cards
  core::Result<uint32_t> Frequency;                 // AI Core, current
  core::Result<float> Power;
  core::Result<int32_t> Temperature;
  core::Result<float> Voltage;
  core::Result<MemoryInfo> Memory;
  core::Result<HbmInfo> Hbm;
  core::Result<uint32_t> Health;
  std::optional<core::Result<float>> McuPower;              // Ascend310P: the card's
  std::optional<core::Result<VirtualDevInfo>> VirtualDevs;  // Ascend310P
};

// Where the chip sits: the manager's device type and training flag.
struct ChipContext {
  std::string DevType;
  bool Training = false;
};

// Which optional parts of ChipReading to ask for.
bool AsksNetHealth(const ChipContext& ctx);
bool AsksMcuAndVirtualDevs(const ChipContext& ctx);

// One chip of one collection, as the points need it.
struct HuaWeiAIChip {
  MemoryInfo Meminf;
  ChipInfo ChipIfo;
  npu::HbmInfo HbmInfo;
  VirtualDevInfo VDevInfos;
  std::string HealthStatus;  // "Healthy" / "UnHealthy"
  int64_t ErrorCode = -1;
  int Utilization = 0;
  int Temperature = 0;
  float Power = 0;
  float Voltage = 0;
  uint32_t AICoreCurrentFreq = 0;
  int DeviceID = 0;  // physical ID
  std::string NetHealthStatus;
  std::optional<NpuNetInfo> NetInfo;  // training cards, once the network runs are done
};

// The record of a chip; failed queries leave 0 (-1 for the error code).
HuaWeiAIChip packChipInfo(const ChipReading& r, const ChipContext& ctx);

struct AssembledChip {
  HuaWeiAIChip chip;
  bool wantsNetwork = false;        // a training card: run the network readers
  std::vector<std::string> errors;  // error-level lines
};
// packChipInfo plus the Ascend310P power and virtual devices.
AssembledChip assembleNPUInfo(const ChipReading& r, const ChipContext& ctx);

// Whether a chip goes into the points: a 310P split into virtual devices does not.
bool Reported(const HuaWeiAIChip& chip);

// "Healthy" when a training card's network health is OK (0) or still
// initialising (6), "UnHealthy" otherwise.
std::string setNetHealthStatus(const std::optional<core::Result<uint32_t>>& netHealth, bool training);

// The points of one chip in the collector's order, tagged with its physical
// ID; the counters go through `counters` at `now` (Unix seconds).
std::vector<collect::Point> ChipPoints(const HuaWeiAIChip& chip, const ChipContext& ctx,
                                       collect::CounterToGauge& counters, int64_t now);

// "machine.npu.nums": the chips reported.
collect::Point NpuNumPoint(int64_t chips);

}  // namespace vigil::npu
