/*
 * Supplies one shared clock that reads the system wall time, and converts any clock's reading to
 * whole Unix seconds or milliseconds, where duration_cast truncates the fraction toward zero.
 */
#include "core/clock.h"

namespace vigil::core {
namespace {
class RealClock : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::system_clock::now(); }
};
}  // namespace

const Clock& SystemClock() {
  static const RealClock clock;
  return clock;
}

int64_t UnixSeconds(const Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
}

int64_t UnixMillis(const Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now().time_since_epoch()).count();
}

}  // namespace vigil::core
