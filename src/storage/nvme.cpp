/*
 * Turns the JSON that nvme-cli prints into events. NvmeStatus runs the listing, compares its
 * length with the count kept in StorageChecks, stores the new count, and then asks for the SMART
 * log of the listed paths one after another. The parsers return an empty optional for text they
 * cannot use, and NvmeStatus skips the work that depended on it, so a failed listing leaves the
 * stored count as it was. The event builders touch no shared state.
 */
#include "storage/nvme.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/json_decode.h"
#include "core/json_known.h"
#include "core/text.h"
#include "storage/settings.h"

namespace vigil::storage {

namespace {

// An integer field: absent reads as 0; any other type is a decode failure.
bool IntField(const nlohmann::json& obj, const char* key, int64_t& out) {
  // Zeroed before any check, so a true result always leaves a defined number in out, even for an
  // absent or null key.
  out = 0;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  // A string, a boolean and a floating-point number all fail here; 1.0 is not taken as 1.
  if (!it->is_number_integer()) return false;
  out = it->get<int64_t>();
  return true;
}

// Pairs a flag of CriticalWarning with its reason text. The pointer to member lets one loop test
// the flags in table order.
struct FlagRow {
  bool CriticalWarning::*flag;
  const char* reason;
};
// Order of the events for one drive.
constexpr FlagRow kFlagRows[] = {
    {&CriticalWarning::pmr_ro, "PmrRo"},
    {&CriticalWarning::vmbu_failed, "VmbuFailed"},
    {&CriticalWarning::ro, "Ro"},
    {&CriticalWarning::reliability_degraded, "ReliabilityDegraded"},
    {&CriticalWarning::temp_threshold, "TempThreshold"},
    {&CriticalWarning::available_spare, "AvailableSpare"},
};

// What a listing is read for.
struct ListedDevice {
  // Kept as raw JSON; ParseNvmeList checks for a string itself and turns any other type into an
  // empty path.
  nlohmann::json DevicePath;
};
template <class V>
void Describe(V& v, ListedDevice& d) {
  v("DevicePath", d.DevicePath);
}
struct ListingDoc {
  std::vector<ListedDevice> Devices;
};
template <class V>
void Describe(V& v, ListingDoc& d) {
  v("Devices", d.Devices);
}

}  // namespace

std::optional<NvmeListing> ParseNvmeList(std::string_view text) {
  // Only the device paths are kept while parsing: a listing may be large.
  auto parsed = core::ParseJsonFor<ListingDoc>(text);
  if (!parsed.ok() || !parsed.value.is_object()) return std::nullopt;
  NvmeListing out;
  auto it = parsed.value.find("Devices");
  // A missing or null "Devices" is a successful listing of zero drives, which NvmeStatus can
  // report as a drop. Any other non-list is a failure and changes nothing.
  if (it == parsed.value.end() || it->is_null()) return out;
  if (!it->is_array()) return std::nullopt;
  for (const auto& dev : *it) {
    std::string path;
    if (dev.is_object()) {
      auto p = dev.find("DevicePath");
      if (p != dev.end() && p->is_string()) path = p->get<std::string>();
    }
    // Pushed even when empty, so that count covers entries without a usable path as well.
    out.paths.push_back(std::move(path));
  }
  out.count = out.paths.size();
  return out;
}

std::optional<CriticalWarning> ParseSmartLog(std::string_view text) {
  auto parsed = core::ParseJson(text);
  if (!parsed.ok() || !parsed.value.is_object()) return std::nullopt;
  CriticalWarning cw;
  auto it = parsed.value.find("critical_warning");
  if (it == parsed.value.end() || it->is_null()) return cw;
  if (it->is_number_integer()) {
    // The bare byte: bit 0 spare, 1 temperature, 2 reliability, 3 read-only,
    // 4 volatile backup, 5 persistent memory region read-only.
    cw.value = it->get<int64_t>();
    // Example: 10 is 0x02 + 0x08, which raises temp_threshold and ro. Bits above 0x20 stay in
    // value but raise no flag.
    cw.available_spare = cw.value & 0x01;
    cw.temp_threshold = cw.value & 0x02;
    cw.reliability_degraded = cw.value & 0x04;
    cw.ro = cw.value & 0x08;
    cw.vmbu_failed = cw.value & 0x10;
    cw.pmr_ro = cw.value & 0x20;
    return cw;
  }
  if (!it->is_object()) return std::nullopt;
  // Left without initial values: the chain below either sets them all or stops at the first
  // failure and returns before they are read.
  int64_t spare, temp, rel, ro, vmbu, pmr;
  if (!IntField(*it, "value", cw.value) || !IntField(*it, "available_spare", spare) ||
      !IntField(*it, "temp_threshold", temp) || !IntField(*it, "reliability_degraded", rel) ||
      !IntField(*it, "ro", ro) || !IntField(*it, "vmbu_failed", vmbu) || !IntField(*it, "pmr_ro", pmr)) {
    return std::nullopt;
  }
  // Only exactly 1 raises a flag; 2 decodes but leaves it down.
  cw.available_spare = spare == 1;
  cw.temp_threshold = temp == 1;
  cw.reliability_degraded = rel == 1;
  cw.ro = ro == 1;
  cw.vmbu_failed = vmbu == 1;
  cw.pmr_ro = pmr == 1;
  return cw;
}

std::optional<wire::SysEvent> CountDecreaseEvent(int64_t previous, int64_t now) {
  if (now >= previous) return std::nullopt;
  std::vector<std::string> tags;
  tags.emplace_back("reason=CountDecrease");
  return MakeEvent("NvmeError", fmt::format("Nvme磁盘错误,CountDecrease:上一次数量:{},当前数量:{}", previous, now),
                   std::move(tags));
}

std::vector<wire::SysEvent> CriticalWarningEvents(const std::string& device, const CriticalWarning& cw) {
  std::vector<wire::SysEvent> out;
  // The value decides first: a raised flag beside a value of 0 gives no event.
  if (cw.value == 0) return out;
  for (const auto& row : kFlagRows) {
    if (!(cw.*row.flag)) continue;
    std::vector<std::string> tags;
    tags.push_back(fmt::format("reason={}", row.reason));
    tags.push_back("device=" + device);
    out.push_back(MakeEvent(
        "NvmeError", fmt::format("Nvme磁盘错误,{}:磁盘{},错误代码:{}", row.reason, device, cw.value), std::move(tags)));
  }
  return out;
}

core::Task<void> NvmeStatus(StorageChecks& c) {
  std::string listing_text = co_await c.Run("nvme list --output-format=json");
  auto listing = ParseNvmeList(listing_text);
  // Returning here keeps the old count, so the next good listing is compared with the last good
  // one.
  if (!listing) co_return;
  auto n = static_cast<int64_t>(listing->count);
  // The comparison has to come before the assignment below, which overwrites the old count. Counts
  // of 4, 3, 3 therefore give one event, not two.
  if (auto e = CountDecreaseEvent(c.nvmeCount(), n)) co_await c.Emit(Path::kImmediate, std::move(*e));
  c.nvmeCount() = n;
  for (const auto& path : listing->paths) {
    // A listing entry without a path names no device to ask.
    if (path.empty()) continue;
    std::string text = co_await c.Run("nvme smart-log " + core::ShellQuote(path) + " --output-format=json  -H");
    if (text.empty()) continue;
    auto cw = ParseSmartLog(text);
    // A drive whose log does not decode is passed over; the drives after it are still asked.
    if (!cw) continue;
    for (auto& e : CriticalWarningEvents(path, *cw)) co_await c.Emit(Path::kImmediate, std::move(e));
  }
}

}  // namespace vigil::storage
