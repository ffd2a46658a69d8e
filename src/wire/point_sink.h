#pragma once
// Where collected points go: the one way into the outbound buffer for every
// producer. A collector group's stamped points are queued and leave with the
// other groups' at the next second; points of their own schedule (plugins,
// scrape jobs, summaries) are handed on at once as requests of their own.
// The agent's sink is OutboundSink(); tests hand a recording one to what they
// build. Scheduler thread only.

#include <vector>

#include "wire/point.h"

namespace vigil::wire {

class PointSink {
 public:
  virtual ~PointSink() = default;
  // A collector group's points, stamped with its slot.
  virtual void Queue(std::vector<Point> points) = 0;
  // Points sent on their own, at once.
  virtual void Push(std::vector<Point> points) = 0;
};

// The push queue and the outbound buffer.
PointSink& OutboundSink();

}  // namespace vigil::wire
