/*
 * Turns raw NVML readings into metric points and lookup tags, and decides at the start of a run
 * whether GPUs can be collected. GpuRunState::Begin compares the GPU count with the previous run's
 * and yields a drop event, an error or a count to collect. GpuPoints then converts one GPU's
 * reading, leaving out points whose capability, status flag or data is missing. State between runs
 * lives in GpuRunState and in the caller's CounterToGauge, so both must outlive a single run.
 */
#include "gpu/metrics.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace vigil::gpu {

namespace {

// An exact power of two, so scaling a whole number of MiB adds no rounding error.
constexpr double kMiB = 9.5367431640625e-7;  // 2^-20

}  // namespace

std::string ArchName(unsigned code) {
  switch (code) {
    case 2:
      return "KEPLER";
    case 3:
      return "MAXWELL";
    case 4:
      return "PASCAL";
    case 5:
      return "VOLTA";
    case 6:
      return "TURING";
    case 7:
      return "AMPERE";
    case 8:
      return "ADA";
    case 9:
      return "HOPPER";
    default:
      return "UNKNOWN";
  }
}

std::string BusIdOf(const std::string& legacy) {
  // The length limit applies before the search for a dot, so "0000:3B:00123456789.0" becomes
  // "0000:3b:00123456".
  std::string id = legacy.substr(0, std::min<size_t>(legacy.size(), 16));
  // The explicit length 2 keeps the NUL in the search set; a plain literal would end at it. With
  // neither character present, find_first_of gives npos and the whole text stays.
  id = id.substr(0, id.find_first_of(std::string_view(".\0", 2)));
  // The unsigned char parameter matters: tolower is undefined for negative values other than EOF.
  std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return std::tolower(c); });
  return id;
}

// For 12040: 12040 / 1000 = 12 and 40 / 10 = 4. The last digit is dropped, so 12345 gives "12.34".
std::string CudaVersionText(int v) { return fmt::format("{}.{}", v / 1000, (v % 1000) / 10); }

std::string OrUnknown(std::string s) { return s.empty() ? "UNKNOWN" : s; }

GpuTags MetaTags(const GpuReading& g) {
  return {"gpu_name=" + OrUnknown(g.name), "gpu_uuid=" + OrUnknown(g.uuid), "index=" + std::to_string(g.index)};
}

GpuTags IndexTags(const GpuReading& g, const std::string& busId) {
  return {"gpu_name=" + OrUnknown(g.name), "gpu_uuid=" + OrUnknown(g.uuid), "pci=" + busId};
}

std::vector<collect::Point> GpuPoints(const GpuReading& g, const NvmlCaps& caps, collect::CounterToGauge& counters,
                                      int64_t now) {
  using collect::MakePoint;
  const std::string i = std::to_string(g.index);
  const std::vector<std::string> tag{i};
  const auto mib = [](unsigned long long bytes) { return static_cast<double>(bytes) * kMiB; };
  const std::string busId = g.pciOk ? BusIdOf(g.busIdLegacy) : "";

  std::vector<collect::Point> out;
  out.push_back(MakePoint(
      "gpu.meta", {i, OrUnknown(g.name), OrUnknown(g.uuid), OrUnknown(g.serial), ArchName(g.arch), busId}, int64_t{1}));
  out.push_back(MakePoint("gpu.temperature", tag, double(g.temperature)));
  out.push_back(MakePoint("gpu.utilization", tag, double(g.util.gpu)));
  out.push_back(MakePoint("gpu.memory.free", tag, mib(g.memFree)));
  out.push_back(MakePoint("gpu.memory.total", tag, mib(g.memTotal)));
  out.push_back(MakePoint("gpu.memory.used", tag, mib(g.memUsed)));
  out.push_back(MakePoint("gpu.memory.utilization", tag, double(g.util.memory)));
  out.push_back(MakePoint("gpu.decoder.utilization", tag, double(g.decoder)));
  out.push_back(MakePoint("gpu.encoder.utilization", tag, double(g.encoder)));
  out.push_back(MakePoint("gpu.clock.mem", tag, int64_t{g.clockMem}));
  out.push_back(MakePoint("gpu.clock.sm", tag, int64_t{g.clockSm}));
  out.push_back(MakePoint("gpu.power.draw", tag, double(g.powerMw) / 1000));
  // Avoids dividing by zero when no total was read.
  if (g.memTotal > 0) {
    out.push_back(MakePoint("gpu.memory.usage", tag, double(g.memUsed) / double(g.memTotal) * 100));
  }
  if (caps.SupportMemoryInfoV2) out.push_back(MakePoint("gpu.memory.reserved", tag, mib(g.memReserved)));
  if (caps.SupportPcieReplay) {
    // Without an earlier value for the counter there is no point, so a first run adds none.
    if (auto p = counters.NewPoint("gpu.pcie.replay", now, false, tag, double(g.pcieReplay))) {
      out.push_back(std::move(*p));
    }
  }
  if (g.clockReasonsOk && g.clockReasons != 0) {
    out.push_back(MakePoint("gpu.clocks.event.reason", tag, double(g.clockReasons)));
  }
  if (g.remapOk) {
    out.push_back(MakePoint("gpu.remap.failure", tag, int64_t{g.remapFailure ? 1 : 0}));
    out.push_back(MakePoint("gpu.remap.pending", tag, int64_t{g.remapPending ? 1 : 0}));
    if (auto p = counters.NewPoint("gpu.remap.correctable", now, false, tag, double(g.remapCorrected))) {
      out.push_back(std::move(*p));
    }
    if (auto p = counters.NewPoint("gpu.remap.uncorrectable", now, false, tag, double(g.remapUncorrected))) {
      out.push_back(std::move(*p));
    }
  }
  return out;
}

collect::Point GpuNumPoint(const VersionsReading& v, unsigned count) {
  return collect::MakePoint("gpu.num", {OrUnknown(v.driver), OrUnknown(v.nvml), CudaVersionText(v.cuda)},
                            double(count));
}

GpuRunState::Start GpuRunState::Begin(const CountReading& c, int64_t mockNum) {
  Start s;
  const int64_t count = mockNum != 0 ? mockNum : int64_t{c.count};
  // The count starts at 0, so a first run cannot report a drop.
  if (count < lastGpuNum_) {
    wire::SysEvent e;
    e.EventName = "GpuCheckHealthError";
    e.Content = fmt::format("GPU数量减少,当前数量:{},上一次数量:{}", count, lastGpuNum_);
    e.Tags = {"type=nvml", "reason=gpu_num_error"};
    s.decrease = std::move(e);
  }
  // Stored before the early returns, so a count that keeps failing at zero reports one drop rather
  // than one per run.
  lastGpuNum_ = count;
  if (c.ret != kNvmlSuccess) {
    s.error = fmt::format("[E]: get gpu device count error:  nvml return value {}", c.ret);
    return s;
  }
  if (count <= 0) {
    s.error = "no gpu bound on nvidia driver";
    return s;
  }
  // Clamped before narrowing, as a huge debug count would otherwise wrap.
  s.count = static_cast<unsigned>(std::min<int64_t>(count, UINT32_MAX));
  // Starting at 60, the counter fires on run 1, restarts at 0 and needs 60 more runs to fire
  // again: 1, 62, 123. Runs that returned above do not advance it.
  if (lowFrequencyCounter_ == 60) {
    lowFrequencyCounter_ = 0;
    s.lowFrequency = true;
  } else {
    ++lowFrequencyCounter_;
  }
  return s;
}

}  // namespace vigil::gpu
