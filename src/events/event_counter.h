#pragma once
// Aggregation of repeated events. Events of one name are counted per tag key
// (the tags joined with "_") over a period that the name's summary task ends
// with PopEvent. Within a period the (ignore + 1)-th event of a key goes out
// at once as a "first" event; the rest are folded into one summary.
// Everything here is touched only by tasks on the scheduler thread, so there
// are no locks.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "wire/records.h"

namespace vigil::events {

inline constexpr int64_t kMaxCountedContents = 20;  // distinct contents listed per key

// One distinct content: the event as first seen with it, and how often it came.
struct SysEventSubCounter {
  wire::SysEvent Event;
  int64_t Counter = 0;
};

// One event name and tag key within the current period.
struct SysEventCounter {
  std::map<std::string, SysEventSubCounter> Event;  // by content; at most 20
  wire::SysEvent SummaryEvent;                      // the first event of the period
  int64_t Counter = 0;                              // every event of the period
  int64_t MapLen = 0;                               // entries of Event

  // "[<minutes>分钟内发生<Counter>次],详情为: c1[n1次],c2[n2次],..." — contents
  // beyond the first 20 count in the total but are not listed.
  std::string NewContent(int64_t minutes) const;
};

// Ignore counts by event name; an absent name counts 0. Filled by the log
// collectors when they start.
class IgnoreCountMap {
 public:
  void SetIgnoreCount(const std::string& name, int64_t n) { m_[name] = n; }
  int64_t GetIgnoreCount(const std::string& name) const;

 private:
  std::map<std::string, int64_t> m_;
};
IgnoreCountMap& MinIgnoreMap();
void SetIgnoreCount(const std::string& name, int64_t n);  // on MinIgnoreMap()
int64_t GetIgnoreCount(const std::string& name);          // on MinIgnoreMap()

class EventCounter {
 public:
  // `ignore` must outlive the counter.
  explicit EventCounter(const IgnoreCountMap& ignore = MinIgnoreMap()) : ignore_(&ignore) {}

  // Counts `e`. When it is the (ignore + 1)-th event of its key in this
  // period, returns the event to send at once: `e` with "counterType=first"
  // appended to its tags and, when the ignore count is above 0, the content
  // suffix " [当前第<count>次,已忽略<ignore>次]". The caller routes it.
  std::optional<wire::SysEvent> AddEvent(const wire::SysEvent& e);

  // Ends the period of `name`: hands back every key's counter (in no
  // particular order) and forgets them; empty for an unknown name.
  std::vector<SysEventCounter> PopEvent(const std::string& name);

 private:
  const IgnoreCountMap* ignore_;
  std::map<std::string, std::map<std::string, SysEventCounter>> m_;  // name -> tag key -> counter
};

// The process-wide counter fed by the event task and drained by the summary tasks.
EventCounter& GEventCounter();

}  // namespace vigil::events
