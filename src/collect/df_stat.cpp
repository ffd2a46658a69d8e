#include "collect/df_stat.h"

#include <sys/statvfs.h>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "core/log.h"
#include "core/text.h"

namespace vigil::collect {

namespace asio = boost::asio;

using Clock = std::chrono::steady_clock;

namespace {

// Idle workers end after this long.
constexpr auto kIdleLife = std::chrono::minutes(5);
// With work queued and no call started for this long, another worker comes in.
constexpr auto kGrowAfter = std::chrono::milliseconds(25);

// One pass of the caller: how many of its calls are still to finish, and the
// timer that wakes it. The timer is reached only through a post made while
// the caller still waits (not abandoned).
struct Batch {
  size_t remaining = 0;
  bool abandoned = false;
  asio::steady_timer* waker = nullptr;
  asio::any_io_executor ex;
};

struct Job {
  enum State { kQueued, kRunning, kDone, kDropped } state = kQueued;
  std::string path;
  Clock::time_point started{};
  core::Result<FsStat> result;
  bool outlived = false;  // still running when its pass ended: listed in `inflight`
  bool gave_up = false;   // ran past the deadline: the path is hung (logged)
  std::shared_ptr<Batch> batch;
};

}  // namespace

struct FsStatCaller::Shared : std::enable_shared_from_this<FsStatCaller::Shared> {
  StatFsFunc fn;
  size_t max_workers = 1;
  mutable std::mutex mu;  // guards everything below, and the jobs and batches
  std::condition_variable cv;
  std::deque<std::shared_ptr<Job>> queue;
  std::map<std::string, std::shared_ptr<Job>> inflight;  // calls that outlived their pass, by path
  std::map<std::string, std::string> failing;            // path → its last error
  size_t workers = 0, idle = 0;
  Clock::time_point last_start{};  // a call started, or a worker came in
  bool closing = false;

  // Under mu: calls past the deadline are hung (logged once).
  void MarkHung(Job& job, Clock::time_point now, Clock::duration deadline) {
    if (job.gave_up || now - job.started < deadline) return;
    job.gave_up = true;
    log::Logf("[E] statfs {}: the call did not return within {} ms; the mount is skipped until it returns", job.path,
              std::chrono::duration_cast<std::chrono::milliseconds>(deadline).count());
  }

  // Under mu.
  void AddWorker() {
    last_start = Clock::now();
    try {
      std::thread(&Shared::Work, shared_from_this()).detach();
      ++workers;
    } catch (const std::system_error& e) {
      log::Logf("[E] statfs: cannot start a worker: {}", e.what());
    }
  }

