#pragma once
// Records of the log watchers: the rules they apply and the translated lines
// they yield.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vigil::logwatch {

// One rule, as the watchers use it.
struct MessageConfig {
  std::string Type;
  std::string Template;
  std::vector<std::string> Tags;
  std::vector<std::string> Regs;
  int64_t AggMinute = 0;  // minutes; 0 = no aggregation
};

// What a watcher is built from.
struct WatcherConfig {
  std::map<std::string, std::string> PluginConfig;  // "timestamp", "timestampFormat"
  std::vector<MessageConfig> MessageConfigs;
  std::string LogPath;  // empty for the kernel watcher
  std::string Lookback;
  std::string Delay;
};

// One translated line.
struct Log {
  std::chrono::system_clock::time_point Timestamp;
  std::string Message;
  std::string Type;
  std::vector<std::string> Tags;
  int64_t AggMinute = 0;

  // "{Timestamp:... Message:... Type:... Tags:[...] AggMinute:N}"
  std::string ToString() const;
};

}  // namespace vigil::logwatch
