#pragma once
// The server's side of the wire for tests: a loopback listener that keeps
// the body of every framed request sent to it, one request per connection.

#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "core/scheduler.h"

namespace vigil::testing {

// Accepts connections for ever (until the acceptor closes); each one's
// request bodies are appended as they complete. A connection that closes or
// sends a bad frame adds what it completed before.
core::Task<void> ReceiveFrames(boost::asio::ip::tcp::acceptor& acc, std::vector<std::string>& bodies);
// The same, each body parsed as JSON.
core::Task<void> ReceiveFrames(boost::asio::ip::tcp::acceptor& acc, std::vector<nlohmann::json>& bodies);

}  // namespace vigil::testing
