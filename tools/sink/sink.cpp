/*
 * Accepts agent connections, decodes the framed JSON requests they send, writes a JSON line for
 * each request and answers the two request names it knows. Listen has to succeed before Run, whose
 * accept loop starts one coroutine per connection. That coroutine feeds the bytes it reads to a
 * frame decoder and hands the complete bodies on to be logged and answered. The accept loop and
 * the connections share one ServerState through a shared pointer, including the answers, which are
 * read again when their file changes. A connection's error ends that connection, while a lasting
 * accept error ends Run.
 */
#include "sink/sink.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <utility>
#include <vector>

#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/log.h"
#include "core/pprof.h"
#include "core/text.h"
#include "wire/frame.h"

namespace vigil::sink {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using ordered_json = nlohmann::ordered_json;

constexpr std::string_view kGetConfig = "get config";
constexpr std::string_view kReport = "report";

// Deepest nesting of a request or answer: what the sink keeps it must write
// out again, inside the one object of its output line, and the writer stops
// at kMaxJsonDepth.
constexpr size_t kMaxDepth = core::kMaxJsonDepth - 1;

core::Result<ordered_json> ParseObject(std::string_view text) {
  auto parsed = core::ParseAll<ordered_json>(text, nullptr, kMaxDepth);
  if (parsed.err) return parsed.err;
  const ordered_json& j = parsed.value;
  // Valid JSON of another type is an error too: the text [1] gives "found array instead".
  if (!j.is_object()) return core::Error(std::string("found ") + j.type_name() + " instead");
  return parsed;
}

// Human-facing text: markup characters are left alone.
std::string CompactJson(const ordered_json& j) {
  std::string out, err;
  if (!core::ToJsonText(j, &out, &err, {.escape_html = false, .indent = 0})) {
    // Values parsed from text always have a JSON form.
    log::Error("sink: cannot write JSON:", err);
    return "null";
  }
  return out;
}

std::string PeerText(const tcp::endpoint& ep) {
  auto a = ep.address();
  return a.is_v6() ? fmt::format("[{}]:{}", a.to_string(), ep.port()) : fmt::format("{}:{}", a.to_string(), ep.port());
}

std::string ErrorText(const boost::system::error_code& ec) {
  // Values of the system category are errno numbers; other categories, such as that of the
  // resolver, bring their own texts.
  return ec.category() == boost::system::system_category() ? core::ErrnoText(ec.value()) : ec.message();
}

// Counts a live connection from accept until its coroutine is gone, also
// when the coroutine never got to run.
class ConnectionSlot {
 public:
  explicit ConnectionSlot(std::shared_ptr<size_t> active) : active_(std::move(active)) { ++*active_; }
  ConnectionSlot(ConnectionSlot&&) noexcept = default;
  ConnectionSlot& operator=(ConnectionSlot&&) = delete;
  ~ConnectionSlot() {
    // Moving a slot leaves the source's pointer null, so however often a slot is moved on its way
    // into the coroutine, the count drops once.
    if (active_) --*active_;
  }

 private:
  std::shared_ptr<size_t> active_;
};

// Accept failures that pass: the peer gave up, or descriptors or memory are
// short for a moment.
bool TransientAcceptError(const boost::system::error_code& ec) {
  // no_descriptors is the limit of this process (EMFILE); too_many_files_open_in_system is that of
  // the whole host (ENFILE).
  return ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
         ec == boost::system::errc::too_many_files_open_in_system || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory;
}

}  // namespace

// ---- requests and output lines ----

core::Result<ordered_json> ParseRequest(std::string_view body) {
  auto r = ParseObject(body);
  if (!r.ok()) return r.err.Wrap("body is not a JSON object: ");
  return r;
}

std::string RequestName(const ordered_json& request) {
  auto it = request.find("request");
  // A missing name or one that is not a string becomes empty. That matches no answer, so the
  // request is logged but gets no reply.
  return it != request.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string FormatArrival(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Rounding down, not towards zero, keeps the time of day from going negative before 1970. For
  // 1700000000123 ms the day is 2023-11-14 and the rest is 22:13:20.123.
  auto ms = floor<milliseconds>(t);
  auto day = floor<days>(ms);
  year_month_day ymd(day);
  hh_mm_ss hms(ms - day);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count(), hms.subseconds().count());
}

