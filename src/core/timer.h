#pragma once
// The time the scheduler's timers (SleepFor, Ticker) wait on. It is
// std::chrono::steady_clock, except while a test holds a ManualTime: then it
// stands still until the test moves it, so tests that count timer-driven runs
// get exact counts on any machine, however loaded.

#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <memory>

#include "core/scheduler.h"

namespace vigil::core {

using MonoClock = std::chrono::steady_clock;

// Now, as the scheduler's timers see it. Scheduler thread.
MonoClock::time_point SchedulerNow();

// Waits on `timer` (the caller's, on the scheduler) until SchedulerNow()
// reaches `deadline`. Returns an error (operation_aborted) when the wait was
// cancelled first: timer.cancel(), or the awaiting task's cancellation.
Task<boost::system::error_code> WaitUntil(asio::steady_timer& timer, MonoClock::time_point deadline);
// The same for a delay from now; a delay too large for the clock waits for ever.
Task<boost::system::error_code> WaitFor(asio::steady_timer& timer, MonoClock::duration d);

// Test time. While one exists, SchedulerNow() is its time and timers wait
// for it alone. One at a time; create and use it on the thread that owns
// the scheduler (Loop()), outside the scheduler's run.
class ManualTime {
 public:
  ManualTime();
  ~ManualTime();
  ManualTime(const ManualTime&) = delete;
  ManualTime& operator=(const ManualTime&) = delete;

  MonoClock::time_point Now() const;

  // Moves the time forward by `d`. On the way it stops at every timer's
  // deadline in order, wakes the timers due there, and runs the scheduler
  // until no work is ready, so woken tasks set their next timers before time
  // moves on. Timers due at the end of the step fire too. Ends with the
  // scheduler idle at Now() + d.
  void Advance(MonoClock::duration d);

  struct State;  // shared with waiting timers, which may outlive this object

 private:
  std::shared_ptr<State> st_;
};

}  // namespace vigil::core
