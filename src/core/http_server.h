#pragma once
// A small HTTP/1.1 server on the scheduler thread for the agent's own pages
// (profiling, status): no thread of its own, bounded requests (8 KiB of
// header, 8 KiB of body), at most 16 connections, a deadline on every read
// and write. A bad or slow client loses only its own connection.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/scheduler.h"

namespace vigil::core {

struct HttpPage {
  int status;
  std::string body;
  std::string content_type = "text/plain; charset=utf-8";
};

// The page for a request line; the body is the same for HEAD (the server
// leaves it out of the reply). A 405 reply carries "Allow: GET, HEAD".
using HttpRoute = std::function<HttpPage(std::string_view method, std::string_view target)>;

// A listen address split up. host is empty for all interfaces (IPv6 and
// IPv4 where available), an IP literal (IPv6 without brackets) or a name
// resolved when the server starts.
struct ListenAddress {
  std::string host;
  uint16_t port = 0;
};
// Accepts "host:port", ":port" and "[v6]:port"; port 0 picks a free port.
// The error text quotes the bad address.
Result<ListenAddress> ParseListenAddress(std::string_view addr);

struct HttpServeOptions {
  // Names the server in its log lines and errors ("pprof: serving on ...").
  std::string name = "pprof";
  // Called once the listener is up, with the bound port.
  std::function<void(uint16_t port)> on_listening;
  // Longest wait for a request, idle keep-alive time included, and for a
  // reply to be taken up by the client.
  std::chrono::steady_clock::duration io_timeout = std::chrono::seconds(10);
};

// Serves `route` on the current executor until the listener fails and
// returns that error (bad address, address in use, ...).
Task<Error> ServeHttp(std::string listen_addr, HttpRoute route, HttpServeOptions opts);

}  // namespace vigil::core
