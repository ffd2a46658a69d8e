/*
 * Tasks run on whichever context Loop() returns: the lazily made default, or the one a ScopedLoop
 * has put in g_loop. Spawn lists a task's name before starting it, and the completion handler
 * removes it, so the list mirrors the tasks still in progress. A ScopedLoop remembers the previous
 * loop and the name count, and restores both at its end.
 */
#include "core/scheduler.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <list>

#include "core/log.h"
#include "core/timer.h"

namespace vigil::core {
namespace {

// Concurrency hint 1: the scheduler runs on one thread only, so Asio can
// skip its internal locking.
asio::io_context& DefaultLoop() {
  static asio::io_context ctx{1};
  return ctx;
}
// Null means the default loop is in use.
asio::io_context* g_loop = nullptr;

// Touched only from the scheduler thread.
std::list<std::string>& TaskNames() {
  static std::list<std::string> names;
  return names;
}

}  // namespace

asio::io_context& Loop() { return g_loop ? *g_loop : DefaultLoop(); }

void Spawn(std::string name, Task<void> task) {
  auto& names = TaskNames();
  // A list iterator stays valid while other names come and go, so the handler erases exactly its
  // own entry even when two tasks share a name.
  auto it = names.insert(names.end(), std::move(name));
  asio::co_spawn(Loop(), std::move(task), [it](std::exception_ptr ep) {
    if (ep) {
      try {
        std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        log::Error("task", *it, "ended by an exception:", e.what());
      } catch (...) {
        log::Error("task", *it, "ended by an unknown exception");
      }
    }
    TaskNames().erase(it);
  });
}

std::vector<std::string> RunningTaskNames() {
  const auto& names = TaskNames();
  return {names.begin(), names.end()};
}

Task<void> SleepFor(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  boost::system::error_code ec = co_await WaitFor(t, d);
  // A wait that ends with an error, such as a cancelled timer, becomes an exception; if the task
  // lets it escape, Spawn's handler logs it.
  if (ec) throw boost::system::system_error(ec);
}

ScopedLoop::ScopedLoop()
    : ctx_(std::make_unique<asio::io_context>(1)), prev_(g_loop), names_before_(TaskNames().size()) {
  g_loop = ctx_.get();
}

ScopedLoop::~ScopedLoop() {
  // Tasks still suspended are destroyed with their context; forget their names.
  ctx_.reset();
  // Names are appended at the back, so popping there removes the newest first.
  auto& names = TaskNames();
  while (names.size() > names_before_) names.pop_back();
  g_loop = prev_;
}

}  // namespace vigil::core
