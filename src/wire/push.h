#pragma once
// The metric push: collector groups append stamped points to one queue, and
// one task drains it every second into a single "sender data" request.
// Delivery is best effort: a batch that cannot be sent is dropped.

#include <string>
#include <vector>

#include "core/result.h"
#include "core/scheduler.h"
#include "wire/point.h"
#include "wire/records.h"

namespace vigil::wire {

// The push queue. Only scheduler tasks touch it, so it needs no lock.
class PointsList {
 public:
  void Append(std::vector<Point> points);
  // Takes every queued point and leaves the queue empty; the queue's storage
  // is kept for the next round.
  std::vector<Point> ReadAll();
  size_t size() const { return points_.size(); }

 private:
  std::vector<Point> points_;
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

// Starts the push task: drain, push, sleep 1 s, for ever.
void InitPush();
core::Task<void> loopPush();

}  // namespace vigil::wire
