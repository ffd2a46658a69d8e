/*
 * Passes events from detectors into the three event queues: a scheduler task waits in a coroutine
 * until its queue has room, while a foreign thread is handed to the blocking sender.
 */
#include "events/sink.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

namespace vigil::events {
namespace {

class ChannelSink final : public EventSink {
 public:
  core::Task<void> Send(QueueId queue, wire::SysEvent e) override {
    EventQueue& q = queue == QueueId::kDebug     ? SysEventDebugChan()
                    : queue == QueueId::kCounter ? SysEventCounterChan()
                                                 : SysEventChan();
    // Fails only when the queues are gone (the scheduler is ending).
    boost::system::error_code ec;
    co_await q.async_send(boost::system::error_code(), std::move(e),
                          boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }
  bool SendFromForeignThread(QueueId queue, wire::SysEvent e) override {
    // Qualified, because the plain name would find this member and call itself without end.
    return events::SendFromForeignThread(queue, std::move(e));
  }
};

}  // namespace

EventSink& QueueSink() {
  static auto* sink = new ChannelSink();
  return *sink;
}

}  // namespace vigil::events
