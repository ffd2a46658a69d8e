/*
 * Drains three bounded queues in one coroutine and turns what arrives into log lines and batched
 * pushes. InitSysEvent resets the shared counter and rate limit, publishes the queues through a
 * global pointer, opens the inlets for foreign threads and gives ownership to the event task. That
 * task passes each item to EventPipeline, which only decides, and Carry then writes and pushes the
 * result. PushCounterLog runs beside it and sends its summaries through the sys queue, so they
 * meet the rate limit and tag check too.
 */
#include "events/sys_event.h"

#include <fmt/format.h>

#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <memory>
#include <stdexcept>
#include <utility>

#include "core/foreign_sender.h"
#include "core/log.h"
#include "core/self_metrics.h"
#include "core/ticker.h"
#include "core/timer.h"
#include "events/enrich.h"
#include "events/sink.h"
#include "wire/client.h"
#include "wire/push.h"

namespace vigil::events {
namespace {

namespace asio = boost::asio;

// The queues live in the event task's frame, so they go when the scheduler
// that carries them goes (a channel must not outlive its io_context).
struct Queues {
  explicit Queues(const asio::any_io_executor& ex)
      : sys(ex, kQueueCapacity), counter(ex, kQueueCapacity), debug(ex, kQueueCapacity) {}
  ~Queues();
  EventQueue sys;
  EventQueue counter;
  EventQueue debug;
};

// Not owning: set by InitSysEvent, cleared when the Queues object in the event task's frame is
// destroyed.
Queues* g_queues = nullptr;
core::Ticker* g_flush = nullptr;  // the running event task's flush tick
EventTimings g_timings;           // of the last InitSysEvent

// One per queue, for the whole process and never destroyed: a foreign thread
// may call in until the very end.
core::ForeignSender<wire::SysEvent>& Inlet(QueueId q) {
  static auto* inlets = new std::array<core::ForeignSender<wire::SysEvent>, 3>();
  return (*inlets).at(static_cast<size_t>(q));
}

// If a later InitSysEvent has already replaced the pointer, the inlets belong to the newer queues
// and must stay open. Otherwise they are closed here, while the channels they send to still exist:
// members are destroyed only after this body.
Queues::~Queues() {
  if (g_queues != this) return;
  g_queues = nullptr;
  for (QueueId q : {QueueId::kSys, QueueId::kCounter, QueueId::kDebug}) Inlet(q).Close();
}

Queues& Current() {
  if (!g_queues) throw std::logic_error("event queues used before InitSysEvent");
  return *g_queues;
}

// Looks at the last character only: "gpu=" counts as empty, "gpu=0" and a tag without "=" do not.
// The empty string is ruled out first, since back() on it is undefined.
bool HasEmptyValue(const std::vector<std::string>& tags) {
  for (const auto& t : tags) {
    if (!t.empty() && t.back() == '=') return true;
  }
  return false;
}

void Append(PipelineActions& to, PipelineActions from) {
  for (auto& l : from.lines) to.lines.push_back(std::move(l));
  for (auto& p : from.pushes) to.pushes.push_back(std::move(p));
}

// Events go to the outbound buffer, which holds them until the server takes them.
void Carry(PipelineActions acts) {
  for (const auto& line : acts.lines) log::Logln(line);
  for (auto& p : acts.pushes) wire::PushEvents(Enrich(std::move(p.events)), p.request);
}

// The level is tested first so that EventText builds no string while debug output is off.
void DebugEvent(const char* what, const wire::SysEvent& e) {
  if (log::DebugEnabled()) log::Debug(what, EventText(e));
}

// The batches go to the outbound buffer at once; emitters wait only while
// the queues are full.
core::Task<void> EventTask(std::unique_ptr<Queues> q, EventTimings timings) {
  core::Ticker flush(timings.flush);
  core::Ticker clean(timings.clean);
  g_flush = &flush;
  // Declared after the tickers, so it is destroyed before them, also when the suspended
  // coroutine's frame is torn down; FlushEventsNow then finds null instead of a dead ticker. The
  // comparison spares the pointer of a newer event task.
  struct Unhook {
    core::Ticker* mine;
    ~Unhook() {
      if (g_flush == mine) g_flush = nullptr;
    }
  } unhook{&flush};
  EventPipeline pipeline(RateLimitMap(), GEventCounter(), core::SystemClock());
  for (;;) {
    auto got = co_await core::Select(q->sys, q->counter, q->debug, flush.channel(), clean.channel());
    auto& event = std::get<0>(got);
    auto& counted = std::get<1>(got);
    auto& debug = std::get<2>(got);
    const bool flushed = std::get<3>(got).has_value();
    const bool cleaned = std::get<4>(got).has_value();
    if (!event && !counted && !debug && !flushed && !cleaned) {
      // Only a closed queue completes empty; waiting again would spin.
      log::Logln("E: event queues closed, event task ends");
      co_return;
    }
    // Comes before the items because cleaning drops the running window as well: an event of this
    // turn is counted after the drop and not forgotten by it.
    if (cleaned) pipeline.OnClean();
    // The results can hold more than one item, so each is tested on its own. Whatever they ask for
    // is collected in the order counter, debug, event, flush and carried out once.
    PipelineActions acts;
    // Items of this turn go into the lists before a flush of the same turn.
    if (counted) {
      DebugEvent("SysEventCounterChan get new event", *counted);
      Append(acts, pipeline.OnCounterEvent(*counted));
    }
    if (debug) {
      DebugEvent("SysEventDebugChan get new event", *debug);
      Append(acts, pipeline.OnDebugEvent(std::move(*debug)));
    }
    if (event) {
      DebugEvent("SysEventChan get new event", *event);
      Append(acts, pipeline.OnEvent(std::move(*event)));
    }
    if (flushed) Append(acts, pipeline.OnFlush());
    if (!acts.lines.empty() || !acts.pushes.empty()) Carry(std::move(acts));
  }
}

// A period this long never ends in practice, and adding it to a time point
// could overflow the clock.
bool EndlessPeriod(int64_t minutes, std::chrono::steady_clock::duration unit) {
  // Dividing the bound avoids the overflow that minutes * unit could cause, and the unit is tested
  // before it becomes a divisor. With a nanosecond clock and a one-minute unit the bound is about
  // 38 million minutes, some 73 years.
  return minutes <= 0 || unit <= unit.zero() || minutes > (std::chrono::steady_clock::duration::max() / 4) / unit;
}

}  // namespace

EventQueue& SysEventChan() { return Current().sys; }
EventQueue& SysEventCounterChan() { return Current().counter; }
EventQueue& SysEventDebugChan() { return Current().debug; }

bool SendFromForeignThread(QueueId queue, wire::SysEvent ev) { return Inlet(queue).Send(std::move(ev)); }

void FlushEventsNow() {
  // Puts an extra tick into the flush channel, so the event task does the push and the pending
  // lists are touched by no one else. With no event task running this does nothing.
  if (g_flush) (void)g_flush->channel().try_send(boost::system::error_code(), core::SchedulerNow());
}

void InitSysEvent(EventTimings timings) {
  g_timings = timings;
  GEventCounter() = EventCounter();
  RateLimitMap() = rateLimitMap(60, 100);
  auto q = std::make_unique<Queues>(core::Loop().get_executor());
  // Taken before the task gets ownership. Moving the unique_ptr leaves the Queues object where it
  // is, so this pointer and the channels given to the inlets stay valid.
  g_queues = q.get();
  Inlet(QueueId::kSys).Open(q->sys);
  Inlet(QueueId::kCounter).Open(q->counter);
  Inlet(QueueId::kDebug).Open(q->debug);
  core::Spawn("sysEvent", EventTask(std::move(q), timings));
}

core::Task<void> PushCounterLog(std::string eventName, int64_t minutes, int64_t ignoreCount) {
  // Copied once, so a later InitSysEvent does not change the period of a summary task already
  // under way.
  const auto unit = g_timings.minute;
  if (EndlessPeriod(minutes, unit)) {
    for (;;) co_await core::SleepFor(std::chrono::hours(24));
  }
  core::Ticker ticker(minutes * unit);
  for (;;) {
    co_await ticker.Tick();
    PeriodSummary s = SummarizePeriod(GEventCounter().PopEvent(eventName), minutes, ignoreCount);
    for (const auto& line : s.debug_lines) log::Debugf("{}", line);
    // Goes to the sys queue, not the counter queue, where a summary would itself be counted and
    // summarized again.
    for (auto& e : s.events) co_await QueueSink().Send(QueueId::kSys, std::move(e));
  }
}

std::string EventText(const wire::SysEvent& e) {
  // In a fmt string "{{" prints one brace, so the first three characters here are a literal brace
  // and the start of the first field. Tags a=1 and b=2 end the text as "[a=1 b=2]}", no tags as
  // "[]}".
  std::string out = fmt::format("{{{} {} {} {} {} {} {} [", e.InstanceID, e.Timestamp, e.PlanTime, e.DeadLine,
                                e.EventName, e.Content, e.GroupId);
  for (size_t i = 0; i < e.Tags.size(); ++i) {
    if (i) out.push_back(' ');
    out += e.Tags[i];
  }
  out += "]}";
  return out;
}

EventPipeline::EventPipeline(rateLimitMap& limits, EventCounter& counter, const core::Clock& clock)
    : limits_(&limits), counter_(&counter), clock_(&clock) {}

// The instance id is overwritten whatever the producer set, but a time already given is kept, so a
// late event counts toward the hour in which it happened.
void EventPipeline::Stamp(wire::SysEvent& e) const {
  e.InstanceID = wire::InstanceKey();
  if (e.Timestamp == 0) {
    e.Timestamp = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->Now().time_since_epoch()).count();
  }
}

