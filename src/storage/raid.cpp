/*
 * Finds out which kind of disk controller the host has and turns the output of the matching tool
 * into events. RaidStatus chooses from lspci output between storcli, MegaCli and smartctl on the
 * single disks. The Get functions run the commands and pass the text to the Findings functions,
 * which do no I/O and only collect log lines, debug lines and events; Deliver then writes and
 * sends them. Problems go out on Path::kImmediate, while unknown states and raw records go out on
 * Path::kDebug. RaidStatus ends with NvmeStatus, and RunDiskStatusCollect repeats it on a timer.
 */
#include "storage/raid.h"

#include <fmt/format.h>

#include <map>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "core/json_decode.h"
#include "core/json_known.h"
#include "core/log.h"
#include "core/text.h"
#include "core/ticker.h"

namespace vigil::storage {

namespace {

// ---- storcli records (only what the checks read, plus the summary fields
// written back on the debug path) ----

// Every storcli answer wraps its data the same way:
// {"Controllers": [{"Response Data": DATA}, ...]}.
template <class D>
struct StorCliController {
  D Data;
};
// The Describe overloads pair members with their JSON keys and leave it to the visitor v what to
// do with each pair. The key is storcli's spelling, blanks and slashes included, so it often
// differs from the member name and must not be changed to match it.
template <class V, class D>
void Describe(V& v, StorCliController<D>& r) {
  v("Response Data", r.Data);
}
template <class D>
struct StorCliResp {
  std::vector<StorCliController<D>> Controllers;
};
template <class V, class D>
void Describe(V& v, StorCliResp<D>& r) {
  v("Controllers", r.Controllers);
}

// One row of the controller overview. The health decision reads only Hlth; the other fields are
// there for the record sent on the debug path.
struct SystemOverview {
  int64_t Ctl = 0;
  std::string Model;
  int64_t Ports = 0, PDs = 0, DGs = 0, DNOpt = 0, VDs = 0, VNOpt = 0;
  std::string BBU, sPR, DS, EHS;
  int64_t ASOs = 0;
  std::string Hlth;
};
template <class V>
void Describe(V& v, SystemOverview& r) {
  v("Ctl", r.Ctl);
  v("Model", r.Model);
  v("Ports", r.Ports);
  v("PDs", r.PDs);
  v("DGs", r.DGs);
  v("DNOpt", r.DNOpt);
  v("VDs", r.VDs);
  v("VNOpt", r.VNOpt);
  v("BBU", r.BBU);
  v("sPR", r.sPR);
  v("DS", r.DS);
  v("EHS", r.EHS);
  v("ASOs", r.ASOs);
  v("Hlth", r.Hlth);
}
struct StatusData {
  std::vector<SystemOverview> Overview;
};
template <class V>
void Describe(V& v, StatusData& r) {
  v("System Overview", r.Overview);
}
using StorCliStatusResp = StorCliResp<StatusData>;

// One row of the virtual drive table. State selects the event, DGVD and TYPE fill its text and
// tags, and an unknown state sends the whole row.
struct VirtualDrive {
  std::string DGVD, TYPE, State, Access, Consist, Cache, Cac, sCC, Size, Name;
};
template <class V>
void Describe(V& v, VirtualDrive& r) {
  v("DG/VD", r.DGVD);
  v("TYPE", r.TYPE);
  v("State", r.State);
  v("Access", r.Access);
  v("Consist", r.Consist);
  v("Cache", r.Cache);
  v("Cac", r.Cac);
  v("sCC", r.sCC);
  v("Size", r.Size);
  v("Name", r.Name);
}
struct VdData {
  std::vector<VirtualDrive> Drives;
};
template <class V>
void Describe(V& v, VdData& r) {
  v("Virtual Drives", r.Drives);
}
using StorCliVdStatusResp = StorCliResp<VdData>;

using StorCliPdStatusResp = StorCliResp<std::map<std::string, nlohmann::json>>;

// One physical drive. StorcliPdFindings reads State and EIDSlt; the remaining fields appear when a
// drive is written out as JSON.
struct PdDrivers {
  std::string EIDSlt;
  int64_t DID = 0;
  std::string State;
  int64_t DG = 0;
  std::string Size, Intf, Med, SED, PI, SeSz, Model, Sp, Type;
};
template <class V>
void Describe(V& v, PdDrivers& r) {
  v("EID:Slt", r.EIDSlt);
  v("DID", r.DID);
  v("State", r.State);
  v("DG", r.DG);
  v("Size", r.Size);
  v("Intf", r.Intf);
  v("Med", r.Med);
  v("SED", r.SED);
  v("PI", r.PI);
  v("SeSz", r.SeSz);
  v("Model", r.Model);
  v("Sp", r.Sp);
  v("Type", r.Type);
}

// Field by field, going on past a field of the wrong JSON type (a dash where
// storcli has no drive group): the first such error is kept.
struct TolerantDecoder {
  // Both pointers are borrowed: the JSON object and the error have to outlive the decoder.
  // BindInterface shares one error between all drives of a list.
  const nlohmann::json* obj;
  core::Error* first;
  template <class T>
  void operator()(std::string_view name, T& field) {
    auto it = obj->find(std::string(name));
    // An absent key is no error; the field keeps its default.
    if (it == obj->end()) return;
    if (core::Error e = core::DecodeJson(*it, field, std::string(name)); e && !*first) *first = e;
  }
};

// The value of one drive key as a list of drives, and the first decoding error.
std::pair<std::vector<PdDrivers>, core::Error> BindInterface(const nlohmann::json& value) {
  std::vector<PdDrivers> out;
  core::Error err;
  if (!value.is_array()) {
    // Null gives an empty list without an error, any other non-list an empty list with one.
    if (!value.is_null()) err = core::Error("cannot decode " + core::json_detail::KindName(value) + " into a list");
    return {out, err};
  }
  for (const auto& item : value) {
    PdDrivers d;
    if (!item.is_object()) {
      if (!err) err = core::Error("cannot decode " + core::json_detail::KindName(item) + " into a drive");
      // An entry that is no object adds no drive, whereas an object with some bad fields is still
      // added below with what could be decoded.
      continue;
    }
    TolerantDecoder dec{&item, &err};
    Describe(dec, d);
    out.push_back(std::move(d));
  }
  return {out, err};
}

// JSON text with two-blank indentation and a final line feed; bytes that
// are no UTF-8 are replaced rather than refused.
template <class R>
std::string MustMarshal(const R& r) {
  // ordered_json keeps keys in the order of insertion; the default json type would sort them by
  // name.
  nlohmann::ordered_json j;
  core::ToOrderedJson(j, r);
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

// Parses and then decodes strictly: unlike TolerantDecoder, the first error from either step ends
// it and is returned instead of a partly filled record.
template <class R>
core::Result<R> DecodeStorcli(std::string_view text) {
  auto parsed = core::ParseJsonFor<R>(text);
  if (!parsed.ok()) return parsed.err;
  R r;
  if (core::Error e = core::DecodeJson(parsed.value, r, ""); e) return e;
  return r;
}

constexpr const char* kRaidErrorContent = "当前实例发生RAID错误，实例数据可能受到影响，需要进行业务数据迁移。";

enum class Tool { kStorcli, kMegacli };
const char* ToolWord(Tool t) { return t == Tool::kStorcli ? "storcli" : "megacli"; }

// Logical drive states: event name and content label, or nothing.
struct StateRow {
  // Both point at string literals, so a row can be copied and returned freely.
  const char* event;
  const char* label;
};
// Maps a state word to its event. The short codes are accepted from both tools, the long spellings
// mostly from MegaCli only: "Degraded" from storcli matches nothing and is handled as unknown,
// while "Failed" counts for either. Healthy states are not listed here, so callers must filter
// them out first.
std::optional<StateRow> LogicalRow(const std::string& s, Tool t) {
  bool mega = t == Tool::kMegacli;
  if (s == "OfLn" || (mega && (s == "OffLine" || s == "Offline"))) return StateRow{"LogicalDiskOffline", "Offline"};
  if (s == "Pdgd" || (mega && s == "Partially Degraded"))
    return StateRow{"LogicalDiskPartialDegraded", "Partial Degraded"};
  if (s == "Dgrd" || (mega && s == "Degraded")) return StateRow{"LogicalDiskDegraded", "Degraded"};
  if (s == "Fld" || s == "Failed") return StateRow{"LogicalDiskFailed", "Failed"};
  return std::nullopt;
}
// The counterpart for physical drives. The short offline code differs between the two functions:
// "Offln" here, "OfLn" for logical drives.
std::optional<StateRow> PhysicalRow(const std::string& s, Tool t) {
  bool mega = t == Tool::kMegacli;
  if (s == "Offln" || (mega && s == "Offline")) return StateRow{"PhysicalDiskOffline", "Offline"};
  if (s == "Fld" || s == "Failed") return StateRow{"PhysicalDiskFailed", "Failed"};
  // MegaCli prints "Unconfigured(bad)" and "Unconfigured(good)"; the spaced
  // spellings are accepted as well.
  if (s == "UBad" || s == "UBUnsp" ||
      (mega && (s == "Unconfigured Bad" || s == "Unsupported Unconfigured Bad" || s == "Unconfigured(bad)")))
    return StateRow{"PhysicalDiskUnconfigedBad", "UnconfigedBad"};
  if (s == "UGood" || s == "UGUnsp" ||
      (mega && (s == "Unconfigured Good" || s == "Unsupported Unconfigured Good" || s == "Unconfigured(good)")))
    return StateRow{"PhysicalDiskUnconfigedGood", "UnconfigedGood"};
  return std::nullopt;
}

wire::SysEvent LogicalEvent(const StateRow& row, Tool t, const std::string& dgvd, const std::string& raid_type) {
  std::vector<std::string> tags;
  tags.push_back(std::string("type=") + ToolWord(t));
  tags.push_back("DGVD=" + dgvd);
  tags.push_back("raid_type=" + raid_type);
  return MakeEvent(row.event,
                   fmt::format("当前实例发生逻辑盘 {}，DG/VD:{} {}，实例数据可能受到影响，需要进行业务数据迁移。",
                               row.label, dgvd, raid_type),
                   std::move(tags));
}

wire::SysEvent PhysicalEvent(const StateRow& row, Tool t, const std::string& slot) {
  std::vector<std::string> tags;
  tags.push_back(std::string("type=") + ToolWord(t));
  tags.push_back("EIDSlt=" + slot);
  // A good but unconfigured drive is the one case without the advice to migrate. The comparison
  // goes through string_view because == on two const char* would compare addresses, not text.
  std::string content =
      std::string_view(row.event) == "PhysicalDiskUnconfigedGood"
          ? fmt::format("当前实例发生物理盘 {}，槽位:{}。", row.label, slot)
          : fmt::format("当前实例发生物理盘 {}，槽位:{}，实例数据可能受到影响，需要进行业务数据迁移。", row.label,
                        slot);
  return MakeEvent(row.event, std::move(content), std::move(tags));
}

wire::SysEvent TypedEvent(std::string name, std::string content, Tool t) {
  std::vector<std::string> tags;
  tags.push_back(std::string("type=") + ToolWord(t));
  return MakeEvent(std::move(name), std::move(content), std::move(tags));
}

// Splits at runs of blanks, tabs and line ends without returning empty fields: " a  b " gives "a"
// and "b".
std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
    size_t j = i;
    while (j < s.size() && !(s[j] == ' ' || s[j] == '\t' || s[j] == '\n' || s[j] == '\r')) ++j;
    // After trailing blanks i and j are both at the end, and there is no field to add.
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Judges the health word of each controller row. "Opt" and "NdAtn" pass, and any other word, an
// empty one included, raises an immediate RAIDError. Text that does not decode gives one log line
// and no event.
Findings StorcliControllerFindings(std::string_view text) {
  Findings f;
  auto resp = DecodeStorcli<StorCliStatusResp>(text);
  if (!resp.ok()) {
    f.log_lines.push_back("storcli64 show nolog Jget err: " + resp.err.message());
    return f;
  }
  for (const auto& c : resp.value.Controllers) {
    for (const auto& entry : c.Data.Overview) {
      if (entry.Hlth == "Opt" || entry.Hlth == "NdAtn") {
        f.debug_lines.push_back("CmdLsiStorCliRaidStatus PASS");
      } else {
        f.events.push_back({Path::kImmediate, TypedEvent("RAIDError", kRaidErrorContent, Tool::kStorcli)});
      }
      // Sent for healthy controllers as well, under the same event name. Only the path and the
      // content tell this record from the alarm above.
      f.events.push_back({Path::kDebug, TypedEvent("RAIDError", MustMarshal(entry), Tool::kStorcli)});
    }
  }
  return f;
}

// Gives one result per virtual drive: nothing for "Optl", an immediate event for a state known to
// LogicalRow, and otherwise the row as JSON on the debug path.
Findings StorcliVdFindings(std::string_view text) {
  Findings f;
  auto resp = DecodeStorcli<StorCliVdStatusResp>(text);
  if (!resp.ok()) {
    f.log_lines.push_back("storcli64 /call/vall show nolog Jget err: " + resp.err.message());
    return f;
  }
  for (const auto& c : resp.value.Controllers) {
    for (const auto& vd : c.Data.Drives) {
      if (vd.State == "Optl") continue;
      if (auto row = LogicalRow(vd.State, Tool::kStorcli)) {
        f.events.push_back({Path::kImmediate, LogicalEvent(*row, Tool::kStorcli, vd.DGVD, vd.TYPE)});
      } else {
        f.events.push_back({Path::kDebug, TypedEvent("LogicalDiskUnknown", MustMarshal(vd), Tool::kStorcli)});
        f.debug_lines.push_back("CmdLsiStorCliVdStatus PASS " + vd.State);
      }
    }
  }
  return f;
}

// The data of this answer is a map whose keys name the drives, so it has no fixed record type; the
// values are bound one by one with BindInterface. As std::map is sorted, findings follow key
// order, not the order of the output.
Findings StorcliPdFindings(std::string_view text) {
  Findings f;
  auto resp = DecodeStorcli<StorCliPdStatusResp>(text);
  if (!resp.ok()) {
    f.log_lines.push_back("storcli64 /call/eall/sall show all nolog Jget err: " + resp.err.message());
    return f;
  }
  constexpr std::string_view kDetail = " - Detailed Information";
  for (const auto& c : resp.value.Controllers) {
    for (const auto& [key, value] : c.Data) {
      // Keys with this ending hold the details of a drive, not its row. The length is tested first
      // because key.size() - kDetail.size() is unsigned and would wrap for a shorter key.
      if (key.size() >= kDetail.size() && key.compare(key.size() - kDetail.size(), kDetail.size(), kDetail) == 0)
        continue;
      auto [drives, err] = BindInterface(value);
      // Also covers null and values that are no list: BindInterface returns no drives for them.
      if (drives.empty()) continue;
      if (err && drives.size() == 1) {
        f.debug_lines.push_back("CmdLsiStorCliPdStatus got error: " + err.message() + " " + MustMarshal(drives));
        continue;
      }
      const PdDrivers& d = drives.front();
      if (d.State == "Onln") continue;
      if (auto row = PhysicalRow(d.State, Tool::kStorcli)) {
        f.events.push_back({Path::kImmediate, PhysicalEvent(*row, Tool::kStorcli, d.EIDSlt)});
      } else {
        f.events.push_back({Path::kDebug, TypedEvent("PhysicalDiskUnknown", MustMarshal(d), Tool::kStorcli)});
        f.debug_lines.push_back("CmdLsiStorCliPdStatus PASS " + d.State);
      }
    }
  }
  return f;
}

// Builds the "DG/VD" text from a MegaCli drive line. "1 (Target Id: 3)" splits into "1",
// "(Target", "Id:" and "3)"; the bracket is cut off and the result is "3/1". Any other number of
// fields gives an empty string.
std::string FormatMegaDGVD(std::string_view virtual_drive) {
  auto fields = Fields(virtual_drive);
  if (fields.size() != 4) return "";
  std::string target = fields[3];
  while (!target.empty() && target.back() == ')') target.pop_back();
  while (!target.empty() && target.front() == ')') target.erase(target.begin());
  return target + "/" + fields[0];
}

// Example: for "Primary-1, Secondary-0" the digits are 1 and 0. A span of "1" gives "RAID1", a
// span of "2" gives "RAID10". Without a match the result is empty.
std::string MegaCliRaidType(std::string_view level, std::string_view span) {
  // The first "Primary-D, Secondary-D" in the value.
  constexpr std::string_view kPrimary = "Primary-", kSecondary = ", Secondary-";
  for (size_t at = level.find(kPrimary); at != std::string_view::npos; at = level.find(kPrimary, at + 1)) {
    size_t p = at + kPrimary.size();
    // Index of the second digit: one step over the first digit, then over the separator. In the
    // example p is 8 and s is 21. Testing s against the length also covers the reads at p and
    // between.
    size_t s = p + 1 + kSecondary.size();
    if (s < level.size() && IsDigit(level[p]) && level.substr(p + 1, kSecondary.size()) == kSecondary &&
        IsDigit(level[s])) {
      std::string type = "RAID" + std::string(1, level[p]);
      // Any span text other than "1" adds the second digit, an empty one too.
      if (span != "1") type += level[s];
      return type;
    }
  }
  return "";
}

// True when one line holds "Broadcom" and, somewhere after it, "SAS39xx". Working line by line
// keeps words from two different devices from matching together.
bool ForceStorCli(std::string_view lspci) {
  for (size_t start = 0; start <= lspci.size();) {
    size_t nl = lspci.find('\n', start);
    std::string_view line = lspci.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    size_t b = line.find("Broadcom");
    if (b != std::string_view::npos && line.find("SAS39xx", b + 8) != std::string_view::npos) return true;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return false;
}

// An empty optional means that MegaCli listed no virtual drive, and GetLsiMegacli then checks the
// disks directly. Findings without events mean that drives were listed and nothing was wrong, so
// the two must not be merged.
std::optional<Findings> MegaCliVdFindings(std::string_view text) {
  if (text.find("Virtual Drive:") == std::string_view::npos) return std::nullopt;
  Findings f;
  static const std::map<std::string, std::string> kKeys = {
      {"State", "State"}, {"Span Depth", "SpanDepth"}, {"RAID Level", "RAIDLevel"}, {"Virtual Drive", "VD"}};
  for (const auto& block : core::Split(text, "Virtual Drive: ")) {
    if (block.empty()) continue;
    std::map<std::string, std::string> v;
    std::vector<std::string> texts{block};
    core::GenericParsing(core::ParsingVariant::kCollector, kKeys, v, ":", texts);
    // The reference stays valid although v["VD"] and the other lookups below may insert: std::map
    // does not move its elements. A missing state reads as empty and ends up as unknown.
    const std::string& state = v["State"];
    if (state == "Optl" || state == "Optimal") continue;
    if (auto row = LogicalRow(state, Tool::kMegacli)) {
      f.events.push_back({Path::kImmediate, LogicalEvent(*row, Tool::kMegacli, FormatMegaDGVD(v["VD"]),
                                                         MegaCliRaidType(v["RAIDLevel"], v["SpanDepth"]))});
    } else {
      f.events.push_back({Path::kDebug, TypedEvent("LogicalDiskUnknown", block, Tool::kMegacli)});
      f.debug_lines.push_back("check CmdLsiMegaCliVdStatus PASS");
    }
  }
  return f;
}

// Searches the summary as plain text for the two accepted status words instead of parsing it. The
// text itself goes out on the debug path in both cases.
Findings MegaCliSummaryFindings(std::string_view text) {
  Findings f;
  if (text.find(": Optimal") == std::string_view::npos && text.find(": Need Attention") == std::string_view::npos) {
    f.events.push_back({Path::kImmediate, TypedEvent("RAIDError", kRaidErrorContent, Tool::kMegacli)});
  } else {
    f.debug_lines.push_back("check CmdLsiMegaCliRaidStatus PASS");
  }
  f.events.push_back({Path::kDebug, TypedEvent("RAIDError", std::string(text), Tool::kMegacli)});
  return f;
}

Findings MegaCliPdFindings(std::string_view text) {
  Findings f;
  static const std::map<std::string, std::string> kKeys = {
      {"Firmware state", "State"}, {"Enclosure Device ID", "EID"}, {"Slot Number", "SLT"}};
  for (const auto& block : core::Split(text, "Physical Disk:")) {
    // Shortcut for online drives: no parsing, just a debug line.
    if (block.find("Firmware state: Online") != std::string::npos) {
      f.debug_lines.push_back("check CmdLsiMegaCliPdStatus PASS");
      continue;
    }
    std::map<std::string, std::string> v;
    std::vector<std::string> texts{block};
    core::GenericParsing(core::ParsingVariant::kCollector, kKeys, v, ":", texts);
    // Only the part before the first comma names the state: "Unconfigured(good), Spun Up" becomes
    // "Unconfigured(good)". Without a comma find returns npos and the whole value is kept.
    std::string state = v["State"].substr(0, v["State"].find(','));
    if (state == "Onln" || state == "Online") continue;
    if (auto row = PhysicalRow(state, Tool::kMegacli)) {
      f.events.push_back({Path::kImmediate, PhysicalEvent(*row, Tool::kMegacli, v["EID"] + ":" + v["SLT"])});
    } else {
      f.events.push_back({Path::kDebug, TypedEvent("PhysicalDiskUnknown", block, Tool::kMegacli)});
      f.debug_lines.push_back("check CmdLsiMegaCliPdStatus undefine " + state);
    }
  }
  return f;
}

// Returns one trimmed name per line and drops blank lines, so the line feed at the end of the
// output adds no empty disk name.
std::vector<std::string> LsblkDisks(std::string_view text) {
  std::vector<std::string> out;
  for (size_t start = 0; start <= text.size();) {
    size_t nl = text.find('\n', start);
    auto line = core::TrimSpace(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (!line.empty()) out.emplace_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

// Reads the health verdict of one disk. smartctl words that line differently for SCSI and ATA
// disks; both labels map to the same "@health" key, so one lookup serves both.
Findings DirectFindings(const std::string& name, std::string_view smartctl, const std::string& type) {
  Findings f;
  static const std::map<std::string, std::string> kKeys = {
      {"SMART Health Status", "@health"}, {"SMART overall-health self-assessment test result", "@health"}};
  std::map<std::string, std::string> unused;
  std::vector<std::string> texts{std::string(smartctl)};
  auto at = core::GenericParsing(core::ParsingVariant::kCollector, kKeys, unused, ":", texts);
  auto it = at.find("@health");
  // No health line, as with empty output, is reported as unknown on the debug path only. It is not
  // treated as a failing disk.
  if (it == at.end()) {
    std::vector<std::string> tags;
    tags.push_back("type=" + type);
    tags.push_back("device=" + name);
    f.events.push_back({Path::kDebug, MakeEvent("PhysicalDiskUnknown", "", std::move(tags))});
    f.debug_lines.push_back("check GetDirect undefine ");
    return f;
  }
  const std::string& health = it->second;
  // The accepted verdicts are matched whole, so any other wording raises the immediate event.
  if (health == "Completed without error" || health == "OK" || health == "PASSED") return f;
  std::vector<std::string> tags;
  tags.push_back("type=" + type);
  tags.push_back("device=" + name);
  f.events.push_back(
      {Path::kImmediate,
       MakeEvent(
           "PhysicalDiskHealthError",
           fmt::format("当前实例发生物理盘健康状态异常，设备:{}，实例数据可能受到影响，需要进行业务数据迁移。", name),
           std::move(tags))});
  return f;
}

namespace {

// Logs first, then sends the events one after another in the order they were found. The findings
// are taken by value so that the coroutine owns them while it is suspended in Emit.
core::Task<void> Deliver(StorageChecks& c, Findings f) {
  for (const auto& line : f.log_lines) log::Logln(line);
  for (const auto& line : f.debug_lines) log::Debug(line);
  for (auto& e : f.events) co_await c.Emit(e.path, std::move(e.event));
}

// Checks the disks one at a time with smartctl. The type ends up in the event tags and tells how
// the check was reached, "direct" or "hba". It is a by-value parameter because the callers pass a
// literal, whose temporary string should not be referenced across suspension points.
core::Task<void> GetDirect(StorageChecks& c, std::string type) {
  log::Debug("Enter", "GetDirect");
  std::string list = co_await c.Run("lsblk |grep disk|grep sd|awk '{print $1}'");
  for (const auto& name : LsblkDisks(list)) {
    // The name comes from lsblk's output: one quoted word, whatever it holds.
    std::string out = co_await c.Run("smartctl -i -H " + core::ShellQuote("/dev/" + name));
    co_await Deliver(c, DirectFindings(name, out, type));
  }
}

// Runs the controller, virtual drive and physical drive queries in turn. They do not depend on
// each other: an answer that cannot be decoded costs only its own findings.
core::Task<void> GetLsi(StorageChecks& c) {
  log::Debug("Enter", "GetLsi");
  std::string status = co_await c.Run("storcli64 show nolog J");
  co_await Deliver(c, StorcliControllerFindings(status));
  std::string vds = co_await c.Run("storcli64 /call/vall show nolog J");
  co_await Deliver(c, StorcliVdFindings(vds));
  std::string pds = co_await c.Run("storcli64 /call/eall/sall show all nolog J");
  co_await Deliver(c, StorcliPdFindings(pds));
}

core::Task<void> GetLsiMegacli(StorageChecks& c) {
  log::Debug("Enter", "GetLsiMegacli");
  std::string lds =
      co_await c.Run("MegaCli64 -LDInfo -Lall -Aall -NoLog| grep -E \"RAID Level|State|Virtual Drive:|Span Depth\"");
  auto vd = MegaCliVdFindings(lds);
  // Leaves this function after the direct check; the summary and physical drive queries are not
  // run. RaidStatus still goes on to the NVMe check.
  if (!vd) {
    co_await GetDirect(c, "direct");
    co_return;
  }
  co_await Deliver(c, std::move(*vd));
  std::string summary = co_await c.Run("MegaCli64 -ShowSummary -aALL -NoLog | grep -A 4 Controller| cut -c9-");
  co_await Deliver(c, MegaCliSummaryFindings(summary));
  std::string pds = co_await c.Run(
      "MegaCli64 -cfgdsply -aALL -NoLog | grep -E \"Drive has flagged|Inquiry Data|Device Firmware Level|Firmware "
      "state|Enclosure Device ID|Slot Number|PD Type|Media Type|Media Error Count|Predictive Failure "
      "Count|WWN:|Physical Disk:\"");
  co_await Deliver(c, MegaCliPdFindings(pds));
}

core::Task<void> GetHba(StorageChecks& c) {
  log::Debug("Enter", "GetHba");
  co_await GetDirect(c, "hba");
}

}  // namespace

// Chooses the tool from what lspci and a storcli probe print. No branch returns early, so the NVMe
// check at the end runs whichever one was taken.
core::Task<void> RaidStatus(StorageChecks& c) {
  log::Debug("Enter", "RaidStatus");
  std::string lsi = co_await c.Run("lspci |grep LSI");
  // Without an LSI line, another RAID controller is only noted on the debug path, and a host with
  // no RAID controller has its disks read directly.
  if (lsi.empty()) {
    std::string raid_bus = co_await c.Run("lspci |grep \"RAID bus controller\"");
    if (!raid_bus.empty()) {
      std::vector<std::string> no_tags;
      wire::SysEvent e = MakeEvent("disk not support", "", std::move(no_tags));
      co_await c.Emit(Path::kDebug, std::move(e));
    } else {
      co_await GetDirect(c, "direct");
    }
  } else if (lsi.find("RAID bus controller") == std::string::npos) {
    co_await GetHba(c);
  } else {
    // Used only as a test whether storcli answers for controller 0; the text is not parsed.
    // storcli is preferred when it does, and MegaCli is the fallback.
    std::string probe = co_await c.Run("storcli64 /c0 show nolog|grep -E \"Product Name|FW Version|Serial Number\"");
    if (!probe.empty()) {
      co_await GetLsi(c);
    } else if (ForceStorCli(lsi)) {
      // For a controller matched by ForceStorCli the MegaCli fallback is not tried; the lspci
      // lines are sent on the debug path instead.
      std::vector<std::string> no_tags;
      wire::SysEvent e = MakeEvent("disk not support 2", lsi, std::move(no_tags));
      co_await c.Emit(Path::kDebug, std::move(e));
    } else {
      co_await GetLsiMegacli(c);
    }
  }
  co_await NvmeStatus(c);
}

// Entry point of the periodic check. It does nothing unless the product prefix is one of two exact
// values, and otherwise makes a first pass at once, before looking at the interval.
core::Task<void> RunDiskStatusCollect(StorageChecks& c) {
  const auto& prefix = config::G.ProductPrefx;
  if (prefix != "qrtnox--" && prefix != "dpu_nox") co_return;
  log::Debug("开始采集磁盘状态信息");
  co_await RaidStatus(c);
  // Without a period only the first pass runs.
  if (config::G.DiskStatusInterval <= 0) co_return;
  core::Ticker ticker(std::chrono::seconds(config::G.DiskStatusInterval));
  while (true) {
    // The pass is awaited before the next tick is asked for, so two passes of this loop do not
    // overlap, even when one takes longer than the interval.
    co_await ticker.Tick();
    co_await RaidStatus(c);
  }
}

}  // namespace vigil::storage
