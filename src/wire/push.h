#pragma once
// The metric push: collector groups append stamped points to one queue, and
// one task drains it every second into "sender data" requests. Delivery is
// best effort: a batch that cannot be sent is dropped. The queue is bounded:
// when points come faster than they can be sent, the oldest go first.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/scheduler.h"
#include "wire/outbound.h"
#include "wire/point.h"
#include "wire/records.h"

namespace vigil::wire {

// What the queue may hold, in (estimated) bytes of memory.
inline constexpr size_t kMaxQueuedBytes = size_t{16} << 20;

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

// The process-wide outbound buffer (scheduler thread only).
OutboundBuffer& Outbound();

// Hands the points to the outbound buffer as requests of at most
// kMaxPointsPerRequest, in order (an empty list as one empty request).
void Push(std::vector<Point> points);
// Hands one event request to the outbound buffer.
void PushEvents(std::vector<SysEvent> events, std::string request);

// Retry waits after failed sends: 1 s doubling up to 60 s, each spread by a
// random ±25 % so a fleet does not reconnect in the same second.
std::chrono::steady_clock::duration NextBackoff(std::chrono::steady_clock::duration previous);
std::chrono::steady_clock::duration Jittered(std::chrono::steady_clock::duration d, uint64_t random);

// Backlog requests sent per second at most: the live second keeps its slot.
inline constexpr int kMaxRequestsPerSecond = 20;

// Starts the push task (drain the queue into the outbound buffer every
// second) and the sender (write the buffer's requests, oldest first, events
// before points; hold them while the server cannot be reached). Once a
// minute at most the buffer's drops are logged.
void InitPush();
core::Task<void> loopPush();
core::Task<void> loopSend();

}  // namespace vigil::wire
