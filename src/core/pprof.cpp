#include "core/pprof.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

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
#include <cerrno>
#include <charconv>
#include <ctime>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/text.h"

namespace vigil::core {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr std::string_view kPrefix = "/debug/pprof/";
constexpr std::string_view kUnavailable = "unavailable";

// ---- figures of this process ----

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The value of the "name:" line of a /proc status-style text, trimmed.
std::optional<std::string_view> FieldOf(std::string_view text, std::string_view name) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == ':') {
      return TrimSpace(line.substr(name.size() + 1));
    }
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return std::nullopt;
}

// A whole number from a status-style field, with or without its " kB" unit.
std::string NumberField(const Result<std::string>& file, std::string_view name) {
  if (!file.ok()) return std::string(kUnavailable);
  auto v = FieldOf(file.value, name);
  if (!v) return std::string(kUnavailable);
  std::string_view s = *v;
  if (s.ends_with("kB")) s = TrimSpace(s.substr(0, s.size() - 2));
  return AllDigits(s) ? std::string(s) : std::string(kUnavailable);
}

// Open descriptors in ascending order, without the one used to list them.
std::optional<std::vector<int>> OpenFds(const std::string& proc_root) {
  DIR* dir = ::opendir((proc_root + "/self/fd").c_str());
  if (dir == nullptr) return std::nullopt;
  int own = ::dirfd(dir);
  std::vector<int> fds;
  while (const dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    int fd = -1;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), fd);
    if (ec != std::errc() || end != name.data() + name.size() || fd == own) continue;
    fds.push_back(fd);
  }
  ::closedir(dir);
  std::sort(fds.begin(), fds.end());
  return fds;
}

// Seconds since this process started: boot-time clock now minus the start
// time in /proc/self/stat (clock ticks after boot, 22nd field).
std::string UptimeSeconds(const std::string& proc_root) {
  auto stat = ReadFile(proc_root + "/self/stat");
  if (!stat.ok()) return std::string(kUnavailable);
  // The command name may hold blanks and parentheses; fields follow the last ')'.
  size_t close = stat.value.rfind(')');
  if (close == std::string::npos) return std::string(kUnavailable);
  std::string_view rest = std::string_view(stat.value).substr(close + 1);
  std::string_view field;
  for (int i = 3; i <= 22; ++i) {
    rest = rest.substr(std::min(rest.find_first_not_of(' '), rest.size()));
    size_t end = std::min(rest.find(' '), rest.size());
    field = rest.substr(0, end);
    rest.remove_prefix(end);
  }
  uint64_t start_ticks = 0;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), start_ticks);
  long hz = ::sysconf(_SC_CLK_TCK);
  timespec now{};
  if (ec != std::errc() || end != field.data() + field.size() || hz <= 0 ||
      ::clock_gettime(CLOCK_BOOTTIME, &now) != 0) {
    return std::string(kUnavailable);
  }
  double up = static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9 -
              static_cast<double>(start_ticks) / static_cast<double>(hz);
  return fmt::format("{:.2f}", std::max(up, 0.0));
}

double Seconds(const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; }

std::string StatusText() { return PprofStatusText("/proc"); }

std::string TasksText() {
  auto names = RunningTaskNames();
  std::string out = fmt::format("tasks: {}\n", names.size());
  for (const auto& n : names) {
    out += n;
    out += '\n';
  }
  return out;
}

std::string FdsText() {
  auto fds = OpenFds("/proc");
  if (!fds) return fmt::format("fds: {}\n", kUnavailable);
  std::string out;
  for (int fd : *fds) {
    std::string path = fmt::format("/proc/self/fd/{}", fd);
    char target[4096];
    ssize_t n = ::readlink(path.c_str(), target, sizeof target);
    // Closed since the listing, or not ours to read: say so rather than guess.
    std::string_view shown = n < 0 ? kUnavailable : std::string_view(target, static_cast<size_t>(n));
    out += fmt::format("{} -> {}\n", fd, shown);
  }
  return out;
}

struct PageEntry {
  std::string_view name;
  std::string_view about;
  std::string (*render)();
};

std::string IndexText();

constexpr PageEntry kPages[] = {
    {"", "this index", IndexText},
    {"status", "resident memory, PSS, CPU time, threads, open descriptors and uptime", StatusText},
    {"tasks", "running scheduler tasks by name", TasksText},
    {"fds", "open file descriptors and what each refers to", FdsText},
};

