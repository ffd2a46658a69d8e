/*
 * Makes one request per connection: Dial opens the socket, send writes a frame, ReadResponse takes
 * one back, and the socket's destructor closes it. GetConfig and Report run these steps in that
 * order and differ in the address and the record. Every network step races a timer, and its
 * failure comes back as a value, because kTuple completions don't throw. A write's outcome is
 * logged, not returned: the read that follows decides what the caller gets.
 */
#include "wire/client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "config/config.h"
#include "core/clock.h"
#include "core/json_slices.h"
#include "core/json_writer.h"
#include "core/log.h"
#include "core/version.h"
#include "wire/frame.h"

namespace vigil::wire {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Runs one socket operation against a deadline; a timeout reports timed_out.
template <class Op>
core::Task<std::tuple<error_code, size_t>> Timed(Op op, std::chrono::steady_clock::duration limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // The first of the two to complete cancels the other, and both have ended before this resumes,
  // so the operation's buffers are no longer in use. With kTuple a failed operation counts as
  // complete and ends the race at once.
  auto r = co_await (std::move(op) || timer.async_wait(kTuple));
  // Reports 0 bytes even if some had arrived, so a timeout halfway through the prefix is an error
  // in ReadResponse, not an empty response.
  if (r.index() == 1) co_return std::tuple<error_code, size_t>{asio::error::timed_out, 0};
  co_return std::get<0>(r);
}

std::string ErrText(const error_code& ec) { return ec == asio::error::eof ? "EOF" : ec.message(); }

}  // namespace

std::string InstanceKey() {
  const auto& g = config::G;
  return config::IsExtendedProduct(g.ProductPrefx) ? g.Host : g.ProductPrefx + g.Host;
}

core::Task<core::Error> Dial(std::string endpoint, tcp::socket& sock, WireTimeouts t) {
  auto ex = co_await asio::this_coro::executor;
  const std::string where = "dial tcp4 " + endpoint + ": ";
  // Splits at the last colon, so "[::1]:10051" gives "[::1]" and "10051"; the brackets are dropped
  // below.
  auto colon = endpoint.rfind(':');
  if (colon == std::string::npos) co_return core::Error(where + "missing port in address");
  std::string host = endpoint.substr(0, colon);
  std::string port = endpoint.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  auto deadline = std::chrono::steady_clock::now() + t.connect;
  // One timer spans both steps: if resolving takes 2 of the 5 seconds, connecting has 3 left.
  asio::steady_timer timer(ex, deadline);
  std::vector<tcp::endpoint> endpoints;
  error_code aec;
  auto v4 = asio::ip::make_address_v4(host, aec);
  unsigned long port_num = 0;
  // The length test comes before stoul, which therefore can't overflow. "99999" passes it but
  // fails the range test and goes to the resolver, as a service name does.
  bool numeric_port = !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos &&
                      (port_num = std::stoul(port)) <= 65535;
  if (!aec && numeric_port) {
    // An address needs no resolver (and so no resolver thread).
    endpoints.emplace_back(v4, static_cast<uint16_t>(port_num));
  } else {
    // tcp::v4() limits the results to IPv4 addresses, so an IPv6 literal can't be connected to.
    tcp::resolver resolver(ex);
    auto resolved = co_await (resolver.async_resolve(tcp::v4(), host, port, kTuple) || timer.async_wait(kTuple));
    if (resolved.index() == 1) co_return core::Error(where + "i/o timeout");
    auto [rec, results] = std::get<0>(resolved);
    if (rec) co_return core::Error(where + rec.message());
    for (const auto& r : results) endpoints.push_back(r.endpoint());
  }

  // Tries the endpoints in turn until one accepts; the error is the last one's.
  auto connected = co_await (asio::async_connect(sock, endpoints, kTuple) || timer.async_wait(kTuple));
  if (connected.index() == 1) co_return core::Error(where + "i/o timeout");
  if (auto cec = std::get<0>(std::get<0>(connected)); cec) co_return core::Error(where + "connect: " + cec.message());
  co_return core::Error();
}

