#include "wire/push.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <random>
#include <variant>

#include "config/config.h"
#include "core/channel.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/self_metrics.h"
#include "core/timer.h"
#include "wire/client.h"
#include "wire/spool.h"

namespace vigil::wire {

void PointsList::Append(std::vector<Point> points) {
  for (const auto& p : points) bytes_ += PointBytes(p);
  if (points_.empty()) {
    points_.swap(points);
  } else {
    points_.insert(points_.end(), std::make_move_iterator(points.begin()), std::make_move_iterator(points.end()));
  }
  if (bytes_ <= max_bytes_) return;
  size_t drop = 0;
  while (drop < points_.size() && bytes_ > max_bytes_) bytes_ -= PointBytes(points_[drop++]);
  points_.erase(points_.begin(), points_.begin() + static_cast<ptrdiff_t>(drop));
  dropped_ += drop;
}

std::vector<Point> PointsList::ReadAll() {
  std::vector<Point> out;
  out.swap(points_);
  bytes_ = 0;
  return out;
}

PointsList& pointsList() {
  static PointsList list;
  return list;
}

std::string DataKey(const Point& p) {
  if (p.Tags.empty()) return p.Metric;
  std::string key = p.Metric;
  key.push_back('[');
  for (size_t i = 0; i < p.Tags.size(); ++i) {
    if (i) key.push_back(',');
    key += p.Tags[i];
  }
  key.push_back(']');
  return key;
}

Request BuildRequest(const std::vector<Point>& points) {
  Request req;
  req.type = config::G.ProductPrefx;
  req.data.reserve(points.size());
  const std::string instance = InstanceKey();
  for (const auto& p : points) {
    req.data.push_back(Data{p.ReplaceUUID.empty() ? instance : p.ReplaceUUID, DataKey(p), p.Value, p.Time});
  }
  return req;
}

namespace {

using Clock = std::chrono::steady_clock;

// The delivery's state, scheduler thread only.
struct Delivery {
  std::unique_ptr<Spool> spool;
  bool spool_writable = false;
  Clock::time_point spool_retry{};  // when a spool that failed is tried again
  bool failing = false;             // the last send failed
  bool stopping = false;            // the orderly stop: memory first, no backoff
  std::vector<PointTap> taps;
  uint64_t full_drops = 0;  // drops at a cap seen so far
  Clock::time_point last_full_drop{};
  core::Channel<int>* wakeup = nullptr;
  const OutboundBuffer::Item* in_flight = nullptr;
};
Delivery& D() {
  static Delivery* d = new Delivery;
  return *d;
}

void Wake() {
  if (D().wakeup) (void)D().wakeup->try_send(boost::system::error_code{}, 1);
}

SpoolKind KindOf(const OutboundBuffer::Item& item) {
  return item.kind == OutboundBuffer::Item::kEvents ? SpoolKind::kEvents : SpoolKind::kPoints;
}
size_t ItemsOf(const OutboundBuffer::Item& item) {
  return item.kind == OutboundBuffer::Item::kEvents ? item.events.data.size() : item.points.size();
}

core::Result<std::string> Body(const OutboundBuffer::Item& item) {
  if (item.kind == OutboundBuffer::Item::kEvents) return Marshal(item.events);
  return Marshal(BuildRequest(item.points));
}

void SpoolFailed(const core::Error& e) {
  Delivery& d = D();
  d.spool_writable = false;
  d.spool_retry = Clock::now() + std::chrono::minutes(1);
  Outbound().SetSpill(false);
  log::Logf("[W] spool: {}; holding in memory ({} MiB) and trying the spool again in a minute", e.message(),
            Outbound().max_bytes() >> 20);
}

bool SpoolUsable() {
  Delivery& d = D();
  if (!d.spool) return false;
  if (!d.spool_writable && Clock::now() >= d.spool_retry) {
    d.spool_writable = true;
    Outbound().SetSpill(true);
  }
  return d.spool_writable;
}

// Writes one request to the spool. False (and the request is kept) when the
// disk took nothing.
bool SpoolItem(OutboundBuffer::Item& item) {
  core::Result<std::string> body = Body(item);
  if (body.err) {
    log::Logf("Serialize request struct failed:{}\n", body.err.message());
    Outbound().Refused(item);
    return true;
  }
  if (core::Error e =
          D().spool->Append(KindOf(item), static_cast<uint32_t>(ItemsOf(item)), core::UnixSeconds(), body.value)) {
    SpoolFailed(e);
    return false;
  }
  return true;
}

// Moves requests from memory to the spool: what is over the memory cap, or
// (`all`) everything.
void Spill(bool all) {
  while (SpoolUsable()) {
    std::optional<OutboundBuffer::Item> item = all ? Outbound().Take() : Outbound().TakeOverflow();
    if (!item) return;
    if (!SpoolItem(*item)) {
      Outbound().Restore(std::move(*item));  // the cap applies again, now with drops
      return;
    }
  }
}

// The next request to write, oldest first within each kind, events first:
// spooled events, events in memory, spooled points, points in memory. At a
// stop, memory goes first: the spool keeps its part for the next start.
struct Next {
  std::optional<OutboundBuffer::Item> item;
  std::optional<Spool::Record> record;
  explicit operator bool() const { return item || record; }
};
Next PickNext() {
  Next n;
  Spool* spool = D().spool.get();
  const int64_t now = core::UnixSeconds();
  if (D().stopping) spool = nullptr;
  if (spool && spool->Pending(SpoolKind::kEvents) && (n.record = spool->Front(SpoolKind::kEvents, now))) return n;
  if (Outbound().has_events()) {
    n.item = Outbound().Take();
    return n;
  }
  if (spool && spool->Pending(SpoolKind::kPoints) && (n.record = spool->Front(SpoolKind::kPoints, now))) return n;
  n.item = Outbound().Take();
  return n;
}

// Writes one request on a fresh connection.
core::Task<Sent> SendNext(const Next& next, core::Error& dial) {
  boost::asio::ip::tcp::socket conn(co_await boost::asio::this_coro::executor);
  if ((dial = co_await Dial(config::G.Push, conn))) co_return Sent::kFailed;
  const core::Result<std::string> body = next.record ? core::Result<std::string>(next.record->body) : Body(*next.item);
  co_return co_await SendBody(conn, body);
}

// Waits out a retry; at a stop, tries again every 200 ms.
core::Task<void> Backoff(Clock::duration wait) {
  const auto until = core::SchedulerNow() + wait;
  while (!D().stopping && core::SchedulerNow() < until) {
    co_await core::SleepFor(std::min<Clock::duration>(until - core::SchedulerNow(), std::chrono::milliseconds(250)));
  }
  if (D().stopping) co_await core::SleepFor(std::chrono::milliseconds(200));
}

// Items dropped since the start, by kind (points, events) and reason (full, bad, age, damaged).
using DropTable = std::array<std::array<uint64_t, 4>, 2>;
DropTable Dropped() {
  const OutboundBuffer::Drops& m = Outbound().drops();
  DropTable t = {{{m.points_full + pointsList().dropped(), m.points_bad, 0, 0}, {m.events_full, m.events_bad, 0, 0}}};
  if (const Spool* sp = D().spool.get()) {
    for (size_t k = 0; k < 2; ++k) {
      t[k][0] += sp->drops().cap[k];
      t[k][2] += sp->drops().age[k];
      t[k][3] += sp->drops().damaged[k];
    }
  }
  return t;
}

uint64_t DroppedTotal(size_t kind) {
  const DropTable t = Dropped();
  return t[kind][0] + t[kind][1] + t[kind][2] + t[kind][3];
}

// Remembers when the caps last dropped something: a buffer that drops whole
// requests may sit well below its cap between two drops.
void NoteFullDrops(uint64_t total) {
  Delivery& d = D();
  if (total > d.full_drops) {
    d.full_drops = total;
    d.last_full_drop = Clock::now();
  }
}

// The buffer's figures for the agent's own metrics.
void RefreshBufferFigures() {
  core::SelfMetrics& m = core::Self();
  const BufferFill fill = BufferState();
  m.At(core::self::kBufferBytes) = static_cast<double>(fill.bytes);
  m.At(core::self::kBufferCapacity) = static_cast<double>(fill.capacity);
  const DropTable t = Dropped();
  static constexpr std::string_view kKinds[2] = {"points", "events"};
  static constexpr std::string_view kReasons[4] = {"full", "bad", "age", "damaged"};
  for (size_t k = 0; k < 2; ++k) {
    for (size_t r = 0; r < 4; ++r)
      m.At(core::self::kBufferDropped, {kKinds[k], kReasons[r]}) = static_cast<double>(t[k][r]);
  }
}

}  // namespace

OutboundBuffer& Outbound() {
  static OutboundBuffer* buffer = new OutboundBuffer(kMaxQueuedBytes, kMaxPointsPerRequest);
  return *buffer;
}

void AddPointTap(PointTap tap) { D().taps.push_back(std::move(tap)); }

BufferFill BufferState() {
  BufferFill f;
  f.bytes = Outbound().bytes();
  f.capacity = Outbound().max_bytes();
  if (const Spool* sp = D().spool.get()) {
    f.bytes += sp->bytes();
    f.capacity += sp->max_bytes();
    // What spills to disk never fills memory: the spool is what can run full.
    f.full = sp->bytes() * 100 >= sp->max_bytes() * 95;
  } else {
    f.full = Outbound().bytes() * 100 >= Outbound().max_bytes() * 95;
  }
  const DropTable t = Dropped();
  f.dropped_full = t[0][0] + t[1][0];
  NoteFullDrops(f.dropped_full);
  f.full = f.full || (D().full_drops > 0 && Clock::now() - D().last_full_drop < kFullDropWindow);
  return f;
}

void Push(std::vector<Point> points) {
  for (const PointTap& tap : D().taps) tap(points);
  Outbound().AddPoints(std::move(points));
  if (D().spool) Spill(false);
  Wake();
}

void PushEvents(std::vector<SysEvent> events, std::string request) {
  Outbound().AddEvents(EventRequest(std::move(events), std::move(request)));
  if (D().spool) Spill(false);
  Wake();
}

std::chrono::steady_clock::duration NextBackoff(std::chrono::steady_clock::duration previous) {
  using std::chrono::seconds;
  if (previous < seconds(1)) return seconds(1);
  return std::min<std::chrono::steady_clock::duration>(previous * 2, seconds(60));
}

std::chrono::steady_clock::duration Jittered(std::chrono::steady_clock::duration d, uint64_t random) {
  // A factor in [0.75, 1.25), from 1,000 steps of the random number.
  const int64_t permille = 750 + static_cast<int64_t>(random % 500);
  return d * permille / 1000;
}

BufferSettings BufferSettingsFromConfig() {
  BufferSettings s;
  if (config::G.BufferMemory > 0) s.memory = static_cast<size_t>(config::G.BufferMemory);
  s.dir = config::G.BufferDir;
  if (config::G.BufferDisk > 0) s.disk = static_cast<uint64_t>(config::G.BufferDisk);
  if (config::G.BufferMaxAge > 0) s.max_age = config::G.BufferMaxAge;
  return s;
}

core::Error InitBuffer(const BufferSettings& settings) {
  Outbound() = OutboundBuffer(settings.memory, kMaxPointsPerRequest);
  Delivery& d = D();
  d.spool.reset();
  d.spool_writable = false;
  if (settings.dir.empty()) return {};
  Spool::Options o;
  o.dir = settings.dir;
  o.max_bytes = settings.disk;
  o.max_age = settings.max_age;
  Spool::Opened opened = Spool::Open(o, core::UnixSeconds());
  if (opened.locked) return opened.err;
  if (opened.err) {
    log::Logf("[W] spool: {}; holding in memory only ({} MiB)", opened.err.message(), settings.memory >> 20);
    return {};
  }
  d.spool = std::move(opened.spool);
  d.spool_writable = true;
  Outbound().SetSpill(true);
  if (d.spool->Pending(SpoolKind::kEvents) || d.spool->Pending(SpoolKind::kPoints)) {
    log::Logf("[I] spool: {} holds {} bytes from an earlier run; sending them", settings.dir, d.spool->bytes());
  }
  return {};
}

void SetBufferLimits(const BufferSettings& settings) {
  Outbound().SetMaxBytes(settings.memory);
  if (D().spool) D().spool->SetLimits(settings.disk, settings.max_age, core::UnixSeconds());
}

core::Task<void> loopSend() {
  core::Channel<int> wakeup(co_await boost::asio::this_coro::executor, 1);
  Delivery& d = D();
  d.wakeup = &wakeup;
  struct Unhook {
    ~Unhook() { D().wakeup = nullptr; }
  } unhook;
  std::mt19937_64 random(std::random_device{}() ^ static_cast<uint64_t>(::getpid()));
  Clock::duration backoff{};
  // Looked up once (and so shown from the start, at zero): the figures of
  // every send are plain additions.
  double& sent_count = core::Self().At(core::self::kPushSent);
  double& sent_seconds = core::Self().At(core::self::kPushSeconds);
  double& latency = core::Self().At(core::self::kPushLatency);
  double& failures = core::Self().At(core::self::kPushFailures);
  // After a failure the backlog drains at a bounded rate, so a fleet coming
  // back does not flood the server; a healthy agent sends as it goes.
  bool draining = d.spool && (d.spool->Pending(SpoolKind::kEvents) || d.spool->Pending(SpoolKind::kPoints));
  auto second = core::SchedulerNow();
  int sent = 0;
  for (;;) {
    Next next = PickNext();
    if (!next) {
      draining = false;
      co_await wakeup.async_receive(boost::asio::use_awaitable);
      continue;
    }
    core::Error dial;
    d.in_flight = next.item ? &*next.item : nullptr;
    const auto started = core::SchedulerNow();
    const Sent outcome = co_await SendNext(next, dial);
    d.in_flight = nullptr;
    if (outcome == Sent::kOk) {
      const double took = std::chrono::duration<double>(core::SchedulerNow() - started).count();
      ++sent_count;
      sent_seconds += took;
      latency = took;
      d.failing = false;
      backoff = {};
      if (next.record) d.spool->Pop(next.record->kind);
      if (!draining || d.stopping) continue;
      if (core::SchedulerNow() - second >= std::chrono::seconds(1)) {
        second = core::SchedulerNow();
        sent = 0;
      }
      if (++sent >= kMaxRequestsPerSecond) co_await core::SleepFor(second + std::chrono::seconds(1) - core::SchedulerNow());
      continue;
    }
    if (outcome == Sent::kRefused) {  // logged by the send; it can never go
      if (next.item) Outbound().Refused(*next.item);
      continue;
    }
    ++failures;
    d.failing = true;
    if (dial) {
      const bool events = next.record ? next.record->kind == SpoolKind::kEvents
                                      : next.item->kind == OutboundBuffer::Item::kEvents;
      const size_t n = next.record ? next.record->items : ItemsOf(*next.item);
      log::Logln("E: <<< push", n, events ? "events fail:" : "metrics fail:", dial);
    }
    if (next.item) Outbound().Restore(std::move(*next.item));
    draining = true;
    backoff = NextBackoff(backoff);
    co_await Backoff(Jittered(backoff, random()));
  }
}

core::Task<void> loopPush() {
  uint64_t logged[2] = {DroppedTotal(0), DroppedTotal(1)};
  Clock::time_point last_drop_line = Clock::now();
  while (!D().stopping) {
    std::vector<Point> batch = pointsList().ReadAll();
    if (!batch.empty()) Push(std::move(batch));
    if (Spool* sp = D().spool.get()) {
      // While the server is away everything goes to disk each second, so a
      // crash loses at most the last second.
      if (D().failing) Spill(true);
      if (core::Error e = sp->Sync()) SpoolFailed(e);
      sp->Expire(core::UnixSeconds());
    }
    {
      const DropTable t = Dropped();
      NoteFullDrops(t[0][0] + t[1][0]);
    }
    const uint64_t points = DroppedTotal(0) - logged[0], events = DroppedTotal(1) - logged[1];
    if ((points || events) && Clock::now() - last_drop_line >= std::chrono::minutes(1)) {
      last_drop_line = Clock::now();
      log::Logf("[W] push: the outbound buffer dropped {} points and {} events in the last minute (memory {} MiB{})",
                points, events, Outbound().max_bytes() >> 20,
                D().spool ? fmt::format(", spool {} MiB", D().spool->max_bytes() >> 20) : std::string());
      logged[0] += points;
      logged[1] += events;
    }
    co_await core::SleepFor(std::chrono::seconds(1));
  }
}

void InitPush() {
  static const int refresher = core::Self().AddRefresher(RefreshBufferFigures);
  (void)refresher;
  // Shown from the start, at zero, rather than from the first of each.
  for (const core::SelfFamily* f :
       {&core::self::kPushSent, &core::self::kPushFailures, &core::self::kPushSeconds, &core::self::kPushLatency}) {
    core::Self().At(*f);
  }
  core::Spawn("push", loopPush());
  core::Spawn("send", loopSend());
}

core::Task<size_t> FlushForStop(std::chrono::steady_clock::duration limit) {
  Delivery& d = D();
  d.stopping = true;
  std::vector<Point> batch = pointsList().ReadAll();
  if (!batch.empty()) Push(std::move(batch));
  Wake();
  const auto until = core::SchedulerNow() + limit;
  // A first pause lets an event batch flushed just now reach the buffer.
  do {
    co_await core::SleepFor(std::chrono::milliseconds(50));
    Wake();
  } while (core::SchedulerNow() < until && !(Outbound().empty() && !d.in_flight) && !(d.spool && d.failing));
  size_t left = Outbound().requests() + (d.in_flight ? 1 : 0);
  if (d.spool && left) {
    // A request still on its way may arrive as well as be spooled: sent twice beats lost.
    if (d.in_flight) {
      OutboundBuffer::Item copy = *d.in_flight;
      Outbound().Restore(std::move(copy));
    }
    d.spool_writable = true;
    Spill(true);
    (void)d.spool->Sync();
    left = Outbound().requests();
  }
  co_return left;
}

}  // namespace vigil::wire
