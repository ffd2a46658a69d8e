#pragma once
// The common case of a scrape, without libcurl: an HTTP/1.1 GET of a plain
// "http://" URL whose host is a numeric address, when no proxy is set in the
// environment. It runs on the scheduler (Beast over the loop's sockets), maps
// no library and starts no thread. HttpGet uses it where it applies and
// libcurl for everything else (https, host names, proxies, credentials).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "core/scheduler.h"

namespace vigil::collect {

struct PlainUrl {
  std::string host;  // as written: "10.0.0.1" or "[::1]"
  uint16_t port = 80;
  std::string target;  // path and query, at least "/"
};

// The parts of a URL the direct client takes, or nullopt: another scheme, a
// host name, user credentials, a bad port.
std::optional<PlainUrl> ParsePlainHttpUrl(std::string_view url);

// Whether a proxy variable that could apply to http is set.
bool ProxyInEnvironment();

// A redirect's Location made absolute against the URL it answered.
std::string ResolveLocation(const PlainUrl& base, std::string_view location);

struct PlainAnswer {
  core::Error err;       // the reason alone, without the URL
  unsigned status = 0;
  std::string body;      // any status
  std::string location;  // set for a redirect status with a Location
};

// One request, no redirect followed, before `deadline`, the body within `max_body`.
core::Task<PlainAnswer> PlainGet(PlainUrl url, std::chrono::steady_clock::time_point deadline, size_t max_body);

// Header fields of a request: name, value.
using HeaderList = std::vector<std::pair<std::string, std::string>>;
// A POST of `body` with `headers`; redirects are not followed (their status
// is the answer).
core::Task<PlainAnswer> PlainPost(PlainUrl url, HeaderList headers, std::string body,
                                  std::chrono::steady_clock::time_point deadline, size_t max_body);

}  // namespace vigil::collect
