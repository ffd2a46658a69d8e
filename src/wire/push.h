#pragma once
// The metric push: collector groups append stamped points to one queue, and
// one task drains it every second into "sender data" requests. Delivery is
// best effort: a batch that cannot be sent is dropped. The queue is bounded:
// when points come faster than they can be sent, the oldest go first.

#include <string>
#include <vector>

#include "core/result.h"
#include "core/scheduler.h"
#include "wire/point.h"
#include "wire/records.h"

namespace vigil::wire {

// What the queue may hold, in (estimated) bytes of memory.
inline constexpr size_t kMaxQueuedBytes = size_t{16} << 20;

// The memory a queued point takes, estimated from its parts.
size_t PointBytes(const Point& p);

// The push queue. Only scheduler tasks touch it, so it needs no lock.
class PointsList {
 public:
  explicit PointsList(size_t max_bytes = kMaxQueuedBytes) : max_bytes_(max_bytes) {}

  // Adds the points at the end; past the cap the oldest points are dropped
  // (counted in dropped()).
  void Append(std::vector<Point> points);
  // Takes every queued point and leaves the queue empty.
  std::vector<Point> ReadAll();
  size_t size() const { return points_.size(); }
  size_t bytes() const { return bytes_; }
  // Points dropped at the cap since the queue was made.
  uint64_t dropped() const { return dropped_; }

 private:
  size_t max_bytes_;
  std::vector<Point> points_;
  size_t bytes_ = 0;
  uint64_t dropped_ = 0;
};
PointsList& pointsList();

// "metric" or "metric[tag1,tag2]".
std::string DataKey(const Point& p);

// The request for a batch: host = ReplaceUUID or the instance key, type =
// the product prefix.
Request BuildRequest(const std::vector<Point>& points);

// Points per "sender data" request. A larger batch goes as several requests,
// each on its own connection, so one huge group neither stalls the loop in
// one serialisation nor takes the other groups' points down with it when
// its request cannot be written in time.
inline constexpr size_t kMaxPointsPerRequest = 5000;

// Sends the points in requests of at most kMaxPointsPerRequest, in order (an
// empty list as one empty request); the error is that of opening a
// connection (the rest are then not sent).
core::Task<core::Error> Push(std::vector<Point> points);

// Starts the push task: drain, push, sleep 1 s, for ever. Once a minute at
// most it logs the points the queue dropped, and a cycle whose push took
// longer than the second it is meant for.
void InitPush();
core::Task<void> loopPush();

}  // namespace vigil::wire
