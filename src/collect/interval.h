#pragma once
// The interval table: the seconds between runs of each named collector
// group. The monitoring server's table ("get config") comes first, then the
// configuration. Running group tasks list a wake-up queue here, so a change
// reaches them without waiting out their current period.

#include <cstdint>
#include <map>
#include <string>

#include "core/channel.h"

namespace vigil::collect {

// Interval of a named group: the server's table, else "lumIfInterval" for
// "LumIF", else "interval" of the configuration.
int64_t GetInterval(const std::string& name);
// Replaces the server's table.
void SetInterval(std::map<std::string, int64_t> table);

// Wakes every running group task without waiting: a group in the middle of
// a run (however long) takes its new interval when the run ends, and never
// holds the others or the caller back.
void NotifyIntervalChange();

// Keeps a group task's wake-up queue listed while the task lives.
class IntervalWakeup {
 public:
  explicit IntervalWakeup(core::Channel<int>* ch);
  ~IntervalWakeup();
  IntervalWakeup(const IntervalWakeup&) = delete;
  IntervalWakeup& operator=(const IntervalWakeup&) = delete;

 private:
  core::Channel<int>* ch_;
};

}  // namespace vigil::collect