std::string OutputLine(std::chrono::system_clock::time_point arrival, std::string_view peer,
                       const ordered_json& request) {
  core::JsonWriter w({.escape_html = false, .indent = 0});
  w.BeginObject();
  w.Key("time");
  w.String(FormatArrival(arrival));
  w.Key("peer");
  w.String(peer);
  w.Key("request");
  w.Value(request);
  w.EndObject();
  // The empty result tells HandleBodies to write no line; the request is still answered.
  if (!w.ok()) {
    log::Error("sink: cannot write the line of a request from", std::string(peer) + ":", w.error());
    return {};
  }
  return w.Take();
}

// ---- answers ----

Answers DefaultAnswers() {
  std::string success = CompactJson(ordered_json{{"response", "success"}});
  return {success, success};
}

core::Result<Answers> ParseAnswers(std::string_view text) {
  auto r = ParseObject(text);
  if (!r.ok()) return r.err.Wrap("not a JSON object: ");
  const ordered_json& j = r.value;
  // With neither name present the whole object is the answer to both requests:
  // {"response":"failed"} is sent for either. Once one of the names is there, the other keeps the
  // default success and further keys are ignored.
  if (!j.contains(kGetConfig) && !j.contains(kReport)) {
    std::string both = CompactJson(j);
    return Answers{both, both};
  }
  Answers out = DefaultAnswers();
  // The pairs hold pointers into out, so writing through target changes the result although the
  // pair itself is a copy.
  for (auto [name, target] : {std::pair{kGetConfig, &out.get_config}, std::pair{kReport, &out.report}}) {
    auto it = j.find(name);
    if (it == j.end()) continue;
    if (!it->is_object()) return core::Error(fmt::format("the answer to \"{}\" is not a JSON object", name));
    *target = CompactJson(*it);
  }
  return out;
}

std::optional<std::string> SelectAnswer(const Answers& answers, std::string_view request) {
  if (request == kGetConfig) return answers.get_config;
  if (request == kReport) return answers.report;
  // No value means that no frame is sent, which differs from an empty answer.
  return std::nullopt;
}

FileStamp StampOf(const std::string& path) {
  struct stat st {};
  // A failed stat gives a stamp as well. It carries the error number, from which Refresh makes its
  // message.
  if (::stat(path.c_str(), &st) != 0) return FileStamp{.stat_errno = errno};
  // Seconds and nanoseconds become one number: 5 s and 7 ns give 5000000007.
  return FileStamp{.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                   .size = static_cast<int64_t>(st.st_size)};
}

AnswerFile::AnswerFile(std::string path) : path_(std::move(path)) {}

void AnswerFile::Refresh() {
  if (path_.empty()) return;
  FileStamp now = StampOf(path_);
  if (seen_ && *seen_ == now) return;
  // Remembered also on failure: a broken file is reported once, not at every answer.
  seen_ = now;
  core::Error err;
  // Stat, read and parse run in this order, and the first failure sets err and falls through to
  // the log line below. The answers are replaced only after all three succeed, so a half-written
  // file that does not parse leaves the old ones in place.
  if (now.stat_errno != 0) {
    err = core::Error("stat " + path_ + ": " + core::ErrnoText(now.stat_errno));
  } else if (auto text = core::ReadFile(path_); !text.ok()) {
    err = text.err;
  } else if (auto parsed = ParseAnswers(text.value); !parsed.ok()) {
    err = parsed.err.Wrap(path_ + ": ");
  } else {
    answers_ = std::move(parsed.value);
    log::Info("sink: answers read from", path_);
    return;
  }
  log::Error("sink: answer file:", err.message(), "- keeping the answers in use");
}

std::optional<std::string> AnswerFile::For(std::string_view request) {
  // Only requests that get an answer look at the file.
  if (request != kGetConfig && request != kReport) return std::nullopt;
  Refresh();
  return SelectAnswer(answers_, request);
}

// ---- server ----

struct ServerState {
  ServerOptions opts;
  AnswerFile answers;
  tcp::acceptor acceptor;
  std::string listen_addr;
  // Shared on its own, so a ConnectionSlot can lower the count without holding the ServerState.
  std::shared_ptr<size_t> active = std::make_shared<size_t>(0);

