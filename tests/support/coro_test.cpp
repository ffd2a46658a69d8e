/*
 * Drives a test coroutine from the calling thread, one handler at a time, and turns a hang, a loop
 * without work or an exception into a gtest failure.
 */
#include "support/coro_test.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>

#include <exception>

#include "core/log.h"

namespace vigil::testing {

bool run_coro_test(std::function<core::Task<void>()> body, std::chrono::steady_clock::duration deadline) {
  core::ScopedLoop loop;
  bool done = false;
  std::exception_ptr error;
  boost::asio::co_spawn(loop.ctx(), body(), [&](std::exception_ptr ep) {
    done = true;
    error = ep;
  });
  auto until = std::chrono::steady_clock::now() + deadline;
  // The context stops by itself when it runs out of work. Without the stopped() test this loop
  // would then spin until the deadline.
  while (!done && !loop.ctx().stopped() && std::chrono::steady_clock::now() < until) {
    loop.ctx().run_one_until(until);
  }
  if (!done && loop.ctx().stopped()) {
    ADD_FAILURE() << "coroutine test is waiting on something that can never happen";
    return false;
  }
  if (!done) {
    ADD_FAILURE() << "coroutine test did not finish within its deadline";
    return false;
  }
  if (error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "coroutine test threw: " << e.what();
    } catch (...) {
      ADD_FAILURE() << "coroutine test threw an unknown exception";
    }
    return false;
  }
  return true;
}

LogCapture::LogCapture() {
  // The lambda captures nothing and gets the string through ctx, so text_ must stay at this
  // address until the destructor resets the output.
  log::SetLogOutput([](std::string_view line, void* ctx) { static_cast<std::string*>(ctx)->append(line); }, &text_);
}

LogCapture::~LogCapture() { log::SetLogOutput(nullptr, nullptr); }

}  // namespace vigil::testing
