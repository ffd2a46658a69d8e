#pragma once
// NIC link fault tracking. The kernel-log rules "NicLinkUpDown",
// "EthLinkUpDown" and "IBLinkUpDown" report link-down and link-up lines
// through NicLinkDownLogHook. A link that stays down more than 30 s (the
// first stage; "linkDownStage") raises a fault event, one that stays down
// more than twice that (60 s) a second one, each with a group id of its own;
// when the link comes back, every stage raised gets its recovery event under
// the same group id. A link back within the first stage raises nothing here
// (its log lines still become the rules' own events).
//
// nicLinkManager holds the decisions: its operations take the time (Unix
// seconds) and return the events to send. The check task and the hook are
// the shell that reads the clock and puts those events on SysEventChan.
// Everything runs on the scheduler thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/result.h"
#include "core/scheduler.h"
#include "events/sink.h"
#include "events/sys_event.h"
#include "logwatch/types.h"
#include "wire/records.h"

namespace vigil::events {

// An interface that is down.
struct LinkState {
  std::string EthName;
  std::string Pci;        // empty for "EthLinkUpDown"
  int64_t Now = 0;        // Unix seconds of the latest down report
  std::string EventName;  // the rule type that reported it
};

// The fault events raised for an interface that is down.
struct SendStatus {
  bool IsSend30 = false;
  std::string GroupId30;
  bool IsSend60 = false;
  std::string GroupId60;
};

// "up", "Up", "plugged" / "down", "Down", "unplugged".
bool LinkStatusUp(const std::string& status);
bool LinkStatusDown(const std::string& status);

class nicLinkManager {
 public:
  using IdSource = std::function<std::string()>;                         // a new group id
  using AddressOf = std::function<std::string(const std::string& nic)>;  // "" when none

  // Group ids from core::GenUUid, addresses from IpMap.
  nicLinkManager();
  nicLinkManager(IdSource ids, AddressOf address);

  // A down report at `now`: a new interface is recorded with its PCI address
  // and rule type; a known one only restarts its timer.
  void Down(const std::string& eth, const std::string& pci, const std::string& eventName, int64_t now);

  // The first stage in seconds (default 30; values below 1 keep it); the
  // second is twice it. Events name their stage's length.
  void SetFirstStage(int64_t seconds);

  // An up report: the recovery events of the stages raised (30 s first, then
  // 60 s), and the interface is forgotten.
  std::vector<wire::SysEvent> Up(const std::string& eth, int64_t now);

  // One pass over the interfaces that are down: down for more than 30 s
  // raises the 30-second event once, for more than 60 s the 60-second event
  // once. An interface past 60 s whose 30-second event was never raised (the
  // checks were held up) gets both, in order, rather than none.
  std::vector<wire::SysEvent> NicLinkCheck(int64_t now);

  // The address of an interface, as the events carry it.
  std::string Address(const std::string& nic) const { return address_(nic); }

  const std::map<std::string, LinkState>& Links() const { return links_; }
  const std::map<std::string, SendStatus>& SendStatuses() const { return sends_; }

  // Starts the check task on the scheduler: every 5 s (or every first stage,
  // when shorter), NicLinkCheck with the system clock, its events onto
  // SysEventChan (InitSysEvent must have run).
  void Run();

 private:
  wire::SysEvent Fault(const LinkState& link, int64_t seconds, const std::string& group) const;

  IdSource ids_;
  AddressOf address_;
  std::map<std::string, LinkState> links_;
  std::map<std::string, SendStatus> sends_;
  int64_t first_stage_ = 30;
};

// The process-wide tracker.
nicLinkManager& NicLinkManager();

// The check task's body: sleep `period`, NicLinkCheck at the clock's time,
// send its events to `out` (the immediate queue), for ever.
core::Task<void> NicLinkCheckLoop(nicLinkManager& manager, const core::Clock& clock, EventSink& out,
                                  std::chrono::steady_clock::duration period);

// What one NIC log record asks for: the record to turn into an event (none
// for up lines and refused records) and recovery events to send.
struct NicLogOutcome {
  std::optional<logwatch::Log> record;
  std::vector<wire::SysEvent> events;
};

// The hook's logic at `now`. The tags "key=value" (exactly two non-empty
// parts) are read; a record needs "status", "pci" and "nic", except an
// "EthLinkUpDown" one, which needs none (without "nic" it changes nothing
// here). Up lines record the up and are dropped; down lines record the down;
// the record is returned with "ip=ADDRESS" appended when the interface has
// an address.
NicLogOutcome HandleNicLinkLog(nicLinkManager& manager, logwatch::Log record, int64_t now);

// The BeforeGenEvent hook of the three rule types: HandleNicLinkLog with
// NicLinkManager and the system clock; recovery events go onto SysEventChan
// from a task of their own.
core::Result<std::optional<logwatch::Log>> NicLinkDownLogHook(logwatch::Log record);

}  // namespace vigil::events
