#pragma once
// Sinks for tests and benchmarks. RecordingSink keeps every event it is
// given, with its queue, in order; safe to fill from a foreign thread while
// the test reads it.

#include <mutex>
#include <vector>

#include "events/sink.h"

namespace vigil::testing {

class RecordingSink final : public events::EventSink {
 public:
  struct Sent {
    events::QueueId queue;
    wire::SysEvent event;
  };

  core::Task<void> Send(events::QueueId queue, wire::SysEvent e) override {
    Keep(queue, std::move(e));
    co_return;
  }
  bool SendFromForeignThread(events::QueueId queue, wire::SysEvent e) override {
    Keep(queue, std::move(e));
    return true;
  }

  std::vector<Sent> sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  std::vector<wire::SysEvent> events() const {
    std::lock_guard lock(mu_);
    std::vector<wire::SysEvent> out;
    for (const auto& s : sent_) out.push_back(s.event);
    return out;
  }
  void clear() {
    std::lock_guard lock(mu_);
    sent_.clear();
  }

 private:
  void Keep(events::QueueId queue, wire::SysEvent e) {
    std::lock_guard lock(mu_);
    sent_.push_back({queue, std::move(e)});
  }
  mutable std::mutex mu_;
  std::vector<Sent> sent_;
};

// A sink that takes every event and keeps none (benchmarks).
class DiscardSink final : public events::EventSink {
 public:
  core::Task<void> Send(events::QueueId, wire::SysEvent) override { co_return; }
  bool SendFromForeignThread(events::QueueId, wire::SysEvent) override { return true; }
};

}  // namespace vigil::testing
