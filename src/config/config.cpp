/*
 * Builds the agent's configuration from JSON and a few host files. Load decodes the main file into
 * a fresh GlobalConfig, overlays the side files on the same object, clamps durations, and sets the
 * host paths before it resolves identity, product prefix and proxy address through them. Parse
 * moves the result into G only on success, so a failed load leaves G as it was. The interface name
 * accessors take a lock, because the list can change while the agent runs.
 */
#include "config/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "core/cmd.h"
#include "core/host_paths.h"
#include "core/json_decode.h"
#include "core/log.h"
#include "core/text.h"

namespace vigil::config {

using core::Error;
using core::Result;

GlobalConfig G;

// A shared_mutex cannot be copied, so the new object gets its own. Only the source is locked, as
// no other thread can see the new object yet.
IfConfig::IfConfig(const IfConfig& o) {
  std::shared_lock lock(o.mu_);
  DefaultIfNames = o.DefaultIfNames;
  AutoDiscoveryInterval = o.AutoDiscoveryInterval;
  AutoDiscoveryPrefix = o.AutoDiscoveryPrefix;
}

IfConfig& IfConfig::operator=(const IfConfig& o) {
  if (this == &o) return *this;
  std::vector<std::string> names;
  {
    // The names go through a local so that the two locks are never held together; otherwise a = b
    // and b = a on two threads could deadlock.
    std::shared_lock lock(o.mu_);
    names = o.DefaultIfNames;
  }
  std::unique_lock lock(mu_);
  DefaultIfNames = std::move(names);
  AutoDiscoveryInterval = o.AutoDiscoveryInterval;
  AutoDiscoveryPrefix = o.AutoDiscoveryPrefix;
  return *this;
}

// Returns a copy, so the caller can walk the list after the lock is released, even if
// SetDefaultIfNames replaces it meanwhile.
std::vector<std::string> IfConfig::GetDefaultIfNames() const {
  std::shared_lock lock(mu_);
  return DefaultIfNames;
}

size_t IfConfig::GetDefaultIfNamesLen() const {
  std::shared_lock lock(mu_);
  return DefaultIfNames.size();
}

void IfConfig::SetDefaultIfNames(std::vector<std::string> names) {
  std::unique_lock lock(mu_);
  DefaultIfNames = std::move(names);
}

bool GlobalConfig::CollectorOn(const std::string& key) const {
  // find leaves the map unchanged; operator[] would insert the missing key and does not compile on
  // a const map.
  auto it = Collector.find(key);
  return it != Collector.end() && it->second;
}

bool IsExtendedProduct(const std::string& prefix) {
  return prefix == "dpu_nox" || prefix == "dpu_lum" || prefix == kLumPrefix;
}

int64_t ClampDuration(std::string_view key, int64_t value, DurationUnit unit) {
  const bool minutes = unit == DurationUnit::kMinutes;
  // In minutes the limit is 31536000 / 60 = 525600, so 600000 minutes becomes 525600 while 600000
  // seconds passes unchanged.
  const int64_t limit = minutes ? kMaxDurationSeconds / 60 : kMaxDurationSeconds;
  if (value <= limit) return value;
  log::Warn(fmt::format("\"{}\" value {} exceeds the limit of {} {}; using the limit", key, value, limit,
                        minutes ? "min" : "s"));
  return limit;
}

bool fileExists(const std::string& path) {
  struct stat st;
  // stat follows symbolic links, so a dangling link counts as absent.
  return ::stat(path.c_str(), &st) == 0;
}

bool IsDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {

std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
  // The search resumes behind the inserted text. With ".json" replaced by "-test.json" the new
  // text contains the pattern again, and resuming at pos would loop forever.
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

// Overlays one file's text onto cfg. The text must be one object: `null`
// would otherwise decode as "nothing set" and start an agent with no settings.
Error DecodeConfigText(const std::string& text, GlobalConfig& cfg) {
  auto doc = core::ParseJson(text);
  if (doc.err) return doc.err;
  if (!doc.value.is_object()) return core::json_detail::TypeError(doc.value, "", "object");
  return core::DecodeJson(doc.value, cfg, "");
}

// Every duration of the file, after the side files: they are multiplied
// into nanoseconds later.
void ClampDurations(GlobalConfig& cfg) {
  using enum DurationUnit;
  cfg.Interval = ClampDuration("interval", cfg.Interval, kSeconds);
  cfg.ConfigInterval = ClampDuration("config_interval", cfg.ConfigInterval, kMinutes);
  cfg.LumIfInterval = ClampDuration("lumIfInterval", cfg.LumIfInterval, kSeconds);
  cfg.DiskStatusInterval = ClampDuration("diskStatusInterval", cfg.DiskStatusInterval, kSeconds);
  cfg.CollectWarmup = ClampDuration("collectWarmup", cfg.CollectWarmup, kSeconds);
  cfg.EventFlush = ClampDuration("eventFlush", cfg.EventFlush, kSeconds);
  cfg.PluginScan = ClampDuration("pluginScan", cfg.PluginScan, kSeconds);
  cfg.LinkDownStage = ClampDuration("linkDownStage", cfg.LinkDownStage, kSeconds);
  auto& discovery = cfg.CollectorConfig.If.AutoDiscoveryInterval;
  discovery = ClampDuration("collectorConfig.if.autoDiscoveryInterval", discovery, kSeconds);
  for (size_t i = 0; i < cfg.ScrapeConfigs.size(); ++i) {
    auto& sc = cfg.ScrapeConfigs[i];
    // The index in the key tells the reader of the warning which entry was cut, such as
    // scrapeConfig[2].interval.
    sc.Interval = ClampDuration(fmt::format("scrapeConfig[{}].interval", i), sc.Interval, kSeconds);
  }
}

Result<std::string> ReadTrimmed(const std::string& path) {
  auto r = core::ReadFile(path);
  if (r.err) return r.err;
  return std::string(core::TrimSpace(r.value));
}

}  // namespace

// Returns nothing, so a missing, unreadable or malformed side file does not stop Load. For
// "/etc/a.json" and "-test" the side file is "/etc/a-test.json".
void ParseExt(const std::string& path, const std::string& suffix, GlobalConfig& cfg) {
  std::string side = ReplaceAll(path, ".json", suffix + ".json");
  if (!fileExists(side)) return;
  auto text = ReadTrimmed(side);
  if (text.err) {
    log::Logln("read test configuration file", side, "fail", text.err);
    return;
  }
  if (Error err = DecodeConfigText(text.value, cfg); err) {
    log::Logln("parse test configuration file", side, "fail", err);
  }
}

Result<std::string> GetUuidByMetaData() {
  auto r = core::ReadFile(core::GetHostPaths().Sys("class/dmi/id/product_uuid"));
  if (r.err) return r.err;
  std::string out;
  out.reserve(r.value.size());
  // Works on ASCII letters alone, whatever the locale: "4C4C-00AB\n" becomes "4c4c-00ab".
  for (char c : r.value) {
    if (c == ' ' || c == '\n') continue;
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

Result<GlobalConfig> Load(const std::string& path, bool write_state, bool need_identity) {
  if (path.empty()) return Error("use -c to specify configuration file");
  if (!fileExists(path)) return Error("configuration file " + path + " is nonexistent");
  auto text = ReadTrimmed(path);
  if (text.err) return Error("read configuration file " + path + " fail " + text.err.message());

  GlobalConfig cfg;
  if (Error e = DecodeConfigText(text.value, cfg); e) {
    return Error("parse configuration file " + path + " fail " + e.message());
  }
  if (cfg.ConfigInterval == 0) cfg.ConfigInterval = 10;
  // The order decides precedence: a key set in both side files ends up with the "-user" value.
  ParseExt(path, "-test", cfg);
  ParseExt(path, "-user", cfg);
  ClampDurations(cfg);

  // Host paths first: the identity files below are read through them.
  core::HostPaths paths;
  if (!cfg.Procfs.empty()) paths.procfs = cfg.Procfs;
  if (!cfg.Sysfs.empty()) paths.sysfs = cfg.Sysfs;
  if (!cfg.Rootfs.empty()) paths.rootfs = cfg.Rootfs;
  // GetUuidByMetaData finds sysfs through this process-wide setting, so it must come before the
  // identity step. It stays in force even if Load fails further down.
  core::SetHostPaths(paths);

  std::string id_path = paths.Root("/etc/.instance_id");
  // A directory at this path is handled like a missing file: the firmware UUID becomes the
  // identity and the product becomes lum.
  if (!fileExists(id_path) || IsDir(id_path)) {
    auto uuid = GetUuidByMetaData();
    if (uuid.err) {
      Error e("read /sys/class/dmi/id/product_uuid failed, error:" + uuid.err.message());
      if (need_identity) return e;
      log::Warnf(" no instance identity on this host ({}): the agent would not start here", e.message());
    }
    cfg.Host = uuid.value;
    cfg.ProductPrefx = kLumPrefix;
  } else {
    auto id = ReadTrimmed(id_path);
    // An identity file that exists but cannot be read fails the load, whatever need_identity says.
    if (id.err) return id.err;
    cfg.Host = id.value;
  }

  if (write_state) {
    // Failing to record the identity is only logged, since cfg.Host already holds it for this run.
    if (Error e = core::ReplaceFile(paths.Root("/usr/local/vigil-nox/.instance_id"), cfg.Host); e) {
      log::Logln("write instance_id to /usr/local/vigil-nox/.instance_id fail", e);
    }
  }

  // ProductPrefx has no JSON key, so lum at this point can only come from the UUID branch above,
  // and the type file is then not consulted.
  if (cfg.ProductPrefx != kLumPrefix) {
    auto type = ReadTrimmed(paths.Root("/etc/.instance_type"));
    // An unreadable type file and a blank one end the same way, with kDefaultPrefix.
    cfg.ProductPrefx = type.err ? "" : type.value;
    if (cfg.ProductPrefx.empty()) cfg.ProductPrefx = kDefaultPrefix;
  }

  std::string proxy_path = paths.Root("/etc/.proxy_address");
  if (fileExists(proxy_path)) {
    auto proxy = ReadTrimmed(proxy_path);
    if (proxy.err) {
      log::Logf("read /etc/.proxy_address error:{}\n", proxy.err.message());
    } else {
      // The proxy file outranks push and report from the main file and both side files.
      cfg.Push = proxy.value;
      cfg.Report = proxy.value;
      log::Logf("read proxy address: {}\n", proxy.value);
    }
  }

  if (!cfg.DisableDefault) {
    const auto& rules = DefaultDMsgConfig();
    for (auto& lc : cfg.LogCollectors) {
      // Only enabled collectors without a path get the built-in rules, placed after the rules they
      // already have.
      if (lc.Path.empty() && lc.Enable) lc.MessageConfigs.insert(lc.MessageConfigs.end(), rules.begin(), rules.end());
    }
  }

  if (cfg.PprofListen.empty()) cfg.PprofListen = kDefaultPprofListen;
  NormaliseBufferKeys(cfg);
  return cfg;
}

Error Parse(const std::string& path, bool write_state) {
  Result<GlobalConfig> cfg = Load(path, write_state);
  if (cfg.err) return cfg.err;
  // IfConfig declares copy operations only, so this move still copies the interface settings,
  // through its locking operator=.
  G = std::move(cfg.value);
  log::SetDebugEnabled(G.Debug);
  core::SetCommandPath(G.PathEnv);
  log::Logln("load configuration file", path, "successfully");
  return {};
}

void NormaliseBufferKeys(GlobalConfig& cfg) {
  auto cap = [](const char* key, int64_t& v, int64_t fallback) {
    // A negative value means the key is absent and takes the default silently. A value from 0 up
    // to the minimum is raised with a log line: 4096 becomes 1048576.
    if (v < 0) {
      v = fallback;
    } else if (v < kMinBufferBytes) {
      log::Logf("[W] config: {} {} is below 1 MiB; 1 MiB ({} bytes) is used", key, v, kMinBufferBytes);
      v = kMinBufferBytes;
    }
  };
  cap("bufferMemory", cfg.BufferMemory, kDefaultBufferMemory);
  cap("bufferDisk", cfg.BufferDisk, kDefaultBufferDisk);
  if (cfg.BufferMaxAge < 0) {
    cfg.BufferMaxAge = kDefaultBufferMaxAge;
  } else if (cfg.BufferMaxAge == 0 || cfg.BufferMaxAge > kMaxDurationSeconds) {
    // Zero takes the default, 86400, and not the lower bound of 1, while 40000000 is cut to
    // 31536000. The result is held apart so the message can still show the rejected value.
    const int64_t used = cfg.BufferMaxAge == 0 ? kDefaultBufferMaxAge : kMaxDurationSeconds;
    log::Logf("[W] config: bufferMaxAge {} is out of range (1 to {} seconds); {} is used", cfg.BufferMaxAge,
              kMaxDurationSeconds, used);
    cfg.BufferMaxAge = used;
  }
}

}  // namespace vigil::config
