#include "core/foreign_sender.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include <algorithm>
#include <atomic>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "support/coro_test.h"

namespace vigil::core {
namespace {

using namespace std::chrono_literals;

Task<void> Yield() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

// Closes the sender before the channel it feeds goes, as its owner must.
struct CloseOnExit {
  ForeignSender<int>& s;
  ~CloseOnExit() { s.Close(); }
};

TEST(ForeignSender, SlowReceiverGetsEverythingInOrderWhileTheSenderWaits) {
  constexpr int kCapacity = 100;  // as the event queues
  constexpr int kItems = 250;
  ForeignSender<int> sender;
  std::atomic<int> entered{0}, returned{0}, refused{0};
  std::vector<int> got;
  std::thread producer;
  testing::run_coro_test(
      [&]() -> Task<void> {
        Channel<int> ch(co_await asio::this_coro::executor, kCapacity);
        sender.Open(ch);
        CloseOnExit closing{sender};
        producer = std::thread([&] {
          for (int i = 0; i < kItems; ++i) {
            entered = i + 1;
            if (!sender.Send(i)) ++refused;
            returned = i + 1;
          }
        });
        for (int taken = 0; taken < kItems; ++taken) {
          // Take the next item only once the sender has filled the channel
          // and is inside its next call.
          const int full = std::min(kItems, taken + kCapacity);
          while (returned < full || (full < kItems && entered <= full)) co_await Yield();
          for (int i = 0; i < 3; ++i) co_await Yield();
          // That call waits for room: it has not returned.
          EXPECT_EQ(returned.load(), full) << "after " << taken << " taken";
          got.push_back(co_await ch.async_receive(asio::use_awaitable));
        }
      },
      60s);
  if (producer.joinable()) producer.join();
  EXPECT_EQ(refused.load(), 0);
  std::vector<int> want(kItems);
  for (int i = 0; i < kItems; ++i) want[i] = i;
  EXPECT_EQ(got, want);
}

// Starts Send(v) on another thread and runs the scheduler until the send has
// reached it: its delivery is the only work the scheduler gets.
std::future<bool> SendThatWaits(ForeignSender<int>& sender, ScopedLoop& loop, int v) {
  auto f = std::async(std::launch::async, [&sender, v] { return sender.Send(v); });
  auto work = asio::make_work_guard(loop.ctx());
  loop.ctx().restart();
  EXPECT_EQ(loop.ctx().run_one_for(20s), 1u) << "the send never reached the scheduler";
  EXPECT_EQ(f.wait_for(0s), std::future_status::timeout) << "returned while the channel was full";
  return f;
}

bool Settles(std::future<bool>& f) { return f.wait_for(20s) == std::future_status::ready; }

TEST(ForeignSender, ClosedSenderOrChannel) {
  ScopedLoop loop;
  ForeignSender<int> sender;
  std::optional<Channel<int>> ch(std::in_place, loop.ctx(), 1);
  sender.Open(*ch);
  ASSERT_TRUE(ch->try_send(boost::system::error_code(), 1));
  auto waiting = SendThatWaits(sender, loop, 2);

  // Closed: new sends fail at once; the one already waiting still gets in.
  sender.Close();
  EXPECT_FALSE(sender.Send(3));
  int first = 0;
  EXPECT_TRUE(ch->try_receive([&](boost::system::error_code, int v) { first = v; }));
  loop.ctx().restart();
  loop.ctx().poll();
  ASSERT_TRUE(Settles(waiting));
  EXPECT_TRUE(waiting.get());
  EXPECT_EQ(first, 1);
  int second = 0;
  EXPECT_TRUE(ch->try_receive([&](boost::system::error_code, int v) { second = v; }));
  EXPECT_EQ(second, 2);

  // Reopened onto a closed channel: refused, not queued.
  sender.Open(*ch);
  ch->close();
  auto refused = std::async(std::launch::async, [&] { return sender.Send(4); });
  auto work = asio::make_work_guard(loop.ctx());
  loop.ctx().restart();
  for (int i = 0; i < 2000 && refused.wait_for(0s) != std::future_status::ready; ++i) loop.ctx().run_one_for(10ms);
  ASSERT_TRUE(Settles(refused));
  EXPECT_FALSE(refused.get());

  // A send waiting when its channel is destroyed fails.
  sender.Close();
  sender.Open(ch.emplace(loop.ctx(), 1));
  ASSERT_TRUE(ch->try_send(boost::system::error_code(), 1));
  auto dropped = SendThatWaits(sender, loop, 5);
  sender.Close();
  ch.reset();
  loop.ctx().poll();
  ASSERT_TRUE(Settles(dropped));
  EXPECT_FALSE(dropped.get());
}

// Owns a full channel fed by `sender` until its scheduler goes.
Task<void> FullChannelTask(ForeignSender<int>* sender) {
  Channel<int> ch(co_await asio::this_coro::executor, 1);
  sender->Open(ch);
  ch.try_send(boost::system::error_code(), 1);
  co_await SleepFor(std::chrono::hours(1));
}

TEST(ForeignSender, SchedulerGoneReleasesWaitingAndLaterSends) {
  ForeignSender<int> sender;
  std::future<bool> waiting;
  {
    ScopedLoop loop;
    asio::co_spawn(loop.ctx(), FullChannelTask(&sender), asio::detached);
    loop.ctx().poll();
    waiting = SendThatWaits(sender, loop, 2);
  }
  ASSERT_TRUE(Settles(waiting)) << "a send still waits on a destroyed scheduler";
  EXPECT_FALSE(waiting.get());
  EXPECT_FALSE(sender.Send(3));  // closed as the scheduler shut down; nothing to post into
}

TEST(ForeignSender, RefusesTheSchedulerThread) {
  testing::run_coro_test([]() -> Task<void> {
    ForeignSender<int> sender;
    Channel<int> ch(co_await asio::this_coro::executor, 1);
    sender.Open(ch);
    CloseOnExit closing{sender};
    // It would wait for the very thread that has to make room.
    EXPECT_THROW(sender.Send(1), std::logic_error);
    EXPECT_FALSE(ch.ready());
  });
}

}  // namespace
}  // namespace vigil::core
