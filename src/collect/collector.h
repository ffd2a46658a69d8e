#pragma once
// What a collector is to the groups that run it: a task returning the points
// of one run. The vendor folders hand theirs in; the group task awaits them.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "collect/point.h"
#include "core/scheduler.h"

namespace vigil::collect {

// A collector: returns the points of one run (may be empty); logs its own failures.
using CollectorFunc = std::function<core::Task<std::vector<Point>>()>;

// Wraps a collector that never waits.
CollectorFunc Sync(std::vector<Point> (*fn)());

// Awaits one run of a collector; an exception escaping it becomes no points
// and a call of `report` with its text, so a fault in a vendor collector
// never ends its group.
core::Task<std::vector<Point>> Guarded(core::Task<std::vector<Point>> run, void (*report)(const std::string& failure));

// t − t mod interval: the start of the slot that holds t.
int64_t SlotStart(int64_t t, int64_t interval);

}  // namespace vigil::collect