core::Task<Sent> SendBody(tcp::socket& conn, const core::Result<std::string>& body, WireTimeouts t) {
  // A record that couldn't be encoded is turned away before anything is written to the socket.
  if (body.err) {
    log::Logf("Serialize request struct failed:{}\n", body.err.message());
    co_return Sent::kRefused;
  }
  // The frame has to stay a local here: the buffer only points into it while the write is
  // suspended.
  std::string frame = EncodeFrame(body.value);
  auto [ec, n] = co_await Timed(asio::async_write(conn, asio::buffer(frame), kTuple), t.write);
  if (ec || n != frame.size()) {
    log::Logf("Write response failed:{}\n", ec ? ErrText(ec) : std::string("short write"));
    co_return Sent::kFailed;
  }
  co_return Sent::kOk;
}

core::Task<core::Result<ConfigDataResponse>> ReadResponse(tcp::socket& conn, WireTimeouts t) {
  std::array<char, kPrefixSize> prefix{};
  // The prefix is read to its end even when it arrives in pieces.
  auto [ec, got] = co_await Timed(asio::async_read(conn, asio::buffer(prefix), kTuple), t.read);
  // Error only when nothing was read; a close after, say, 6 bytes falls through to the empty
  // response below.
  if (ec && got == 0) co_return core::Error("read tcp: " + ErrText(ec));
  if (got < kPrefixSize) co_return ConfigDataResponse{};
  FramePrefix p = DecodePrefix(std::string_view(prefix.data(), prefix.size()));
  if (!p.header_ok) co_return ConfigDataResponse{};
  // The length is the peer's word, so it is checked before it sizes the allocation. It is signed:
  // eight 0xff bytes read as -1.
  if (p.length < 0 || p.length > kMaxAnswerSize) {
    log::Logf("[E]Read content failed:{},contentLen:{}", "content length out of range", p.length);
    co_return core::Error("content length out of range: " + std::to_string(p.length));
  }
  std::string body(static_cast<size_t>(p.length), '\0');
  // A zero length skips the read, but the empty body still goes to the parser, which rejects it.
  if (p.length > 0) {
    // The body gets a fresh t.read, so a whole response may take up to twice that.
    auto [bec, bn] = co_await Timed(asio::async_read(conn, asio::buffer(body), kTuple), t.read);
    if (bec) {
      log::Logf("[E]Read content failed:{},contentLen:{}", ErrText(bec), p.length);
      co_return core::Error(ErrText(bec));
    }
  }
  // An answer of up to a megabyte is parsed in slices: the metrics go on meanwhile.
  auto doc = co_await core::ParseJsonForInSlices<ConfigDataResponse>(body);
  auto decoded = doc.err ? core::Result<ConfigDataResponse>(ConfigDataResponse{}, doc.err)
                         : DecodeParsedConfigDataResponse(doc.value);
  if (decoded.err) log::Logf("[E]Serialize content to struct failed:{}", decoded.err.message());
  co_return decoded;
}

RequestEvent EventRequest(std::vector<SysEvent> events, std::string request) {
  RequestEvent req;
  req.request = std::move(request);
  req.version = core::Version;
  req.data = std::move(events);
  // The record is serialised here just for the log, so that cost is paid only with debug logging
  // on.
  if (log::DebugEnabled()) {
    auto body = Marshal(req);
    log::Debug("PushEvent begin push data", body.err ? body.err.message() : body.value);
  }
  return req;
}

core::Task<core::Result<ConfigDataResponse>> GetConfig(std::string identity, double version, WireTimeouts t) {
  tcp::socket conn(co_await asio::this_coro::executor);
  if (core::Error e = co_await Dial(config::G.Push, conn, t); e) co_return e;
  GetConfigRequest req;
  req.uuid = std::move(identity);
  req.version = version;
  co_await send(conn, req, t);
  co_return co_await ReadResponse(conn, t);
}

core::Task<core::Result<ConfigDataResponse>> Report(std::string identity, std::string ip_route, double version,
                                                    double uptime, Uname uname, WireTimeouts t) {
  tcp::socket conn(co_await asio::this_coro::executor);
  if (core::Error e = co_await Dial(config::G.Report, conn, t); e) co_return e;
  ReportData req;
  req.uuid = std::move(identity);
  req.version = version;
  // Taken after Dial, so time spent connecting doesn't make it stale.
  req.now = core::UnixSeconds();
  req.uptime = uptime;
  req.uname = std::move(uname);
  req.ip_route = std::move(ip_route);
  co_await send(conn, req, t);
  co_return co_await ReadResponse(conn, t);
}

}  // namespace vigil::wire
