/*
 * Runs queued jobs one by one on a thread that the first Submit starts, and tracks calls that
 * outlive their deadline. Executor and thread share the Worker through a shared_ptr, so a detached
 * thread still has its queue and flags once the executor is gone. The lock mu guards the queue
 * with the start and stop flags; state_mu guards the overdue count with changes to hung. MarkHung
 * raises the count at a deadline and OverdueReturned lowers it on the worker's thread.
 */
#include "core/vendor_call.h"

#include <condition_variable>
#include <deque>
#include <thread>

#include "core/log.h"
#include "core/self_metrics.h"

namespace vigil::core {

struct VendorExecutor::Worker {
  explicit Worker(std::string lib) : library(std::move(lib)) {}
  const std::string library;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  bool stop = false;
  bool started = false;
  std::atomic<bool> hung{false};  // written under state_mu
  std::mutex state_mu;
  int overdue = 0;  // under state_mu: calls given up on that have not returned yet
  std::thread thread;

  static void Run(std::shared_ptr<Worker> w) {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(w->mu);
        w->cv.wait(lock, [&] { return w->stop || !w->jobs.empty(); });
        // The destructor clears the queue as it sets stop, so at most the job already running is
        // finished.
        if (w->jobs.empty()) return;  // stopping, nothing left
        job = std::move(w->jobs.front());
        w->jobs.pop_front();
      }
      // Runs with mu released, so Submit can still queue jobs while this one is stuck.
      job();
    }
  }
};

VendorExecutor::VendorExecutor(std::string library, std::chrono::steady_clock::duration deadline)
    : worker_(std::make_shared<Worker>(std::move(library))), deadline_(deadline) {
  // Captures the shared Worker rather than this, so the callback does not depend on the executor's
  // address.
  refresher_ = Self().AddRefresher([w = worker_] { Self().At(self::kVendorHung, {w->library}) = w->hung ? 1 : 0; });
  Self().At(self::kVendorTimeouts, {worker_->library});
}

VendorExecutor::~VendorExecutor() {
  Self().RemoveRefresher(refresher_);
  {
    std::lock_guard lock(worker_->mu);
    worker_->stop = true;
    worker_->jobs.clear();
  }
  worker_->cv.notify_all();
  if (!worker_->thread.joinable()) return;
  // A call stuck in the library would make a join wait for ever.
  if (worker_->hung) {
    worker_->thread.detach();
  } else {
    worker_->thread.join();
  }
}

void VendorExecutor::Submit(std::function<void()> job) {
  {
    std::lock_guard lock(worker_->mu);
    worker_->jobs.push_back(std::move(job));
    if (!worker_->started) {
      worker_->started = true;
      worker_->thread = std::thread(&Worker::Run, worker_);
    }
  }
  worker_->cv.notify_one();
}

void VendorExecutor::CountTimeout() { Self().Add(self::kVendorTimeouts, {worker_->library}); }

bool VendorExecutor::hung() const { return worker_->hung; }

const std::string& VendorExecutor::library() const { return worker_->library; }

Error VendorExecutor::Hung() const {
  return Error(worker_->library + ": a call did not return within " +
               std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(deadline_).count()) + " ms");
}

void VendorExecutor::MarkHung() {
  bool first;
  {
    std::lock_guard lock(worker_->state_mu);
    ++worker_->overdue;
    // exchange returns the old flag, so when two queued calls both run late only the first logs.
    first = !worker_->hung.exchange(true);
  }
  if (first) log::Logf("[E] {}; its calls are skipped until it returns", Hung().message());
}

void VendorExecutor::OverdueReturned(Worker& w) {
  // On the library's thread; only the last overdue call clears the state.
  bool cleared;
  {
    std::lock_guard lock(w.state_mu);
    // With two calls overdue, the first return leaves 1 and hung stays set; the second reaches 0
    // and clears it.
    cleared = --w.overdue == 0 && w.hung.exchange(false);
  }
  if (cleared) log::Logf("[I] {}: the stuck call returned", w.library);
}

}  // namespace vigil::core