void EventPipeline::Immediate(wire::SysEvent e, PipelineActions& out) {
  Stamp(e);
  // Needs the stamp first, or an event without a time would count in window 0. Milliseconds become
  // seconds here: 1700000000500 gives 1700000000, which is hour 472222.
  if (!limits_->Check(e.EventName, e.Timestamp / 1000)) {
    core::Self().Add(core::self::kEventsLimited, {e.EventName});
    out.lines.push_back("E: <<< event push reach limit 100/hour,stop push to server,current event: " + EventText(e));
    return;
  }
  if (HasEmptyValue(e.Tags)) return;  // after Check on purpose: it still counts toward the hour
  pending_.push_back(std::move(e));
  // std::exchange hands over the full list and leaves an empty one, so the 20th event leaves with
  // its batch and the next one starts a new list.
  if (pending_.size() >= kBatchSize) out.pushes.push_back(EventPush{wire::EVENT, std::exchange(pending_, {})});
}

PipelineActions EventPipeline::OnEvent(wire::SysEvent e) {
  PipelineActions out;
  core::Self().Add(core::self::kEventsRaised, {e.EventName});
  Immediate(std::move(e), out);
  return out;
}

PipelineActions EventPipeline::OnDebugEvent(wire::SysEvent e) {
  PipelineActions out;
  core::Self().Add(core::self::kEventsRaised, {e.EventName});
  Stamp(e);
  debug_pending_.push_back(std::move(e));
  if (debug_pending_.size() >= kBatchSize) {
    out.pushes.push_back(EventPush{wire::EVENT_DEBUG, std::exchange(debug_pending_, {})});
  }
  return out;
}

