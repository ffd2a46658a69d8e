#pragma once
// Records shared by the configuration file and the monitoring server's
// answers: log collectors with their rules, and scrape collectors. Field
// lists are in wire order; Describe() drives both decoding and encoding.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vigil::config {

// One log rule: any of `Regs` matching selects it.
struct MessageConfig {
  std::string Type;      // becomes the event name
  std::string Template;  // message template
  std::vector<std::string> Tags;
  std::vector<std::string> Regs;
  int64_t AggMinute = 0;  // aggregation period in minutes; 0 = immediate
  int64_t IgnoreCount = 0;
};
template <class V>
void Describe(V& v, MessageConfig& r) {
  v("type", r.Type);
  v("template", r.Template);
  v("tags", r.Tags);
  v("regs", r.Regs);
  v("aggMinute", r.AggMinute);
  v("ignoreCount", r.IgnoreCount);
}

// A log source: the kernel log (empty Path) or one followed file.
struct LogCollector {
  bool Enable = false;
  std::string Path;
  std::string Lookback;
  std::string Delay;
  std::map<std::string, std::string> Config;
  std::vector<MessageConfig> MessageConfigs;
  int64_t Interval = 0;  // read and kept; nothing uses it
};
template <class V>
void Describe(V& v, LogCollector& r) {
  v("enable", r.Enable);
  v("path", r.Path);
  v("lookback", r.Lookback);
  v("delay", r.Delay);
  v("config", r.Config);
  v("messageConfig", r.MessageConfigs);
  v("interval", r.Interval);
}

// How one metric family of a scrape is kept.
struct MetricTransConfig {
  std::string NewMetric;
  std::string Type;  // "", "ps" or "counter"
  double Multiple = 0;
  std::vector<std::string> Tags;
};
template <class V>
void Describe(V& v, MetricTransConfig& r) {
  v("newMetric", r.NewMetric);
  v("type", r.Type);
  v("multiple", r.Multiple);
  v("tags", r.Tags);
}

struct ScrapeConfig {
  int64_t Interval = 0;
  std::string Url;
  std::string Cmd;
  std::vector<std::string> CmdArgs;
  std::map<std::string, MetricTransConfig> Config;
  int64_t Version = 0;
};
template <class V>
void Describe(V& v, ScrapeConfig& r) {
  v("interval", r.Interval);
  v("url", r.Url);
  v("cmd", r.Cmd);
  v("cmdArgs", r.CmdArgs);
  v("config", r.Config);
  v("version", r.Version);
}

// A Prometheus remote-write endpoint. Secrets are read from files, never
// written in the configuration.
struct BasicAuthConfig {
  std::string Username;
  std::string PasswordFile;
};
template <class V>
void Describe(V& v, BasicAuthConfig& r) {
  v("username", r.Username);
  v("passwordFile", r.PasswordFile);
}

struct RemoteWriteConfig {
  std::string Url;
  std::map<std::string, std::string> Headers;
  int64_t Timeout = 0;  // seconds per request; 30 when absent or 0
  BasicAuthConfig BasicAuth;
  std::string BearerTokenFile;
};
template <class V>
void Describe(V& v, RemoteWriteConfig& r) {
  v("url", r.Url);
  v("headers", r.Headers);
  v("timeout", r.Timeout);
  v("basicAuth", r.BasicAuth);
  v("bearerTokenFile", r.BearerTokenFile);
}

// The built-in kernel-log rules, in the order they are tried.
const std::vector<MessageConfig>& DefaultDMsgConfig();

}  // namespace vigil::config
