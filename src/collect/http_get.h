#pragma once
// HTTP GET on the scheduler thread: a slow or silent endpoint holds only the
// task that awaits it, never a thread or another scrape.
//
// Plain "http://" to a numeric address without a proxy in the environment
// (the usual local exporter) goes through the direct client of http_plain.h:
// no library, no thread. Everything else (https, host names, proxies,
// credentials, and redirects that lead there) goes through libcurl: easy
// handles in one multi handle per scheduler, whose sockets and timer the
// loop watches. libcurl ("libcurl.so.4") is loaded on its first use, so an
// agent that never needs it never maps it or its TLS stack; when it cannot
// be loaded, those requests fail with that reason. Its name resolution may
// use a resolver thread of libcurl's.

#include <chrono>
#include <cstddef>
#include <string>

#include "collect/http_plain.h"
#include "core/result.h"
#include "core/scheduler.h"

namespace vigil::collect {

struct HttpLimits {
  std::chrono::milliseconds timeout{30000};  // the whole transfer, redirects included
  size_t max_body = size_t{64} << 20;        // decoded body bytes; more fails the request
};

// GET of `url` (http or https only, also after redirects, at most 10 of
// them; proxies from the environment). The body of any status is returned;
// libcurl asks for compressed answers and decodes them, the direct client
// asks for none.
// Errors read `Get "URL": reason`. Scheduler thread only; the awaiting task
// may be destroyed at any time (the transfer is then abandoned).
core::Task<core::Result<std::string>> HttpGet(std::string url, HttpLimits limits);

// A POST of `body` with the header fields given (name, value), through the
// same two clients; redirects are not followed. The answer's status and
// body, whatever the status; errors (no answer) read `Post "URL": reason`.
struct HttpAnswer {
  unsigned status = 0;
  std::string body;
};
core::Task<core::Result<HttpAnswer>> HttpPost(std::string url, HeaderList headers, std::string body, HttpLimits limits);

// Transfers in flight on the current scheduler (tests).
size_t HttpTransfersInFlight();

}  // namespace vigil::collect