  // Members are initialised in the order they are declared. By the time answers reads
  // opts.answer_path, o has been moved from, so opts has to stay declared before answers.
  explicit ServerState(ServerOptions o)
      : opts(std::move(o)), answers(opts.answer_path), acceptor(core::Loop().get_executor()) {}
};

namespace {

// Handles the bodies complete so far; an error ends the connection.
core::Task<core::Error> HandleBodies(ServerState& st, beast::tcp_stream& stream, const std::string& peer,
                                     std::chrono::system_clock::time_point arrival,
                                     const std::vector<std::string>& bodies) {
  // Bodies are handled one after another, so answers leave in the order of the requests. The first
  // body that is not a JSON object ends the loop, after those before it were served.
  for (const auto& body : bodies) {
    auto request = ParseRequest(body);
    if (!request.ok()) co_return request.err;
    std::string line = OutputLine(arrival, peer, request.value);
    // The line is written before the answer, so a client that has its answer can expect the line
    // to have been handed to the writer.
    if (!line.empty() && st.opts.write_line) st.opts.write_line(line);
    auto answer = st.answers.For(RequestName(request.value));
    if (!answer) continue;
    std::string frame = wire::EncodeFrame(*answer);
    boost::system::error_code ec;
    // The stream's deadline stays set until it is changed, so without this the write would get
    // just what the last read left over.
    stream.expires_after(st.opts.idle_timeout);
    co_await asio::async_write(stream, asio::buffer(frame), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return core::Error("sending the answer: " + ErrorText(ec));
  }
  co_return core::Error();
}

core::Task<void> ServeConnection(std::shared_ptr<ServerState> st, tcp::socket socket,
                                 [[maybe_unused]] ConnectionSlot slot, std::string peer) {
  // The coroutine owns its share of the state and the slot by value, so both last until its frame
  // is destroyed.
  beast::tcp_stream stream(std::move(socket));
  wire::FrameDecoder decoder;
  std::vector<std::string> bodies;
  char buf[16 * 1024];
  for (;;) {
    boost::system::error_code ec;
    // Set anew before each read, so the limit applies to the silence between reads and not to the
    // connection's whole life.
    stream.expires_after(st->opts.idle_timeout);
    size_t n = co_await stream.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == beast::error::timeout) {
      log::Info("sink:", peer + ":", "no byte for", core::FormatDuration(st->opts.idle_timeout), "- connection closed");
      co_return;
    }
    if (ec == asio::error::eof) {
      // Idle tells a close between two frames, which is normal, from one that cuts a frame short.
      if (!decoder.Idle()) log::Error("sink:", peer + ":", "connection closed in the middle of a frame");
      co_return;
    }
    if (ec) {
      log::Error("sink:", peer + ":", ErrorText(ec));
      co_return;
    }
    // Taken once per read, so requests that complete in the same read carry the same time.
    auto arrival = std::chrono::system_clock::now();
    bodies.clear();
    // Bodies completed before a bad frame in the same read are still served.
    core::Error bad = decoder.Feed(std::string_view(buf, n), bodies);
    core::Error err = co_await HandleBodies(*st, stream, peer, arrival, bodies);
    // When both are set, the error from handling the bodies is the one logged. The decoder is not
    // fed again after a bad frame.
    if (err || bad) {
      log::Error("sink:", peer + ":", (err ? err : bad).message(), "- connection closed");
      co_return;
    }
  }
}

core::Task<core::Error> AcceptLoop(std::shared_ptr<ServerState> st) {
  auto ex = st->acceptor.get_executor();
  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    tcp::socket socket(ex);
    boost::system::error_code ec;
    co_await st->acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (!TransientAcceptError(ec)) {
        co_return core::Error(fmt::format("accept on {}: {}", st->listen_addr, ErrorText(ec)));
      }
      // Doubles from 5 ms up to one second: 5, 10, 20 and so on to 640, then 1000. The wait keeps
      // a lasting shortage from turning this into a busy loop, and a successful accept resets it
      // to zero.
      backoff = std::min(std::max(backoff * 2, std::chrono::milliseconds(5)), std::chrono::milliseconds(1000));
      log::Warn("sink: accept:", ErrorText(ec), "- retrying in", core::FormatDuration(backoff));
      co_await core::SleepFor(backoff);
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    // The peer may already be gone, in which case the lookup fails. The connection is still
    // served, under the substitute name.
    auto remote = socket.remote_endpoint(ec);
    std::string peer = ec ? "unknown peer" : PeerText(remote);
    // The new connection is not counted yet: with a limit of 2 and 2 open, the third is closed
    // here.
    if (*st->active >= st->opts.max_connections) {
      log::Error("sink:", peer + ":", "too many connections (" + std::to_string(*st->active) + " open)",
                 "- connection closed");
      socket.close(ec);
      continue;
    }
    // The slot is built here, before the coroutine first runs, so connections that are accepted
    // but not yet started already count towards the limit.
    asio::co_spawn(ex, ServeConnection(st, std::move(socket), ConnectionSlot(st->active), peer),
                   [peer](std::exception_ptr ep) {
                     // An empty pointer means the coroutine returned normally. Exceptions are
                     // logged here, so they end one connection and not the server.
                     if (!ep) return;
                     try {
                       std::rethrow_exception(ep);
                     } catch (const std::exception& e) {
                       log::Error("sink:", peer + ":", "connection ended by an exception:", e.what());
                     } catch (...) {
                       log::Error("sink:", peer + ":", "connection ended by an unknown exception");
                     }
                   });
  }
}

}  // namespace

