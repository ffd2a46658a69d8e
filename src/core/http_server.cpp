/*
 * Serves small pages over HTTP with coroutines on the caller's executor. ServeHttp parses the
 * address, opens the listener and loops on accept, spawning a ServeConnection for an accepted
 * socket. A connection reads a request, calls the shared route and writes the page through Reply,
 * until an error or the end of keep-alive. A shared counter, held through ConnectionSlot, caps
 * live connections; it is a plain integer, so the accept loop and the connections must run on one
 * thread.
 */
#include "core/http_server.h"

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <charconv>
#include <exception>
#include <memory>
#include <utility>

#include "core/log.h"
#include "core/text.h"

namespace vigil::core {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// ---- listen address ----

bool ValidHostName(std::string_view h) {
  // 253 characters is the longest DNS name in text form, and 63 the longest label.
  if (h.size() > 253) return false;
  // Each pass checks one label and drops it with its dot. An empty label fails, so "a..b" and a
  // trailing dot as in "host." are refused.
  while (true) {
    size_t dot = h.find('.');
    std::string_view label = h.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) return true;
    h.remove_prefix(dot + 1);
  }
}

// IPv6 addresses get brackets so that the port's colon stands apart from theirs, as in "[::1]:80".
std::string EndpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  return a.is_v6() ? fmt::format("[{}]:{}", a.to_string(), ep.port()) : fmt::format("{}:{}", a.to_string(), ep.port());
}

// ---- server ----

constexpr size_t kMaxConnections = 16;
constexpr uint32_t kHeaderLimit = 8 * 1024;
constexpr uint64_t kBodyLimit = 8 * 1024;
// Bounds what a client can make us hold even before the parser gives up.
constexpr size_t kBufferLimit = kHeaderLimit + kBodyLimit;

// Counts a live connection from accept until its coroutine is gone, also
// when the coroutine never got to run.
class ConnectionSlot {
 public:
  explicit ConnectionSlot(std::shared_ptr<size_t> active) : active_(std::move(active)) { ++*active_; }
  // Moving empties the source's pointer, so its destructor leaves the count alone and one
  // connection is subtracted once.
  ConnectionSlot(ConnectionSlot&& o) noexcept = default;
  ConnectionSlot& operator=(ConnectionSlot&&) = delete;
  ~ConnectionSlot() {
    if (active_) --*active_;
  }

 private:
  // Shared with the accept loop, so the counter stays valid for a connection that outlives
  // ServeHttp.
  std::shared_ptr<size_t> active_;
};

// Compares categories, not single codes: whatever the HTTP parser reports matches, while timeouts
// and socket errors belong to other categories.
bool IsHttpError(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_method).category();
}

// Sends one page. A failed write is left in ec for the caller to test instead of being thrown.
Task<void> Reply(beast::tcp_stream& stream, unsigned version, bool head, bool keep_alive, const HttpPage& page,
                 beast::error_code& ec) {
  auto fill = [&](auto& res) {
    res.result(static_cast<unsigned>(page.status));
    res.version(version);
    res.set(http::field::content_type, page.content_type);
    res.set("X-Content-Type-Options", "nosniff");
    if (page.status == 405) res.set(http::field::allow, "GET, HEAD");
    res.keep_alive(keep_alive);
    // Set explicitly because a HEAD reply has an empty body, yet must announce the length that GET
    // would send.
    res.content_length(page.body.size());
  };
  if (head) {
    http::response<http::empty_body> res;
    fill(res);
    co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
  } else {
    http::response<http::string_body> res;
    fill(res);
    res.body() = page.body;
    co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
  }
}

