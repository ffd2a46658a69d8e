#include "collect/df_stat.h"

#include <sys/statvfs.h>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "core/log.h"
#include "core/text.h"

namespace vigil::collect {

namespace asio = boost::asio;

namespace {

struct Worker;
using Job = std::function<void(const std::shared_ptr<Worker>&)>;

// One thread and its queue. A retired worker takes no new jobs and its thread
// ends once its current job (possibly stuck) is done.
struct Worker {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Job> jobs;
  bool retired = false;

  static void Run(std::shared_ptr<Worker> w) {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(w->mu);
        w->cv.wait(lock, [&] { return w->retired || !w->jobs.empty(); });
        if (w->jobs.empty()) return;
        job = std::move(w->jobs.front());
        w->jobs.pop_front();
      }
      job(w);
    }
  }
};

// One call, shared by the waiting task and the worker. It holds no scheduler
// object that the worker could outlive: the timer is reached only through a
// post made while the task still waits.
struct CallState {
  std::mutex mu;
  bool finished = false;
  bool gave_up = false;    // the caller left at the deadline; the path is hung
  bool abandoned = false;  // the caller no longer waits: nothing may be posted
  std::weak_ptr<Worker> ran_on;
  core::Result<FsStat> result;
  asio::steady_timer* waker = nullptr;
};

// Marks the call abandoned when the waiting task ends, however it ends.
struct Abandon {
  std::shared_ptr<CallState> st;
  ~Abandon() {
    std::lock_guard lock(st->mu);
    st->abandoned = true;
  }
};

}  // namespace

struct FsStatCaller::Shared {
  StatFsFunc fn;
  mutable std::mutex mu;
  std::set<std::string> hung;      // under mu
  std::shared_ptr<Worker> worker;  // under mu; made on demand

  void Submit(Job job) {
    std::shared_ptr<Worker> w;
    {
      std::lock_guard lock(mu);
      if (!worker) {
        worker = std::make_shared<Worker>();
        std::thread(&Worker::Run, worker).detach();
      }
      w = worker;
    }
    {
      std::lock_guard lock(w->mu);
      w->jobs.push_back(std::move(job));
    }
    w->cv.notify_one();
  }

  // `stuck` keeps its call; jobs queued behind it move to a fresh worker.
  void Retire(const std::shared_ptr<Worker>& stuck) {
    {
      std::lock_guard lock(mu);
      if (worker != stuck) return;
      worker.reset();
    }
    std::deque<Job> pending;
    {
      std::lock_guard lock(stuck->mu);
      stuck->retired = true;
      pending.swap(stuck->jobs);
    }
    stuck->cv.notify_one();
    for (auto& j : pending) Submit(std::move(j));
  }

  void RetireCurrent() {
    std::shared_ptr<Worker> w;
    {
      std::lock_guard lock(mu);
      w = std::move(worker);
    }
    if (w) Retire(w);
  }
};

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

FsStatCaller::FsStatCaller(StatFsFunc fn, std::chrono::steady_clock::duration deadline)
    : shared_(std::make_shared<Shared>()), deadline_(deadline) {
  shared_->fn = std::move(fn);
}

FsStatCaller::~FsStatCaller() { shared_->RetireCurrent(); }

bool FsStatCaller::Hung(const std::string& path) const {
  std::lock_guard lock(shared_->mu);
  return shared_->hung.count(path) != 0;
}

core::Task<FsStatCaller::Answer> FsStatCaller::Stat(std::string path) {
  if (Hung(path)) co_return Answer{Outcome::kHung, {}, {}};
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<CallState>();
  asio::steady_timer timer(ex, deadline_);
  st->waker = &timer;
  Abandon guard{st};
  shared_->Submit([shared = shared_, st, path, ex](const std::shared_ptr<Worker>& self) {
    {
      std::lock_guard lock(st->mu);
      st->ran_on = self;
    }
    core::Result<FsStat> r;
    try {
      r = shared->fn(path);
    } catch (const std::exception& e) {
      r = core::Error("statfs " + path + ": " + e.what());
    } catch (...) {
      r = core::Error("statfs " + path + ": unknown exception");
    }
    std::lock_guard lock(st->mu);
    st->result = std::move(r);
    st->finished = true;
    if (st->gave_up) {
      std::lock_guard hung(shared->mu);
      shared->hung.erase(path);
      log::Logf("[I] statfs {}: the stuck call returned", path);
    } else if (!st->abandoned) {
      asio::post(ex, [st] {
        std::lock_guard inner(st->mu);
        if (!st->abandoned) st->waker->cancel();
      });
    }
  });
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));

  std::shared_ptr<Worker> stuck;
  {
    std::lock_guard lock(st->mu);
    if (st->finished) {
      if (st->result.err) co_return Answer{Outcome::kFailed, {}, st->result.err};
      co_return Answer{Outcome::kOk, st->result.value, {}};
    }
    // Marked under the call's lock, so a return racing this cannot clear the
    // mark before it is set.
    st->gave_up = true;
    st->abandoned = true;
    stuck = st->ran_on.lock();
    std::lock_guard hung(shared_->mu);
    shared_->hung.insert(path);
    log::Logf("[E] statfs {}: the call did not return within {} ms; the mount is skipped until it returns", path,
              std::chrono::duration_cast<std::chrono::milliseconds>(deadline_).count());
  }
  if (stuck) shared_->Retire(stuck);
  co_return Answer{Outcome::kHung, {}, {}};
}

}  // namespace vigil::collect
