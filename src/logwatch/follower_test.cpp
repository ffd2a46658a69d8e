#include "logwatch/follower.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include "support/coro_test.h"
#include "support/temp_tree.h"

namespace vigil::logwatch {
namespace {

using core::Task;
using Status = FileFollower::Status;

void Append(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::app) << text; }

// Built outside coroutine bodies: g++ 12 cannot hold an initializer list in a coroutine frame.
template <class... S>
std::vector<std::string> V(S... s) {
  return std::vector<std::string>{std::string(s)...};
}

// Reads whatever complete lines are available now.
Task<std::vector<std::string>> Drain(FileFollower& f) {
  std::vector<std::string> out;
  for (;;) {
    auto r = co_await f.Next();
    if (r.status != Status::kLine) co_return out;
    out.push_back(r.line);
  }
}

TEST(FileFollower, PartialLinesWaitForTheirNewline) {
  testing::TempTree t;
  std::string p = t.Write("app.log", "one\ntw");
  testing::run_coro_test([&]() -> Task<void> {
    FileFollower f(p);
    EXPECT_EQ(co_await Drain(f), V("one"));
    Append(p, "o\nthree");
    EXPECT_EQ(co_await Drain(f), V("two"));
    Append(p, "\n");
    EXPECT_EQ(co_await Drain(f), V("three"));
  });
}

TEST(FileFollower, RotationCases) {
  struct Case {
    const char* name;
    void (*rotate)(const std::string& path);
  } cases[] = {
      {"renamed, new file",
       [](const std::string& p) {
         ::rename(p.c_str(), (p + ".1").c_str());
         std::ofstream(p) << "new-1\nnew-2\n";
       }},
      {"deleted, new file",
       [](const std::string& p) {
         ::unlink(p.c_str());
         std::ofstream(p) << "new-1\nnew-2\n";
       }},
      {"truncated in place", [](const std::string& p) { std::ofstream(p, std::ios::trunc) << "new-1\nnew-2\n"; }},
  };
  for (const auto& c : cases) {
    testing::TempTree t;
    std::string p = t.Write("app.log", "old-1\nold-2 long enough to be longer than the new file\n");
    testing::run_coro_test([&]() -> Task<void> {
      FileFollower f(p, std::chrono::milliseconds(1));
      EXPECT_EQ((co_await Drain(f)).size(), 2u) << c.name;
      c.rotate(p);
      EXPECT_EQ(co_await Drain(f), V("new-1", "new-2")) << c.name;
      Append(p, "new-3\n");
      EXPECT_EQ(co_await Drain(f), V("new-3")) << c.name;
    });
  }
}

TEST(FileFollower, GivesUpAfterTenOpenAttempts) {
  testing::TempTree t;
  testing::run_coro_test([&]() -> Task<void> {
    FileFollower f(t.Path("missing.log"), std::chrono::milliseconds(1));
    auto r = co_await f.Next();
    EXPECT_EQ(r.status, Status::kError);
    EXPECT_EQ(r.line.rfind("can't open log file " + t.Path("missing.log") + ": open ", 0), 0u) << r.line;
    EXPECT_EQ((co_await f.Next()).status, Status::kError);  // for good
  });
}

TEST(FileFollower, OverlongLineIsCutAndTheNextLineSurvives) {
  testing::TempTree t;
  std::string p = t.Write("big.log", std::string(FileFollower::kMaxLine + 5000, 'x') + "\nnext\n");
  testing::run_coro_test([&]() -> Task<void> {
    FileFollower f(p);
    auto lines = co_await Drain(f);
    EXPECT_EQ(lines.size(), 2u);
    if (lines.size() == 2) {
      EXPECT_EQ(lines[0].size(), FileFollower::kMaxLine);
      EXPECT_EQ(lines[1], "next");
    }
  });
}

// A FIFO under the name must neither hang the scheduler (an open waiting for
// a writer) nor be followed; the regular file that replaces it is.
TEST(FileFollower, FifoIsRetriedLikeAMissingFileUntilARegularFileAppears) {
  testing::TempTree t;
  const std::string p = t.Path("app.log");
  ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
  // Should a regression block in open(), a writer ends the wait so the test fails instead of hanging.
  std::atomic<bool> done{false};
  std::thread unblock([&] {
    for (int i = 0; i < 100 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!done) ::close(::open(p.c_str(), O_WRONLY | O_NONBLOCK));
  });
  testing::LogCapture cap;
  testing::run_coro_test([&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    FileFollower f(p, std::chrono::milliseconds(5));
    EXPECT_FALSE(f.OpenNow());  // not an error: retried
    // Replaced by a regular file while the follower is retrying.
    boost::asio::co_spawn(
        ex,
        [](std::string path) -> Task<void> {
          co_await core::SleepFor(std::chrono::milliseconds(30));
          ::unlink(path.c_str());
          std::ofstream(path) << "regular\n";
        }(p),
        boost::asio::detached);
    auto r = co_await f.Next();
    EXPECT_EQ(r.status, Status::kLine);
    EXPECT_EQ(r.line, "regular");
  });
  done = true;
  unblock.join();
  EXPECT_TRUE(cap.Contains("[W] log file " + p + " is not a regular file; waiting for one")) << cap.text();
}

TEST(FileFollower, NonRegularFileGivesUpWithItsReason) {
  testing::TempTree t;
  const std::string dir = t.MakeDir("a-directory");
  testing::run_coro_test([&]() -> Task<void> {
    FileFollower f(dir, std::chrono::milliseconds(1));
    auto r = co_await f.Next();
    EXPECT_EQ(r.status, Status::kError);
    EXPECT_EQ(r.line, "can't open log file " + dir + ": " + dir + " is not a regular file");
  });
}

// A hole of a copy-truncate rotation: 20 GB of zeros without a newline. It is
// stepped over, not read, and the line after it survives.
TEST(FileFollower, SparseHoleInsideALineIsSkippedUnread) {
  testing::TempTree t;
  const std::string p = t.Write("sparse.log", "start of a line");
  const off_t hole = off_t{20} << 30;
  ASSERT_EQ(::truncate(p.c_str(), hole), 0);
  Append(p, "\nnext\n");
  testing::run_coro_test([&]() -> Task<void> {
    FileFollower f(p);
    auto lines = co_await Drain(f);
    EXPECT_EQ(lines.size(), 2u);
    if (lines.size() == 2) {
      EXPECT_EQ(lines[0].size(), FileFollower::kMaxLine);
      EXPECT_EQ(lines[0].rfind("start of a line", 0), 0u);
      EXPECT_EQ(lines[1], "next");
    }
  });
}

// Reading a long run without a newline lets other tasks run in between.
TEST(FileFollower, LongRunWithoutNewlineYieldsToOtherTasks) {
  testing::TempTree t;
  const std::string p = t.Write("run.log", std::string(size_t{8} << 20, 'x'));
  testing::run_coro_test([&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    struct Other {
      int turns = 0;
      bool stop = false;
    };
    auto other = std::make_shared<Other>();
    boost::asio::co_spawn(
        ex,
        [](std::shared_ptr<Other> o) -> Task<void> {
          while (!o->stop) {
            ++o->turns;
            co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
          }
        }(other),
        boost::asio::detached);
    FileFollower f(p);
    auto lines = co_await Drain(f);
    other->stop = true;
    EXPECT_EQ(lines.size(), 1u);  // the first kMaxLine bytes
    // 8 MiB in 64 KiB chunks: the other task ran between most of them.
    EXPECT_GE(other->turns, 64);
  });
}

}  // namespace
}  // namespace vigil::logwatch
