/*
 * Turns GPU readings into fault events by comparing them with what was last seen on the same GPU.
 * Check is the entry point: it passes each group that was really read to its setter, which
 * compares, collects events and then stores the new values, so a lasting fault is reported when it
 * appears or grows and not on each run. The ECC mode check keeps no history and reports as long as
 * the mode is wrong. Separately, HealthEvents converts the JSON printed by a check script into
 * events.
 */
#include "gpu/faults.h"

#include <fmt/format.h>

#include <cmath>
#include <string_view>

#include "core/json_decode.h"
#include "core/json_known.h"
#include "core/log.h"

namespace vigil::gpu {

namespace {

// All memory faults share one event name; only the reason tag and the text tell them apart.
wire::SysEvent MemError(unsigned index, std::string content, const std::string& reason) {
  wire::SysEvent e;
  e.EventName = "GpuMemError";
  e.Content = std::move(content);
  e.Tags = {"type=nvml", "index=" + std::to_string(index), "reason=" + reason};
  return e;
}

struct GpuEvent {
  std::string Reason;
  std::string Content;
  std::vector<std::string> Tags;
};
// Ties the JSON keys to the fields. A field added to the struct is filled only if it is listed
// here too.
template <class V>
void Describe(V& v, GpuEvent& r) {
  v("reason", r.Reason);
  v("content", r.Content);
  v("tags", r.Tags);
}

struct GpuHealthResult {
  std::vector<GpuEvent> Events;
};
template <class V>
void Describe(V& v, GpuHealthResult& r) {
  v("events", r.Events);
}

// A parse error quotes what it read, which may be any bytes: one short,
// printable log line.
std::string Printable(std::string_view s, size_t max) {
  std::string out;
  for (unsigned char c : s.substr(0, max)) out.push_back(c >= 0x20 && c < 0x7f ? char(c) : '?');
  if (s.size() > max) out += "...";
  return out;
}

}  // namespace

// Creates an empty history for a new GPU and leaves an existing one as it is.
void gpuCollectMap::Touch(unsigned index) { m_.try_emplace(index); }

// Null for a GPU that has no history yet. The pointer leads into the map itself, so later setter
// calls show through it.
const gpuHistory* gpuCollectMap::Find(unsigned index) const {
  auto it = m_.find(index);
  return it == m_.end() ? nullptr : &it->second;
}

// Reports each flag only when it goes from false to true. Storing false as well is what lets a
// fault that clears and comes back be reported again.
Events gpuCollectMap::SetFailureOccurred(unsigned index, bool failure, bool pending) {
  gpuHistory& h = m_[index];
  Events out;
  if (!h.FailureOccurred && failure) {
    out.push_back(MemError(index, fmt::format("GPU出现内存故障,gpu:{},RowRemapperFailureOccurred", index),
                           "RowRemapperFailureOccurred"));
  }
  if (!h.Pending && pending) {
    out.push_back(
        MemError(index, fmt::format("GPU出现内存故障,gpu:{},RowRemapperPending", index), "RowRemapperPending"));
  }
  h.FailureOccurred = failure;
  h.Pending = pending;
  return out;
}

Events gpuCollectMap::SetRowRemapperHistogramValues(unsigned index, const NvmlRowRemapperHistogram& v) {
  gpuHistory& h = m_[index];
  const auto& last = h.RowRemapperHistogramValues;
  // The first reading raises on any non-zero value, later ones only on growth. Low values of 2, 2,
  // 3 raise, stay silent, raise; a fall to 1 is silent but becomes the new baseline.
  const bool raise = last ? (v.Low > last->Low || v.None > last->None) : (v.Low != 0 || v.None != 0);
  Events out;
  if (raise) {
    out.push_back(MemError(
        index, fmt::format("GPU出现内存故障,gpu:{},RowRemapperHistogramValues Low:{} ,None:{}", index, v.Low, v.None),
        "RowRemapperHistogramValues"));
  }
  h.RowRemapperHistogramValues = v;
  return out;
}

Events gpuCollectMap::SetEccError(unsigned index, uint64_t sramUE, uint64_t dramUE, uint64_t dramCE) {
  gpuHistory& h = m_[index];
  Events out;
  // SRAM errors have no threshold: each rise is reported.
  if (sramUE > h.VSramUE) {
    out.push_back(MemError(index,
                           fmt::format("GPU出现内存故障,gpu:{},Volatile SRAM Uncorrected,value:{}", index, sramUE),
                           "Volatile SRAM Uncorrected"));
  }
  // Whole buckets, computed on integers: a double would round near 2^64.
  const double ueBucket = double(dramUE / 60);
  // The first 940 corrected errors are free, then each full 60 adds a bucket: 999 gives 0, 1000
  // gives 1, 1060 gives 2. Without the comparison the unsigned subtraction would wrap for small
  // counts.
  const double ceBucket = dramCE > 940 ? double((dramCE - 940) / 60) : 0;
  if (ueBucket > h.VDramUe) {
    out.push_back(MemError(index,
                           fmt::format("GPU出现内存故障,gpu:{},Volatile DRAM Uncorrected,value:{}", index, dramUE),
                           "Volatile DRAM Uncorrected"));
  }
  if (ceBucket > h.VDramCe) {
    log::Debug("[E]: EventNameGpuMemError begin", "VDramCe", dramCE, "cVDramCe", ceBucket, "m.m[k].VDramCe", h.VDramCe);
    out.push_back(MemError(index, fmt::format("GPU出现内存故障,gpu:{},Volatile DRAM Corrected,value:{}", index, dramCE),
                           "Volatile DRAM Corrected"));
  }
  // Stored even when lower: volatile counters start again at zero after a driver reload, and
  // errors after that must count as new. For DRAM the bucket is kept, not the raw count, to match
  // the comparison above.
  h.VSramUE = sramUE;
  h.VDramUe = ueBucket;
  h.VDramCe = ceBucket;
  return out;
}

Events gpuCollectMap::SetEcc(unsigned index, int64_t sbe, int64_t dbe, uint64_t l1, uint64_t l2, uint64_t rf,
                             bool pending) {
  gpuHistory& h = m_[index];
  Events out;
  // Single-bit retirements are reported per full 60: 59 gives bucket 0, 60 gives 1, 125 gives 2.
  const double sbeBucket = std::floor(double(sbe) / 60);
  if (sbeBucket > h.RetriedPagesSBE) {
    out.push_back(MemError(index, fmt::format("GPU出现内存故障,gpu:{},Retried Pages SBE,value:{}", index, sbe),
                           "Retried Pages SBE"));
  }
  // Up to 5 is tolerated, then each rise is reported: 5, 6, 6, 7 raises at 6 and at 7.
  if (dbe > 5 && dbe > h.RetriedPagesDBE) {
    out.push_back(MemError(index, fmt::format("GPU出现内存故障,gpu:{},Retried Pages DBE,value:{}", index, dbe),
                           "Retried Pages DBE"));
  }
  if (pending && !h.RetriedPagesPending) {
    out.push_back(
        MemError(index, fmt::format("GPU出现内存故障,gpu:{},Retried Pages Pending", index), "Retried Pages Pending"));
  }
  // Counters near the 64-bit edge would wrap a plain sum into a small one.
  const auto sum = [](uint64_t a, uint64_t b, uint64_t c) {
    uint64_t s = 0;
    if (__builtin_add_overflow(a, b, &s) || __builtin_add_overflow(s, c, &s)) return UINT64_MAX;
    return s;
  };
  const uint64_t now = sum(l1, l2, rf);
  // Only the total counts: 2+2+1 is silent and 3+2+1 raises, but one cache rising while another
  // falls by the same amount does not. Once both totals are capped at the maximum, nothing more is
  // raised.
  if (now > 5 && now > sum(h.EccErrorsL1Cache, h.EccErrorsL2Cache, h.EccErrorsRegisterFile)) {
    out.push_back(MemError(index, fmt::format("GPU出现内存故障,gpu:{},EccErrors,value:{}", index, now), "EccErrors"));
  }
  h.RetriedPagesSBE = sbeBucket;
  h.RetriedPagesDBE = dbe;
  h.RetriedPagesPending = pending;
  h.EccErrorsL1Cache = l1;
  h.EccErrorsL2Cache = l2;
  h.EccErrorsRegisterFile = rf;
  return out;
}

// A group that was not read leaves its history untouched, so a failed reading between two equal
// ones does not cause a second report.
Events gpuCollectMap::Check(const GpuReading& g) {
  Events out;
  const auto add = [&out](Events e) { out.insert(out.end(), e.begin(), e.end()); };
  if (g.eccModeRead) {
    if (auto e = EccModeEvent(g.index, g.eccCurrent, g.eccPending)) out.push_back(std::move(*e));
  }
  if (g.remapOk) add(SetFailureOccurred(g.index, g.remapFailure, g.remapPending));
  if (g.memErrorsOk) {
    add(SetEccError(g.index, g.sramUE, g.dramUE, g.dramCE));
    add(SetRowRemapperHistogramValues(g.index, g.histogram));
  }
  if (g.retiredRead) add(SetEcc(g.index, g.retiredSbe, g.retiredDbe, g.l1, g.l2, g.rf, g.retiredPending));
  return out;
}

// Both values must be enabled. The pending mode takes effect at the next reboot, so a GPU that is
// still protected but about to lose ECC is reported too.
std::optional<wire::SysEvent> EccModeEvent(unsigned index, int current, int pending) {
  const int on = static_cast<int>(kNvmlEnabled);
  if (current == on && pending == on) return std::nullopt;
  return MemError(index,
                  fmt::format("GPU出现内存故障,gpu:{},Current:{},Pending:{}. EccMode Current and Pending should both "
                              "be Enabled.",
                              index, current, pending),
                  "EccMode disable");
}

core::Result<Events> HealthEvents(const std::string& output) {
  Events out;
  // No output means nothing to report; the parser would treat an empty text as an error.
  if (output.empty()) return out;
  GpuHealthResult r;
  // Keys the record does not use are dropped while parsing.
  auto j = core::ParseJsonFor<GpuHealthResult>(output);
  if (j.err) return core::Error("output is not the expected JSON: " + Printable(j.err.message(), 160));
  // Events are built only after the whole record has decoded, so a bad entry yields an error and
  // no partial list.
  if (core::Error e = core::DecodeJson(j.value, r, ""); e) return e;
  for (auto& ev : r.Events) {
    wire::SysEvent e;
    e.EventName = "GpuCheckHealthError";
    e.Content = std::move(ev.Content);
    e.Tags = std::move(ev.Tags);
    // Added behind the script's own tags. The reason can still be read here because only content
    // and tags were moved out.
    e.Tags.push_back("type=check_script");
    e.Tags.push_back("reason=" + ev.Reason);
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace vigil::gpu
