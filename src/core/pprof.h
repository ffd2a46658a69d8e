#pragma once
// Run-time profiling pages of the agent process, served as plain text over
// HTTP under /debug/pprof/ on the scheduler thread. Every figure is read when
// the page is asked for; a figure that cannot be read shows "unavailable".

#include <string>
#include <string_view>

#include "core/http_server.h"

namespace vigil::core {

// Pages: "/debug/pprof/" (index), "status", "tasks" and "fds" below it.
// A query string is ignored. Unknown targets give 404; a known page asked
// for with a method other than GET or HEAD gives 405.
HttpPage RenderPprofPage(std::string_view method, std::string_view target);

// The status page with its /proc figures read below proc_root instead of
// "/proc" (tests use a missing directory to see every figure unavailable).
std::string PprofStatusText(const std::string& proc_root);

// Serves the pages alone (ServeHttp with RenderPprofPage). Two overloads
// rather than a default argument: g++ 12 destroys a defaulted argument of a
// coroutine call inside co_await twice.
Task<Error> ServePprof(std::string listen_addr);
Task<Error> ServePprof(std::string listen_addr, HttpServeOptions opts);

}  // namespace vigil::core
