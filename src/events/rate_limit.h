#pragma once
// Counts events per time window and key, and refuses a key once it has passed
// `limit` times in the current window. Windows are numbered from the Unix
// epoch; stale ones are dropped by Clean. Used by the event task only, on the
// scheduler thread, so it takes no lock.

#include <cstdint>
#include <map>
#include <string>

namespace vigil::events {

class rateLimitMap {
 public:
  // A window lasts `agg_minute` minutes (0 is taken as 1; a negative length
  // numbers the windows downwards). At most `limit` events per key pass in one.
  rateLimitMap(int64_t agg_minute, int64_t limit);

  // Counts one event of `key` at `unix_seconds`; true while the window's count
  // for the key is within the limit. Window = seconds / 60 / agg_minute,
  // truncating toward zero at each step.
  bool Check(const std::string& key, int64_t unix_seconds);

  // Drops every window whose start lies strictly before `now_unix_seconds`
  // (the running window too), then writes the remaining table as a debug line.
  void Clean(int64_t now_unix_seconds);

 private:
  std::map<int64_t, std::map<std::string, int64_t>> m_;  // window -> key -> count
  int64_t agg_minute_;
  int64_t limit_;
};

// The event task's limit: 100 events per event name per clock hour.
rateLimitMap& RateLimitMap();

}  // namespace vigil::events
