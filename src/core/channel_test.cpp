// Scheduler primitives: select, ticker, offload and child processes.
#include "core/channel.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <thread>

#include "core/offload.h"
#include "core/subprocess.h"
#include "core/text.h"
#include "core/ticker.h"
#include "support/coro_test.h"

namespace vigil::core {
namespace {

// Select may hand back both items in one turn or one per turn, so the loop adds up results until
// both are in. A lost item would keep it waiting. Since got_a sums values, it also confirms that
// the 1 came through intact.
TEST(Select, ReturnsEveryItemThatArrivedTogether) {
  testing::run_coro_test([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    Channel<int> a(ex, 4);
    Channel<std::string> b(ex, 4);
    a.try_send(boost::system::error_code{}, 1);
    b.try_send(boost::system::error_code{}, "x");
    int got_a = 0, got_b = 0;
    while (got_a + got_b < 2) {
      auto [va, vb] = co_await Select(a, b);
      if (va) got_a += *va;
      if (vb) got_b += 1;
    }
    EXPECT_EQ(got_a, 1);
    EXPECT_EQ(got_b, 1);
    // Nothing was taken twice or left behind.
    EXPECT_FALSE(a.ready());
    EXPECT_FALSE(b.ready());
  });
}

// The channel that gave nothing keeps its capacity: later items are
// buffered (not lost, no sender waits) until the next select takes them.
TEST(Select, OtherChannelsKeepTheirCapacity) {
  testing::run_coro_test(
      []() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        Channel<int> a(ex, 1);
        Channel<int> b(ex, 2);
        // In round 0, `a` yields 0, then `b` buffers 10 and 20; the second Select takes 10 and the
        // plain receive takes 20. Each Select cancels the receive on the idle channel, so the next
        // try_send into it succeeds only if its buffer was restored. Further rounds repeat this on
        // channels that were already restored.
        for (int round = 0; round < 3; ++round) {
          EXPECT_TRUE(a.try_send(boost::system::error_code{}, round));
          auto [va, vb] = co_await Select(a, b);
          EXPECT_EQ(va, std::optional<int>(round));
          EXPECT_FALSE(vb);
          EXPECT_TRUE(b.try_send(boost::system::error_code{}, 10 + round)) << "round " << round;
          EXPECT_TRUE(b.try_send(boost::system::error_code{}, 20 + round)) << "round " << round;
          auto [wa, wb] = co_await Select(a, b);
          EXPECT_FALSE(wa);
          EXPECT_EQ(wb, std::optional<int>(10 + round));
          EXPECT_EQ(co_await b.async_receive(asio::use_awaitable), 20 + round);
        }
      },
      std::chrono::seconds(2));
}

// `sent` flips only once the send has completed, which lets the caller see whether the sender is
// still waiting.
Task<void> SendOne(Channel<int>& ch, int v, bool& sent) {
  co_await ch.async_send(boost::system::error_code{}, v, asio::use_awaitable);
  sent = true;
}

TEST(Select, RendezvousSendWaitsForReceiver) {
  testing::run_coro_test([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    Channel<int> ch(ex, 0);
    EXPECT_FALSE(ch.try_send(boost::system::error_code{}, 1));  // nobody is receiving
    bool sent = false;
    asio::co_spawn(ex, SendOne(ch, 7, sent), asio::detached);
    // The pause lets the spawned sender run up to its wait. Without it, `sent` would be false
    // merely because the sender had not started.
    co_await SleepFor(std::chrono::milliseconds(5));
    EXPECT_FALSE(sent);
    EXPECT_EQ(co_await ch.async_receive(asio::use_awaitable), 7);
  });
}

TEST(Ticker, KeepsAtMostOneMissedTick) {
  testing::run_coro_test([]() -> Task<void> {
    Ticker t(std::chrono::milliseconds(10));
    co_await t.Tick();
    // Overrun several periods without yielding to the scheduler's timers.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    // Blocking the thread for 60 ms overran about six periods of 10 ms. This short suspension lets
    // the overdue timer handler run, after which one tick, not six, may be pending.
    co_await SleepFor(std::chrono::milliseconds(0));
    EXPECT_TRUE(t.channel().ready());
    co_await t.Tick();
    EXPECT_FALSE(t.channel().ready());
    // The next one needs the timer again.
    co_await t.Tick();
  });
}

// A zero period leaves the ticker idle instead of firing continuously, and Reset with a positive
// period brings the same object to life.
TEST(Ticker, ZeroPeriodNeverTicksAndResetRestarts) {
  testing::run_coro_test([]() -> Task<void> {
    Ticker t(std::chrono::seconds(0));
    co_await SleepFor(std::chrono::milliseconds(20));
    EXPECT_FALSE(t.channel().ready());
    t.Reset(std::chrono::milliseconds(5));
    co_await t.Tick();
  });
}

TEST(Offload, ReturnsOnSchedulerAndRethrows) {
  testing::run_coro_test([]() -> Task<void> {
    auto loop_thread = std::this_thread::get_id();
    std::thread::id worker;
    // `worker` is written on the other thread but read only after the await has finished, so no
    // lock is needed.
    int v = co_await Offload([&] {
      worker = std::this_thread::get_id();
      return 41 + 1;
    });
    EXPECT_EQ(v, 42);
    EXPECT_NE(worker, loop_thread);
    EXPECT_EQ(std::this_thread::get_id(), loop_thread);
    bool thrown = false;
    try {
      co_await Offload([]() -> int { throw std::runtime_error("bad"); });
    } catch (const std::runtime_error&) {
      thrown = true;
    }
    EXPECT_TRUE(thrown);
  });
}

TEST(Subprocess, SeparateStreamsExitCodeAndStartFailure) {
  testing::run_coro_test([]() -> Task<void> {
    SubprocessOptions o;
    o.program = "/bin/sh";
    // With empty stdin, `read x` meets end of file and leaves x empty, hence "[]". A non-zero exit
    // such as 4 is reported in exit_code and does not set err, which the second run shows for a
    // program that can't be started.
    o.args = {"-c", "echo out; echo err >&2; read x; echo \"[$x]\"; exit 4"};
    auto r = co_await RunSubprocess(o);
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.out, "out\n[]\n");  // stdin is empty
    EXPECT_EQ(r.err_text, "err\n");
    EXPECT_EQ(r.exit_code, 4);

    SubprocessOptions bad;
    bad.program = "/nonexistent/tool";
    auto f = co_await RunSubprocess(bad);
    EXPECT_TRUE(f.err);
  });
}

