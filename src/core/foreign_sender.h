#pragma once
// A hand-off into a Channel on the scheduler from a thread the agent does not
// own (a vendor library's callback thread). The sending thread waits while the
// channel is full, so nothing is dropped and what waits is bounded by one item
// per sending thread; the scheduler never waits for the sending thread.
//
// Contract:
//  - Open and Close run on the scheduler thread; Send on any other thread
//    (called on the scheduler's thread while it runs, it throws
//    std::logic_error instead of waiting on itself). Items of one thread
//    arrive in the order it sent them.
//  - Send returns true once the item is in the channel (or taken by a
//    receiver), false when it was not delivered: the sender is not open, the
//    channel is closed, or the channel or the scheduler went away while the
//    item waited (a blocked Send then returns instead of hanging).
//  - The owner closes the sender before the channel goes: Close stops new
//    sends at once; sends already waiting for room keep waiting until the
//    channel takes their item or is destroyed. The sender also closes itself
//    when the channel's io_context begins to shut down, before that context
//    drops its queued work, so no thread posts into a context being destroyed.
//  - The object itself must outlive every thread that may call Send; the
//    event queues' senders live for the whole process.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/channel.h"

namespace vigil::core {

namespace foreign_detail {

// Runs the registered closers when its io_context begins to shut down. Its
// services shut down newest first, and this one is added after the
// scheduler's own, so the closers run while queued work is still intact.
class ShutdownHooks : public asio::execution_context::service {
 public:
  using key_type = ShutdownHooks;
  inline static asio::execution_context::id id;  // NOLINT(cert-err58-cpp): Asio's service key, built without throwing

  explicit ShutdownHooks(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
  void Add(std::function<void()> hook) {
    std::lock_guard lock(mu_);
    hooks_.push_back(std::move(hook));
  }

 private:
  void shutdown() override {
    std::vector<std::function<void()>> hooks;
    {
      std::lock_guard lock(mu_);
      hooks.swap(hooks_);
    }
    for (auto& h : hooks) h();
  }

  std::mutex mu_;
  std::vector<std::function<void()>> hooks_;
};

}  // namespace foreign_detail

template <class T>
class ForeignSender {
 public:
  ForeignSender() : st_(std::make_shared<State>()) {}
  ~ForeignSender() { Close(); }
  ForeignSender(const ForeignSender&) = delete;
  ForeignSender& operator=(const ForeignSender&) = delete;

  // Scheduler thread: later sends go into `ch`, which must stay alive until Close.
  void Open(Channel<T>& ch) {
    uint64_t epoch;
    {
      std::lock_guard lock(st_->mu);
      st_->ch = &ch;
      st_->ex = ch.get_executor();
      epoch = ++st_->epoch;
    }
    auto& hooks =
        asio::use_service<foreign_detail::ShutdownHooks>(asio::query(ch.get_executor(), asio::execution::context));
    hooks.Add([w = std::weak_ptr<State>(st_), epoch] {
      if (auto st = w.lock()) CloseEpoch(*st, epoch);
    });
  }

  // Scheduler thread (or after the scheduler has gone).
  void Close() { CloseEpoch(*st_, 0); }

  // Any thread but the scheduler's: waits until `item` is in the channel.
  bool Send(T item) {
    std::promise<bool> delivered;
    std::future<bool> result = delivered.get_future();
    {
      // Held while posting, so Close cannot let the scheduler go in between.
      std::lock_guard lock(st_->mu);
      if (!st_->ch) return false;
      if (const auto* ioex = st_->ex->template target<asio::io_context::executor_type>();
          ioex && ioex->running_in_this_thread()) {
        throw std::logic_error("ForeignSender::Send called on the scheduler thread");
      }
      asio::post(*st_->ex, Deliver{st_, st_->epoch, std::move(item), std::move(delivered)});
    }
    try {
      return result.get();
    } catch (const std::future_error&) {
      return false;  // the scheduler dropped the item's handler unrun: it is gone
    }
  }

 private:
  struct State {
    std::mutex mu;
    // All under mu: open while ch is set; every Open and Close starts a new epoch.
    Channel<T>* ch = nullptr;
    std::optional<asio::any_io_executor> ex;
    uint64_t epoch = 0;
  };

  // Closes when the sender is still open at `epoch` (any epoch: 0).
  static void CloseEpoch(State& st, uint64_t epoch) {
    std::lock_guard lock(st.mu);
    if (!st.ch || (epoch != 0 && st.epoch != epoch)) return;
    st.ch = nullptr;
    st.ex.reset();
    ++st.epoch;
  }

  // Runs on the scheduler: starts the send, whose completion releases the sender.
  struct Deliver {
    std::shared_ptr<State> st;
    uint64_t epoch;
    T item;
    std::promise<bool> delivered;

    void operator()() {
      Channel<T>* ch = nullptr;
      {
        std::lock_guard lock(st->mu);
        if (st->epoch == epoch) ch = st->ch;
      }
      if (!ch) {
        delivered.set_value(false);  // closed (and maybe reopened) since the post
        return;
      }
      // The channel outlives this turn: its owner closes the sender, on this
      // thread, before destroying it.
      ch->async_send(boost::system::error_code(), std::move(item),
                     [p = std::move(delivered)](boost::system::error_code ec) mutable { p.set_value(!ec); });
    }
  };

  std::shared_ptr<State> st_;
};

}  // namespace vigil::core
