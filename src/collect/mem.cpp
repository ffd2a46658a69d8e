/*
 * Turns the text of /proc/meminfo into metric points in two steps that share no state.
 * ParseMemInfo fills a MemInfo in bytes from the text, and MemPoints derives the points from that
 * struct alone, so tests can drive either step without a host. MemCollector::Metrics joins them:
 * it checks the configuration, reads the file, then picks the plain or the extended set by
 * product.
 */
#include "collect/mem.h"

#include <charconv>
#include <cstdint>

#include "config/config.h"
#include "core/log.h"
#include "core/proc_file.h"
#include "core/text.h"

namespace vigil::collect {
namespace {

struct Field {
  std::string_view name;
  uint64_t MemInfo::*slot;
};
// The names keep their colon because the parser compares whole words, so "SwapCached:" cannot be
// taken for "Cached:".
constexpr Field kFields[] = {
    {"MemTotal:", &MemInfo::MemTotal}, {"MemFree:", &MemInfo::MemFree}, {"MemAvailable:", &MemInfo::MemAvailable},
    {"Buffers:", &MemInfo::Buffers},   {"Cached:", &MemInfo::Cached},   {"SwapTotal:", &MemInfo::SwapTotal},
    {"SwapFree:", &MemInfo::SwapFree},
};

// Unsigned subtraction would wrap to a huge figure when b is larger; this gives 0 instead, as for
// 1 - 2.
uint64_t Minus(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// 0 when the divisor is 0.
double Ratio(uint64_t num, uint64_t den) {
  return den == 0 ? 0.0 : static_cast<double>(num) * 100 / static_cast<double>(den);
}

}  // namespace

MemInfo ParseMemInfo(std::string_view text) {
  MemInfo m;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view rest = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);

    std::string_view name = core::NextWord(rest);
    std::string_view figure = core::NextWord(rest);
    std::string_view unit = core::NextWord(rest);
    // A fourth word disqualifies the line just as a missing third one does.
    if (unit.empty() || !core::NextWord(rest).empty()) continue;  // not three words
    for (const Field& f : kFields) {
      if (f.name != name) continue;
      uint64_t kb;
      auto [ptr, ec] = std::from_chars(figure.data(), figure.data() + figure.size(), kb);
      // The end check refuses "1.5", where from_chars stops at the dot, and the bound keeps kb *
      // 1024 within 64 bits: 18014398509481983 is the largest figure that passes.
      if (ec == std::errc() && ptr == figure.data() + figure.size() && kb <= UINT64_MAX / 1024) {
        m.*f.slot = kb * 1024;
      }
      break;
    }
  }
  m.SwapUsed = Minus(m.SwapTotal, m.SwapFree);
  return m;
}

std::vector<Point> MemPoints(const MemInfo& m, bool extended) {
  uint64_t free_all = m.MemFree + m.Buffers + m.Cached;
  double util = 100 - Ratio(free_all, m.MemTotal);
  std::vector<Point> out;
  if (!extended) {
    out.reserve(3);
    out.push_back(MakePoint("vm.memory.size", {}, m.MemTotal));
    out.push_back(MakePoint("vm.memory.free", {}, free_all));
    out.push_back(MakePoint("vm.memory.util", {}, util));
    return out;
  }
  double pavailable = m.MemTotal == 0 ? 0.0 : static_cast<double>(free_all) / static_cast<double>(m.MemTotal) * 100;
  out.reserve(7);
  out.push_back(MakePoint("vm.memory.size", {"available"}, m.MemAvailable));
  out.push_back(MakePoint("vm.memory.size", {"total"}, m.MemTotal));
  out.push_back(MakePoint("vm.memory.size", {"pavailable"}, pavailable));
  out.push_back(MakePoint("vm.memory.size", {"free"}, m.MemFree));
  out.push_back(MakePoint("vm.memory.size", {"actual"}, Minus(m.MemTotal, m.MemAvailable)));
  // The cast makes this value a double, while "actual" above stays an integer.
  out.push_back(MakePoint("vm.memory.size", {"used"}, static_cast<double>(Minus(m.MemTotal, m.MemFree))));
  out.push_back(MakePoint("memory.utilizition.total", {}, util));
  return out;
}

std::vector<Point> MemCollector::Metrics() {
  if (!config::G.CollectorOn("mem")) return {};
  file_.SetPath(env_.paths().Proc("meminfo"));
  auto text = file_.Read();
  if (text.err) {
    log::Logln(text.err);
    return {};
  }
  return MemPoints(ParseMemInfo(text.value), config::IsExtendedProduct(config::G.ProductPrefx));
}

}  // namespace vigil::collect