std::string IndexText() {
  std::string out = "vigil-nox profiling pages (figures of the agent process, read on every request)\n\n";
  for (const auto& p : kPages) {
    if (p.name.empty()) continue;
    out += fmt::format("{}{:<8} {}\n", kPrefix, p.name, p.about);
  }
  return out;
}

// ---- listen address ----

bool ValidHostName(std::string_view h) {
  if (h.size() > 253) return false;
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
  ConnectionSlot(ConnectionSlot&& o) noexcept = default;
  ConnectionSlot& operator=(ConnectionSlot&&) = delete;
  ~ConnectionSlot() {
    if (active_) --*active_;
  }

 private:
  std::shared_ptr<size_t> active_;
};

bool IsHttpError(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_method).category();
}

Task<void> Reply(beast::tcp_stream& stream, unsigned version, bool head, bool keep_alive, const PprofPage& page,
                 beast::error_code& ec) {
  auto fill = [&](auto& res) {
    res.result(static_cast<unsigned>(page.status));
    res.version(version);
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set("X-Content-Type-Options", "nosniff");
    if (page.status == 405) res.set(http::field::allow, "GET, HEAD");
    res.keep_alive(keep_alive);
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

Task<void> ServeConnection(tcp::socket socket, [[maybe_unused]] ConnectionSlot slot,
                           std::chrono::steady_clock::duration timeout) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer(kBufferLimit);
  beast::error_code ec;
  bool rejected = false;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    // Covers the whole request, so an idle keep-alive connection ends here too.
    stream.expires_after(timeout);
    co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // A malformed request gets a short answer; the connection ends either way.
      if (IsHttpError(ec) && ec != http::error::end_of_stream) {
        PprofPage page = ec == http::error::header_limit ? PprofPage{431, "431 request header too large\n"}
                                                         : PprofPage{400, "400 bad request\n"};
        stream.expires_after(timeout);
        co_await Reply(stream, 11, false, false, page, ec);
        rejected = !ec;
      }
      break;
    }
    const auto& req = parser.get();
    std::string_view method(req.method_string().data(), req.method_string().size());
    std::string_view target(req.target().data(), req.target().size());
    bool keep_alive = req.keep_alive();
    PprofPage page = RenderPprofPage(method, target);
    stream.expires_after(timeout);
    co_await Reply(stream, req.version(), req.method() == http::verb::head, keep_alive, page, ec);
    if (ec || !keep_alive) break;
  }
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (rejected) {
    // The rest of a rejected request may still be arriving; closing on unread
    // bytes resets the connection and can destroy the answer before the client
    // reads it. Take in what comes, briefly, until the client closes.
    stream.expires_after(std::min<std::chrono::steady_clock::duration>(timeout, std::chrono::seconds(1)));
    char sink[1024];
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

Error ListenError(const std::string& addr, std::string_view what) {
  return Error(fmt::format("pprof: listen on {}: {}", addr, what));
}

Error OpenAcceptor(tcp::acceptor& acceptor, const tcp::endpoint& ep, bool dual_stack) {
  boost::system::error_code ec;
  acceptor.open(ep.protocol(), ec);
  if (!ec && dual_stack) acceptor.set_option(asio::ip::v6_only(false), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    return Error(ec.message());
  }
  return Error();
}

}  // namespace

std::string PprofStatusText(const std::string& proc_root) {
  auto status = ReadFile(proc_root + "/self/status");
  auto rollup = ReadFile(proc_root + "/self/smaps_rollup");
  std::string cpu_user(kUnavailable), cpu_system(kUnavailable);
  rusage ru{};
  if (::getrusage(RUSAGE_SELF, &ru) == 0) {
    cpu_user = fmt::format("{:.3f}", Seconds(ru.ru_utime));
    cpu_system = fmt::format("{:.3f}", Seconds(ru.ru_stime));
  }
  auto fds = OpenFds(proc_root);
  std::string out;
  out += fmt::format("vm_rss_kb: {}\n", NumberField(status, "VmRSS"));
  out += fmt::format("vm_hwm_kb: {}\n", NumberField(status, "VmHWM"));
  out += fmt::format("pss_kb: {}\n", NumberField(rollup, "Pss"));
  out += fmt::format("cpu_user_seconds: {}\n", cpu_user);
  out += fmt::format("cpu_system_seconds: {}\n", cpu_system);
  out += fmt::format("threads: {}\n", NumberField(status, "Threads"));
  out += fmt::format("open_fds: {}\n", fds ? std::to_string(fds->size()) : std::string(kUnavailable));
  out += fmt::format("uptime_seconds: {}\n", UptimeSeconds(proc_root));
  return out;
}

