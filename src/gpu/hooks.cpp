/*
 * Adds readable tags to GPU fault events by looking up the identifiers that their tags already
 * carry. Each hook copies the event, pulls a key out of the incoming tags, searches a table and
 * appends what it finds to the copy, so original tags keep their place in front. A missing key or
 * a failed lookup just means fewer added tags. RegisterPushHooks ties the hooks to event names.
 */
#include "gpu/hooks.h"

#include <string>
#include <string_view>
#include <vector>

#include "gpu/xid.h"
#include "gpu/tables.h"
#include "events/enrich.h"
#include "wire/client.h"

namespace vigil::gpu {
namespace {

std::string Lower(std::string s) {
  for (char& c : s) {
    // Folds ASCII letters only, independent of locale; other bytes pass through.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// The rest of the first tag that begins with `prefix`, or empty.
std::string FirstTagValue(const std::vector<std::string>& tags, std::string_view prefix) {
  for (const auto& t : tags) {
    if (t.starts_with(prefix)) return t.substr(prefix.size());
  }
  return {};
}

}  // namespace

core::Result<wire::SysEvent> PciXidErrorHook(const wire::SysEvent& e) {
  std::string pci, xid;
  // No break here: a later tag overwrites an earlier one, even with an empty value.
  for (const auto& t : e.Tags) {
    if (t.starts_with("pci=")) pci = t.substr(4);
    if (t.starts_with("xid=")) xid = t.substr(4);
  }
  // The kernel writes the address as e.g. "PCI:0000:3B:00"; bus ids are kept
  // lower-cased, so the search is on the lower-cased text.
  const GpuTags* gpu = nullptr;
  if (!pci.empty()) {
    std::string lower = Lower(pci);
    for (const auto& [bus_id, tags] : GpuMetaMap()) {
      // A substring search, because the text has a prefix: "pci:0000:3b:00" contains the key
      // "0000:3b:00". The first matching key in map order wins, and an empty key would match any
      // text.
      if (lower.find(bus_id) != std::string::npos) {
        gpu = &tags;
        break;
      }
    }
  }
  wire::SysEvent out = e;
  if (!xid.empty()) {
    auto it = XidMap().find(xid);
    if (it != XidMap().end()) {
      out.Tags.push_back("description=" + it->second.Description);
      if (!it->second.Causes.empty()) {
        std::string causes = "causes=";
        for (size_t i = 0; i < it->second.Causes.size(); ++i) {
          if (i > 0) causes += ' ';
          causes += it->second.Causes[i];
        }
        out.Tags.push_back(std::move(causes));
      }
    }
  }
  // Runs outside the Xid lookup, so an unknown or absent Xid still gets its GPU named.
  if (gpu) out.Tags.insert(out.Tags.end(), gpu->begin(), gpu->end());
  return out;
}

core::Result<wire::SysEvent> SXidErrorHook(const wire::SysEvent& e) {
  wire::SysEvent out = e;
  std::string sxid = FirstTagValue(e.Tags, "sxid=");
  if (sxid.empty()) return out;
  if (auto it = SXidMap().find(sxid); it != SXidMap().end()) {
    out.Tags.push_back("description=" + it->second);
  }
  // Looked up separately from the name, since a number can have a name but no level, as 10000
  // does.
  if (auto it = SXidLevelMap().find(sxid); it != SXidLevelMap().end()) {
    out.Tags.push_back("error_level=" + it->second);
  }
  return out;
}

core::Result<wire::SysEvent> GpuMemErrorHook(const wire::SysEvent& e) {
  wire::SysEvent out = e;
  std::string index = FirstTagValue(e.Tags, "index=");
  if (index.empty()) return out;
  if (auto it = GpuIndexMap().find(index); it != GpuIndexMap().end()) {
    out.Tags.insert(out.Tags.end(), it->second.begin(), it->second.end());
  }
  return out;
}

void RegisterPushHooks() {
  events::SetEnrichHook("XidError", PciXidErrorHook);
  events::SetEnrichHook("SXidError", SXidErrorHook);
  events::SetEnrichHook("GpuMemError", GpuMemErrorHook);
  events::SetEnrichHook("GpuCheckHealthError", PciXidErrorHook);
}

}  // namespace vigil::gpu
