#pragma once
// A period timer that keeps at most one missed tick: when the task reading it
// falls behind, ticks beyond the one waiting are dropped, and the timer stays
// on its grid (start + k * period). It runs on the scheduler's time
// (core/timer.h), which a test may drive with a ManualTime.

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/channel.h"

namespace vigil::core {

class Ticker {
 public:
  using Clock = std::chrono::steady_clock;

  // The first tick comes one period after construction. A period <= 0 never ticks.
  explicit Ticker(Clock::duration period);
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // Waits for the next tick; returns its scheduled time.
  Task<Clock::time_point> Tick();

  // The tick queue (capacity 1), for Select.
  Channel<Clock::time_point>& channel();

  // Restarts the grid at now with a new period; a pending tick is discarded.
  void Reset(Clock::duration period);
  void Stop();

  struct State;  // shared with the timer task, which may outlive a Stop()

 private:
  void Start();
  std::shared_ptr<State> state_;
};

// A task that calls `run` at every tick of its own Ticker. Create, then
// Schedule() once to start the task; the first run comes one period after
// creation and runs never overlap. Stop() (or destruction) closes the quit
// queue, from any task: a run in progress completes, no run starts after
// that, and the task ends. The task shares the state (and `run` with what it
// holds), so the object may be dropped at any time. A period <= 0 never runs.
// Scheduler thread only.
class PeriodicTask {
 public:
  PeriodicTask(Ticker::Clock::duration period, std::function<Task<void>()> run);
  ~PeriodicTask();
  PeriodicTask(const PeriodicTask&) = delete;
  PeriodicTask& operator=(const PeriodicTask&) = delete;

  // Starts the task under `name` (see Spawn); later calls do nothing.
  void Schedule(std::string name);
  void Stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vigil::core