// The slot is not used in the body: holding it as a parameter keeps the connection counted for as
// long as the coroutine frame exists.
Task<void> ServeConnection(tcp::socket socket, [[maybe_unused]] ConnectionSlot slot,
                           std::shared_ptr<const HttpRoute> route, std::chrono::steady_clock::duration timeout) {
  beast::tcp_stream stream(std::move(socket));
  // Lives across requests because a read may take in bytes of the next request, which the
  // following pass then parses.
  beast::flat_buffer buffer(kBufferLimit);
  beast::error_code ec;
  bool rejected = false;
  for (;;) {
    // A parser handles a single message, so each request needs a new one.
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    // Covers the whole request, so an idle keep-alive connection ends here too.
    stream.expires_after(timeout);
    co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // A malformed request gets a short answer; the connection ends either way.
      if (IsHttpError(ec) && ec != http::error::end_of_stream) {
        HttpPage page = ec == http::error::header_limit ? HttpPage{431, "431 request header too large\n"}
                                                        : HttpPage{400, "400 bad request\n"};
        stream.expires_after(timeout);
        // The request did not parse, so its version is unknown: answer as HTTP/1.1 and announce
        // the close. ec then holds the result of this write, and only an answer that went out
        // needs the drain below.
        co_await Reply(stream, 11, false, false, page, ec);
        rejected = !ec;
      }
      break;
    }
    const auto& req = parser.get();
    std::string_view method(req.method_string().data(), req.method_string().size());
    // This view points into the parser's request, so it is good only for this pass of the loop.
    std::string_view target(req.target().data(), req.target().size());
    bool keep_alive = req.keep_alive();
    // The route runs synchronously and holds up the scheduler thread while it works. An exception
    // from it ends this coroutine and reaches the handler given to co_spawn.
    HttpPage page = (*route)(method, target);
    // The reply gets a full timeout of its own; time spent reading or in the route is not charged
    // to it.
    stream.expires_after(timeout);
    co_await Reply(stream, req.version(), req.method() == http::verb::head, keep_alive, page, ec);
    if (ec || !keep_alive) break;
  }
  // Closes only the sending side: the client sees the end of the answer while its remaining bytes
  // can still be read.
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (rejected) {
    // The rest of a rejected request may still be arriving; closing on unread
    // bytes resets the connection and can destroy the answer before the client
    // reads it. Take in what comes, briefly, until the client closes.
    stream.expires_after(std::min<std::chrono::steady_clock::duration>(timeout, std::chrono::seconds(1)));
    char sink[1024];
    // A failed shutdown may have left an error in ec, which would skip the loop. The deadline is
    // not renewed between reads, so a client that keeps sending cannot stretch the drain beyond a
    // second.
    ec = {};
    while (!ec) co_await stream.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
  }
}

// Accept failures that pass: the peer gave up, or descriptors or memory are
// short for a moment. Anything else means the listener is broken.
bool TransientAcceptError(const boost::system::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
         ec == boost::system::errc::too_many_files_open_in_system || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory;
}

Error ListenError(std::string_view name, const std::string& addr, std::string_view what) {
  return Error(fmt::format("{}: listen on {}: {}", name, addr, what));
}

// Each step runs only if those before it succeeded, so ec keeps the first failure. Both socket
// options must be set before bind to have effect on it.
Error OpenAcceptor(tcp::acceptor& acceptor, const tcp::endpoint& ep, bool dual_stack) {
  boost::system::error_code ec;
  acceptor.open(ep.protocol(), ec);
  if (!ec && dual_stack) acceptor.set_option(asio::ip::v6_only(false), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    // A separate code keeps the close from overwriting the error to be returned.
    boost::system::error_code ignored;
    acceptor.close(ignored);
    return Error(ec.message());
  }
  return Error();
}

}  // namespace

Result<ListenAddress> ParseListenAddress(std::string_view addr) {
  auto bad = [addr](std::string_view why) {
    return Error(fmt::format("invalid listen address \"{}\": {}", addr, why));
  };
  ListenAddress out;
  std::string_view port;
  if (addr.starts_with('[')) {
    // For "[::1]:8080" the bracket closes at index 4, so the host is the 3 characters "::1" and
    // the rest is ":8080".
    size_t close = addr.find(']');
    if (close == std::string_view::npos) return bad("missing ']'");
    out.host = std::string(addr.substr(1, close - 1));
    std::string_view rest = addr.substr(close + 1);
    if (!rest.starts_with(':')) return bad("missing port");
    port = rest.substr(1);
    boost::system::error_code ec;
    asio::ip::make_address_v6(out.host, ec);
    if (ec) return bad("not an IPv6 address in brackets");
  } else {
    // Splits at the last colon, so an unbracketed "::1:80" leaves "::1" as host and is refused
    // below for its colons.
    size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) return bad("missing port");
    out.host = std::string(addr.substr(0, colon));
    port = addr.substr(colon + 1);
    if (out.host.find(':') != std::string::npos) return bad("IPv6 address must be in brackets");
    if (!out.host.empty()) {
      // A host of only digits and dots must be a full IPv4 address: "1.2.3" is an error here and
      // is not tried as a name.
      bool numeric = out.host.find_first_not_of("0123456789.") == std::string::npos;
      boost::system::error_code ec;
      if (numeric) asio::ip::make_address_v4(out.host, ec);
      if (numeric ? bool(ec) : !ValidHostName(out.host)) return bad("bad host");
    }
  }
  if (port.empty()) return bad("missing port");
  // Wider than a port, so 70000 is read as it is and refused by the range check instead of
  // wrapping to 4464.
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (!AllDigits(port) || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return bad("bad port");
  }
  out.port = static_cast<uint16_t>(value);
  return out;
}

