/*
 * Drives a JsonReader from a coroutine, posting itself back to its executor after each unfinished
 * slice so queued work runs before the next one.
 */
#include "core/json_slices.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vigil::core {

Task<Result<nlohmann::json>> ParseJsonInSlices(std::string_view text, const json_known::Shape* keep) {
  JsonReader reader(text, keep, kMaxParseDepth);
  while (!reader.Step(kJsonSliceBytes)) {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
  co_return reader.Take();
}

}  // namespace vigil::core
