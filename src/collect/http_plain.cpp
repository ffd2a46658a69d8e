/*
 * Sends a single HTTP request over a new Beast connection to a numeric address and returns the
 * status, body and redirect target. ParsePlainHttpUrl first splits the URL into a PlainUrl or
 * turns it down. PlainGet and PlainPost then build their requests and share Exchange, which
 * connects, writes and reads under one deadline. Network failures come back in PlainAnswer::err,
 * so a caller checks that before the status. ResolveLocation makes a redirect's target absolute,
 * ready to be parsed again. No state is kept between calls.
 */
#include "collect/http_plain.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <cstdlib>

namespace vigil::collect {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// Only `s` is folded to lower case, so `prefix` must be given in lower case.
bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

std::string Authority(const PlainUrl& u) { return u.port == 80 ? u.host : u.host + ":" + std::to_string(u.port); }

}  // namespace

std::optional<PlainUrl> ParsePlainHttpUrl(std::string_view url) {
  if (!StartsWithNoCase(url, "http://")) return std::nullopt;
  url.remove_prefix(7);
  // The fragment goes first, so a '/' or '?' inside it cannot be taken for the start of the path
  // or query.
  if (auto hash = url.find('#'); hash != std::string_view::npos) url = url.substr(0, hash);
  const size_t end = url.find_first_of("/?");
  std::string_view authority = url.substr(0, end);
  std::string_view rest = end == std::string_view::npos ? std::string_view() : url.substr(end);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  PlainUrl out;
  std::string_view host, port;
  // An IPv6 address contains colons itself, so the port is looked for only after the closing
  // bracket.
  if (authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
    boost::system::error_code ec;
    auto a = asio::ip::make_address_v6(std::string(host), ec);
    if (ec) return std::nullopt;
    // The address is printed back from its parsed form, so "[0:0::1]" becomes "[::1]".
    out.host = "[" + a.to_string() + "]";
  } else {
    const size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    boost::system::error_code ec;
    auto a = asio::ip::make_address_v4(std::string(host), ec);
    if (ec) return std::nullopt;  // a host name: libcurl resolves it
    out.host = a.to_string();
  }
  // An empty port, with or without a colon, keeps the default of 80.
  if (!port.empty()) {
    // Five digits give at most 99999, so the sum below cannot overflow before the range check.
    if (port.size() > 5) return std::nullopt;
    unsigned p = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
      p = p * 10 + static_cast<unsigned>(c - '0');
    }
    if (p == 0 || p > 65535) return std::nullopt;
    out.port = static_cast<uint16_t>(p);
  }
  // A query directly after the host gets the missing slash: "?x=1" becomes "/?x=1".
  out.target = rest.empty() ? "/" : (rest.front() == '?' ? "/" + std::string(rest) : std::string(rest));
  // Bytes a request line cannot carry: let libcurl deal with such a URL.
  for (char c : out.target) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return std::nullopt;
  }
  return out;
}

bool ProxyInEnvironment() {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
    const char* v = std::getenv(name);
    // A variable that is set but empty counts as no proxy.
    if (v && *v) return true;
  }
  return false;
}

std::string ResolveLocation(const PlainUrl& base, std::string_view location) {
  if (StartsWithNoCase(location, "http://") || StartsWithNoCase(location, "https://")) return std::string(location);
  if (location.find("://") != std::string_view::npos) return std::string(location);  // another scheme: refused later
  // Must be tested before the single slash, which would also match and put the other host into the
  // path.
  if (location.starts_with("//")) return "http:" + std::string(location);
  const std::string origin = "http://" + Authority(base);
  if (location.starts_with("/")) return origin + std::string(location);
  // Relative to the directory of the current path.
  std::string dir = base.target.substr(0, base.target.find('?'));
  // The target starts with '/', so rfind finds one. "/dir/page" is cut to "/dir/", and "other?z"
  // then lands at "/dir/other?z".
  dir.erase(dir.rfind('/') + 1);
  return origin + dir + std::string(location);
}

