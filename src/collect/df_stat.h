#pragma once
// Filesystem statistics with a deadline. A statvfs(2) on a network or FUSE
// mount whose server is gone can block for minutes; run on the scheduler it
// would stall every task. So the calls run on a bounded set of worker
// threads and the caller waits on the scheduler, for at most the deadline.
//
// The mounts of one pass are asked together, and the pass waits at most one
// second (or the deadline, when shorter). A worker busy for 25 ms with work
// still queued brings in another (up to the bound), so healthy mounts are
// measured on time even behind mounts that hang. A call still going when its
// pass ends is skipped by the passes after until it returns; once it has
// taken the deadline its path is "hung" (logged once each way). So each
// mount holds at most one worker. Idle workers end after five minutes.
//
// The stat function runs on the worker threads: it must not touch scheduler
// state, and whatever it uses must live as long as a stuck call may last
// (capture by shared ownership). A FsStatCaller may be destroyed while calls
// are stuck; their workers end on their own when the calls return.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/scheduler.h"

namespace vigil::collect {

// The figures of one statvfs(2) call the filesystem metrics use.
struct FsStat {
  uint64_t Blocks = 0;        // f_blocks, in fragments
  uint64_t BlocksFree = 0;    // f_bfree
  uint64_t BlocksAvail = 0;   // f_bavail: free to unprivileged users
  uint64_t FragmentSize = 0;  // f_frsize
  uint64_t Files = 0;         // f_files: inodes
  uint64_t FilesFree = 0;     // f_ffree; all ones when the filesystem has no fixed count

  bool operator==(const FsStat&) const = default;
};

using StatFsFunc = std::function<core::Result<FsStat>(const std::string& path)>;

// statvfs(2); the error reads "statfs PATH: reason".
core::Result<FsStat> StatVfs(const std::string& path);

class FsStatCaller {
 public:
  // `pass_wait`: how long one pass waits for its answers at most (less when
  // the deadline is shorter); a loaded test host lengthens it.
  explicit FsStatCaller(StatFsFunc fn, std::chrono::steady_clock::duration deadline = std::chrono::seconds(5),
                        size_t max_workers = 64,
                        std::chrono::steady_clock::duration pass_wait = std::chrono::seconds(1));
  ~FsStatCaller();
  FsStatCaller(const FsStatCaller&) = delete;
  FsStatCaller& operator=(const FsStatCaller&) = delete;

  enum class Outcome {
    kOk,      // `stat` holds the figures
    kFailed,  // the call failed: `err` (for the caller to log)
    kHung,    // no answer within the pass, now or earlier, or no worker was free (logged)
  };
  struct Answer {
    Outcome outcome = Outcome::kFailed;
    FsStat stat;
    core::Error err;
    // kFailed: the path answered otherwise last time (the caller logs the
    // error then, not at every pass of a mount that stays broken).
    bool newly_failed = false;
  };

  // One call for `path`, from a task on the scheduler.
  core::Task<Answer> Stat(std::string path);

  // One call for each path, all under one deadline; the answers in order.
  core::Task<std::vector<Answer>> StatAll(std::vector<std::string> paths);

  // The path has a call that missed its deadline and has not returned yet.
  bool Hung(const std::string& path) const;
  // The path has a call that outlived its pass and has not returned yet.
  bool Pending(const std::string& path) const;

  // Worker threads alive (busy, stuck or idle).
  size_t workers() const;

  struct Shared;  // the stat function, the queue, the hung paths and the workers

 private:
  std::shared_ptr<Shared> shared_;
  std::chrono::steady_clock::duration deadline_;
  std::chrono::steady_clock::duration pass_wait_;
};

}  // namespace vigil::collect
