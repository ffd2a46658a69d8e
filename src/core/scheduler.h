#pragma once
// The scheduler: one io_context, run by the main thread, carries every
// long-lived task of the agent as a C++20 coroutine. Agent code therefore
// never runs on two processors at once; blocking work goes to Offload().

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace vigil::core {

namespace asio = boost::asio;

template <class T = void>
using Task = asio::awaitable<T>;

// The process-wide scheduler.
asio::io_context& Loop();

// Starts a detached task on the scheduler. An exception escaping the task is
// logged with the task's name and ends only that task.
void Spawn(std::string name, Task<void> task);

// Names of the tasks started by Spawn that have not ended, in start order.
std::vector<std::string> RunningTaskNames();

// Suspends the calling task; the others run meanwhile.
Task<void> SleepFor(std::chrono::steady_clock::duration d);

// Makes a fresh io_context the scheduler for its lifetime (tests).
class ScopedLoop {
 public:
  ScopedLoop();
  ~ScopedLoop();
  ScopedLoop(const ScopedLoop&) = delete;
  ScopedLoop& operator=(const ScopedLoop&) = delete;
  asio::io_context& ctx() { return *ctx_; }

 private:
  std::unique_ptr<asio::io_context> ctx_;
  asio::io_context* prev_;
  size_t names_before_;
};

}  // namespace vigil::core
