/*
 * Builds three lookup tables keyed by fault number as decimal text: Xid entries from rows written
 * out below, NVSwitch error names parsed from compiled-in text, and severities from lists of
 * numbers. Each accessor at the end holds its table in a function-local static and runs the
 * matching builder on the first call only. The name and severity tables are built apart and share
 * nothing but their key format, so a number can have a name and no severity.
 */
#include "gpu/xid.h"

#include <string_view>

namespace vigil::gpu {
namespace {

// The NVSwitch names, compiled in from nvswitch-sxid-names.tsv.
constexpr std::string_view kSXidNamesTsv =
#include "sxid_names.inc"
    ;

// Keys that share a description and causes are listed together.
struct XidRow {
  // Decimal text without leading zeros, exactly as a reader will look it up. This field and causes
  // have the same type, so swapping the two in a row would still compile.
  std::vector<std::string> keys;
  std::string description;
  // An empty list is valid, as for Xid 54, and reaches the finished entry as an empty list.
  std::vector<std::string> causes;
};

// Spreads the grouped rows into one map entry per key. To add an Xid that matches an existing row
// in both description and causes, add its key to that row; if either differs it needs its own row.
// That is why "GPU stopped processing" appears three times, for 8, 43 and 46, each with other
// causes.
std::map<std::string, Xid> BuildXidMap() {
  // Needed only while the map is built: the entries get their own copies of the strings, and the
  // rows are freed on return.
  const std::vector<XidRow> rows = {
      {{"1", "2", "3", "6", "11"},
       "Invalid or corrupted push buffer stream",
       {"DriverError", "SystemMemoryCorruption", "BusError", "FBCorruption"}},
      {{"4"},
       "Invalid or corrupted push buffer stream / GPU semaphore timeout",
       {"DriverError", "SystemMemoryCorruption", "BusError", "FBCorruption"}},
      {{"7"}, "Invalid or corrupted push buffer address", {"DriverError", "BusError", "FBCorruption"}},
      {{"8"}, "GPU stopped processing", {"DriverError", "UserAppError", "BusError", "ThermalIssue"}},
      {{"9"}, "DriverError programming GPU", {"DriverError"}},
      {{"12"}, "DriverError handling GPU exception", {"DriverError"}},
      {{"13"},
       "Graphics Engine Exception",
       {"HWError", "DriverError", "UserAppError", "SystemMemoryCorruption", "BusError", "ThermalIssue",
        "FBCorruption"}},
      {{"16"}, "Display engine hung", {"DriverError"}},
      {{"18"}, "Bus mastering disabled in PCI Config Space", {"DriverError"}},
      {{"19"}, "Display Engine error", {"DriverError"}},
      {{"20"},
       "Invalid or corrupted Mpeg push buffer",
       {"DriverError", "SystemMemoryCorruption", "BusError", "FBCorruption"}},
      {{"21"},
       "Invalid or corrupted Motion Estimation push buffer",
       {"DriverError", "SystemMemoryCorruption", "BusError", "FBCorruption"}},
      {{"22"},
       "Invalid or corrupted Video Processor push buffer",
       {"DriverError", "SystemMemoryCorruption", "BusError", "FBCorruption"}},
      {{"24"},
       "GPU semaphore timeout",
       {"DriverError", "UserAppError", "SystemMemoryCorruption", "BusError", "ThermalIssue", "FBCorruption"}},
      {{"25"},
       "Invalid or illegal push buffer stream",
       {"DriverError", "UserAppError", "SystemMemoryCorruption", "BusError", "FBCorruption"}},
      {{"26"}, "Framebuffer timeout", {"DriverError"}},
      {{"27", "28", "29", "34", "35", "36", "42", "47", "60"}, "Video processor exception", {"DriverError"}},
      {{"30"}, "GPU semaphore access error", {"DriverError"}},
      {{"31"}, "GPU memory page fault", {"HWError", "DriverError", "UserAppError"}},
      {{"32"},
       "Invalid or corrupted push buffer stream",
       {"DriverError", "SystemMemoryCorruption", "BusError", "ThermalIssue", "FBCorruption"}},
      {{"33"}, "Internal microcontroller error", {"DriverError"}},
      {{"37"}, "Driver firmware error", {"DriverError", "SystemMemoryCorruption", "BusError"}},
      {{"38"}, "Driver firmware error", {"DriverError"}},
      {{"43"}, "GPU stopped processing", {"DriverError", "UserAppError"}},
      {{"44"}, "Graphics Engine fault during context switch", {"DriverError"}},
      {{"45"},
       "Preemptive cleanup due to previous errors  Most likely to see when running multiple cuda applications and "
       "hitting a DBE",
       {"DriverError"}},
      {{"46"}, "GPU stopped processing", {"DriverError"}},
      {{"48"}, "Double Bit ECC Error", {"HWError"}},
      {{"54"}, "Auxiliary power is not connected to the GPU board", {}},
      {{"56"}, "Display Engine error", {"HWError", "DriverError"}},
      {{"57"}, "Error programming video memory interface", {"HWError", "DriverError", "FBCorruption"}},
      {{"58"},
       "Unstable video memory interface detected / EDC error  clarified in printout",
       {"HWError", "DriverError"}},
      {{"59"}, "Internal microcontroller error (older drivers)", {"DriverError"}},
      {{"61"}, "Internal micro controller breakpoint/warning (newer drivers)", {"DriverError"}},
      {{"62"}, "Internal micro controller halt (newer drivers)", {"HWError", "DriverError", "ThermalIssue"}},
      {{"63"}, "ECC page retirement or row remapping recording event", {"HWError", "DriverError", "FBCorruption"}},
      {{"64"}, "ECC page retirement or row remapper recording failure", {"HWError", "DriverError"}},
      {{"65"}, "Video processor exception", {"HWError", "DriverError"}},
      {{"66", "67"}, "Illegal access by driver", {"DriverError", "UserAppError"}},
      {{"68"}, "NVDEC0 Exception", {"HWError", "DriverError"}},
      {{"69"}, "Graphics Engine class error", {"HWError", "DriverError"}},
      {{"70"}, "CE3: Unknown Error", {"HWError", "DriverError"}},
      {{"71"}, "CE4: Unknown Error", {"HWError", "DriverError"}},
      {{"72"}, "CE5: Unknown Error", {"HWError", "DriverError"}},
      {{"73"}, "NVENC2 Error", {"HWError", "DriverError"}},
      {{"74"}, "NVLINK Error", {"HWError", "DriverError", "BusError"}},
      {{"75"}, "CE6: Unknown Error", {"HWError", "DriverError"}},
      {{"76"}, "CE7: Unknown Error", {"HWError", "DriverError"}},
      {{"77"}, "CE8: Unknown Error", {"HWError", "DriverError"}},
      {{"78"}, "vGPU Start Error", {"DriverError"}},
      {{"79"},
       "GPU has fallen off the bus",
       {"HWError", "DriverError", "SystemMemoryCorruption", "BusError", "ThermalIssue"}},
      {{"80"}, "Corrupted data sent to GPU", {"HWError", "DriverError", "SystemMemoryCorruption", "BusError"}},
      {{"81"}, "VGA Subsystem Error", {"HWError"}},
      {{"82"}, "NVJPG0 Error", {"HWError", "DriverError"}},
      {{"83"}, "NVDEC1 Error", {"HWError", "DriverError"}},
      {{"84"}, "NVDEC2 Error", {"HWError", "DriverError"}},
      {{"85"}, "CE9: Unknown Error", {"HWError", "DriverError"}},
      {{"86"}, "OFA Exception", {"HWError", "DriverError"}},
      {{"88"}, "NVDEC3 Error", {"HWError", "DriverError"}},
      {{"89"}, "NVDEC4 Error", {"HWError", "DriverError"}},
      {{"92"}, "High single bit ECC error rate", {"HWError", "DriverError"}},
      {{"93"}, "Non fatal violation of provisioned InfoROM wear limit", {"DriverError", "UserAppError"}},
      {{"94"}, "Contained ECC error", {"HWError", "DriverError", "FBCorruption"}},
      {{"95"}, "Uncontained ECC error", {"HWError", "DriverError", "FBCorruption"}},
      {{"96"}, "NVDEC5 Error", {"HWError", "DriverError"}},
      {{"97"}, "NVDEC6 Error", {"HWError", "DriverError"}},
      {{"98"}, "NVDEC7 Error", {"HWError", "DriverError"}},
      {{"99"}, "NVJPG1 Error", {"HWError", "DriverError"}},
      {{"100"}, "NVJPG2 Error", {"HWError", "DriverError"}},
      {{"101"}, "NVJPG3 Error", {"HWError", "DriverError"}},
      {{"102"}, "NVJPG4 Error", {"HWError", "DriverError"}},
      {{"103"}, "NVJPG5 Error", {"HWError", "DriverError"}},
      {{"104"}, "NVJPG6 Error", {"HWError", "DriverError"}},
      {{"105"}, "NVJPG7 Error", {"HWError", "DriverError"}},
      {{"106"}, "SMBPBI Test Message", {"UserAppError"}},
      {{"107"}, "SMBPBI Test Message Silent", {"UserAppError"}},
      {{"109"},
       "Context Switch Timeout Error",
       {"HWError", "DriverError", "UserAppError", "SystemMemoryCorruption", "BusError", "ThermalIssue",
        "FBCorruption"}},
      {{"110"}, "Security Fault Error", {"HWError"}},
      {{"111"}, "Display Bundle Error Event", {"HWError", "DriverError", "BusError"}},
      {{"112"}, "Display Supervisor Error", {"HWError", "DriverError"}},
      {{"113"}, "DP Link Training Error", {"HWError", "DriverError"}},
      {{"114"}, "Display Pipeline Underflow Error", {"HWError", "DriverError", "FBCorruption"}},
      {{"115"}, "Display Core Channel Error", {"HWError", "DriverError"}},
      {{"116"}, "Display Window Channel Error", {"HWError", "DriverError"}},
      {{"117"}, "Display Cursor Channel Error", {"HWError", "DriverError"}},
      {{"118"}, "Display Pixel Pipeline Error", {"HWError", "DriverError"}},
      {{"119"},
       "GSP RPC Timeout",
       {"HWError", "DriverError", "SystemMemoryCorruption", "BusError", "ThermalIssue", "FBCorruption"}},
      {{"120"},
       "GSP Error",
       {"HWError", "DriverError", "SystemMemoryCorruption", "BusError", "ThermalIssue", "FBCorruption"}},
      {{"121"}, "C2C Link Error", {"HWError", "BusError"}},
      {{"122"}, "SPI PMU RPC Read Failure", {"HWError", "DriverError"}},
      {{"123"}, "SPI PMU RPC Write Failure", {"HWError", "DriverError"}},
      {{"124"}, "SPI PMU RPC Erase Failure", {"HWError", "DriverError"}},
      {{"125"}, "Inforom FS Failure", {"HWError", "DriverError"}},
      {{"140"}, "Unrecovered ECC Error", {"HWError", "DriverError", "FBCorruption"}},
      {{"143"}, "GPU Initialization Failure", {"HWError", "DriverError", "FBCorruption"}},
  };
  // The map sorts keys as text, so "100" comes before "2". Lookups do not care, but a loop over
  // the map does not run in numeric order.
  std::map<std::string, Xid> m;
  for (const auto& row : rows) {
    // Each key gets a full entry that repeats its own number, so the row for 66 and 67 gives two
    // entries equal but for xid. The braces fill Xid by position, and its first two fields are
    // both strings, so reordering them in the struct would swap number and description without a
    // compile error. A key listed twice would take the later row.
    for (const auto& key : row.keys) m[key] = Xid{key, row.description, row.causes};
  }
  return m;
}

// Decides whether the text before the tab can be a table key. Signs, blanks and letters are all
// refused, so a heading line with a word in its first column yields no entry. Length and leading
// zeros are not checked.
bool AllDigits(std::string_view s) {
  // Without this an empty key would pass, because the loop below would find nothing to refuse.
  if (s.empty()) return false;
  for (char c : s) {
    // Compares with the ASCII digits directly, so the result does not depend on the locale and
    // bytes above 127 need no cast, as they would with isdigit.
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A line that is not "number<TAB>name" is left out; the table's tests count
// the entries, so a damaged data file fails the build's tests.
std::map<std::string, std::string> ParseSXidNames(std::string_view text) {
  // Each pass cuts one line off the front of text, which is a view, so nothing is copied until an
  // entry is stored. For the line "10000<TAB>NVSWITCH_ERR_HW_HOST" the tab is at 5, the key is the
  // five characters before it and the name is all that follows.
  std::map<std::string, std::string> m;
  while (!text.empty()) {
    size_t end = text.find('\n');
    // On a last line without a newline, end is npos and substr takes the rest of the text.
    std::string_view line = text.substr(0, end);
    // Moves on before the line is checked, so the continue statements below cannot loop on the
    // same line. The npos case needs its own branch: npos + 1 wraps to 0, and substr(0) would
    // return the same text for ever. With a newline as the last character, end + 1 equals the
    // size, which substr accepts and answers with an empty view.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    size_t tab = line.find('\t');
    // Blank lines leave here too, since they hold no tab.
    if (tab == std::string_view::npos) continue;
    // Only the first tab separates; nothing is trimmed, so a further tab or a trailing blank would
    // become part of the name.
    std::string_view key = line.substr(0, tab), name = line.substr(tab + 1);
    if (!AllDigits(key) || name.empty()) continue;
    // Copies both views into strings owned by the map. emplace keeps the first of two lines with
    // the same number, unlike the assignments in the other two builders, where the last one wins.
    m.emplace(key, name);
  }
  return m;
}

// Files each listed number under its severity. Numbers in none of the lists get no entry, so a
// reader has to expect a failed lookup even for an SXid that has a name, such as 26008.
std::map<std::string, std::string> BuildSXidLevelMap() {
  std::map<std::string, std::string> m;
  // Turns the numbers into the text keys that the name table uses too. It assigns, so a number put
  // in two lists would silently end up with the level of the later call; keep the lists disjoint.
  auto set = [&m](const std::vector<int>& keys, const std::string& level) {
    for (int k : keys) m[std::to_string(k)] = level;
  };
  set({11004, 11012, 11021, 11022, 11023, 12021, 12023, 12028, 15008, 15011, 19049, 19055, 19057,
       19059, 19062, 19065, 19068, 19071, 19084, 20001, 20012, 22013, 24001, 24002, 24003},
      "NonFatal");
  set({11001, 11009, 11013, 11018, 11019, 11020, 12001, 12002, 12022, 12024, 12025, 12026, 12027, 12030,
       12031, 12032, 14017, 15001, 15006, 15009, 15010, 15012, 15013, 19047, 19048, 19054, 19056, 19058,
       19060, 19061, 19063, 19064, 19066, 19067, 19069, 19070, 20034, 22012, 24004, 24005, 24006, 24007},
      "Fatal");
  // Not const because the loop below extends it before it is filed.
  std::vector<int> always = {12020, 22003, 22011};
  // Adds the 17 numbers 23001 to 23017, both ends included, which with the three above makes 20.
  // 23000 is left out on purpose of the range: the name table gives it to the unit itself, and it
  // has no level.
  for (int k = 23001; k <= 23017; ++k) always.push_back(k);
  set(always, "AlwaysFatal");
  set({10001, 10002, 10003, 10004, 10005}, "Notable");
  return m;
}

}  // namespace

// Returns a reference to the one shared map, so entries found in it can be held without copying
// until the statics are destroyed at exit. The map is const, so readers use find or count;
// operator[] would not compile.
const std::map<std::string, Xid>& XidMap() {
  static const std::map<std::string, Xid> m = BuildXidMap();
  return m;
}

// Can be called even while other statics are being initialised: the text it parses is a constexpr
// view, ready before any code runs.
const std::map<std::string, std::string>& SXidMap() {
  static const std::map<std::string, std::string> m = ParseSXidNames(kSXidNamesTsv);
  return m;
}

// The levels are plain strings compared by spelling and case, so changing one here also means
// changing whatever compares against it.
const std::map<std::string, std::string>& SXidLevelMap() {
  static const std::map<std::string, std::string> m = BuildSXidLevelMap();
  return m;
}

}  // namespace vigil::gpu
