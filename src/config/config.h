#pragma once
// The agent's configuration: one JSON file plus two optional side files
// ("-test", then "-user"), loaded once at start into the process-wide `G`,
// together with the instance identity and the product prefix.

#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "config/models.h"
#include "core/result.h"

namespace vigil::config {

// Network-interface collector settings. DefaultIfNames is replaced at run
// time by interface discovery, so it is read and written only through the
// three operations below, under the lock.
class IfConfig {
 public:
  IfConfig() = default;
  IfConfig(const IfConfig& o);
  IfConfig& operator=(const IfConfig& o);

  std::vector<std::string> GetDefaultIfNames() const;
  size_t GetDefaultIfNamesLen() const;
  void SetDefaultIfNames(std::vector<std::string> names);

  std::vector<std::string> DefaultIfNames;  // decoding target; use the operations once running
  int64_t AutoDiscoveryInterval = 0;
  std::vector<std::string> AutoDiscoveryPrefix;

 private:
  mutable std::shared_mutex mu_;
};
template <class V>
void Describe(V& v, IfConfig& r) {
  v("defaultIfNames", r.DefaultIfNames);
  v("autoDiscoveryInterval", r.AutoDiscoveryInterval);
  v("autoDiscoveryPrefix", r.AutoDiscoveryPrefix);
}

struct CollectorConfigRecord {
  IfConfig If;
};
template <class V>
void Describe(V& v, CollectorConfigRecord& r) {
  v("if", r.If);
}

struct DebugConfRecord {
  int64_t GpuNum = 0;
};
template <class V>
void Describe(V& v, DebugConfRecord& r) {
  v("gpu_num", r.GpuNum);
}

struct GlobalConfig {
  bool Debug = false;
  bool Pprof = false;
  std::string Push;    // "host:port" of metrics, events and "get config"
  std::string Report;  // "host:port" of the host report
  std::string PathEnv;
  std::string NewestSequenceNumber;
  int64_t Interval = 0;        // seconds; 0 = groups without their own interval do not run
  int64_t ConfigInterval = 0;  // minutes; 10 when absent or 0
  int64_t LumIfInterval = 0;
  int64_t DiskStatusInterval = 0;
  std::string Host;         // instance identity (always from the identity files)
  std::string ProductPrefx;  // product prefix (never from the file)
  std::vector<std::string> AttachTags;
  std::string Plugin;
  std::map<std::string, bool> Collector;
  CollectorConfigRecord CollectorConfig;
  std::vector<LogCollector> LogCollectors;
  bool DisableDefault = false;
  std::vector<ScrapeConfig> ScrapeConfigs;
  std::string SysPrefix;
  DebugConfRecord DebugConf;

  // Extension keys of this agent.
  std::string Procfs;        // "procfs": where /proc is (default "/proc")
  std::string Sysfs;         // "sysfs": where /sys is (default "/sys")
  std::string Rootfs;        // "rootfs": prefix of the other host paths (default "/")
  std::string PprofListen;   // "pprofListen": profiling address (default "127.0.0.1:5590")
  int64_t CollectWarmup = -1;  // "collectWarmup": seconds before the groups start (default 60)
  int64_t EventFlush = -1;     // "eventFlush": seconds between event pushes (default 10)
  int64_t PluginScan = -1;     // "pluginScan": seconds between scans of the plugin directory (default 10)
  int64_t LinkDownStage = -1;  // "linkDownStage": seconds a link is down before its first fault event (default 30)
  // The outbound buffer: memory cap, spool directory ("" = none), spool cap
  // and age limit. -1: absent (the defaults apply).
  int64_t BufferMemory = -1;  // "bufferMemory": bytes (default 16 MiB, at least 1 MiB)
  std::string BufferDir;      // "bufferDir"
  int64_t BufferDisk = -1;    // "bufferDisk": bytes (default 256 MiB, at least 1 MiB)
  int64_t BufferMaxAge = -1;  // "bufferMaxAge": seconds (default 86400)
  // Self-monitoring: the agent.* points' period, the status listener, and
  // the Prometheus remote-write endpoints.
  int64_t AgentMetricsInterval = -1;           // "agentMetricsInterval": seconds (default 60, 0 = off)
  std::string StatusListen;                    // "statusListen": "host:port" of /metrics and /health ("" = off)
  std::vector<RemoteWriteConfig> RemoteWrite;  // "remoteWrite"

