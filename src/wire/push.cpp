#include "wire/push.h"

#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <chrono>
#include <variant>

#include "config/config.h"
#include "core/log.h"
#include "wire/client.h"

namespace vigil::wire {

size_t PointBytes(const Point& p) {
  size_t n = sizeof(Point) + p.Metric.size() + p.ReplaceUUID.size();
  for (const auto& t : p.Tags) n += sizeof(std::string) + t.size();
  if (const auto* text = std::get_if<std::string>(&p.Value)) n += text->size();
  return n;
}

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

core::Task<core::Error> Push(std::vector<Point> points) {
  auto ex = co_await boost::asio::this_coro::executor;
  std::vector<Point> chunk;
  size_t from = 0;
  do {  // an empty list still makes one (empty) request
    const size_t to = std::min(points.size(), from + kMaxPointsPerRequest);
    chunk.assign(std::make_move_iterator(points.begin() + static_cast<ptrdiff_t>(from)),
                 std::make_move_iterator(points.begin() + static_cast<ptrdiff_t>(to)));
    boost::asio::ip::tcp::socket conn(ex);
    if (core::Error e = co_await Dial(config::G.Push, conn); e) co_return e;
    co_await send(conn, BuildRequest(chunk));
    from = to;
  } while (from < points.size());
  co_return core::Error();
}

core::Task<void> loopPush() {
  using Clock = std::chrono::steady_clock;
  uint64_t dropped_logged = pointsList().dropped();
  Clock::time_point last_drop_line{}, last_slow_line{};
  for (;;) {
    std::vector<Point> batch = pointsList().ReadAll();
    if (!batch.empty()) {
      const size_t n = batch.size();
      const auto start = Clock::now();
      if (core::Error e = co_await Push(std::move(batch)); e) log::Logln("E: <<< push", n, "metrics fail:", e);
      const auto took = Clock::now() - start;
      if (took > std::chrono::seconds(1) && Clock::now() - last_slow_line >= std::chrono::minutes(1)) {
        last_slow_line = Clock::now();
        log::Logf("[W] push: sending {} points took {} ms, longer than the second they were collected in", n,
                  std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
      }
    }
    const uint64_t dropped = pointsList().dropped();
    if (dropped != dropped_logged && Clock::now() - last_drop_line >= std::chrono::minutes(1)) {
      last_drop_line = Clock::now();
      log::Logf("[W] push: the queue reached its {} MiB cap; {} points dropped since the last report, oldest first",
                kMaxQueuedBytes >> 20, dropped - dropped_logged);
      dropped_logged = dropped;
    }
    co_await core::SleepFor(std::chrono::seconds(1));
  }
}

void InitPush() { core::Spawn("push", loopPush()); }

}  // namespace vigil::wire
