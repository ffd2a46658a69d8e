#include "wire/push.h"

#include <boost/asio/ip/tcp.hpp>

#include <algorithm>

#include "config/config.h"
#include "core/log.h"
#include "wire/client.h"

namespace vigil::wire {

void PointsList::Append(std::vector<Point> points) {
  if (points_.empty()) {
    points_.swap(points);
    return;
  }
  points_.insert(points_.end(), std::make_move_iterator(points.begin()), std::make_move_iterator(points.end()));
}

std::vector<Point> PointsList::ReadAll() {
  std::vector<Point> out;
  out.reserve(points_.size());
  out.swap(points_);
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
  for (;;) {
    std::vector<Point> batch = pointsList().ReadAll();
    if (!batch.empty()) {
      size_t n = batch.size();
      if (core::Error e = co_await Push(std::move(batch)); e) log::Logln("E: <<< push", n, "metrics fail:", e);
    }
    co_await core::SleepFor(std::chrono::seconds(1));
  }
}

void InitPush() { core::Spawn("push", loopPush()); }

}  // namespace vigil::wire
