/*
 * Wraps plain functions as collector tasks, turns their exceptions into reports and aligns times
 * to slots.
 */
#include "collect/collector.h"

#include <exception>

namespace vigil::collect {

CollectorFunc Sync(std::vector<Point> (*fn)()) {
  return [fn]() -> core::Task<std::vector<Point>> { co_return fn(); };
}

core::Task<std::vector<Point>> Guarded(core::Task<std::vector<Point>> run, void (*report)(const std::string& failure)) {
  std::string failure;
  try {
    co_return co_await std::move(run);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  report(failure);
  co_return std::vector<Point>{};
}

// With an interval of 60, 125 gives 120. The test for a positive interval also prevents a division
// by zero.
int64_t SlotStart(int64_t t, int64_t interval) { return interval > 0 ? t - t % interval : t; }

}  // namespace vigil::collect
