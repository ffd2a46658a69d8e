#include "logwatch/watchers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <ctime>
#include <fstream>

#include "core/host_paths.h"
#include "support/coro_test.h"
#include "support/temp_tree.h"

namespace vigil::logwatch {
namespace {

namespace asio = boost::asio;
using core::Task;

MessageConfig OomRule() {
  MessageConfig m;
  m.Type = "MemoryOOM";
  m.Template = "oom {{index . 1}}";
  m.Regs.push_back(R"(Killed process (\d+))");
  return m;
}

// Receives what is queued now, without waiting for more.
Task<std::vector<std::string>> TakeQueued(LogChannel& ch) {
  std::vector<std::string> out;
  for (int idle = 0; idle < 50;) {
    bool got = false;
    ch.try_receive([&](boost::system::error_code ec, Log l) {
      if (!ec) out.push_back(l.Message), got = true;
    });
    if (got) {
      idle = 0;
    } else {
      ++idle;
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
  }
  co_return out;
}

// Follower, translator, start-time filter and queue together: lines stamped
// before the watcher started are dropped, unmatched lines too, and lines
// appended later arrive.
TEST(FileWatcher, FollowsTranslatesAndFiltersByStartTime) {
  testing::TempTree t;
  // Uptime stamps: 1 s after boot lies before the start; 10^9 s after it does not.
  const std::string p = t.Write("kern.log",
                                "[1.0] Killed process 1 (old)\n"
                                "[1000000000.0] Killed process 2 (a.out)\n"
                                "[1000000000.0] nothing to see\n");
  WatcherConfig cfg;
  cfg.LogPath = p;
  cfg.PluginConfig = {{"timestamp", R"(^\[([^\]]*)\])"}, {"timestampFormat", "uptime"}};
  cfg.MessageConfigs.push_back(OomRule());
  testing::run_coro_test([&]() -> Task<void> {
    auto w = NewSyslogWatcherOrDie(cfg);
    auto ch = w->Watch();
    EXPECT_FALSE(ch.err);
    if (ch.err) co_return;
    std::vector<std::string> want = {"oom 2"};
    EXPECT_EQ(co_await TakeQueued(*ch.value), want);
    std::ofstream(p, std::ios::app) << "[1000000001.0] Killed process 3 (b.out)\n";
    // The reader polls every 500 ms at the end of the file.
    std::vector<std::string> later;
    for (int i = 0; i < 40 && later.empty(); ++i) {
      co_await core::SleepFor(std::chrono::milliseconds(50));
      later = co_await TakeQueued(*ch.value);
    }
    want = {"oom 3"};
    EXPECT_EQ(later, want);
    w->Stop();
  });
}

TEST(FileWatcher, WatchFailsWhenTheFileCannotBeOpened) {
  testing::TempTree t;
  std::string p;
  if (::geteuid() == 0) {
    // Root reads any file by its mode bits; this one refuses reading to root too.
    p = "/proc/sys/vm/compact_memory";
    struct stat sb;
    if (::stat(p.c_str(), &sb) != 0) GTEST_SKIP() << p << " is missing on this kernel";
  } else {
    p = t.Write("secret.log", "x\n");
    ::chmod(p.c_str(), 0);
  }
  WatcherConfig cfg;
  cfg.LogPath = p;
  cfg.PluginConfig = {{"timestamp", "^(x)"}, {"timestampFormat", "uptime"}};
  testing::run_coro_test([&]() -> Task<void> {
    auto w = NewSyslogWatcherOrDie(cfg);
    auto ch = w->Watch();
    EXPECT_TRUE(ch.err);
    EXPECT_EQ(ch.err.message(), "failed to tail the file \"" + p + "\": open " + p + ": permission denied");
    co_return;
  });
}

// A flood beyond the queue's 100 records: the reader waits for the consumer,
// so the three OOM kills among 300 other records all arrive.
TEST(KmsgWatcher, FullQueueWaitsInsteadOfDropping) {
  testing::TempTree t;
  t.MakeDir("dev");
  const std::string fifo = t.Path("dev/kmsg");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Held open for writing, so the watcher's reader never sees an end of file.
  const int writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  timespec mono;
  ::clock_gettime(CLOCK_MONOTONIC, &mono);
  const long long usec = (mono.tv_sec + 3600) * 1000000LL;  // well after the watcher's start
  std::string records;
  for (int i = 0; i < 303; ++i) {
    const std::string msg = i % 100 == 50 ? "Killed process " + std::to_string(i) : "EXT4-fs: remounting read-only";
    records += "3," + std::to_string(i) + "," + std::to_string(usec + i) + ",-;" + msg + "\n";
  }
  ASSERT_EQ(::write(writer, records.data(), records.size()), static_cast<ssize_t>(records.size()));

  core::HostPaths paths;
  paths.rootfs = t.root();
  WatcherConfig cfg;
  cfg.MessageConfigs.push_back(OomRule());
  MessageConfig ro;
  ro.Type = "FileSystemReadOnly";
  ro.Regs.push_back("remounting read-only");
  cfg.MessageConfigs.push_back(ro);
  testing::LogCapture cap;
  testing::run_coro_test([&]() -> Task<void> {
    auto w = NewKmsgWatcher(cfg, paths);
    auto ch = w->Watch();
    EXPECT_FALSE(ch.err);
    if (ch.err) co_return;
    // Let the reader fill the queue and wait.
    for (int i = 0; i < 200; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    std::vector<std::string> oom;
    size_t total = 0;
    while (total < 303) {
      boost::system::error_code ec;
      Log l = co_await ch.value->async_receive(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      ++total;
      if (l.Type == "MemoryOOM") oom.push_back(l.Message);
    }
    EXPECT_EQ(total, 303u);
    std::vector<std::string> want = {"oom 50", "oom 150", "oom 250"};
    EXPECT_EQ(oom, want);
    w->Stop();
  });
  ::close(writer);
  EXPECT_FALSE(cap.Contains("send kernel message to channel failed.")) << cap.text();
}

}  // namespace
}  // namespace vigil::logwatch
