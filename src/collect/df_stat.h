#pragma once
// Filesystem statistics with a deadline. A statvfs(2) on a network mount
// whose server is gone can block for minutes; run on the scheduler it would
// stall every task. So each call runs on a worker thread and the caller waits
// on the scheduler, for at most the deadline.
//
// A call that misses its deadline releases its caller and leaves its path
// "hung": further calls for that path are skipped at once until the stuck call
// returns (logged once each way). The stuck worker is abandoned (it ends by
// itself when the call returns) and a fresh worker serves the next call, so
// one dead mount never costs the other mounts their measurement.
//
// The stat function runs on the worker threads: it must not touch scheduler
// state, and whatever it uses must live as long as a stuck call may last
// (capture by shared ownership). A FsStatCaller may be destroyed while a call
// is stuck; that worker thread then ends on its own when the call returns.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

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
  explicit FsStatCaller(StatFsFunc fn, std::chrono::steady_clock::duration deadline = std::chrono::seconds(5));
  ~FsStatCaller();
  FsStatCaller(const FsStatCaller&) = delete;
  FsStatCaller& operator=(const FsStatCaller&) = delete;

  enum class Outcome {
    kOk,      // `stat` holds the figures
    kFailed,  // the call failed: `err` (for the caller to log)
    kHung,    // no answer within the deadline, now or earlier (already logged)
  };
  struct Answer {
    Outcome outcome = Outcome::kFailed;
    FsStat stat;
    core::Error err;
  };

  // One call for `path`, from a task on the scheduler.
  core::Task<Answer> Stat(std::string path);

  // The path has a call that missed its deadline and has not returned yet.
  bool Hung(const std::string& path) const;

  struct Shared;  // the stat function, the hung paths and the current worker

 private:
  std::shared_ptr<Shared> shared_;
  std::chrono::steady_clock::duration deadline_;
};

}  // namespace vigil::collect
