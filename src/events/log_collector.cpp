#include "events/log_collector.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <map>
#include <memory>

#include "config/config.h"
#include "core/cmd.h"
#include "core/json_decode.h"
#include "core/log.h"
#include "events/before_gen.h"
#include "events/event_counter.h"
#include "events/nic_ip.h"
#include "events/sink.h"
#include "events/sys_event.h"
#include "logwatch/watchers.h"

namespace vigil::events {
namespace {

namespace asio = boost::asio;

core::Task<void> RefreshAddresses() {
  for (;;) {
    co_await core::SleepFor(std::chrono::seconds(300));
    co_await CmdGetIp(core::SystemEnv(), wire::OutboundSink(), std::chrono::seconds(30));
  }
}

// The collectors running now, with the settings they run by, so a reload can
// change their rules in place or stop them.
struct RunningCollector {
  config::LogCollector cfg;
  std::shared_ptr<logwatch::LogWatcher> watcher;
  bool stopping = false;  // listed until its reader notices
};
// Set once Logs() has started the collectors of the configuration; a reload
// before that has nothing to change (Logs reads the new configuration).
bool g_logs_started = false;
std::vector<RunningCollector>& Running() {
  static auto* running = new std::vector<RunningCollector>();
  return *running;
}

// Aggregated types whose summary task runs, with its period in minutes.
std::map<std::string, int64_t>& Summarised() {
  static auto* types = new std::map<std::string, int64_t>();
  return *types;
}

// Takes a collector off the running list when its task ends.
class Unlist {
 public:
  explicit Unlist(const logwatch::LogWatcher* w) : w_(w) {}
  ~Unlist() {
    std::erase_if(Running(), [this](const RunningCollector& r) { return r.watcher.get() == w_; });
  }
  Unlist(const Unlist&) = delete;
  Unlist& operator=(const Unlist&) = delete;

