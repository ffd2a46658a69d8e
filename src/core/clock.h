#pragma once
// Wall-clock time behind an interface, so time-dependent logic can be driven
// by a fake clock in tests.

#include <chrono>
#include <cstdint>

namespace vigil::core {

class Clock {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
};

// The real clock.
const Clock& SystemClock();

// Whole seconds and milliseconds since the Unix epoch on `clock`.
int64_t UnixSeconds(const Clock& clock = SystemClock());
int64_t UnixMillis(const Clock& clock = SystemClock());

// A clock that moves only when told to.
class FakeClock : public Clock {
 public:
  explicit FakeClock(TimePoint start = TimePoint{}) : now_(start) {}
  TimePoint Now() const override { return now_; }
  void Set(TimePoint t) { now_ = t; }
  void Advance(std::chrono::system_clock::duration d) { now_ += d; }

 private:
  TimePoint now_;
};

}  // namespace vigil::core
