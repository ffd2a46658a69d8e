#pragma once
// The event pipeline. Every detector hands its events to one of three
// process-wide queues, and one event task drains them:
//   SysEventChan         immediate: instance id and time, at most 100 events
//                        per event name and clock hour, tag check, pushed as
//                        "event data" in batches of 20 and at least every 10 s;
//   SysEventCounterChan  aggregated: counted in GEventCounter; the first event
//                        of a period takes the immediate path at once, the
//                        rest come back as summaries from PushCounterLog;
//   SysEventDebugChan    debug: no limit, no tag check, "event debug data".
//
// Emitting: fill EventName, Content, Tags ("key=value", the value
// non-empty), where known Timestamp (Unix ms; 0 means now) and GroupId; leave
// InstanceID empty; hand it by value to an events::EventSink (events/sink.h;
// the agent's is QueueSink()):
//   co_await sink.Send(events::QueueId::kSys, std::move(ev));
// A send waits while its queue holds 100 events. A thread the agent does not
// own uses the sink's SendFromForeignThread instead.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/channel.h"
#include "core/clock.h"
#include "core/scheduler.h"
#include "events/event_counter.h"
#include "events/rate_limit.h"
#include "wire/records.h"

namespace vigil::events {

inline constexpr size_t kQueueCapacity = 100;
inline constexpr size_t kBatchSize = 20;

using EventQueue = core::Channel<wire::SysEvent>;

// The queues, valid from InitSysEvent on for as long as the event task lives
// (the process; in tests, the scheduler). Used earlier, they throw std::logic_error.
EventQueue& SysEventChan();
EventQueue& SysEventCounterChan();
EventQueue& SysEventDebugChan();

// The queues by name, for SendFromForeignThread.
enum class QueueId { kSys, kCounter, kDebug };

// The way in for threads the agent does not own (a vendor library's callback
// thread): blocks the calling thread until `ev` is in the queue, so while the
// queue holds 100 events it waits, and nothing is dropped; events of one
// thread keep their order. Returns false when the event was not queued:
// before InitSysEvent, or once the scheduler carrying the queues is going or
// gone (a call waiting at that moment returns false then). Any thread but the
// scheduler's, which it would wait on: there it throws std::logic_error.
bool SendFromForeignThread(QueueId queue, wire::SysEvent ev);

// Periods of the event task and of the summary tasks; the configuration and
// tests shorten them.
struct EventTimings {
  std::chrono::steady_clock::duration flush = std::chrono::seconds(10);    // pending lists pushed
  std::chrono::steady_clock::duration clean = std::chrono::seconds(3600);  // RateLimitMap cleaned
  std::chrono::steady_clock::duration minute = std::chrono::minutes(1);    // unit of PushCounterLog periods
};
// Creates the three queues on the scheduler, empties GEventCounter and
// RateLimitMap, and starts the event task with `timings` (the summary tasks
// started from then on take theirs too). Once, before any emitter runs.
void InitSysEvent(EventTimings timings = EventTimings());
// Makes the event task push what its lists hold now, as its flush tick
// would (the orderly stop).
void FlushEventsNow();

// The summary task of one aggregated event name; never returns. Every
// `minutes` minutes (from its start) it ends the name's period in
// GEventCounter and sends the summaries onto SysEventChan, writing
// "PushCounterLog ignored,..." for keys below the ignore count. With a period
// of 0 minutes or less it does nothing, for ever.
core::Task<void> PushCounterLog(std::string eventName, int64_t minutes, int64_t ignoreCount);

// The event in its log form: every field in declaration order, blank-separated,
// in braces, the tags in square brackets:
// "{instance_id time plan_time dead_line event_name content group_id [tag1 tag2]}".
std::string EventText(const wire::SysEvent& e);

// ---- The decisions of the tasks, free of I/O and timers ----

struct EventPush {
  std::string request;  // wire::EVENT or wire::EVENT_DEBUG
  std::vector<wire::SysEvent> events;
};

// What one input asks of the event task: log lines to write as they are
// (no level), then pushes in order.
struct PipelineActions {
  std::vector<std::string> lines;
  std::vector<EventPush> pushes;
};

// The event task's state: the immediate and debug pending lists over a rate
// limit and an event counter. The time comes from `clock`; the instance id
// from the configuration at each event.
class EventPipeline {
 public:
  // All three must outlive the pipeline.
  EventPipeline(rateLimitMap& limits, EventCounter& counter, const core::Clock& clock);

  // From SysEventChan: stamp, limit (refused: the reach-limit line), tag
  // check (a tag ending in "=" drops the event silently), then the list; a
  // list of 20 is pushed at once.
  PipelineActions OnEvent(wire::SysEvent e);
  // From SysEventDebugChan: stamp, then the debug list; 20 are pushed at once.
  PipelineActions OnDebugEvent(wire::SysEvent e);
  // From SysEventCounterChan: counted; a first event goes through OnEvent's
  // path right here, never back through a queue.
  PipelineActions OnCounterEvent(const wire::SysEvent& e);
  // The flush tick: pushes whatever each list holds, "event data" first.
  PipelineActions OnFlush();
  // The clean tick: drops the limit's windows that started before now.
  void OnClean();

 private:
  void Stamp(wire::SysEvent& e) const;
  void Immediate(wire::SysEvent e, PipelineActions& out);

  rateLimitMap* limits_;
  EventCounter* counter_;
  const core::Clock* clock_;
  std::vector<wire::SysEvent> pending_;
  std::vector<wire::SysEvent> debug_pending_;
};

// The end of one period of a summary task: the summaries to send and the
// debug lines to write.
struct PeriodSummary {
  std::vector<wire::SysEvent> events;
  std::vector<std::string> debug_lines;
};
// Per counter: below a non-zero ignore count, a debug line only; above it and
// above 1, a summary (the SummaryEvent's name and tags plus
// "counterType=counter", NewContent(minutes), nothing else); else nothing.
PeriodSummary SummarizePeriod(const std::vector<SysEventCounter>& counters, int64_t minutes, int64_t ignore_count);

}  // namespace vigil::events