 private:
  const logwatch::LogWatcher* w_;
};

// Turns the watcher's records into events until its queue closes.
core::Task<void> Forward(std::shared_ptr<logwatch::LogWatcher> watcher, logwatch::LogChannel* ch) {
  Unlist unlist(watcher.get());
  for (;;) {
    auto [ec, record] = co_await ch->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    if (log::DebugEnabled()) log::Debug("LogCollector log:", record);
    if (const GenEventHook* hook = BeforeGenEvent(record.Type)) {
      auto r = (*hook)(std::move(record));
      if (r.err || !r.value) continue;
      record = std::move(*r.value);
    }
    wire::SysEvent ev;
    ev.EventName = record.Type;
    ev.Content = record.Message;
    ev.Tags = record.Tags;
    co_await QueueSink().Send(record.AggMinute != 0 ? QueueId::kCounter : QueueId::kSys, std::move(ev));
  }
  log::Debug("LogCollector lgCh closed.");
}

logwatch::WatcherConfig WatcherSettings(const config::LogCollector& collector) {
  logwatch::WatcherConfig wc;
  wc.PluginConfig = collector.Config;
  wc.MessageConfigs = WatcherRules(collector.MessageConfigs);
  wc.LogPath = collector.Path;
  wc.Lookback = collector.Lookback;
  wc.Delay = collector.Delay;
  return wc;
}

// The watcher starts and is listed at once, so a reload right after sees it;
// its records are forwarded by a task of its own.
void StartCollector(const config::LogCollector& c) {
  const logwatch::WatcherConfig wc = WatcherSettings(c);
  std::shared_ptr<logwatch::LogWatcher> watcher =
      c.Path.empty() ? logwatch::NewKmsgWatcher(wc, core::SystemEnv().paths()) : logwatch::NewSyslogWatcherOrDie(wc);
  auto ch = watcher->Watch();
  if (ch.err) {
    log::Debug("lw watch err", ch.err.message());
    return;
  }
  Running().push_back(RunningCollector{c, watcher});
  core::Spawn("log collector " + (c.Path.empty() ? std::string("kmsg") : c.Path), Forward(watcher, ch.value));
}

bool SameRules(const config::LogCollector& a, const config::LogCollector& b) {
  nlohmann::ordered_json ja, jb;
  core::ToOrderedJson(ja, a.MessageConfigs);
  core::ToOrderedJson(jb, b.MessageConfigs);
  return ja == jb && a.Config == b.Config;
}

// One summary task per aggregated type (the shortest period of the type,
// with that rule's ignore count); types already summarised keep their task
// and what it has counted.
void StartSummaries(const std::vector<config::LogCollector>& collectors) {
  std::map<std::string, int64_t> minutes;
  for (const auto& c : collectors) {
    if (!c.Enable) continue;
    for (const auto& rule : c.MessageConfigs) {
      if (rule.AggMinute <= 0) continue;
      auto it = minutes.find(rule.Type);
      if (it == minutes.end() || rule.AggMinute < it->second) {
        minutes[rule.Type] = rule.AggMinute;
        SetIgnoreCount(rule.Type, rule.IgnoreCount);
      }
    }
  }
  for (const auto& [type, period] : minutes) {
    auto [it, fresh] = Summarised().emplace(type, period);
    if (fresh) {
      core::Spawn("summary " + type, PushCounterLog(type, period, GetIgnoreCount(type)));
    } else if (it->second != period) {
      log::Logf("[W] reload: the aggregation period of {} stays {} min until the next start (the file asks {})", type,
                it->second, period);
    }
  }
}

}  // namespace

std::vector<logwatch::MessageConfig> WatcherRules(const std::vector<config::MessageConfig>& rules) {
  std::vector<logwatch::MessageConfig> out;
  out.reserve(rules.size());
  for (const auto& r : rules) out.push_back({r.Type, r.Template, r.Tags, r.Regs, r.AggMinute});
  return out;
}

core::Task<void> LogHookInit() {
  // Start-up waits for the first table, but a hung `ip` only briefly.
  co_await CmdGetIp(core::SystemEnv(), wire::OutboundSink(), core::kStartupCmdLimit);
  core::Spawn("ip refresh", RefreshAddresses());
}

core::Task<void> Logs() {
  co_await LogHookInit();
  g_logs_started = true;
  for (const auto& c : config::G.LogCollectors) {
    if (c.Enable) StartCollector(c);
  }
  StartSummaries(config::G.LogCollectors);
}

void ReloadLogs(const std::vector<config::LogCollector>& next) {
  if (!g_logs_started) return;
  auto& running = Running();
  std::vector<bool> kept(running.size(), false);
  std::vector<const config::LogCollector*> start;
  for (const auto& c : next) {
    if (!c.Enable) continue;
    // The first running collector of the same source not yet matched.
    size_t i = 0;
    while (i < running.size() && (kept[i] || running[i].stopping || running[i].cfg.Path != c.Path)) ++i;
    if (i == running.size()) {
      start.push_back(&c);
      continue;
    }
    kept[i] = true;
    if (!SameRules(running[i].cfg, c)) {
      running[i].watcher->SetRules(WatcherSettings(c));
      running[i].cfg.MessageConfigs = c.MessageConfigs;
      running[i].cfg.Config = c.Config;
      log::Logf("[I] reload: log collector {} takes its new rules", c.Path.empty() ? "kmsg" : c.Path);
    }
  }
  // Stopped ones leave the list when their task ends.
  for (size_t i = 0; i < running.size(); ++i) {
    if (kept[i] || running[i].stopping) continue;
    running[i].stopping = true;
    running[i].watcher->Stop();
    log::Logf("[I] reload: log collector {} stops", running[i].cfg.Path.empty() ? "kmsg" : running[i].cfg.Path);
  }
  for (const auto* c : start) {
    StartCollector(*c);
    log::Logf("[I] reload: log collector {} starts", c->Path.empty() ? "kmsg" : c->Path);
  }
  StartSummaries(next);
}

core::Result<std::optional<logwatch::Log>> VigilNoxEventHook(logwatch::Log record) {
  std::map<std::string, std::string> table;
  for (const auto& tag : record.Tags) {
    auto eq = tag.find('=');
    if (eq == std::string::npos || tag.find('=', eq + 1) != std::string::npos) continue;  // exactly two parts
    std::string key = tag.substr(0, eq), value = tag.substr(eq + 1);
    if (key.empty() || value.empty()) continue;
    table[key] = value;
  }
  if (auto it = table.find("event_name"); it != table.end()) {
    record.Type = it->second;
    table.erase(it);
  }
  if (auto it = table.find("tags"); it != table.end()) {
    std::string list = it->second;
    table.erase(it);
    size_t pos = 0;
    while (pos <= list.size()) {
      size_t comma = list.find(',', pos);
      std::string piece = list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
      auto colon = piece.find(':');
      if (colon != std::string::npos && colon > 0 && colon + 1 < piece.size()) {
        table[piece.substr(0, colon)] = piece.substr(colon + 1);
      }
      if (comma == std::string::npos) break;
      pos = comma + 1;
    }
  }
  record.Tags.clear();
  for (const auto& [k, v] : table) record.Tags.push_back(k + "=" + v);
  return std::optional<logwatch::Log>(std::move(record));
}

}  // namespace vigil::events
