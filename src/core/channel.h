#pragma once
// Bounded queues between tasks, and a select over several of them.
//
// Channel<T> lives on the scheduler. Capacity N buffers N items; a send into
// a full channel waits. Capacity 0 is a rendezvous: the send waits until a
// receiver takes the item. ConcurrentChannel<T> may be sent into from a
// thread the agent does not own.

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <tuple>
#include <utility>

#include "core/scheduler.h"

namespace vigil::core {

template <class T>
using Channel = asio::experimental::channel<void(boost::system::error_code, T)>;
template <class T>
using ConcurrentChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;

namespace select_detail {
template <class Chan>
struct ValueOf;
template <class Ex, class Traits, class T>
struct ValueOf<asio::experimental::basic_channel<Ex, Traits, void(boost::system::error_code, T)>> {
  using type = T;
};
template <class Ex, class Traits, class T>
struct ValueOf<asio::experimental::basic_concurrent_channel<Ex, Traits, void(boost::system::error_code, T)>> {
  using type = T;
};
}  // namespace select_detail

// Waits until at least one of the channels yields an item and returns every
// item that arrived in that turn: when two receives complete together, both
// values are handed back, none is dropped. A closed channel yields nullopt.
// The caller must be the channels' only receiver.
//
// Boost 1.81 leaves a channel whose pending receive was cancelled unable to
// buffer (its sends then wait, and try_send fails, until a receiver is there),
// so every channel that gave nothing is restored when it holds nothing.
template <class... Chans>
Task<std::tuple<std::optional<typename select_detail::ValueOf<Chans>::type>...>> Select(Chans&... chans) {
  auto group = asio::experimental::make_parallel_group(chans.async_receive(asio::deferred)...);
  auto results = co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // results: (completion order, ec0, v0, ec1, v1, ...). An operation that was
  // cancelled after another completed reports operation_aborted and took nothing.
  std::tuple<std::optional<typename select_detail::ValueOf<Chans>::type>...> out;
  [&]<size_t... I>(std::index_sequence<I...>) {
    ((std::get<1 + 2 * I>(results) ? void() : void(std::get<I>(out).emplace(std::move(std::get<2 + 2 * I>(results))))),
     ...);
  }
  (std::index_sequence_for<Chans...>{});
  // Nothing buffered and no sender waiting: resetting loses nothing.
  (((chans.is_open() && !chans.ready()) ? chans.reset() : void()), ...);
  co_return out;
}

}  // namespace vigil::core
