#pragma once
// The two log watchers. Each reads its source in a task of its own, keeps
// the lines stamped from its start time on, translates them by its rules and
// yields the records on a queue, which it closes when the source ends.
//
// Kernel watcher: /dev/kmsg under "rootfs" (one record per read), or a FIFO
// or regular file of newline-terminated records (tests, replays). It never
// waits on its consumer: beyond 100 queued records a record is dropped with
// "send kernel message to channel failed.".
// File watcher: follows a file by name across rotation; queue of 1000, on
// which it waits.

#include <memory>

#include "core/channel.h"
#include "core/result.h"
#include "logwatch/types.h"

namespace vigil::logwatch {

using LogChannel = core::Channel<Log>;

class LogWatcher {
 public:
  virtual ~LogWatcher() = default;
  // Starts reading and returns the record queue (owned by the watcher).
  virtual core::Result<LogChannel*> Watch() = 0;
  // Ends the reader task at its next step.
  virtual void Stop() = 0;
};

// Both end the process (status 1) when the start time cannot be settled
// (no uptime, or a bad lookback or delay text), after logging why.
std::unique_ptr<LogWatcher> NewKmsgWatcher(const WatcherConfig& cfg);
std::unique_ptr<LogWatcher> NewSyslogWatcherOrDie(const WatcherConfig& cfg);

}  // namespace vigil::logwatch
