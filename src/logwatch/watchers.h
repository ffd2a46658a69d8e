#pragma once
// The two log watchers. Each reads its source in a task of its own, keeps
// the lines stamped from its start time on, translates them by its rules and
// yields the records on a queue, which it closes when the source ends.
//
// Kernel watcher: /dev/kmsg under "rootfs" (one record per read), or a FIFO
// or regular file of newline-terminated records (tests, replays). Queue of
// 100, on which it waits: the kernel's ring buffer holds the backlog
// meanwhile, and records it overwrites are reported as
// "[W]short read from kmsg; skipping".
// File watcher: follows a regular file by name across rotation (see
// FileFollower); queue of 1000, on which it waits. Watch fails with
// "failed to tail the file %q: ..." when the file exists but cannot be opened.

#include <memory>

#include "core/channel.h"
#include "core/host_paths.h"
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
  // Translates the lines read from now on by `cfg`'s rules (and, for a
  // file, its time settings); the position in the source is kept, so a
  // reload neither repeats nor skips a line. Source and start time stay.
  virtual void SetRules(const WatcherConfig& cfg) = 0;
};

// Both end the process (status 1) when the start time cannot be settled
// (no uptime, or a bad lookback or delay text), after logging why.
// The kernel watcher reads /dev/kmsg under `paths`' root.
std::unique_ptr<LogWatcher> NewKmsgWatcher(const WatcherConfig& cfg, const core::HostPaths& paths);
std::unique_ptr<LogWatcher> NewSyslogWatcherOrDie(const WatcherConfig& cfg);

}  // namespace vigil::logwatch
