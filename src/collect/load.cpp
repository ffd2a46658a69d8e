/*
 * Turns the kernel's load average line into metric points. Metrics checks the configuration
 * switch, reads the file, passes the text to ParseLoadAvg and the result to LoadPoints, which
 * chooses between two key layouts. A failed read or parse is logged and gives an empty vector, so
 * the caller gets no points and no error.
 */
#include "collect/load.h"

#include <charconv>
#include <cmath>
#include <string>

#include "collect/cpu.h"
#include "config/config.h"
#include "core/log.h"
#include "core/proc_file.h"
#include "core/text.h"

namespace vigil::collect {
namespace {

template <class T>
bool ParseWhole(std::string_view s, T& out) {
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && ptr == s.data() + s.size();
}

core::Error BadNumber(std::string_view word) {
  return core::Error("invalid loadavg number \"" + std::string(word) + "\"");
}

}  // namespace

core::Result<LoadAvg> ParseLoadAvg(std::string_view text) {
  std::string_view trimmed = core::TrimSpace(text);
  // NextWord consumes rest, while trimmed stays whole for the error text.
  std::string_view rest = trimmed;
  std::string_view words[4];
  for (auto& w : words) {
    w = core::NextWord(rest);
    if (w.empty()) return core::Error("invalid loadavg " + std::string(trimmed));
  }

  LoadAvg load;
  double* avgs[] = {&load.Avg1, &load.Avg5, &load.Avg15};
  for (int i = 0; i < 3; ++i) {
    // A non-finite value could not be encoded on the wire.
    if (!ParseWhole(words[i], *avgs[i]) || !std::isfinite(*avgs[i])) return BadNumber(words[i]);
  }
  // The split is at the first slash, so "1/2/3" gives "1" and "2/3", and the second part fails as
  // a number.
  size_t slash = words[3].find('/');
  if (slash == std::string_view::npos) return core::Error("invalid loadavg " + std::string(trimmed));
  std::string_view running = words[3].substr(0, slash);
  std::string_view total = words[3].substr(slash + 1);
  if (!ParseWhole(running, load.Running)) return BadNumber(running);
  if (!ParseWhole(total, load.Total)) return BadNumber(total);
  return load;
}

std::vector<Point> LoadPoints(const LoadAvg& load, bool extended, int cpu_count) {
  std::vector<Point> out;
  if (!extended) {
    out.reserve(3);
    out.push_back(MakePoint("load.1min", {}, load.Avg1));
    out.push_back(MakePoint("load.5min", {}, load.Avg5));
    out.push_back(MakePoint("load.15min", {}, load.Avg15));
    return out;
  }
  // Dividing by zero would give an infinite average. The whole-machine points are withheld too,
  // although they need no count.
  if (cpu_count <= 0) return out;
  double n = cpu_count;
  out.reserve(6);
  out.push_back(MakePoint("system.cpu.load", {"percpu", "avg1"}, load.Avg1 / n));
  out.push_back(MakePoint("system.cpu.load", {"percpu", "avg5"}, load.Avg5 / n));
  out.push_back(MakePoint("system.cpu.load", {"percpu", "avg15"}, load.Avg15 / n));
  out.push_back(MakePoint("system.cpu.load", {"all", "avg1"}, load.Avg1));
  out.push_back(MakePoint("system.cpu.load", {"all", "avg5"}, load.Avg5));
  out.push_back(MakePoint("system.cpu.load", {"all", "avg15"}, load.Avg15));
  return out;
}

std::vector<Point> LoadCollector::Metrics() {
  if (!config::G.CollectorOn("load")) return {};
  file_.SetPath(env_.paths().Proc("loadavg"));
  auto text = file_.Read();
  if (text.err) {
    log::Logln(text.err);
    return {};
  }
  auto load = ParseLoadAvg(text.value);
  if (load.err) {
    log::Logln(load.err);
    return {};
  }
  return LoadPoints(load.value, config::IsExtendedProduct(config::G.ProductPrefx), cpus_->Count());
}

}  // namespace vigil::collect
