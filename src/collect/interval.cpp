#include "collect/interval.h"

#include <algorithm>
#include <vector>

#include "config/config.h"

namespace vigil::collect {
namespace {

std::map<std::string, int64_t> g_intervals;  // the server's table
std::vector<core::Channel<int>*> g_wakeups;  // one per running group task

}  // namespace

int64_t GetInterval(const std::string& name) {
  auto it = g_intervals.find(name);
  if (it != g_intervals.end()) return it->second;
  if (name == "LumIF") return config::G.LumIfInterval;
  return config::G.Interval;
}

void SetInterval(std::map<std::string, int64_t> table) { g_intervals = std::move(table); }

void NotifyIntervalChange() {
  // A full queue already holds a wake-up the group has yet to see.
  for (auto* ch : g_wakeups) (void)ch->try_send(boost::system::error_code{}, 1);
}

IntervalWakeup::IntervalWakeup(core::Channel<int>* ch) : ch_(ch) { g_wakeups.push_back(ch); }
IntervalWakeup::~IntervalWakeup() { std::erase(g_wakeups, ch_); }

}  // namespace vigil::collect
