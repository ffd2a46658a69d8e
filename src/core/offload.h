#pragma once
// Runs blocking work (vendor library calls, HTTP requests) on a small thread
// pool and resumes the calling task on the scheduler with the result. The
// work itself must not touch scheduler-owned state.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/scheduler.h"

namespace vigil::core {

// The pool: two threads, started on first use.
asio::thread_pool& OffloadPool();

// Runs fn() on the pool; an exception thrown by fn is rethrown in the caller.
template <class F, class R = std::invoke_result_t<F>>
requires(!std::is_void_v<R>) Task<R> Offload(F fn) {
  auto out = co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, std::optional<R>)>(
      [](auto handler, F f) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        asio::post(OffloadPool(), [h = std::move(handler), f = std::move(f), w = std::move(work)]() mutable {
          std::exception_ptr ep;
          std::optional<R> r;
          try {
            r.emplace(f());
          } catch (...) {
            ep = std::current_exception();
          }
          // The guard travels with the result, so it is released on the
          // scheduler. Asio still touches the scheduler after queueing the
          // result (it wakes it after releasing its own lock), so the pool
          // thread holds `posting` until its post has returned, and the
          // scheduler takes it before the task goes on: a task that ends (and
          // a test that then destroys its scheduler) never races that wake-up.
          auto posting = std::make_shared<std::mutex>();
          auto ex = w.get_executor();
          std::lock_guard lock(*posting);
          // The exception moves with the result: the pool thread keeps no
          // reference that could free it while the scheduler reads it.
          asio::post(ex, [h = std::move(h), ep = std::move(ep), r = std::move(r), w = std::move(w), posting]() mutable {
            { std::lock_guard posted(*posting); }
            h(ep, std::move(r));
          });
        });
      },
      asio::use_awaitable, std::move(fn));
  co_return std::move(*out);
}

}  // namespace vigil::core
