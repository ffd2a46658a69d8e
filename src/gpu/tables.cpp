/*
 * Keeps two process-wide GPU tag tables beside a record of when each key was last written.
 * SetGpuTags updates a table and its times together, and ForgetAbsentGpus goes by those times to
 * choose what to erase.
 */
#include "gpu/tables.h"

#include <algorithm>
#include <utility>

namespace vigil::gpu {

namespace {

// When each entry was last written.
struct Seen {
  std::map<std::string, int64_t> meta, index;
};
Seen& LastSeen() {
  static Seen s;
  return s;
}

void Forget(std::map<std::string, GpuTags>& table, std::map<std::string, int64_t>& seen, int64_t now) {
  std::erase_if(seen, [&](const auto& kv) {
    // The limit itself still counts as fresh: an entry written at 1000 stays at 1600 and goes at
    // 1601.
    const bool old = kv.second < now - kGpuTableMaxAge;
    if (old) table.erase(kv.first);
    return old;
  });
  // Entries written without a time (none today) are kept as they are.
  while (seen.size() > kMaxGpuTableEntries) {
    // Among equal times the first in key order goes.
    auto oldest =
        std::min_element(seen.begin(), seen.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    // Must come before the next line, since the key belongs to the node that seen.erase destroys.
    table.erase(oldest->first);
    seen.erase(oldest);
  }
}

}  // namespace

std::map<std::string, GpuTags>& GpuMetaMap() {
  static std::map<std::string, GpuTags> m;
  return m;
}

std::map<std::string, GpuTags>& GpuIndexMap() {
  static std::map<std::string, GpuTags> m;
  return m;
}

void SetGpuTags(const std::string& bus_id, GpuTags meta, unsigned index, GpuTags by_index, int64_t now) {
  if (!bus_id.empty()) {
    GpuMetaMap()[bus_id] = std::move(meta);
    LastSeen().meta[bus_id] = now;
  }
  const std::string i = std::to_string(index);
  GpuIndexMap()[i] = std::move(by_index);
  LastSeen().index[i] = now;
}

void ClearGpuTables() {
  GpuMetaMap().clear();
  GpuIndexMap().clear();
  LastSeen() = Seen{};
}

void ForgetAbsentGpus(int64_t now) {
  Forget(GpuMetaMap(), LastSeen().meta, now);
  Forget(GpuIndexMap(), LastSeen().index, now);
}

}  // namespace vigil::gpu