PipelineActions EventPipeline::OnCounterEvent(const wire::SysEvent& e) {
  PipelineActions out;
  core::Self().Add(core::self::kEventsRaised, {e.EventName});
  if (auto first = counter_->AddEvent(e)) {
    // Calls Immediate and not OnEvent, which would add the event to kEventsRaised a second time.
    Immediate(std::move(*first), out);
  } else {
    core::Self().Add(core::self::kEventsAggregated, {e.EventName});
  }
  return out;
}

PipelineActions EventPipeline::OnFlush() {
  PipelineActions out;
  if (!pending_.empty()) out.pushes.push_back(EventPush{wire::EVENT, std::exchange(pending_, {})});
  if (!debug_pending_.empty()) out.pushes.push_back(EventPush{wire::EVENT_DEBUG, std::exchange(debug_pending_, {})});
  return out;
}

void EventPipeline::OnClean() {
  limits_->Clean(std::chrono::duration_cast<std::chrono::seconds>(clock_->Now().time_since_epoch()).count());
}

PeriodSummary SummarizePeriod(const std::vector<SysEventCounter>& counters, int64_t minutes, int64_t ignore_count) {
  PeriodSummary out;
  for (const auto& c : counters) {
    // With an ignore count of 5, a counter at 4 gives the debug line, at 5 nothing and at 6 a
    // summary. With 0 the line is never written: 1 gives nothing, 2 a summary.
    if (ignore_count != 0 && c.Counter < ignore_count) {
      out.debug_lines.push_back(
          fmt::format("PushCounterLog ignored,current count:{},ignoreCount:{}", c.Counter, ignore_count));
      continue;
    }
    if (c.Counter == 1 || c.Counter <= ignore_count) continue;  // the first event said it all
    wire::SysEvent s;
    s.EventName = c.SummaryEvent.EventName;
    s.Content = c.NewContent(minutes);
    s.Tags = c.SummaryEvent.Tags;
    s.Tags.push_back("counterType=counter");
    out.events.push_back(std::move(s));
  }
  return out;
}

}  // namespace vigil::events
