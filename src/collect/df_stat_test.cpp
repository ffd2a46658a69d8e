#include "collect/df_stat.h"

#include <gtest/gtest.h>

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
  auto scheduler = std::make_shared<std::thread::id>();
  FsStatCaller stat([callers, scheduler](const std::string& path) -> core::Result<FsStat> {
    if (std::this_thread::get_id() == *scheduler) ++*callers;  // must stay 0
    if (path == "/gone") return core::Error("statfs /gone: no such file or directory");
    if (path == "/throws") throw std::runtime_error("bad driver");
    FsStat s;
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
        for (int pass = 0; pass < 3; ++pass) {
          for (const char* path : {"/nfs1", "/data", "/nfs2", "/home"}) {
            FsStatCaller::Answer a = co_await stat.Stat(path);
            const bool nfs = std::string(path).starts_with("/nfs");
            EXPECT_EQ(a.outcome, nfs ? Outcome::kHung : Outcome::kOk) << path << " pass " << pass;
            if (!nfs) {
              EXPECT_EQ(a.stat.Blocks, 7u) << path;
            }
          }
        }
        EXPECT_EQ(blocker->calls.load(), 2) << "skipped passes never call a hung mount";
        EXPECT_TRUE(stat.Hung("/nfs1"));
        EXPECT_TRUE(stat.Hung("/nfs2"));
        EXPECT_FALSE(stat.Hung("/data"));

        *stuck = false;
        blocker->release.set_value();
        while (stat.Hung("/nfs1") || stat.Hung("/nfs2")) co_await core::SleepFor(milliseconds(2));
        FsStatCaller::Answer back = co_await stat.Stat("/nfs1");
        EXPECT_EQ(back.outcome, Outcome::kOk);
        EXPECT_EQ(blocker->calls.load(), 3);
      },
      std::chrono::seconds(20));
  for (const char* path : {"/nfs1", "/nfs2"}) {
    const std::string hung = std::string("[E] statfs ") + path +
                             ": the call did not return within 500 ms; the mount is skipped until it returns";
    EXPECT_TRUE(cap.Contains(hung)) << cap.text();
    EXPECT_EQ(cap.text().find(hung), cap.text().rfind(hung)) << "logged once: " << path;
    EXPECT_TRUE(cap.Contains(std::string("[I] statfs ") + path + ": the stuck call returned")) << cap.text();
  }
}

}  // namespace
}  // namespace vigil::collect
