#pragma once
// The outbound buffer: every request for the push server ("sender data",
// "event data", "event debug data") waits here until it has been written
// whole, so a server restart, a network partition or a NIC fault loses
// nothing the buffer can hold. Bounded in bytes, with a policy: when it is
// full, points go first, oldest first; events go only when no point is left.
// Order within each kind is kept; events are sent before points.
//
// A plain object of the scheduler thread: the sender takes the next request
// out (Take), and puts it back at the front (Restore) when it could not be
// written.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "wire/point.h"
#include "wire/records.h"

namespace vigil::wire {

// Memory a queued point, or event request, takes, estimated from its parts.
size_t PointBytes(const Point& p);
size_t EventsBytes(const RequestEvent& r);

class OutboundBuffer {
 public:
  struct Item {
    enum Kind { kPoints, kEvents } kind = kPoints;
    std::vector<Point> points;  // kPoints: at most kMaxPointsPerRequest
    RequestEvent events;        // kEvents
    size_t bytes = 0;
  };

  // What was dropped, by kind and reason.
  struct Drops {
    uint64_t points_full = 0;  // points pushed out at the cap
    uint64_t events_full = 0;  // events pushed out at the cap
    uint64_t points_bad = 0;   // points of a request that cannot be encoded
    uint64_t events_bad = 0;
  };

  // `points_per_request` splits point batches into requests of at most that many.
  OutboundBuffer(size_t max_bytes, size_t points_per_request);

  // A batch of points as one request (several when larger than a request
  // takes). An empty batch still makes one (empty) request.
  void AddPoints(std::vector<Point> points);
  void AddEvents(RequestEvent req);

  // The next request, out of the buffer: the oldest event request, else the
  // oldest points. Nothing when empty.
  std::optional<Item> Take();
  // Puts a request that could not be written back in front of its kind
  // (then the cap applies again).
  void Restore(Item item);
  // Counts a request dropped because it cannot be encoded.
  void Refused(const Item& item);

  // With spilling on, the cap drops nothing: the owner moves what is over it
  // elsewhere (TakeOverflow). Turning it off applies the cap at once.
  void SetSpill(bool on);
  // A new cap (a reload); without spilling, what is over it goes at once.
  void SetMaxBytes(size_t max_bytes);
  // The request to move out while over the cap: the oldest points, else the
  // oldest events.
  std::optional<Item> TakeOverflow();

  bool empty() const { return points_.empty() && events_.empty(); }
  bool has_events() const { return !events_.empty(); }
  size_t bytes() const { return bytes_; }
  size_t max_bytes() const { return max_bytes_; }
  size_t requests() const { return points_.size() + events_.size(); }
  const Drops& drops() const { return drops_; }

 private:
  void Enforce();

  size_t max_bytes_;
  size_t per_request_;
  bool spill_ = false;
  std::deque<Item> points_;
  std::deque<Item> events_;
  size_t bytes_ = 0;
  Drops drops_;
};

}  // namespace vigil::wire