namespace {

// One exchange on a fresh connection: `req` written, the answer read.
template <class Body>
core::Task<PlainAnswer> Exchange(const PlainUrl& url, http::request<Body>& req,
                                 std::chrono::steady_clock::time_point deadline, size_t max_body) {
  PlainAnswer out;
  // The brackets belong to the URL form only; make_address wants "::1", not "[::1]".
  const std::string host = url.host.front() == '[' ? url.host.substr(1, url.host.size() - 2) : url.host;
  boost::system::error_code ec;
  const asio::ip::address addr = asio::ip::make_address(host, ec);
  if (ec) {
    out.err = core::Error("bad address " + host);
    co_return out;
  }
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  auto fail = [&](const boost::system::error_code& e) {
    // Some other error that surfaces once the deadline has passed is reported as a timeout too.
    const bool late = e == beast::error::timeout || std::chrono::steady_clock::now() >= deadline;
    out.err = core::Error(late ? std::string("Operation timed out") : e.message());
  };
  stream.expires_at(deadline);  // for every operation below
  // redirect_error puts a failure into `ec` instead of throwing, so each step has to check it
  // before the next one starts.
  co_await stream.async_connect(asio::ip::tcp::endpoint(addr, url.port), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    fail(ec);
    co_return out;
  }
  // Set after the caller's fields, so these two replace a Host or User-Agent passed to PlainPost.
  req.set(http::field::host, Authority(url));
  req.set(http::field::user_agent, "vigil-nox");
  co_await http::async_write(stream, req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    fail(ec);
    co_return out;
  }
  // Reads take what the buffer has room for: a small buffer means a system
  // call per few hundred bytes.
  beast::flat_buffer buffer;
  buffer.reserve(64 * 1024);
  http::response_parser<http::string_body> parser;
  parser.header_limit(64 * 1024);
  parser.body_limit(max_body);
  co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  // Checked before the general case so that the message names the limit.
  if (ec == http::error::body_limit) {
    out.err = core::Error("response body exceeds " + std::to_string(max_body) + " bytes");
    co_return out;
  }
  if (ec) {
    fail(ec);
    co_return out;
  }
  auto& res = parser.get();
  out.status = res.result_int();
  // Other statuses, 304 among them, leave `location` empty even when the header is present.
  if (out.status == 301 || out.status == 302 || out.status == 303 || out.status == 307 || out.status == 308) {
    auto loc = res.find(http::field::location);
    if (loc != res.end() && !loc->value().empty()) out.location = std::string(loc->value());
  }
  out.body = std::move(res.body());
  co_return out;
}

}  // namespace

// `url` is taken by value: Exchange holds a reference to it across its suspensions, and this frame
// keeps it alive.
core::Task<PlainAnswer> PlainGet(PlainUrl url, std::chrono::steady_clock::time_point deadline, size_t max_body) {
  http::request<http::empty_body> req(http::verb::get, url.target, 11);
  req.set(http::field::accept, "*/*");
  PlainAnswer a = co_await Exchange(url, req, deadline, max_body);
  // With a target to go to, the redirect's own body is dropped.
  if (!a.location.empty()) a.body.clear();
  co_return a;
}

core::Task<PlainAnswer> PlainPost(PlainUrl url, HeaderList headers, std::string body,
                                  std::chrono::steady_clock::time_point deadline, size_t max_body) {
  http::request<http::string_body> req(http::verb::post, url.target, 11);
  // `set` replaces a field of the same name, so the last of several duplicates is the one sent.
  for (const auto& [name, value] : headers) req.set(name, value);
  req.body() = std::move(body);
  // Derives Content-Length from the body, so it has to come after the body is in place.
  req.prepare_payload();
  PlainAnswer a = co_await Exchange(url, req, deadline, max_body);
  // An empty `location` makes a redirect look like any other answer; its status and body stay.
  a.location.clear();
  co_return a;
}

}  // namespace vigil::collect