PprofPage RenderPprofPage(std::string_view method, std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  if (!path.starts_with(kPrefix)) return {404, "404 page not found\n"};
  path.remove_prefix(kPrefix.size());
  for (const auto& p : kPages) {
    if (p.name != path) continue;
    if (method != "GET" && method != "HEAD") return {405, "405 method not allowed\n"};
    return {200, p.render()};
  }
  return {404, "404 page not found\n"};
}

Result<ListenAddress> ParseListenAddress(std::string_view addr) {
  auto bad = [addr](std::string_view why) {
    return Error(fmt::format("invalid listen address \"{}\": {}", addr, why));
  };
  ListenAddress out;
  std::string_view port;
  if (addr.starts_with('[')) {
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
    size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) return bad("missing port");
    out.host = std::string(addr.substr(0, colon));
    port = addr.substr(colon + 1);
    if (out.host.find(':') != std::string::npos) return bad("IPv6 address must be in brackets");
    if (!out.host.empty()) {
      bool numeric = out.host.find_first_not_of("0123456789.") == std::string::npos;
      boost::system::error_code ec;
      if (numeric) asio::ip::make_address_v4(out.host, ec);
      if (numeric ? bool(ec) : !ValidHostName(out.host)) return bad("bad host");
    }
  }
  if (port.empty()) return bad("missing port");
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (!AllDigits(port) || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return bad("bad port");
  }
  out.port = static_cast<uint16_t>(value);
  return out;
}

Task<Error> ServePprof(std::string listen_addr) { return ServePprof(std::move(listen_addr), PprofServeOptions{}); }

Task<Error> ServePprof(std::string listen_addr, PprofServeOptions opts) {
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
    acceptor.close(ec);
    err = has_v6 ? OpenAcceptor(acceptor, tcp::endpoint(asio::ip::address_v6::any(), la.port), true)
                 : OpenAcceptor(acceptor, tcp::endpoint(asio::ip::address_v4::any(), la.port), false);
  } else {
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(la.host, ec);
    tcp::endpoint ep(ip, la.port);
    if (ec) {
      tcp::resolver resolver(ex);
      auto found = co_await resolver.async_resolve(la.host, std::to_string(la.port),
                                                   tcp::resolver::passive | tcp::resolver::numeric_service,
                                                   asio::redirect_error(asio::use_awaitable, ec));
      if (ec || found.empty()) co_return ListenError(listen_addr, ec ? ec.message() : "host has no address");
      ep = found.begin()->endpoint();
    }
    err = OpenAcceptor(acceptor, ep, false);
  }
  if (err) co_return ListenError(listen_addr, err.message());

  boost::system::error_code ec;
  auto local = acceptor.local_endpoint(ec);
  log::Info("pprof: serving on", ec ? listen_addr : EndpointText(local));
  if (opts.on_listening) opts.on_listening(local.port());

  auto active = std::make_shared<size_t>(0);
  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    tcp::socket socket(ex);
    co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (!TransientAcceptError(ec)) co_return ListenError(listen_addr, ec.message());
      backoff = std::min(std::max(backoff * 2, std::chrono::milliseconds(5)), std::chrono::milliseconds(1000));
      log::Warn("pprof: accept:", ec.message(), "- retrying in", FormatDuration(backoff));
      co_await SleepFor(backoff);
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    if (*active >= kMaxConnections) {
      socket.close(ec);
      continue;
    }
    asio::co_spawn(ex, ServeConnection(std::move(socket), ConnectionSlot(active), opts.io_timeout),
                   [](std::exception_ptr ep) {
                     if (!ep) return;
                     try {
                       std::rethrow_exception(ep);
                     } catch (const std::exception& e) {
                       log::Error("pprof: connection ended by an exception:", e.what());
                     } catch (...) {
                       log::Error("pprof: connection ended by an unknown exception");
                     }
                   });
  }
}

}  // namespace vigil::core