Task<Error> ServeHttp(std::string listen_addr, HttpRoute route, HttpServeOptions opts) {
  // Connections share one copy of the route and keep it alive even after ServeHttp has returned.
  auto shared_route = std::make_shared<const HttpRoute>(std::move(route));
  auto parsed = ParseListenAddress(listen_addr);
  if (!parsed.ok()) co_return parsed.err;
  const ListenAddress& la = parsed.value;
  auto ex = co_await asio::this_coro::executor;

  tcp::acceptor acceptor(ex);
  Error err;
  if (la.host.empty()) {
    // One dual-stack socket; plain IPv4 where the kernel has no IPv6.
    boost::system::error_code ec;
    acceptor.open(tcp::v6(), ec);
    bool has_v6 = !ec;
    // Closing reuses ec, so has_v6 has to be taken first. The probe socket must be closed before
    // OpenAcceptor can open the acceptor again.
    acceptor.close(ec);
    err = has_v6 ? OpenAcceptor(acceptor, tcp::endpoint(asio::ip::address_v6::any(), la.port), true)
                 : OpenAcceptor(acceptor, tcp::endpoint(asio::ip::address_v4::any(), la.port), false);
  } else {
    boost::system::error_code ec;
    // An IP literal is used directly; only a host that fails to parse as one goes to the resolver.
    auto ip = asio::ip::make_address(la.host, ec);
    tcp::endpoint ep(ip, la.port);
    if (ec) {
      tcp::resolver resolver(ex);
      auto found = co_await resolver.async_resolve(la.host, std::to_string(la.port),
                                                   tcp::resolver::passive | tcp::resolver::numeric_service,
                                                   asio::redirect_error(asio::use_awaitable, ec));
      if (ec || found.empty()) co_return ListenError(opts.name, listen_addr, ec ? ec.message() : "host has no address");
      // Only the first address found is listened on, even if the name has several.
      ep = found.begin()->endpoint();
    }
    err = OpenAcceptor(acceptor, ep, false);
  }
  if (err) co_return ListenError(opts.name, listen_addr, err.message());

  boost::system::error_code ec;
  // Asks the socket for its address because port 0 in the configuration is replaced by a free port
  // at bind.
  auto local = acceptor.local_endpoint(ec);
  log::Info(opts.name + ": serving on", ec ? listen_addr : EndpointText(local));
  if (opts.on_listening) opts.on_listening(local.port());

  auto active = std::make_shared<size_t>(0);
  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    tcp::socket socket(ex);
    co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (!TransientAcceptError(ec)) co_return ListenError(opts.name, listen_addr, ec.message());
      // The pause doubles from 5 ms: 5, 10, 20 and so on to 640, then stays at 1000. Without it, a
      // lasting shortage of descriptors would make this loop spin.
      backoff = std::min(std::max(backoff * 2, std::chrono::milliseconds(5)), std::chrono::milliseconds(1000));
      log::Warn(opts.name + ": accept:", ec.message(), "- retrying in", FormatDuration(backoff));
      co_await SleepFor(backoff);
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    // At the limit a new client is closed without an answer. Accepting it first keeps it from
    // waiting in the listen queue.
    if (*active >= kMaxConnections) {
      socket.close(ec);
      continue;
    }
    // The slot is built here, before the coroutine runs, so the next pass already sees the
    // connection counted.
    asio::co_spawn(ex, ServeConnection(std::move(socket), ConnectionSlot(active), shared_route, opts.io_timeout),
                   [name = opts.name](std::exception_ptr ep) {
                     // A null pointer means a normal end. Anything else is logged and swallowed
                     // here, so that one failing connection does not throw out of the scheduler
                     // and stop the others.
                     if (!ep) return;
                     try {
                       std::rethrow_exception(ep);
                     } catch (const std::exception& e) {
                       log::Error(name + ": connection ended by an exception:", e.what());
                     } catch (...) {
                       log::Error(name + ": connection ended by an unknown exception");
                     }
                   });
  }
}

}  // namespace vigil::core
