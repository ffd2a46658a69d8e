#include "core/vendor_call.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "support/coro_test.h"

namespace vigil::core {
namespace {

using std::chrono::milliseconds;

TEST(VendorExecutor, CallsRunOffTheSchedulerInOrderAndRethrow) {
  VendorExecutor lib("libfake.so", milliseconds(2000));
  testing::run_coro_test([&]() -> Task<void> {
    const auto scheduler = std::this_thread::get_id();
    std::vector<int> order;
    for (int i = 0; i < 3; ++i) {
      Result<std::thread::id> r = co_await lib.Call([&order, i] {
        order.push_back(i);  // the caller waits meanwhile: no race
        return std::this_thread::get_id();
      });
      EXPECT_FALSE(r.err);
      EXPECT_NE(r.value, scheduler);
    }
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    bool thrown = false;
    try {
      co_await lib.Call([]() -> int { throw std::runtime_error("vendor says no"); });
    } catch (const std::runtime_error& e) {
      thrown = std::string(e.what()) == "vendor says no";
    }
    EXPECT_TRUE(thrown);
  });
}

// A call stuck in the library: its caller is released at the deadline, later
// calls of that library fail at once (logged once), another library is not
// touched, and the library works again once the stuck call returns.
TEST(VendorExecutor, HungCallCostsOnlyItsOwnLibrary) {
  // Long enough that the call after the release answers in time on a loaded
  // sanitizer host; the hang itself is held by the latch, not by the clock.
  VendorExecutor stuck("libstuck.so", milliseconds(500));
  VendorExecutor other("libother.so", milliseconds(2000));
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> ran{0};
  testing::LogCapture cap;
  testing::run_coro_test([&]() -> Task<void> {
    // Named first: g++ 12 destroys a temporary argument of a coroutine call twice.
    auto wait_for_release = [released, &ran] {
      ++ran;
      released.wait();
      return 1;
    };
    Result<int> first = co_await stuck.Call(std::move(wait_for_release));
    EXPECT_EQ(first.err.message(), "libstuck.so: a call did not return within 500 ms");
    EXPECT_TRUE(stuck.hung());
    for (int i = 0; i < 3; ++i) {
      Result<int> skipped = co_await stuck.Call([&ran] { return ++ran; });
      EXPECT_EQ(skipped.err.message(), "libstuck.so: a call did not return within 500 ms");
    }
    EXPECT_EQ(ran.load(), 1);  // the skipped calls never reached the library
    Result<int> fine = co_await other.Call([] { return 7; });
    EXPECT_FALSE(fine.err);
    EXPECT_EQ(fine.value, 7);

    release.set_value();
    while (stuck.hung()) co_await SleepFor(milliseconds(1));
    Result<int> again = co_await stuck.Call([] { return 8; });
    EXPECT_FALSE(again.err);
    EXPECT_EQ(again.value, 8);
  });
  const std::string hung_line =
      "[E] libstuck.so: a call did not return within 500 ms; its calls are skipped until it returns";
  EXPECT_EQ(cap.text().find(hung_line), cap.text().rfind(hung_line)) << "logged once";
  EXPECT_TRUE(cap.Contains(hung_line)) << cap.text();
  EXPECT_TRUE(cap.Contains("[I] libstuck.so: the stuck call returned")) << cap.text();
}

// Calls that return right at their deadline race their callers; whichever
// side wins, once every call is back the library must not stay hung.
TEST(VendorExecutor, CallsReturningAtTheDeadlineNeverLeaveTheLibraryHung) {
  VendorExecutor lib("libedge.so", milliseconds(1));
  testing::LogCapture cap;  // the hung/returned lines of many rounds
  testing::run_coro_test([&]() -> Task<void> {
    int overdue = 0;
    for (int i = 0; i < 5000; ++i) {
      auto near_deadline = [i] {
        std::this_thread::sleep_for(std::chrono::microseconds(940 + (i % 13) * 10));
        return i;
      };
      Result<int> r = co_await lib.Call(std::move(near_deadline));
      if (r.err) ++overdue;
      // An overdue call is back within a millisecond; give it far longer.
      for (int k = 0; k < 1000 && lib.hung(); ++k) co_await SleepFor(std::chrono::microseconds(200));
      EXPECT_FALSE(lib.hung()) << "round " << i << ": every call is back, yet the library is still hung";
      if (lib.hung()) co_return;
    }
    EXPECT_GT(overdue, 0) << "no call reached its deadline: the test did not test the edge";
  });
}

}  // namespace
}  // namespace vigil::core
