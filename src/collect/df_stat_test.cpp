/*
 * Runs FsStatCaller against injected stat functions that answer, fail, throw or block on a shared
 * future, and once against the real statvfs(2). The asking side is a coroutine on the test
 * scheduler, while the stat function runs on worker threads, so counters touched by both are
 * atomic and held by shared_ptr. Blocked calls are let go through a promise. A test then polls
 * Pending until the calls are back before it asks again, because a path whose call is still out is
 * skipped. Log text is checked after the coroutine has ended.
 */
#include "collect/df_stat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "support/coro_test.h"

namespace vigil::collect {
namespace {

using std::chrono::milliseconds;
using Outcome = FsStatCaller::Outcome;

TEST(FsStatCaller, CallsRunOffTheSchedulerAndReportTheirErrors) {
  auto callers = std::make_shared<std::atomic<int>>(0);
  // Filled in by the coroutine's first step, before the first Stat hands work to a worker, so the
  // comparison inside the stat function sees the scheduler's real id.
  auto scheduler = std::make_shared<std::thread::id>();
  FsStatCaller stat([callers, scheduler](const std::string& path) -> core::Result<FsStat> {
    if (std::this_thread::get_id() == *scheduler) ++*callers;  // must stay 0
    if (path == "/gone") return core::Error("statfs /gone: no such file or directory");
    // An exception must not escape the worker thread, which would end the process. It comes back
    // as kFailed with the path put in front: "statfs /throws: bad driver".
    if (path == "/throws") throw std::runtime_error("bad driver");
    FsStat s;
    // The path's length stands in for a figure, so "/data" must give 5 and "/" 1; an answer handed
    // to the wrong path would show.
    s.Blocks = path.size();
    return s;
  });
  testing::run_coro_test([&]() -> core::Task<void> {
    *scheduler = std::this_thread::get_id();
    struct Case {
      std::string path;
      Outcome want;
      uint64_t blocks;
      std::string err;
    } cases[] = {
        {"/data", Outcome::kOk, 5, ""},
        {"/gone", Outcome::kFailed, 0, "statfs /gone: no such file or directory"},
        {"/throws", Outcome::kFailed, 0, "statfs /throws: bad driver"},
        {"/", Outcome::kOk, 1, ""},
    };
    for (const auto& c : cases) {
      FsStatCaller::Answer a = co_await stat.Stat(c.path);
      EXPECT_EQ(a.outcome, c.want) << c.path;
      // A failed answer keeps its default figures, hence 0 blocks for "/gone" and "/throws".
      EXPECT_EQ(a.stat.Blocks, c.blocks) << c.path;
      EXPECT_EQ(a.err.message(), c.err) << c.path;
    }
  });
  EXPECT_EQ(callers->load(), 0) << "a call ran on the scheduler thread";
}

TEST(FsStatCaller, RealStatvfs) {
  FsStatCaller stat(StatVfs);
  testing::run_coro_test([&]() -> core::Task<void> {
    FsStatCaller::Answer root = co_await stat.Stat("/");
    EXPECT_EQ(root.outcome, Outcome::kOk) << root.err.message();
    EXPECT_GT(root.stat.Blocks, 0u);
    EXPECT_GT(root.stat.FragmentSize, 0u);
    FsStatCaller::Answer missing = co_await stat.Stat("/nonexistent/vigil-mount");
    EXPECT_EQ(missing.outcome, Outcome::kFailed);
    EXPECT_EQ(missing.err.message(), "statfs /nonexistent/vigil-mount: no such file or directory");
  });
}

// Two network mounts that stop answering: each costs one deadline, once; the
// mounts after them are still measured in the same pass; each is logged once
// when it hangs and once when its call finally returns, and is measured
// again from then on.
TEST(FsStatCaller, HungMountsAreSkippedWithoutHoldingUpTheOthers) {
  // `release` is declared before `released` because members are initialized in that order and the
  // second takes its future from the first. The future is shared so that one promise can free both
  // mounts.
  struct Blocker {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> calls{0};
  };
  auto blocker = std::make_shared<Blocker>();
  auto stuck = std::make_shared<std::atomic<bool>>(true);
  FsStatCaller stat(
      [blocker, stuck](const std::string& path) -> core::Result<FsStat> {
        if (path.starts_with("/nfs")) {
          ++blocker->calls;
          if (*stuck) blocker->released.wait();
        }
        FsStat s;
        s.Blocks = 7;
        return s;
      },
      milliseconds(500));
  testing::LogCapture cap;
  testing::run_coro_test(
      [&]() -> core::Task<void> {
        // In pass 0 each nfs path waits out the 500 ms deadline, which is shorter than the default
        // pass wait of one second. Passes 1 and 2 find both calls still out and get kHung without
        // a new call, so the counter ends at 2.
        for (int pass = 0; pass < 3; ++pass) {
          for (const char* path : {"/nfs1", "/data", "/nfs2", "/home"}) {
            FsStatCaller::Answer a = co_await stat.Stat(path);
            const bool nfs = std::string(path).starts_with("/nfs");
            EXPECT_EQ(a.outcome, nfs ? Outcome::kHung : Outcome::kOk) << path << " pass " << pass;
            if (!nfs) {
              EXPECT_EQ(a.stat.Blocks, 7u) << path;
            }
          }
          // Past the deadline: the next passes call them hung.
          if (pass == 0) co_await core::SleepFor(milliseconds(600));
        }
        EXPECT_EQ(blocker->calls.load(), 2) << "skipped passes never call a hung mount";
        EXPECT_TRUE(stat.Hung("/nfs1"));
        EXPECT_TRUE(stat.Hung("/nfs2"));
        EXPECT_FALSE(stat.Hung("/data"));

        *stuck = false;
        blocker->release.set_value();
        while (stat.Pending("/nfs1") || stat.Pending("/nfs2")) co_await core::SleepFor(milliseconds(2));
        FsStatCaller::Answer back = co_await stat.Stat("/nfs1");
        EXPECT_EQ(back.outcome, Outcome::kOk);
        // Two stuck calls plus this one: the mount is asked again once its old call is back.
        EXPECT_EQ(blocker->calls.load(), 3);
      },
      std::chrono::seconds(20));
  for (const char* path : {"/nfs1", "/nfs2"}) {
    const std::string hung = std::string("[E] statfs ") + path +
                             ": the call did not return within 500 ms; the mount is skipped until it returns";
    EXPECT_TRUE(cap.Contains(hung)) << cap.text();
    // The first and the last occurrence being the same place means the line is there once; the
    // check above rules out that it is absent.
    EXPECT_EQ(cap.text().find(hung), cap.text().rfind(hung)) << "logged once: " << path;
    EXPECT_TRUE(cap.Contains(std::string("[I] statfs ") + path + ": the stuck call returned")) << cap.text();
  }
}

// Twenty mounts that never answer, listed before "/": "/" is measured in
// the first pass, within a second, and at once in the passes after. With
// exactly 21 workers allowed, "/" is measured only if each hung mount holds
// one worker and no more (a loaded host may start spare workers early, so
// the cap makes the count exact); the count stays put; and the bound holds
// whatever the host mounts.
TEST(FsStatCaller, HealthyMountsOnTimeBehindTwentyHungOnes) {
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  auto calls = std::make_shared<std::atomic<int>>(0);
  // Both callers below share this function and its counter. The 20 expected after the first
  // caller's passes holds because `small` has not been asked yet.
  auto fn = [released, calls](const std::string& path) -> core::Result<FsStat> {
    if (path.starts_with("/fuse")) {
      ++*calls;
      released.wait();
    }
    FsStat s;
    s.Blocks = 9;
    return s;
  };
  std::vector<std::string> paths;
  for (int i = 0; i < 20; ++i) paths.push_back("/fuse" + std::to_string(i));
  // Last in the list, so "/" is queued behind all twenty blocking paths.
  paths.push_back("/");
  FsStatCaller stat(fn, std::chrono::seconds(4), paths.size());
  FsStatCaller small(fn, std::chrono::seconds(1), 4);
  testing::LogCapture cap;
  testing::run_coro_test(
      [&]() -> core::Task<void> {
        size_t workers_after_first = 0;
        for (int pass = 0; pass < 3; ++pass) {
          std::vector<FsStatCaller::Answer> got = co_await stat.StatAll(paths);
          EXPECT_EQ(got.back().outcome, Outcome::kOk) << "pass " << pass;
          EXPECT_EQ(got.back().stat.Blocks, 9u);
          for (size_t i = 0; i + 1 < got.size(); ++i) EXPECT_EQ(got[i].outcome, Outcome::kHung) << paths[i];
          if (pass == 0) workers_after_first = stat.workers();
          EXPECT_EQ(stat.workers(), workers_after_first) << "pass " << pass;
        }
        // Twenty workers stay stuck and the one that measured "/" remains as the twenty-first;
        // idle workers last five minutes, far longer than these passes.
        EXPECT_EQ(workers_after_first, 21u);
        EXPECT_EQ(calls->load(), 20) << "a hung mount is asked once until it returns";

        // The four workers are held by the first paths they take, so 21 - 4 = 17 paths find none,
        // "/" among them. That is the 17 in the warning checked at the end.
        std::vector<FsStatCaller::Answer> bounded = co_await small.StatAll(paths);
        EXPECT_EQ(small.workers(), 4u);
        EXPECT_EQ(bounded.back().outcome, Outcome::kHung) << "no worker left for it";
        release->set_value();
        // Asking again while a call is still out would give kHung, so both callers must be clear
        // first.
        auto pending = [&] {
          return std::any_of(paths.begin(), paths.end(),
                             [&](const std::string& p) { return stat.Pending(p) || small.Pending(p); });
        };
        while (pending()) co_await core::SleepFor(milliseconds(5));
        // The promise is already fulfilled, so new calls return at once and four workers are
        // enough for 21 paths.
        std::vector<FsStatCaller::Answer> back = co_await small.StatAll(paths);
        for (const auto& a : back) EXPECT_EQ(a.outcome, Outcome::kOk);
      },
      std::chrono::seconds(40));
  EXPECT_TRUE(cap.Contains("[W] statfs: 17 mounts not measured this time: all 4 workers are held")) << cap.text();
}

}  // namespace
}  // namespace vigil::collect
