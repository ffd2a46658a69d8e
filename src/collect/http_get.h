#pragma once
// HTTP GET on the scheduler thread. Transfers are libcurl easy handles in one
// multi handle per scheduler, whose sockets and timer the loop watches: a slow
// or silent endpoint holds only the task that awaits it, never a thread or
// another scrape.
//
// libcurl ("libcurl.so.4") is loaded on the first request, so an agent that
// scrapes no URL never maps it or its TLS stack. When it cannot be loaded,
// every request fails with that reason.
//
// Name resolution of a host name may use libcurl's resolver thread; numeric
// addresses resolve in place.

#include <chrono>
#include <cstddef>
#include <string>

#include "core/result.h"
#include "core/scheduler.h"

namespace vigil::collect {

struct HttpLimits {
  std::chrono::milliseconds timeout{30000};  // the whole transfer, redirects included
  size_t max_body = size_t{64} << 20;        // decoded body bytes; more fails the request
};

// GET of `url` (http or https only, also after redirects, at most 10 of
// them; proxies from the environment). The body of any status is returned.
// Errors read `Get "URL": reason`. Scheduler thread only; the awaiting task
// may be destroyed at any time (the transfer is then abandoned).
core::Task<core::Result<std::string>> HttpGet(std::string url, HttpLimits limits);

// Transfers in flight on the current scheduler (tests).
size_t HttpTransfersInFlight();

}  // namespace vigil::collect
