#pragma once
// Run-time profiling pages of the agent process, served as plain text over
// HTTP under /debug/pprof/ on the scheduler thread. Every figure is read when
// the page is asked for; a figure that cannot be read shows "unavailable".

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/scheduler.h"

namespace vigil::core {

// Pages: "/debug/pprof/" (index), "status", "tasks" and "fds" below it.
// A query string is ignored. Unknown targets give 404; a known page asked
// for with a method other than GET or HEAD gives 405. The body is the same
// for HEAD (the server leaves it out of the reply).
struct PprofPage {
  int status;
  std::string body;
};
PprofPage RenderPprofPage(std::string_view method, std::string_view target);

// The status page with its /proc figures read below proc_root instead of
// "/proc" (tests use a missing directory to see every figure unavailable).
std::string PprofStatusText(const std::string& proc_root);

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

struct PprofServeOptions {
  // Called once the listener is up, with the bound port.
  std::function<void(uint16_t port)> on_listening;
  // Longest wait for a request, idle keep-alive time included, and for a
  // reply to be taken up by the client.
  std::chrono::steady_clock::duration io_timeout = std::chrono::seconds(10);
};

// Serves the pages on the current executor until the listener fails and
// returns that error (bad address, address in use, ...). A bad or slow
// client loses only its own connection.
Task<Error> ServePprof(std::string listen_addr);
Task<Error> ServePprof(std::string listen_addr, PprofServeOptions opts);

}  // namespace vigil::core
