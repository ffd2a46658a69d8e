#pragma once
// Calls into one vendor library (NVML, DCMI, ...) on a thread of that
// library's own, each with a deadline.
//
// Calls run one at a time, in the order made, on the library's thread; the
// calling task waits on the scheduler meanwhile. A call that has not returned
// by its deadline releases its caller with an error and leaves the library
// "hung": until that call returns, every further call fails at once with the
// same error, and the transition is logged once each way. So a hung library
// costs only its own collector its runs, never a thread of another subsystem.
//
// The function given must touch nothing of the scheduler's: it runs on the
// library's thread. A VendorExecutor lives as long as the library is used
// (normally the process); destroying it while a call is stuck leaves that
// thread behind, detached.

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "core/result.h"
#include "core/scheduler.h"

namespace vigil::core {

class VendorExecutor {
 public:
  VendorExecutor(std::string library, std::chrono::steady_clock::duration deadline);
  ~VendorExecutor();
  VendorExecutor(const VendorExecutor&) = delete;
  VendorExecutor& operator=(const VendorExecutor&) = delete;

  // Runs fn() on the library's thread. The error is the time-out (or the
  // library being hung); an exception thrown by fn comes back here as a
  // std::runtime_error with the same what() text (the exception object itself
  // stays on the library's thread, which may free it at any time). Pass a
  // named function object: g++ 12 destroys a temporary with captures twice
  // when it is the argument of a coroutine call inside co_await.
  template <class F, class R = std::invoke_result_t<F>>
  requires(!std::is_void_v<R>) Task<Result<R>> Call(F fn);

  bool hung() const;
  const std::string& library() const;

  struct Worker;  // the thread, its queue and the hung state, shared with the thread

 private:
  void Submit(std::function<void()> job);
  Error Hung() const;
  // Both run under the call's own lock, so a call returning at its deadline
  // is either seen as finished by its caller or counted back by its thread,
  // never neither (which would leave the library hung for good).
  void MarkHung();
  static void OverdueReturned(Worker& w);
  void CountTimeout();

  std::shared_ptr<Worker> worker_;
  std::chrono::steady_clock::duration deadline_;
  int refresher_ = 0;  // reports the hung state to the agent's figures
};

namespace vendor_detail {

// What a call hands back, shared by the waiting task and the library's
// thread. It holds no scheduler object, so the thread may drop it at any time.
template <class R>
struct CallState {
  std::mutex mu;
  bool abandoned = false;  // the task no longer waits: nothing may be posted
  bool finished = false;
  bool gave_up = false;  // the caller left at the deadline: the call is overdue
  std::optional<R> value;
  std::optional<std::string> error;  // what() of an exception fn threw
  boost::asio::steady_timer* waker = nullptr;  // the waiting task's deadline timer
};

// Marks the call abandoned when the waiting task ends, however it ends.
template <class R>
struct Abandon {
  std::shared_ptr<CallState<R>> st;
  ~Abandon() {
    std::lock_guard lock(st->mu);
    st->abandoned = true;
  }
};

}  // namespace vendor_detail

template <class F, class R>
requires(!std::is_void_v<R>) Task<Result<R>> VendorExecutor::Call(F fn) {
  namespace asio = boost::asio;
  if (hung()) co_return Hung();
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<vendor_detail::CallState<R>>();
  asio::steady_timer timer(ex, deadline_);
  st->waker = &timer;
  vendor_detail::Abandon<R> guard{st};
  Submit([w = worker_, st, ex, f = std::move(fn)]() mutable {
    std::optional<R> v;
    std::optional<std::string> error;
    try {
      v.emplace(f());
    } catch (const std::exception& e) {
      error = e.what();
    } catch (...) {
      error = "unknown exception";
    }
    std::lock_guard lock(st->mu);
    st->value = std::move(v);
    st->error = std::move(error);
    st->finished = true;
    if (st->gave_up) OverdueReturned(*w);
    // The task is alive while not abandoned, and so is its scheduler; the
    // handler looks again on the scheduler, where the task may end meanwhile.
    if (!st->abandoned) {
      asio::post(ex, [st] {
        std::lock_guard inner(st->mu);
        if (!st->abandoned) st->waker->cancel();
      });
    }
  });
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  std::unique_lock lock(st->mu);
  if (!st->finished) {
    st->gave_up = true;
    MarkHung();
    CountTimeout();
    co_return Hung();
  }
  if (st->error) throw std::runtime_error(*st->error);
  co_return std::move(*st->value);
}

}  // namespace vigil::core
