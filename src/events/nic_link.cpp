/*
 * Tracks interfaces whose link is down and turns long outages into fault events and matching
 * recovery events. Log records enter through the hook, which calls Down or Up on the manager; a
 * periodic task calls NicLinkCheck, which raises the stages as time passes. Both paths share two
 * maps keyed by interface name: the links that are down and the stages already raised. Events
 * leave through the immediate queue, sent by tasks because sending may have to wait.
 */
#include "events/nic_link.h"

#include <fmt/format.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <utility>

#include "core/clock.h"
#include "core/log.h"
#include "core/uuid.h"
#include "events/nic_ip.h"

namespace vigil::events {
namespace {

namespace asio = boost::asio;

constexpr auto kCheckPeriod = std::chrono::seconds(5);

struct EventNames {
  const char* type;
  const char* fault;
  const char* recovery;
};
constexpr EventNames kNames[] = {
    {"NicLinkUpDown", "NicLinkDown", "NicLinkDownRecovery"},
    {"EthLinkUpDown", "EthLinkDown", "EthLinkDownRecovery"},
    {"IBLinkUpDown", "IBLinkDown", "IBLinkDownRecovery"},
};

// Gives an empty name for a rule type that is not in the table.
std::string FaultName(const std::string& type) {
  for (const auto& n : kNames) {
    if (type == n.type) return n.fault;
  }
  return {};
}

std::string RecoveryName(const std::string& type) {
  for (const auto& n : kNames) {
    if (type == n.type) return n.recovery;
  }
  return {};
}

// The events are taken by value so that they live in the coroutine's frame while Send waits; the
// sink is only referenced and must outlive the task.
core::Task<void> SendAll(std::vector<wire::SysEvent> events, EventSink& out) {
  for (auto& e : events) co_await out.Send(QueueId::kSys, std::move(e));
}

core::Task<void> SendRecoveries(std::vector<wire::SysEvent> events) {
  co_await SendAll(std::move(events), QueueSink());
}

}  // namespace

bool LinkStatusUp(const std::string& status) { return status == "up" || status == "Up" || status == "plugged"; }

// A status such as "flapping" is neither up nor down, so callers must test both rather than negate
// one.
bool LinkStatusDown(const std::string& status) { return status == "down" || status == "Down" || status == "unplugged"; }

nicLinkManager::nicLinkManager()
    : nicLinkManager(core::GenUUid, [](const std::string& nic) { return IpMap().Get(nic); }) {}

nicLinkManager::nicLinkManager(IdSource ids, AddressOf address) : ids_(std::move(ids)), address_(std::move(address)) {}

void nicLinkManager::Down(const std::string& eth, const std::string& pci, const std::string& eventName, int64_t now) {
  auto it = links_.find(eth);
  if (it != links_.end()) {
    // Only the time moves; the PCI address, the rule type and the stages already raised stay. With
    // a fault raised at 35 s and a new down report at 50 s, the first stage is not raised again
    // and the second comes after 110 s.
    it->second.Now = now;
    return;
  }
  links_.emplace(eth, LinkState{eth, pci, now, eventName});
}

// The seconds are the length of the stage, not the time elapsed, so the text and the "duration"
// tag of a stage do not depend on when the check ran.
wire::SysEvent nicLinkManager::Fault(const LinkState& link, int64_t seconds, const std::string& group) const {
  const std::string ip = address_(link.EthName);
  wire::SysEvent e;
  e.EventName = FaultName(link.EventName);
  e.Content = fmt::format("当前实例发生网卡故障,网卡:{}", link.EthName);
  if (!link.Pci.empty()) e.Content += fmt::format(",pci:{}", link.Pci);
  if (!ip.empty()) e.Content += fmt::format(",ip:{}", ip);
  e.Content += fmt::format(",持续时间超过{}秒", seconds);
  e.Tags = {"type=dmesg_log", "nic=" + link.EthName, "status=down", fmt::format("duration={}", seconds)};
  if (!link.Pci.empty()) e.Tags.push_back("pci=" + link.Pci);
  if (!ip.empty()) e.Tags.push_back("ip=" + ip);
  e.GroupId = group;
  return e;
}

void nicLinkManager::SetFirstStage(int64_t seconds) {
  if (seconds > 0) first_stage_ = seconds;
}

std::vector<wire::SysEvent> nicLinkManager::NicLinkCheck(int64_t now) {
  const int64_t first = first_stage_, second = 2 * first_stage_;
  std::vector<wire::SysEvent> out;
  for (const auto& [eth, link] : links_) {
    const int64_t elapsed = now - link.Now;
    auto sent = sends_.find(eth);
    // The longer stage is tested first, since a link past it is past the first one as well. Both
    // comparisons are strict: at exactly 30 s nothing is raised.
    if (elapsed > second) {
      if (sent == sends_.end()) {
        SendStatus s;
        s.IsSend30 = true;
        s.GroupId30 = ids_();
        out.push_back(Fault(link, first, s.GroupId30));
        // The entry must exist before the second stage is marked on it just below, which happens
        // in this same pass.
        sent = sends_.emplace(eth, std::move(s)).first;
      }
      if (!sent->second.IsSend60) {
        sent->second.IsSend60 = true;
        sent->second.GroupId60 = ids_();
        out.push_back(Fault(link, second, sent->second.GroupId60));
      }
    } else if (elapsed > first) {
      if (sent == sends_.end() || !sent->second.IsSend30) {
        SendStatus s;
        s.IsSend30 = true;
        s.GroupId30 = ids_();
        out.push_back(Fault(link, first, s.GroupId30));
        sends_[eth] = std::move(s);
      }
    }
  }
  return out;
}

std::vector<wire::SysEvent> nicLinkManager::Up(const std::string& eth, int64_t now) {
  const int64_t first = first_stage_, second = 2 * first_stage_;
  std::vector<wire::SysEvent> out;
  auto link = links_.find(eth);
  auto sent = sends_.find(eth);
  // Without a raised stage there is nothing to recover from, so a short flap only clears the link
  // entry.
  if (sent != sends_.end() && link != links_.end()) {
    const LinkState& l = link->second;
    const std::string ip = address_(eth);
    auto recovery = [&](int64_t seconds, const std::string& group) {
      wire::SysEvent e;
      e.EventName = RecoveryName(l.EventName);
      // The text gives the seconds since the latest down report, while the "duration" tag gives
      // the stage. After 45 s down, the text says 45 and the tag 30.
      e.Content = fmt::format("当前实例网卡故障恢复,网卡:{},pci:{},故障持续时间超过{}秒", eth, l.Pci, now - l.Now);
      e.Tags = {"type=dmesg_log", "nic=" + eth, "status=up", fmt::format("duration={}", seconds)};
      if (!l.Pci.empty()) e.Tags.push_back("pci=" + l.Pci);
      if (!ip.empty()) e.Tags.push_back("ip=" + ip);
      e.GroupId = group;
      out.push_back(std::move(e));
    };
    if (sent->second.IsSend30) recovery(first, sent->second.GroupId30);
    if (sent->second.IsSend60) recovery(second, sent->second.GroupId60);
  }
  // Erased only now, because the recovery events read both entries through references and
  // iterators. Dropping both lets the next outage start with new group ids.
  if (sent != sends_.end()) sends_.erase(sent);
  if (link != links_.end()) links_.erase(link);
  return out;
}

void nicLinkManager::Run() {
  // The period is fixed here, so a first stage set after Run changes the thresholds but not how
  // often they are checked.
  const auto period = std::min<std::chrono::steady_clock::duration>(kCheckPeriod, std::chrono::seconds(first_stage_));
  core::Spawn("NicLinkCheck", NicLinkCheckLoop(*this, core::SystemClock(), QueueSink(), period));
}

nicLinkManager& NicLinkManager() {
  // Never deleted, so the reference held by the endless check task stays valid until the process
  // ends.
  static nicLinkManager* m = new nicLinkManager();
  return *m;
}

core::Task<void> NicLinkCheckLoop(nicLinkManager& manager, const core::Clock& clock, EventSink& out,
                                  std::chrono::steady_clock::duration period) {
  for (;;) {
    // Sleeps before checking, so the first pass comes one period after the start.
    co_await core::SleepFor(period);
    std::vector<wire::SysEvent> events = manager.NicLinkCheck(core::UnixSeconds(clock));
    if (!events.empty()) co_await SendAll(std::move(events), out);
  }
}

NicLogOutcome HandleNicLinkLog(nicLinkManager& manager, logwatch::Log record, int64_t now) {
  if (log::DebugEnabled()) log::Debug("NicLinkDownLogHook got log:", record);
  std::map<std::string, std::string> tags;
  for (const auto& tag : record.Tags) {
    auto eq = tag.find('=');
    if (eq == std::string::npos || tag.find('=', eq + 1) != std::string::npos) continue;  // exactly two parts
    if (eq == 0 || eq + 1 == tag.size()) continue;                                        // both non-empty
    // When a key is repeated, the last value counts.
    tags[tag.substr(0, eq)] = tag.substr(eq + 1);
  }
  auto get = [&](const char* key) {
    auto it = tags.find(key);
    return it == tags.end() ? std::string() : it->second;
  };
  const bool complete = tags.contains("status") && tags.contains("pci") && tags.contains("nic");
  // "EthLinkUpDown" records are exempt because their lines may carry no PCI address.
  if (!complete && record.Type != "EthLinkUpDown") {
    log::Debug("NicLinkDownLogHook ret param err");
    return {};
  }
  const std::string nic = get("nic");
  const std::string status = get("status");
  NicLogOutcome out;
  const bool up = LinkStatusUp(status);
  // A record without an interface name has nothing to track.
  if (!nic.empty()) {
    if (up) {
      out.events = manager.Up(nic, now);
    } else if (LinkStatusDown(status)) {
      // An absent "pci" is passed as an empty string, which later leaves the PCI part out of the
      // fault event.
      manager.Down(nic, get("pci"), record.Type, now);
    }
  }
  if (up) {
    log::Debug("NicLinkDownLogHook up filter");
    return out;
  }
  // Reached by down records and by those with an unknown status, so both get the address tag.
  if (!nic.empty()) {
    if (std::string ip = manager.Address(nic); !ip.empty()) record.Tags.push_back("ip=" + ip);
  }
  out.record = std::move(record);
  return out;
}

core::Result<std::optional<logwatch::Log>> NicLinkDownLogHook(logwatch::Log record) {
  // The record is moved into the handler, and what comes back is the one to pass on, if there is
  // one.
  NicLogOutcome o = HandleNicLinkLog(NicLinkManager(), std::move(record), core::UnixSeconds());
  // The hook itself cannot wait: a task of its own waits for room in the queue.
  if (!o.events.empty()) core::Spawn("NicLinkRecovery", SendRecoveries(std::move(o.events)));
  return o.record;
}

}  // namespace vigil::events