Server::Server(ServerOptions opts) : state_(std::make_shared<ServerState>(std::move(opts))) {
  // Reports a broken answer file at start rather than at the first answer.
  state_->answers.Refresh();
}

Server::~Server() = default;

core::Error Server::Listen(const std::string& addr) {
  auto fail = [&addr](const std::string& why) { return core::Error(fmt::format("listen on {}: {}", addr, why)); };
  auto parsed = core::ParseListenAddress(addr);
  if (!parsed.ok()) return parsed.err;
  const auto& [host, port] = parsed.value;
  boost::system::error_code ec;
  tcp::endpoint ep;
  bool dual_stack = false;
  if (host.empty()) {
    // All interfaces: one dual-stack socket, plain IPv4 where the kernel has no IPv6.
    tcp::acceptor probe(core::Loop());
    // Opened just to learn whether an IPv6 socket can be had; the probe is never bound and closes
    // at the end of this block.
    probe.open(tcp::v6(), ec);
    dual_stack = !ec;
    ep = dual_stack ? tcp::endpoint(asio::ip::address_v6::any(), port) : tcp::endpoint(tcp::v4(), port);
  } else if (auto ip = asio::ip::make_address(host, ec); !ec) {
    ep = tcp::endpoint(ip, port);
  } else {
    tcp::resolver resolver(core::Loop());
    auto found =
        resolver.resolve(host, std::to_string(port), tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || found.empty()) return fail(ec ? ErrorText(ec) : "host has no address");
    // Just the first address found is used, even if the name has several.
    ep = found.begin()->endpoint();
  }
  auto& acceptor = state_->acceptor;
  ec = {};
  acceptor.open(ep.protocol(), ec);
  // Has to come before bind, since the option can no longer be changed on a bound socket. With it
  // off, IPv4 clients reach the same socket.
  if (!ec && dual_stack) acceptor.set_option(asio::ip::v6_only(false), ec);
  // Lets a restarted sink bind its port while old connections still linger in TIME_WAIT.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    // Closing reports into a separate code, so ec still names the step that failed. A closed
    // acceptor can also be opened again by another Listen.
    boost::system::error_code ignored;
    acceptor.close(ignored);
    return fail(ErrorText(ec));
  }
  state_->listen_addr = addr;
  return core::Error();
}

std::string Server::LocalAddress() const {
  boost::system::error_code ec;
  auto ep = state_->acceptor.local_endpoint(ec);
  // With port 0 the kernel picks the port, so the bound endpoint is shown in preference to the
  // address as it was given.
  return ec ? state_->listen_addr : PeerText(ep);
}

uint16_t Server::Port() const {
  boost::system::error_code ec;
  auto ep = state_->acceptor.local_endpoint(ec);
  // Zero means that there is no open listening socket to ask.
  return ec ? 0 : ep.port();
}

// The coroutine takes its own share of the state, so the state lives as long as the accept loop
// does.
core::Task<core::Error> Server::Run() { return AcceptLoop(state_); }

}  // namespace vigil::sink