  // A collector key that is missing counts as false.
  bool CollectorOn(const std::string& key) const;
};
template <class V>
void Describe(V& v, GlobalConfig& r) {
  v("debug", r.Debug);
  v("pprof", r.Pprof);
  v("push", r.Push);
  v("report", r.Report);
  v("pathEnv", r.PathEnv);
  v("newestSequenceNumber", r.NewestSequenceNumber);
  v("interval", r.Interval);
  v("config_interval", r.ConfigInterval);
  v("lumIfInterval", r.LumIfInterval);
  v("diskStatusInterval", r.DiskStatusInterval);
  v("host", r.Host);
  v("attachTags", r.AttachTags);
  v("plugin", r.Plugin);
  v("collector", r.Collector);
  v("collectorConfig", r.CollectorConfig);
  v("logCollectors", r.LogCollectors);
  v("disableDefault", r.DisableDefault);
  v("scrapeConfig", r.ScrapeConfigs);
  v("sys_prefix", r.SysPrefix);
  v("debug_conf", r.DebugConf);
  v("procfs", r.Procfs);
  v("sysfs", r.Sysfs);
  v("rootfs", r.Rootfs);
  v("pprofListen", r.PprofListen);
  v("collectWarmup", r.CollectWarmup);
  v("eventFlush", r.EventFlush);
  v("pluginScan", r.PluginScan);
  v("linkDownStage", r.LinkDownStage);
  v("bufferMemory", r.BufferMemory);
  v("bufferDir", r.BufferDir);
  v("bufferDisk", r.BufferDisk);
  v("bufferMaxAge", r.BufferMaxAge);
  v("agentMetricsInterval", r.AgentMetricsInterval);
  v("statusListen", r.StatusListen);
  v("remoteWrite", r.RemoteWrite);
}

inline constexpr char kDefaultConfigPath[] = "/etc/vigil-nox/vigil-nox.json";
inline constexpr char kDefaultPprofListen[] = "127.0.0.1:5590";
inline constexpr int64_t kDefaultBufferMemory = int64_t{16} << 20;
inline constexpr int64_t kDefaultBufferDisk = int64_t{256} << 20;
inline constexpr int64_t kMinBufferBytes = int64_t{1} << 20;
inline constexpr int64_t kDefaultBufferMaxAge = 86400;
inline constexpr int64_t kDefaultAgentMetricsInterval = 60;

// Fills in the buffer keys' defaults; raises a cap below 1 MiB to 1 MiB and
// an age limit out of range to its bound, logging the key.
void NormaliseBufferKeys(GlobalConfig& cfg);
inline constexpr char kLumPrefix[] = "lum";
inline constexpr char kDefaultPrefix[] = "qrtnox--";

// "dpu_nox", "dpu_lum" and "lum": products with the extended metric set,
// server intervals, and the bare identity on the wire.
bool IsExtendedProduct(const std::string& prefix);

// The longest duration the agent accepts from the configuration file or the
// server: 365 days. A longer period means "practically never", and larger
// values would overflow the timers' nanosecond arithmetic.
inline constexpr int64_t kMaxDurationSeconds = 31'536'000;

enum class DurationUnit { kSeconds, kMinutes };

// `value` (a duration in `unit`), or kMaxDurationSeconds expressed in `unit`
// when it is above that; clamping logs one warning naming `key`. Zero and
// negative values are returned unchanged (their meaning is the caller's).
int64_t ClampDuration(std::string_view key, int64_t value, DurationUnit unit);

// The loaded configuration; set by Parse, read-only afterwards (see IfConfig).
extern GlobalConfig G;

// The whole load; on success G is set and the process-wide settings it
// drives (debug switch, command PATH, host paths) are applied. Errors are
// returned, not logged.
// Without `write_state` (-test) the identity is not recorded on the host.
core::Error Parse(const std::string& path, bool write_state = true);
// What Parse loads, setting only the host paths (the identity files are read
// through them): the file, its side files, the
// identity and the product. With `write_state` the identity is recorded in
// the state directory (a real start); without, nothing on the host is
// written (-check).
// Without `need_identity` (-check, which judges the file, perhaps on another
// host) a missing identity is a warning.
core::Result<GlobalConfig> Load(const std::string& path, bool write_state, bool need_identity = true);

// Overlays the side file named by the suffix ("-test", "-user"); failures are logged.
void ParseExt(const std::string& path, const std::string& suffix, GlobalConfig& cfg);

// The firmware UUID: lower case, blanks and line feeds removed.
core::Result<std::string> GetUuidByMetaData();

// True when the path can be examined.
bool fileExists(const std::string& path);
bool IsDir(const std::string& path);

}  // namespace vigil::config
