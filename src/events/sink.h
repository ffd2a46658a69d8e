#pragma once
// Where a detector's events go: the one way out for every producer. A task
// on the scheduler awaits Send, which waits while the queue is full; a thread
// the agent does not own (a vendor library's callback) calls
// SendFromForeignThread, which blocks that thread instead and never the
// scheduler. The agent's sink is the event queues (QueueSink); tests hand a
// recording sink to the detector they build.

#include "core/scheduler.h"
#include "events/sys_event.h"
#include "wire/records.h"

namespace vigil::events {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // From a task on the scheduler.
  virtual core::Task<void> Send(QueueId queue, wire::SysEvent e) = 0;
  // From a foreign thread; false when the event was not taken (the
  // pipeline is not running).
  virtual bool SendFromForeignThread(QueueId queue, wire::SysEvent e) = 0;
};

// The event queues of the running agent (InitSysEvent must have run before
// an event is sent).
EventSink& QueueSink();

}  // namespace vigil::events
