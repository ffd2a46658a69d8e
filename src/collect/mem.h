#pragma once
// Memory size and use from /proc/meminfo.

#include <cstdint>
#include <string_view>
#include <vector>

#include "collect/point.h"
#include "core/env.h"
#include "core/proc_file.h"

namespace vigil::collect {

// The figures of /proc/meminfo the metrics use, in bytes.
struct MemInfo {
  uint64_t MemTotal = 0;
  uint64_t MemFree = 0;
  uint64_t MemAvailable = 0;
  uint64_t Buffers = 0;
  uint64_t Cached = 0;
  uint64_t SwapTotal = 0;
  uint64_t SwapFree = 0;
  uint64_t SwapUsed = 0;  // SwapTotal - SwapFree, 0 if SwapFree is larger

  bool operator==(const MemInfo&) const = default;
};

// Reads lines of exactly three words "Name: <kB> kB" for the names above
// (kB figure x 1024). Other lines, and figures that are not unsigned decimal
// numbers or overflow in bytes, are ignored; a missing name leaves 0.
MemInfo ParseMemInfo(std::string_view text);

// The points of one reading. free' = MemFree + Buffers + Cached;
// util = 100 - free' * 100 / MemTotal. With MemTotal 0 every ratio counts
// as 0 (util is then 100), so no value is ever NaN or infinite, which the
// wire encoding could not carry. Differences that would go below zero on
// inconsistent input are 0.
std::vector<Point> MemPoints(const MemInfo& m, bool extended);

// The "Mem" collector (key "mem"): MemPoints of /proc/meminfo for the
// configured product; empty when "mem" is off or the file cannot be read
// (the error is logged).
class MemCollector {
 public:
  explicit MemCollector(core::Env env) : env_(env) {}
  std::vector<Point> Metrics();

 private:
  core::Env env_;
  core::ProcFile file_;
};

}  // namespace vigil::collect
