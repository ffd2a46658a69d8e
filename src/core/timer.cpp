#include "core/timer.h"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <utility>

namespace vigil::core {

struct ManualTime::State {
  MonoClock::time_point now;
  uint64_t next_seq = 0;
  // Timers waiting for the manual time, by deadline, then in the order they began.
  std::map<std::pair<MonoClock::time_point, uint64_t>, asio::steady_timer*> waiting;
};

namespace {

// The installed manual time; touched only on the scheduler's thread.
std::shared_ptr<ManualTime::State> g_manual;

// Keeps a timer listed with the manual time while its wait lasts; a task
// destroyed in the middle of its wait unlists itself.
class Listing {
 public:
  Listing(std::shared_ptr<ManualTime::State> st, MonoClock::time_point deadline, asio::steady_timer* timer)
      : st_(std::move(st)), key_(deadline, st_->next_seq++) {
    st_->waiting.emplace(key_, timer);
  }
  ~Listing() { st_->waiting.erase(key_); }
  Listing(const Listing&) = delete;
  Listing& operator=(const Listing&) = delete;

 private:
  std::shared_ptr<ManualTime::State> st_;
  std::pair<MonoClock::time_point, uint64_t> key_;
};

Task<boost::system::error_code> WaitManual(std::shared_ptr<ManualTime::State> st, asio::steady_timer& timer,
                                           MonoClock::time_point deadline) {
  boost::system::error_code ec;
  if (deadline <= st->now) {
    // Due already: complete on a later turn, as an expired real timer does,
    // but through the ready queue, so the scheduler run of Advance sees it.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_return ec;
  }
  Listing listed(st, deadline, &timer);
  // The real timer never expires; Advance cancels it when its deadline comes.
  timer.expires_at(MonoClock::time_point::max());
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (st->now >= deadline) co_return boost::system::error_code();
  co_return ec ? ec : make_error_code(asio::error::operation_aborted);
}

MonoClock::time_point SaturatingAdd(MonoClock::time_point t, MonoClock::duration d) {
  if (d > MonoClock::duration::zero() && t > MonoClock::time_point::max() - d) return MonoClock::time_point::max();
  return t + d;
}

}  // namespace

MonoClock::time_point SchedulerNow() { return g_manual ? g_manual->now : MonoClock::now(); }

Task<boost::system::error_code> WaitUntil(asio::steady_timer& timer, MonoClock::time_point deadline) {
  if (g_manual) {
    auto st = g_manual;
    co_return co_await WaitManual(st, timer, deadline);
  }
  boost::system::error_code ec;
  timer.expires_at(deadline);
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

Task<boost::system::error_code> WaitFor(asio::steady_timer& timer, MonoClock::duration d) {
  if (g_manual) {
    auto st = g_manual;
    const MonoClock::time_point deadline = SaturatingAdd(st->now, d);
    co_return co_await WaitManual(st, timer, deadline);
  }
  boost::system::error_code ec;
  timer.expires_after(d);  // saturates on overflow
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

ManualTime::ManualTime() : st_(std::make_shared<State>()) {
  if (g_manual) throw std::logic_error("a ManualTime is already installed");
  st_->now = MonoClock::time_point(std::chrono::hours(1));
  g_manual = st_;
}

ManualTime::~ManualTime() {
  if (g_manual == st_) g_manual.reset();
}

MonoClock::time_point ManualTime::Now() const { return st_->now; }

void ManualTime::Advance(MonoClock::duration d) {
  asio::io_context& ctx = Loop();
  auto run_ready = [&ctx] {
    if (ctx.stopped()) ctx.restart();
    ctx.poll();
  };
  const MonoClock::time_point end = SaturatingAdd(st_->now, std::max(d, MonoClock::duration::zero()));
  for (;;) {
    run_ready();
    if (st_->waiting.empty() || st_->waiting.begin()->first.first > end) break;
    st_->now = std::max(st_->now, st_->waiting.begin()->first.first);
    while (!st_->waiting.empty() && st_->waiting.begin()->first.first <= st_->now) {
      asio::steady_timer* timer = st_->waiting.begin()->second;
      st_->waiting.erase(st_->waiting.begin());
      timer->cancel();  // completes on the scheduler, seen as due by WaitManual
    }
  }
  st_->now = end;
}

}  // namespace vigil::core