  static void Work(std::shared_ptr<Shared> self) {
    std::unique_lock lock(self->mu);
    for (;;) {
      ++self->idle;
      self->cv.wait_for(lock, kIdleLife, [&] { return self->closing || !self->queue.empty(); });
      --self->idle;
      if (self->queue.empty()) break;
      std::shared_ptr<Job> job = std::move(self->queue.front());
      self->queue.pop_front();
      if (job->state == Job::kDropped) continue;
      job->state = Job::kRunning;
      job->started = self->last_start = Clock::now();
      lock.unlock();
      core::Result<FsStat> r;
      try {
        r = self->fn(job->path);
      } catch (const std::exception& e) {
        r = core::Error("statfs " + job->path + ": " + e.what());
      } catch (...) {
        r = core::Error("statfs " + job->path + ": unknown exception");
      }
      lock.lock();
      job->result = std::move(r);
      job->state = Job::kDone;
      if (job->outlived) {
        self->inflight.erase(job->path);
        if (job->gave_up) log::Logf("[I] statfs {}: the stuck call returned", job->path);
      } else if (--job->batch->remaining == 0 && !job->batch->abandoned) {
        asio::post(job->batch->ex, [self, batch = job->batch] {
          std::lock_guard inner(self->mu);
          if (!batch->abandoned) batch->waker->cancel();
        });
      }
    }
    --self->workers;
  }
};

namespace {

// Marks the pass abandoned when the waiting task ends, however it ends.
struct Abandon {
  std::shared_ptr<FsStatCaller::Shared> shared;
  std::shared_ptr<Batch> batch;
  ~Abandon() {
    std::lock_guard lock(shared->mu);
    batch->abandoned = true;
  }
};

}  // namespace

core::Result<FsStat> StatVfs(const std::string& path) {
  struct statvfs s {};
  int rc;
  do {
    rc = ::statvfs(path.c_str(), &s);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return core::Error("statfs " + path + ": " + core::ErrnoText(errno));
  FsStat out;
  out.Blocks = s.f_blocks;
  out.BlocksFree = s.f_bfree;
  out.BlocksAvail = s.f_bavail;
  out.FragmentSize = s.f_frsize;
  out.Files = s.f_files;
  out.FilesFree = s.f_ffree;
  return out;
}

// A mount still answering when its pass stops waiting is skipped by the
// passes that follow until its call returns, and called hung once it has
// taken the deadline.
FsStatCaller::FsStatCaller(StatFsFunc fn, std::chrono::steady_clock::duration deadline, size_t max_workers,
                           std::chrono::steady_clock::duration pass_wait)
    : shared_(std::make_shared<Shared>()), deadline_(deadline), pass_wait_(pass_wait) {
  shared_->fn = std::move(fn);
  shared_->max_workers = std::max<size_t>(max_workers, 1);
}

FsStatCaller::~FsStatCaller() {
  {
    std::lock_guard lock(shared_->mu);
    shared_->closing = true;
  }
  shared_->cv.notify_all();
}

bool FsStatCaller::Hung(const std::string& path) const {
  std::lock_guard lock(shared_->mu);
  auto it = shared_->inflight.find(path);
  return it != shared_->inflight.end() && it->second->gave_up;
}

bool FsStatCaller::Pending(const std::string& path) const {
  std::lock_guard lock(shared_->mu);
  return shared_->inflight.contains(path);
}

size_t FsStatCaller::workers() const {
  std::lock_guard lock(shared_->mu);
  return shared_->workers;
}

core::Task<FsStatCaller::Answer> FsStatCaller::Stat(std::string path) {
  std::vector<std::string> one{std::move(path)};
  std::vector<Answer> answers = co_await StatAll(std::move(one));
  co_return std::move(answers.front());
}

core::Task<std::vector<FsStatCaller::Answer>> FsStatCaller::StatAll(std::vector<std::string> paths) {
  std::vector<Answer> answers(paths.size(), Answer{Outcome::kHung, {}, {}});
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  auto batch = std::make_shared<Batch>();
  batch->waker = &timer;
  batch->ex = ex;
  Abandon guard{shared_, batch};
  std::vector<std::shared_ptr<Job>> jobs(paths.size());
  const Clock::time_point start = Clock::now();
  {
    std::lock_guard lock(shared_->mu);
    for (auto& [path, job] : shared_->inflight) shared_->MarkHung(*job, start, deadline_);
    for (size_t i = 0; i < paths.size(); ++i) {
      if (shared_->inflight.contains(paths[i])) continue;  // its last call has not returned
      auto job = std::make_shared<Job>();
      job->path = paths[i];
      job->batch = batch;
      shared_->queue.push_back(job);
      jobs[i] = std::move(job);
      ++batch->remaining;
    }
    if (batch->remaining > 0 && shared_->idle == 0 && shared_->workers < shared_->max_workers) {
      shared_->AddWorker();
    }
  }
  shared_->cv.notify_all();

  const Clock::time_point deadline = start + std::min<Clock::duration>(deadline_, pass_wait_);
  for (;;) {
    Clock::time_point now = Clock::now();
    Clock::time_point wake;
    {
      std::lock_guard lock(shared_->mu);
      if (batch->remaining == 0 || now >= deadline) break;
      // Every worker busy for a while with calls still queued: one more.
      const bool waiting = !shared_->queue.empty() && shared_->idle == 0 && shared_->workers < shared_->max_workers;
      if (waiting && now - shared_->last_start >= kGrowAfter) shared_->AddWorker();
      wake =
          waiting ? std::max(now + std::chrono::milliseconds(5), shared_->last_start + kGrowAfter) : now + kGrowAfter;
    }
    timer.expires_at(std::min(deadline, wake));
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

  size_t not_started = 0, workers = 0;
  {
    std::lock_guard lock(shared_->mu);
    workers = shared_->workers;
    for (size_t i = 0; i < jobs.size(); ++i) {
      Job* job = jobs[i].get();
      if (!job) continue;
      switch (job->state) {
        case Job::kDone:
          if (job->result.err) {
            // Bounded: past it, broken mounts are simply logged again.
            if (shared_->failing.size() >= 4096 && !shared_->failing.contains(job->path)) shared_->failing.clear();
            std::string& last = shared_->failing[job->path];
            const bool changed = last != job->result.err.message();
            if (changed) last = job->result.err.message();
            answers[i] = Answer{Outcome::kFailed, {}, job->result.err, changed};
          } else {
            shared_->failing.erase(job->path);
            answers[i] = Answer{Outcome::kOk, job->result.value, {}};
          }
          break;
        case Job::kRunning:
          // Listed under the lock its return takes, so a return racing this
          // finds it listed and takes it off.
          job->outlived = true;
          shared_->MarkHung(*job, Clock::now(), deadline_);
          shared_->inflight[job->path] = jobs[i];
          break;
        default:
          job->state = Job::kDropped;
          ++not_started;
      }
    }
  }
  if (not_started > 0) {
    log::Logf("[W] statfs: {} mounts not measured this time: all {} workers are held by mounts that do not answer",
              not_started, workers);
  }
  co_return answers;
}

}  // namespace vigil::collect
