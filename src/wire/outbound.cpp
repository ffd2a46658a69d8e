/*
 * Holds requests in two queues, one per kind, under a single byte count. Each item carries its own
 * measured size, so taking it out and putting it back move the count by the same amount. Adding,
 * restoring or changing the limits ends in Enforce, which trims from the front of the queues. With
 * spilling on, Enforce does nothing and the owner has to drain the excess through TakeOverflow.
 */
#include "wire/outbound.h"

#include <algorithm>
#include <iterator>
#include <utility>
#include <variant>

namespace vigil::wire {

// Counts string sizes, not capacities, so a point weighs the same when it is queued and when
// Enforce drops it.
size_t PointBytes(const Point& p) {
  size_t n = sizeof(Point) + p.Metric.size() + p.ReplaceUUID.size();
  for (const auto& t : p.Tags) n += sizeof(std::string) + t.size();
  if (const auto* text = std::get_if<std::string>(&p.Value)) n += text->size();
  return n;
}

namespace {

size_t EventBytes(const SysEvent& e) {
  size_t n = sizeof(SysEvent) + e.InstanceID.size() + e.EventName.size() + e.Content.size() + e.GroupId.size();
  for (const auto& t : e.Tags) n += sizeof(std::string) + t.size();
  return n;
}

}  // namespace

size_t EventsBytes(const RequestEvent& r) {
  size_t n = sizeof(OutboundBuffer::Item) + r.request.size() + r.version.size();
  for (const auto& e : r.data) n += EventBytes(e);
  return n;
}

OutboundBuffer::OutboundBuffer(size_t max_bytes, size_t points_per_request)
    : max_bytes_(max_bytes), per_request_(std::max<size_t>(points_per_request, 1)) {}

void OutboundBuffer::AddPoints(std::vector<Point> points) {
  // With 1000 per request, 2500 points become requests of 1000, 1000 and 500. The constructor's
  // minimum of 1 keeps each pass moving forward.
  size_t from = 0;
  do {  // an empty batch still makes one request
    const size_t to = std::min(points.size(), from + per_request_);
    Item item;
    item.kind = Item::kPoints;
    item.points.assign(std::make_move_iterator(points.begin() + static_cast<ptrdiff_t>(from)),
                       std::make_move_iterator(points.begin() + static_cast<ptrdiff_t>(to)));
    item.bytes = sizeof(Item);
    for (const auto& p : item.points) item.bytes += PointBytes(p);
    bytes_ += item.bytes;
    points_.push_back(std::move(item));
    from = to;
  } while (from < points.size());
  Enforce();
}

void OutboundBuffer::AddEvents(RequestEvent req) {
  Item item;
  item.kind = Item::kEvents;
  // Measured before the move below takes the request's contents.
  item.bytes = EventsBytes(req);
  item.events = std::move(req);
  bytes_ += item.bytes;
  events_.push_back(std::move(item));
  Enforce();
}

std::optional<OutboundBuffer::Item> OutboundBuffer::Take() {
  std::deque<Item>& from = !events_.empty() ? events_ : points_;
  if (from.empty()) return std::nullopt;
  Item item = std::move(from.front());
  from.pop_front();
  bytes_ -= item.bytes;
  return item;
}

// The item goes back to the front it was taken from, so order holds. Restored points are the
// oldest again, and so the first that Enforce drops.
void OutboundBuffer::Restore(Item item) {
  bytes_ += item.bytes;
  (item.kind == Item::kEvents ? events_ : points_).push_front(std::move(item));
  Enforce();
}

void OutboundBuffer::Refused(const Item& item) {
  if (item.kind == Item::kEvents) {
    drops_.events_bad += item.events.data.size();
  } else {
    drops_.points_bad += item.points.size();
  }
}

void OutboundBuffer::SetSpill(bool on) {
  spill_ = on;
  Enforce();
}

void OutboundBuffer::SetMaxBytes(size_t max_bytes) {
  max_bytes_ = max_bytes;
  Enforce();
}

std::optional<OutboundBuffer::Item> OutboundBuffer::TakeOverflow() {
  if (bytes_ <= max_bytes_ || empty()) return std::nullopt;
  // The reverse of Take's preference: events are the last to leave memory.
  std::deque<Item>& from = !points_.empty() ? points_ : events_;
  Item item = std::move(from.front());
  from.pop_front();
  bytes_ -= item.bytes;
  return item;
}

// Points first, oldest first; events only when no point is left.
void OutboundBuffer::Enforce() {
  if (spill_) return;
  while (bytes_ > max_bytes_ && !points_.empty()) {
    Item& front = points_.front();
    // Counts just enough points to fit: with 1000 bytes held, a cap of 700 and points of 200 each,
    // drop ends at 2 and 600 bytes stay.
    size_t drop = 0, freed = 0;
    while (drop < front.points.size() && bytes_ - freed > max_bytes_) freed += PointBytes(front.points[drop++]);
    // No point is left, or there was none: the whole item goes, and front.bytes also gives back
    // the sizeof(Item) that freed leaves out.
    if (drop == front.points.size()) {
      bytes_ -= front.bytes;
      drops_.points_full += drop;
      points_.pop_front();
      continue;
    }
    front.points.erase(front.points.begin(), front.points.begin() + static_cast<ptrdiff_t>(drop));
    front.bytes -= freed;
    bytes_ -= freed;
    drops_.points_full += drop;
  }
  // Still over the cap here means points_ is empty, so events are trimmed the same way.
  while (bytes_ > max_bytes_ && !events_.empty()) {
    Item& front = events_.front();
    std::vector<SysEvent>& data = front.events.data;
    size_t drop = 0, freed = 0;
    while (drop < data.size() && bytes_ - freed > max_bytes_) freed += EventBytes(data[drop++]);
    if (drop == data.size()) {
      bytes_ -= front.bytes;
      drops_.events_full += drop;
      events_.pop_front();
      continue;
    }
    data.erase(data.begin(), data.begin() + static_cast<ptrdiff_t>(drop));
    front.bytes -= freed;
    bytes_ -= freed;
    drops_.events_full += drop;
  }
}

}  // namespace vigil::wire
