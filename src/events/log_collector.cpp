#include "events/log_collector.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <map>

#include "config/config.h"
#include "core/cmd.h"
#include "core/log.h"
#include "events/before_gen.h"
#include "events/event_counter.h"
#include "events/nic_ip.h"
#include "events/sys_event.h"
#include "logwatch/watchers.h"

namespace vigil::events {
namespace {

namespace asio = boost::asio;

core::Task<void> RefreshAddresses() {
  for (;;) {
    co_await core::SleepFor(std::chrono::seconds(300));
    co_await CmdGetIp(std::chrono::seconds(30));
  }
}

core::Task<void> RunLog(config::LogCollector collector) {
  core::Error e = co_await Log(std::move(collector));
  (void)e;  // reported by Log itself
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
  co_await CmdGetIp(core::kStartupCmdLimit);
  core::Spawn("ip refresh", RefreshAddresses());
}

core::Task<void> Logs() {
  co_await LogHookInit();
  std::map<std::string, int64_t> minutes;  // aggregated type → shortest period
  for (const auto& c : config::G.LogCollectors) {
    if (!c.Enable) continue;
    core::Spawn("log collector " + (c.Path.empty() ? std::string("kmsg") : c.Path), RunLog(c));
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
    core::Spawn("summary " + type, PushCounterLog(type, period, GetIgnoreCount(type)));
  }
}

core::Task<core::Error> Log(config::LogCollector collector) {
  if (!collector.Enable) {
    log::Debug("conf.Enable not enable");
    co_return core::Error();
  }
  logwatch::WatcherConfig wc;
  wc.PluginConfig = collector.Config;
  wc.MessageConfigs = WatcherRules(collector.MessageConfigs);
  wc.LogPath = collector.Path;
  wc.Lookback = collector.Lookback;
  wc.Delay = collector.Delay;
  std::unique_ptr<logwatch::LogWatcher> watcher =
      collector.Path.empty() ? logwatch::NewKmsgWatcher(wc) : logwatch::NewSyslogWatcherOrDie(wc);
  auto ch = watcher->Watch();
  if (ch.err) {
    log::Debug("lw watch err", ch.err.message());
    co_return ch.err;
  }
  for (;;) {
    auto [ec, record] = co_await ch.value->async_receive(asio::as_tuple(asio::use_awaitable));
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
    EventQueue& queue = record.AggMinute != 0 ? SysEventCounterChan() : SysEventChan();
    boost::system::error_code sec;
    co_await queue.async_send(boost::system::error_code(), std::move(ev),
                              asio::redirect_error(asio::use_awaitable, sec));
  }
  log::Debug("LogCollector lgCh closed.");
  co_return core::Error();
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
