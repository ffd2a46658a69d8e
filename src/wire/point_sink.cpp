/*
 * Forwards queued points to pointsList(), which loopPush empties each second, and pushed ones
 * straight to wire::Push.
 */
#include "wire/point_sink.h"

#include "wire/push.h"

namespace vigil::wire {
namespace {

class ToOutbound final : public PointSink {
 public:
  void Queue(std::vector<Point> points) override { pointsList().Append(std::move(points)); }
  // Qualified because a plain Push would name this method and recurse.
  void Push(std::vector<Point> points) override { wire::Push(std::move(points)); }
};

}  // namespace

PointSink& OutboundSink() {
  static ToOutbound sink;
  return sink;
}

}  // namespace vigil::wire
