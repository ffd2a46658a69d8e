#include "core/ticker.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/scheduler.h"
#include "core/timer.h"

namespace vigil::core {

struct Ticker::State {
  explicit State(const asio::any_io_executor& ex) : timer(ex), ch(ex, 1) {}
  asio::steady_timer timer;
  Channel<Clock::time_point> ch;
  Clock::duration period{};
  unsigned generation = 0;
};

namespace {

Task<void> Run(std::shared_ptr<Ticker::State> st, unsigned generation) {
  auto next = SchedulerNow() + st->period;
  while (st->generation == generation) {
    co_await WaitUntil(st->timer, next);
    if (st->generation != generation) break;
    auto now = SchedulerNow();
    // A full queue means a tick is already waiting: drop this one.
    st->ch.try_send(boost::system::error_code{}, next);
    next += st->period;
    if (next <= now) next += st->period * ((now - next) / st->period + 1);
  }
}

// The quit queue never carries an item; closing it is the signal.
struct PeriodicQuit {};

}  // namespace

Ticker::Ticker(Clock::duration period) : state_(std::make_shared<State>(Loop().get_executor())) {
  state_->period = period;
  Start();
}

Ticker::~Ticker() { Stop(); }

void Ticker::Start() {
  if (state_->period <= Clock::duration::zero()) return;
  asio::co_spawn(state_->timer.get_executor(), Run(state_, state_->generation), asio::detached);
}

Task<Ticker::Clock::time_point> Ticker::Tick() { co_return co_await state_->ch.async_receive(asio::use_awaitable); }

Channel<Ticker::Clock::time_point>& Ticker::channel() { return state_->ch; }

void Ticker::Reset(Clock::duration period) {
  Stop();
  // Drop a tick of the old period without disturbing a waiting reader.
  while (state_->ch.try_receive([](boost::system::error_code, Clock::time_point) {})) {
  }
  state_->period = period;
  Start();
}

void Ticker::Stop() {
  ++state_->generation;
  state_->timer.cancel();
}

struct PeriodicTask::State {
  State(Ticker::Clock::duration period, std::function<Task<void>()> fn)
      : run(std::move(fn)), ticker(period), quit(Loop().get_executor(), 0) {}
  std::function<Task<void>()> run;
  Ticker ticker;
  Channel<PeriodicQuit> quit;
  bool scheduled = false;
};

namespace {

Task<void> RunPeriodic(std::shared_ptr<PeriodicTask::State> st) {
  for (;;) {
    auto ready = co_await Select(st->ticker.channel(), st->quit);
    // A tick that arrives together with the close does not start a run.
    if (!st->quit.is_open()) break;
    if (std::get<0>(ready)) co_await st->run();
  }
  st->ticker.Stop();
}

}  // namespace

PeriodicTask::PeriodicTask(Ticker::Clock::duration period, std::function<Task<void>()> run)
    : state_(std::make_shared<State>(period, std::move(run))) {}

PeriodicTask::~PeriodicTask() { Stop(); }

void PeriodicTask::Schedule(std::string name) {
  if (state_->scheduled) return;
  state_->scheduled = true;
  Spawn(std::move(name), RunPeriodic(state_));
}

void PeriodicTask::Stop() { state_->quit.close(); }

}  // namespace vigil::core
