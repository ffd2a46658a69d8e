#pragma once
// The metric push: collector groups append stamped points to one queue, and
// one task drains it every second into the outbound buffer, which a sender
// task writes to the server as "sender data" requests, with the event
// requests. What cannot be sent is held (wire/outbound.h, wire/spool.h).

#include <chrono>
#include <cstdint>
#include <functional>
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

// Offered every batch Push hands to the outbound buffer, before it does, in
// order (the remote-write outputs keep their own backlog of them).
using PointTap = std::function<void(const std::vector<Point>&)>;
void AddPointTap(PointTap tap);

// What the buffer holds (memory and spool) and may hold, whether it is full
// (at 95 % of the cap that applies: the spool's when there is one, else
// memory's; or a cap dropped something within kFullDropWindow), and the
// items it has dropped at a cap since the start.
inline constexpr std::chrono::seconds kFullDropWindow{60};
struct BufferFill {
  uint64_t bytes = 0;
  uint64_t capacity = 0;
  bool full = false;
  uint64_t dropped_full = 0;
};
BufferFill BufferState();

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

// Where undelivered requests wait: memory, and a disk spool when `dir` is set.
struct BufferSettings {
  size_t memory = kMaxQueuedBytes;
  std::string dir;
  uint64_t disk = uint64_t{256} << 20;
  int64_t max_age = 86400;  // seconds
};
BufferSettings BufferSettingsFromConfig();

// Sets the buffer up (and opens the spool, taking up what a previous run
// left in it). A spool directory that cannot be used leaves the agent on
// memory with a log line; one locked by another agent is an error.
core::Error InitBuffer(const BufferSettings& settings);
// New caps and age limit for the running buffer and spool (a reload); what
// they hold is kept as far as the new caps allow. The directory stays.
void SetBufferLimits(const BufferSettings& settings);

// Starts the push task (every second: drain the queue into the outbound
// buffer; while the server is away, move the buffer to the spool; once a
// minute, a line on drops) and the
// sender (write the buffer's requests, oldest first, events before points;
// hold them while the server cannot be reached).
void InitPush();
core::Task<void> loopPush();
core::Task<void> loopSend();

// The orderly stop: no more intake; what the buffer holds goes to the server
// for at most `limit` (the sender retries at once), and what is left, to the
// spool when there is one. Returns the number of requests left undelivered
// and not spooled.
core::Task<size_t> FlushForStop(std::chrono::steady_clock::duration limit);

}  // namespace vigil::wire
