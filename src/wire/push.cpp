#include "wire/push.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <random>
#include <variant>

#include "config/config.h"
#include "core/channel.h"
#include "core/log.h"
#include "core/timer.h"
#include "wire/client.h"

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

// Wakes the sender when the buffer gets something; one pending wake-up.
core::Channel<int>*& Wakeup() {
  static core::Channel<int>* ch = nullptr;
  return ch;
}

void Wake() {
  if (Wakeup()) (void)Wakeup()->try_send(boost::system::error_code{}, 1);
}

// Writes one request on a fresh connection.
core::Task<Sent> SendItem(const OutboundBuffer::Item& item, core::Error& dial) {
  boost::asio::ip::tcp::socket conn(co_await boost::asio::this_coro::executor);
  if ((dial = co_await Dial(config::G.Push, conn))) co_return Sent::kFailed;
  if (item.kind == OutboundBuffer::Item::kEvents) co_return co_await send(conn, item.events);
  co_return co_await send(conn, BuildRequest(item.points));
}

}  // namespace

OutboundBuffer& Outbound() {
  static OutboundBuffer* buffer = new OutboundBuffer(kMaxQueuedBytes, kMaxPointsPerRequest);
  return *buffer;
}

void Push(std::vector<Point> points) {
  Outbound().AddPoints(std::move(points));
  Wake();
}

void PushEvents(std::vector<SysEvent> events, std::string request) {
  Outbound().AddEvents(EventRequest(std::move(events), std::move(request)));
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

core::Task<void> loopSend() {
  core::Channel<int> wakeup(co_await boost::asio::this_coro::executor, 1);
  Wakeup() = &wakeup;
  struct Unhook {
    ~Unhook() { Wakeup() = nullptr; }
  } unhook;
  std::mt19937_64 random(std::random_device{}() ^ static_cast<uint64_t>(::getpid()));
  std::chrono::steady_clock::duration backoff{};
  // After a failure the backlog drains at a bounded rate, so a fleet coming
  // back does not flood the server; a healthy agent sends as it goes.
  bool draining = false;
  auto second = core::SchedulerNow();
  int sent = 0;
  for (;;) {
    std::optional<OutboundBuffer::Item> item = Outbound().Take();
    if (!item) {
      draining = false;
      co_await wakeup.async_receive(boost::asio::use_awaitable);
      continue;
    }
    core::Error dial;
    const Sent outcome = co_await SendItem(*item, dial);
    if (outcome == Sent::kOk) {
      backoff = {};
      if (!draining) continue;
      if (core::SchedulerNow() - second >= std::chrono::seconds(1)) {
        second = core::SchedulerNow();
        sent = 0;
      }
      if (++sent >= kMaxRequestsPerSecond) co_await core::SleepFor(second + std::chrono::seconds(1) - core::SchedulerNow());
      continue;
    }
    if (outcome == Sent::kRefused) {  // logged by the send; it can never go
      Outbound().Refused(*item);
      continue;
    }
    if (dial) {
      const bool events = item->kind == OutboundBuffer::Item::kEvents;
      log::Logln("E: <<< push", events ? item->events.data.size() : item->points.size(),
                 events ? "events fail:" : "metrics fail:", dial);
    }
    Outbound().Restore(std::move(*item));
    draining = true;
    backoff = NextBackoff(backoff);
    co_await core::SleepFor(Jittered(backoff, random()));
  }
}

core::Task<void> loopPush() {
  using Clock = std::chrono::steady_clock;
  uint64_t dropped_logged = pointsList().dropped();
  OutboundBuffer::Drops logged = Outbound().drops();
  Clock::time_point last_drop_line{};
  for (;;) {
    std::vector<Point> batch = pointsList().ReadAll();
    if (!batch.empty()) Push(std::move(batch));
    const uint64_t dropped = pointsList().dropped();
    const OutboundBuffer::Drops& now = Outbound().drops();
    const uint64_t points = (dropped - dropped_logged) + (now.points_full - logged.points_full);
    const uint64_t events = now.events_full - logged.events_full;
    if ((points || events) && Clock::now() - last_drop_line >= std::chrono::minutes(1)) {
      last_drop_line = Clock::now();
      log::Logf("[W] push: the outbound buffer is full ({} MiB); dropped since the last report: {} points, {} events",
                Outbound().max_bytes() >> 20, points, events);
      dropped_logged = dropped;
      logged = now;
    }
    co_await core::SleepFor(std::chrono::seconds(1));
  }
}

void InitPush() {
  core::Spawn("push", loopPush());
  core::Spawn("send", loopSend());
}

}  // namespace vigil::wire
