/*
 * Takes connections one at a time, reads until at least one frame is complete and appends the
 * bodies to the caller's vector. It writes no reply.
 */
#include "support/frame_server.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>

#include "wire/frame.h"

namespace vigil::testing {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// The bodies of one connection's first complete frame(s).
core::Task<std::vector<std::string>> ReadRequest(tcp::socket& s) {
  wire::FrameDecoder d;
  std::array<char, 8192> buf;
  std::vector<std::string> out;
  boost::system::error_code ec;
  // One read may complete several frames, so out can hold more than one body. After a read error
  // the loop ends with what was complete.
  while (out.empty() && !ec) {
    size_t n = co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (d.Feed(std::string_view(buf.data(), n), out)) break;
  }
  co_return out;
}

}  // namespace

core::Task<void> ReceiveFrames(tcp::acceptor& acc, std::vector<std::string>& bodies) {
  for (;;) {
    // No error code is passed, so a failed accept throws, which is how this endless loop ends when
    // the acceptor closes.
    tcp::socket s = co_await acc.async_accept(asio::use_awaitable);
    std::vector<std::string> got = co_await ReadRequest(s);
    bodies.insert(bodies.end(), got.begin(), got.end());
  }
}

core::Task<void> ReceiveFrames(tcp::acceptor& acc, std::vector<nlohmann::json>& bodies) {
  for (;;) {
    tcp::socket s = co_await acc.async_accept(asio::use_awaitable);
    std::vector<std::string> got = co_await ReadRequest(s);
    for (const auto& b : got) bodies.push_back(nlohmann::json::parse(b));
  }
}

}  // namespace vigil::testing