TEST(Subprocess, DeadlineKillsWholeProcessGroup) {
  testing::run_coro_test([]() -> Task<void> {
    SubprocessOptions o;
    o.program = "/bin/sh";
    // The grandchild keeps stdout open; only a group kill releases it.
    o.args = {"-c", "sleep 30 & echo $!; wait"};
    o.timeout = std::chrono::milliseconds(300);
    auto r = co_await RunSubprocess(o);
    EXPECT_TRUE(r.timed_out);
    EXPECT_FALSE(r.kill_failed);
    // The shell printed the background process's id before the deadline, and output gathered up to
    // then is kept after the kill.
    int grandchild = std::atoi(r.out.c_str());
    EXPECT_GT(grandchild, 0);
    // Killed: gone, or a zombie until its new parent reaps it.
    auto state = [&] {
      auto st = ReadFile("/proc/" + std::to_string(grandchild) + "/stat");
      if (st.err) return 'X';
      // The state letter follows the parenthesised command name and a space, as in "123 (sleep) S
      // 1". Searching for the last ')' copes with names that contain one.
      auto close = st.value.rfind(')');
      return close == std::string::npos || close + 2 >= st.value.size() ? '?' : st.value[close + 2];
    };
    // The kill takes effect asynchronously, so the state is polled for up to 200 x 10 ms, about 2
    // s.
    for (int i = 0; i < 200 && state() != 'X' && state() != 'Z'; ++i) {
      co_await SleepFor(std::chrono::milliseconds(10));
    }
    char s = state();
    EXPECT_TRUE(s == 'X' || s == 'Z') << "grandchild state " << s;
  });
}

}  // namespace
}  // namespace vigil::core
