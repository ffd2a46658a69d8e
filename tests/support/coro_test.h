#pragma once
// Runs a coroutine to completion on a fresh scheduler, failing the test when
// it does not finish within the deadline (a hung task must not hang the suite).

#include <chrono>
#include <functional>
#include <string>

#include "core/scheduler.h"

namespace vigil::testing {

// Returns false (and adds a test failure) on deadline or exception.
bool run_coro_test(std::function<core::Task<void>()> body,
                   std::chrono::steady_clock::duration deadline = std::chrono::seconds(10));

// Captures log lines while alive.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  const std::string& text() const { return text_; }
  bool Contains(const std::string& s) const { return text_.find(s) != std::string::npos; }

 private:
  std::string text_;
};

}  // namespace vigil::testing
