/*
 * Judges a configuration file and gathers the findings in one CheckReport. The file is read twice:
 * first through config::Load, whose captured log lines become warnings, then as plain JSON, which
 * Walk compares with the fields that Describe names. A load error ends the check at once.
 * Otherwise each later section reads the loaded GlobalConfig and appends what it finds, so one run
 * reports the mistakes of every section, in the order of the checks.
 */
#include "cli/check.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <nlohmann/json.hpp>
#include <string_view>
#include <type_traits>

#include "core/http_server.h"
#include "core/json_decode.h"
#include "core/log.h"
#include "core/text.h"
#include "logwatch/start_time.h"
#include "remote/remote_write.h"

namespace vigil::cli {
namespace {

using config::GlobalConfig;
using nlohmann::json;
using core::json_detail::EqualFoldAscii;
using core::json_detail::Join;

// The collector switches the agent knows.
const std::vector<std::string>& CollectorKeys() {
  // CheckConfigFile compares these names with case respected. A switch missing from the list is
  // reported as ignored, so a new collector has to be added here too.
  static const std::vector<std::string> keys = {"cpu", "mem",  "load", "io",       "df",    "net",  "port",
                                                "proc", "gpu", "npu", "disk", "io_event", "if_ms", "scrape"};
  return keys;
}

// The path runs from the document root, with list positions in brackets, as in
// logCollectors[0].pth; nearest is empty when no known key is close enough to suggest.
struct Unknown {
  std::string path;
  std::string nearest;
};

// Walks a JSON value alongside the field it decodes onto, collecting the
// object keys no field takes.
template <class T>
requires(std::is_arithmetic_v<T> || std::is_same_v<T, std::string> || std::is_same_v<T, json>)
void Walk(const json&, T&, const std::string&, std::vector<Unknown>&) {}
// The overloads for lists, maps and records recurse into one another, as a list can hold records
// and a record can hold lists, so all three are declared before the first body.
template <class T>
void Walk(const json& j, std::vector<T>&, const std::string& path, std::vector<Unknown>& out);
template <class T>
void Walk(const json& j, std::map<std::string, T>&, const std::string& path, std::vector<Unknown>& out);
template <class R>
requires requires(R& r, int& v) { Describe(v, r); }
void Walk(const json& j, R& rec, const std::string& path, std::vector<Unknown>& out);

template <class T>
void Walk(const json& j, std::vector<T>&, const std::string& path, std::vector<Unknown>& out) {
  // A value of the wrong shape gives no finding: the walk judges key names only, and type errors
  // come from the load.
  if (!j.is_array()) return;
  for (size_t i = 0; i < j.size(); ++i) {
    // No value is decoded into the item. A default one is enough for Describe to name the fields
    // of the element type.
    T item{};
    Walk(j[i], item, path + "[" + std::to_string(i) + "]", out);
  }
}

template <class T>
void Walk(const json& j, std::map<std::string, T>&, const std::string& path, std::vector<Unknown>& out) {
  if (!j.is_object()) return;
  for (const auto& [k, v] : j.items()) {
    // Any key is accepted in a map, so k itself is not reported; only what lies under it is
    // searched.
    T item{};
    Walk(v, item, Join(path, k), out);
  }
}

template <class R>
requires requires(R& r, int& v) { Describe(v, r); }
void Walk(const json& j, R& rec, const std::string& path, std::vector<Unknown>& out) {
  if (!j.is_object()) return;
  // Describe is run with two visitors: once to gather all field names for the suggestion, then
  // once per key to find the field that takes it.
  std::vector<std::string> known;
  auto names = [&known](std::string_view name, auto&) { known.emplace_back(name); };
  Describe(names, rec);
  for (const auto& item : j.items()) {
    const std::string& k = item.key();
    const json& v = item.value();
    bool matched = false;
    auto field = [&](std::string_view name, auto& f) {
      // After a match the remaining fields are skipped, so the first field equal to the key, ASCII
      // case aside, takes it. The path goes on with the field's spelling, not the file's.
      if (matched || !EqualFoldAscii(k, name)) return;
      matched = true;
      Walk(v, f, Join(path, name), out);
    };
    Describe(field, rec);
    // Nothing below an unknown key is walked, so a misspelt section gives one finding and not one
    // for each key inside it.
    if (!matched) out.push_back({Join(path, k), NearestKey(k, known)});
  }
}

// Edit distance with letter case ignored, kept in a single row: after round i, row[j] is the cost
// of turning the first i characters of a into the first j of b. From "pus" to "push" it is 1, one
// insertion.
size_t Distance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      // Saved before row[j] is overwritten, because the next column needs it as its diagonal
      // neighbour.
      const size_t up = row[j];
      const bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                        std::tolower(static_cast<unsigned char>(b[j - 1]));
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (same ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

// stat follows symbolic links, so a link to a directory counts. A path that is missing or cannot
// be examined gives false.
bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// "host:port" with a port of 1 to 65535.
bool ValidEndpoint(const std::string& s) {
  // The last colon splits the text, so the host may hold colons itself. The host must not be empty
  // but is not examined further.
  const size_t colon = s.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == s.size()) return false;
  const std::string_view port = std::string_view(s).substr(colon + 1);
  if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  // Only one to five digits get here, so std::stoi can neither throw nor overflow; 70000 is
  // converted and then refused by the range.
  const int n = std::stoi(std::string(port));
  return n >= 1 && n <= 65535;
}

// A log line without its date and source prefix.
std::string LineText(std::string_view line) {
  while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  // "YYYY/MM/DD hh:mm:ss file.cpp:LINE: text"
  size_t at = line.find(": ", 20);
  // Offset 20 lies just past the 19 characters of date and time and their space, so the first ": "
  // from there ends the source prefix. With none found the line is kept whole.
  return std::string(at == std::string_view::npos ? line : line.substr(at + 2));
}

}  // namespace

// A key is close within max(2, length / 4) edits: 8 characters allow 2, 16 allow 4. On a tie the
// key listed first wins, because only a smaller distance replaces the best.
std::string NearestKey(const std::string& unknown, const std::vector<std::string>& known) {
  std::string best;
  size_t best_d = std::max<size_t>(2, unknown.size() / 4) + 1;
  for (const auto& k : known) {
    const size_t d = Distance(unknown, k);
    if (d < best_d) {
      best_d = d;
      best = k;
    }
  }
  return best;
}

std::vector<std::string> UnknownConfigKeys(const nlohmann::json& doc) {
  std::vector<Unknown> found;
  GlobalConfig cfg;
  Walk(doc, cfg, "", found);
  std::vector<std::string> out;
  for (auto& u : found) out.push_back(std::move(u.path));
  return out;
}

bool CheckReport::ok() const {
  return std::none_of(findings.begin(), findings.end(), [](const Finding& f) { return f.level == Finding::kError; });
}

std::string CheckReport::Text(const std::string& path) const {
  std::string out;
  size_t errors = 0, warnings = 0;
  for (const auto& f : findings) {
    out += (f.level == Finding::kError ? "error: " : "warning: ") + f.text + "\n";
    (f.level == Finding::kError ? errors : warnings)++;
  }
  // Errors alone decide the verdict; a report with nothing but warnings still ends in OK, with
  // their count.
  if (errors) {
    out += fmt::format("{}: {} error{}, {} warning{}: the agent would not start\n", path, errors,
                       errors == 1 ? "" : "s", warnings, warnings == 1 ? "" : "s");
  } else {
    out += fmt::format("{}: OK, {} warning{}\n", path, warnings, warnings == 1 ? "" : "s");
  }
  return out;
}

CheckReport CheckConfigFile(const std::string& path) {
  CheckReport r;
  auto error = [&r](std::string t) { r.findings.push_back({Finding::kError, std::move(t)}); };
  auto warn = [&r](std::string t) { r.findings.push_back({Finding::kWarning, std::move(t)}); };

  // What the loader would log becomes warnings.
  std::string logged;
  const log::LogTarget before = log::SetLogOutput(
      [](std::string_view line, void* ctx) { static_cast<std::string*>(ctx)->append(line); }, &logged);
  core::Result<GlobalConfig> loaded = config::Load(path, false, false);
  // Put back right after the load: the callback appends to a local string, which must not be
  // written to once this function has returned.
  log::SetLogOutput(before.out, before.ctx);
  for (std::string_view rest = logged; !rest.empty();) {
    const size_t nl = rest.find('\n');
    // For a last line without a newline nl is npos, so substr takes all that is left and rest
    // becomes empty, which ends the loop.
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // Warnings and failures the start would log; its notes are left out.
    const std::string text = LineText(line);
    if (text.rfind("[W]", 0) == 0) {
      // Drops the tag and one blank after it: four characters of "[W] text", three of "[W]text".
      warn(text.substr(text.size() > 3 && text[3] == ' ' ? 4 : 3));
    } else if (text.find("fail") != std::string::npos || text.find("error") != std::string::npos) {
      warn(text);
    }
  }
  // The checks below need loaded values, so they are skipped. Warnings logged before the failure
  // are already in the report.
  if (loaded.err) {
    error(loaded.err.message());
    return r;
  }
  const GlobalConfig& cfg = loaded.value;

  // Keys nothing takes (the main file; side files are decoded the same way).
  if (auto text = core::ReadFile(path); !text.err) {
    // cfg no longer shows which keys were dropped, hence this second look at the raw document. If
    // reading or parsing fails here, no finding is added.
    if (auto doc = core::ParseJson(text.value); !doc.err) {
      std::vector<Unknown> unknown;
      GlobalConfig shape;
      Walk(doc.value, shape, "", unknown);
      for (const auto& u : unknown) {
        warn(fmt::format("unknown key \"{}\" is ignored{}", u.path,
                         u.nearest.empty() ? "" : fmt::format(" (did you mean \"{}\"?)", u.nearest)));
      }
    }
  }
  // The walk lets any name in this table pass, so the names are compared here. The value is not
  // looked at: an unknown collector that is switched off is reported too.
  for (const auto& [name, on] : cfg.Collector) {
    if (std::find(CollectorKeys().begin(), CollectorKeys().end(), name) != CollectorKeys().end()) continue;
    const std::string near = NearestKey(name, CollectorKeys());
    warn(fmt::format("unknown collector \"collector.{}\" is ignored{}", name,
                     near.empty() ? "" : fmt::format(" (did you mean \"{}\"?)", near)));
  }

  // Addresses.
  if (cfg.Push.empty()) {
    warn("\"push\" is empty: no metric or event will be sent");
  } else if (!ValidEndpoint(cfg.Push)) {
    error(fmt::format("\"push\" {} is no \"host:port\" address", cfg.Push));
  }
  if (!cfg.Report.empty() && !ValidEndpoint(cfg.Report)) {
    error(fmt::format("\"report\" {} is no \"host:port\" address", cfg.Report));
  }
  // Unlike push and report, an empty value is not exempt here: it fails ValidEndpoint and is an
  // error.
  if (!ValidEndpoint(cfg.PprofListen)) error(fmt::format("\"pprofListen\" {} is no \"host:port\" address", cfg.PprofListen));
  if (!cfg.StatusListen.empty()) {
    auto addr = core::ParseListenAddress(cfg.StatusListen);
    if (addr.err) {
      error(fmt::format("\"statusListen\" {} is no \"host:port\" address", cfg.StatusListen));
    } else if (addr.value.host != "localhost" && addr.value.host != "::1" && !addr.value.host.starts_with("127.")) {
      // Only localhost, ::1 and hosts starting with 127. count as local, so a host left out, as in
      // ":5591", brings this warning.
      warn(
          fmt::format("\"statusListen\" {} is reachable beyond this host: /metrics and /health have no "
                      "authentication",
                      cfg.StatusListen));
    }
  }
  if (cfg.AgentMetricsInterval < -1) {
    warn(fmt::format("\"agentMetricsInterval\" {} is negative: the default of 60 seconds applies",
                     cfg.AgentMetricsInterval));
  }
  for (const auto& rw : cfg.RemoteWrite) {
    // The settings are built only for the error they may return; each bad entry adds its own
    // finding.
    if (auto s = remote::SettingsFrom(rw, 1); s.err) error(s.err.message());
  }

  // Ranges.
  for (auto [key, v] : {std::pair<const char*, int64_t>{"interval", cfg.Interval}, {"config_interval", cfg.ConfigInterval},
                        {"lumIfInterval", cfg.LumIfInterval}, {"diskStatusInterval", cfg.DiskStatusInterval}}) {
    // Zero passes without a finding; only values below it are reported.
    if (v < 0) warn(fmt::format("\"{}\" {} is negative: what it times does not run", key, v));
  }

  // Paths.
  for (auto [key, p] : {std::pair<const char*, std::string>{"procfs", cfg.Procfs}, {"sysfs", cfg.Sysfs},
                        {"rootfs", cfg.Rootfs}}) {
    if (!p.empty() && !IsDirectory(p)) warn(fmt::format("\"{}\" {} is not a directory: what is read there is missing", key, p));
  }
  if (!cfg.Plugin.empty() && !IsDirectory(cfg.Plugin)) {
    warn(fmt::format("\"plugin\" {} is not a directory: no plugin runs until it is", cfg.Plugin));
  }
  if (!cfg.BufferDir.empty()) {
    struct stat st;
    // The slash is kept: "/var/lib/buf" gives "/var/lib/". Without a slash, npos + 1 wraps to 0
    // and the parent is empty.
    const std::string parent = cfg.BufferDir.substr(0, cfg.BufferDir.find_last_of('/') + 1);
    // A path that exists must be a directory itself. A missing one passes if its parent is a
    // directory or if it names no parent.
    if (::stat(cfg.BufferDir.c_str(), &st) == 0 ? !S_ISDIR(st.st_mode)
                                                 : !parent.empty() && !IsDirectory(parent)) {
      warn(fmt::format("\"bufferDir\" {} cannot be a directory: the agent holds in memory only", cfg.BufferDir));
    }
  }

  // Log rules.
  RE2::Options opts;
  // Keeps RE2 from logging bad patterns on its own; they are reported as findings instead.
  opts.set_log_errors(false);
  for (size_t i = 0; i < cfg.LogCollectors.size(); ++i) {
    const auto& lc = cfg.LogCollectors[i];
    // Lookback and delay are tested for enabled rules only, while the patterns below are compiled
    // for disabled ones as well.
    if (lc.Enable) {
      auto start = logwatch::GetStartTime(std::chrono::system_clock::now(), {}, lc.Lookback, lc.Delay);
      if (start.err) {
        error(fmt::format("logCollectors[{}]: {}: the agent would exit when the collector starts", i,
                          start.err.message()));
      }
    }
    for (size_t m = 0; m < lc.MessageConfigs.size(); ++m) {
      const auto& mc = lc.MessageConfigs[m];
      for (size_t k = 0; k < mc.Regs.size(); ++k) {
        RE2 re(mc.Regs[k], opts);
        if (!re.ok()) {
          // The positions count from zero, so regs[1] is the second pattern of its list.
          error(fmt::format("logCollectors[{}].messageConfig[{}].regs[{}] {} does not compile: {}", i, m, k,
                            mc.Regs[k], re.error()));
        }
      }
    }
  }
  return r;
}

}  // namespace vigil::cli
