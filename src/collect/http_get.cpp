/*
 * Runs HTTP requests as coroutines on the scheduler, by one of two clients. HttpGet and HttpPost
 * choose: a URL that ParsePlainHttpUrl accepts, with no proxy in the environment, goes to the
 * direct client, and the rest to CurlTransfer. There a Transfer is handed to MultiService, which
 * turns libcurl's socket and timer callbacks into Asio waits and reports each event back through
 * Act. Act finds finished transfers and wakes the waiting coroutine through its channel. Curl()
 * must have loaded without error before the service is created, and all state belongs to the
 * scheduler thread.
 */
#include "collect/http_get.h"

#include "collect/http_plain.h"

// The header gives types and constants only; the functions are bound at run
// time (core/dynlib.h).
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>

#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "core/dynlib.h"

namespace vigil::collect {
namespace {

namespace asio = boost::asio;

// The entry points we use, resolved once per process.
struct CurlApi {
  // decltype takes each type from curl's own declaration without referring to the symbol, so
  // nothing here needs libcurl at link time.
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&::curl_multi_setopt) multi_setopt = nullptr;
  decltype(&::curl_multi_add_handle) multi_add = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove = nullptr;
  decltype(&::curl_multi_socket_action) socket_action = nullptr;
  decltype(&::curl_multi_info_read) info_read = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  std::string error;  // why loading failed; empty when usable
};

// Loads the library on the first call and returns the same table ever after. A failure is kept
// too: later calls give the same error without a new attempt. Entries may be null while error is
// set, so callers test it before using a pointer.
const CurlApi& Curl() {
  static const CurlApi api = [] {
    CurlApi a;
    core::Result<core::DynLib> opened = core::DynLib::Open("libcurl.so.4");
    if (opened.err) {
      a.error = "cannot load " + opened.err.message();
      return a;
    }
    const core::DynLib& lib = opened.value;
    const char* missing = nullptr;
    // Keeps the first symbol that cannot be bound and skips the lookups after it, so the error
    // names one definite symbol.
    auto need = [&](auto& slot, const char* symbol) {
      if (!missing && !lib.Bind(slot, symbol)) missing = symbol;
    };
    need(a.global_init, "curl_global_init");
    need(a.easy_init, "curl_easy_init");
    need(a.easy_cleanup, "curl_easy_cleanup");
    need(a.easy_setopt, "curl_easy_setopt");
    need(a.easy_strerror, "curl_easy_strerror");
    need(a.multi_init, "curl_multi_init");
    need(a.multi_cleanup, "curl_multi_cleanup");
    need(a.multi_setopt, "curl_multi_setopt");
    need(a.multi_add, "curl_multi_add_handle");
    need(a.multi_remove, "curl_multi_remove_handle");
    need(a.socket_action, "curl_multi_socket_action");
    need(a.info_read, "curl_multi_info_read");
    need(a.easy_getinfo, "curl_easy_getinfo");
    need(a.slist_append, "curl_slist_append");
    need(a.slist_free_all, "curl_slist_free_all");
    if (missing) {
      a.error = std::string("libcurl lacks ") + missing;
      return a;  // the library stays loaded; it is never used
    }
    // Global set-up on the scheduler thread, which lives as long as the process.
    if (a.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) a.error = "libcurl global initialisation failed";
    return a;
  }();
  return api;
}

using Done = asio::experimental::channel<void(boost::system::error_code, int)>;

// State of one libcurl request, kept in the frame of CurlTransfer. libcurl holds raw pointers to
// it and to errbuf, so it must stay in place until the easy handle is cleaned up.
struct Transfer {
  CURL* easy = nullptr;
  std::string body;
  size_t cap = 0;
  bool over = false;
  char errbuf[CURL_ERROR_SIZE] = {};
  CURLcode result = CURLE_OK;
  std::unique_ptr<Done> done;
};

size_t OnBody(char* ptr, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * nmemb;
  // The body never grows beyond cap, so the subtraction cannot wrap, as a sum of sizes might. With
  // cap 100 and 90 bytes held, 10 more fit exactly; one further byte is then more than the 0 left
  // and aborts.
  if (n > t->cap - t->body.size()) {
    t->over = true;
    return 0;  // aborts the transfer
  }
  t->body.append(ptr, n);
  return n;
}

// One multi handle per scheduler, living and dying with it: an Asio service
// of the io_context, so its timer and descriptors never outlive the loop.
class MultiService : public asio::execution_context::service {
 public:
  // The key by which use_service finds, or first creates, the single instance of an io_context.
  static asio::execution_context::id id;

  // The context must be an io_context, as the cast is unchecked. If no multi handle can be made,
  // multi_ stays null and usable() tells the caller.
  explicit MultiService(asio::execution_context& ctx)
      : service(ctx), ex_(static_cast<asio::io_context&>(ctx).get_executor()), timer_(ex_) {
    const CurlApi& c = Curl();
    multi_ = c.multi_init();
    if (!multi_) return;
    c.multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &MultiService::OnSocket);
    c.multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    c.multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &MultiService::OnTimer);
    c.multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  }

  bool usable() const { return multi_ != nullptr; }
  size_t in_flight() const { return transfers_.size(); }

  // Does no transfer work itself: adding a handle makes libcurl ask for a timeout through OnTimer,
  // and the first Act follows from that timer.
  bool Add(Transfer* t) {
    if (Curl().multi_add(multi_, t->easy) != CURLM_OK) return false;
    transfers_[t->easy] = t;
    return true;
  }

  // Called when the awaiting task ends, finished or not.
  void Remove(Transfer* t) {
    // erase returns 0 when Act or shutdown has already taken the handle out, so it is not removed
    // from the multi twice.
    if (transfers_.erase(t->easy) && multi_) Curl().multi_remove(multi_, t->easy);
  }

 private:
  // Shared between sockets_ and the handlers of pending waits, so it can outlive its entry in the
  // map; gone tells those handlers that libcurl has given the socket up.
  struct Socket {
    explicit Socket(const asio::any_io_executor& ex, curl_socket_t fd) : sd(ex, fd) {}
    asio::posix::stream_descriptor sd;
    int want = 0;
    bool reading = false;
    bool writing = false;
    bool gone = false;
  };

  void shutdown() override {
    timer_.cancel();
    for (auto& [fd, s] : sockets_) {
      s->gone = true;
      s->sd.release();  // libcurl owns and closes its sockets
    }
    // Emptied before libcurl is called below: a CURL_POLL_REMOVE it may still issue then finds no
    // entry and Watch returns.
    sockets_.clear();
    const CurlApi& c = Curl();
    // Handles must leave the multi before it is cleaned up. They are only detached here; each one
    // is freed by its TransferGuard.
    for (auto& [easy, t] : transfers_) c.multi_remove(multi_, easy);
    transfers_.clear();
    if (multi_) c.multi_cleanup(multi_);
    multi_ = nullptr;
  }

  static int OnSocket(CURL*, curl_socket_t fd, int what, void* self, void*) {
    static_cast<MultiService*>(self)->Watch(fd, what);
    return 0;
  }

  static int OnTimer(CURLM*, long timeout_ms, void* self) {
    static_cast<MultiService*>(self)->Arm(timeout_ms);
    return 0;
  }

  // Follows libcurl's wishes for one socket. The descriptor is wrapped at its first mention and
  // given back unclosed on CURL_POLL_REMOVE, because libcurl closes it.
  void Watch(curl_socket_t fd, int what) {
    auto it = sockets_.find(fd);
    if (what == CURL_POLL_REMOVE) {
      if (it == sockets_.end()) return;
      it->second->gone = true;
      it->second->sd.release();  // cancels its waits; the handlers see `gone`
      sockets_.erase(it);
      return;
    }
    if (it == sockets_.end()) it = sockets_.emplace(fd, std::make_shared<Socket>(ex_, fd)).first;
    // The new wish replaces the old one. A wait already armed for a dropped direction still fires
    // once, but is not renewed.
    it->second->want = what;
    Wait(it->second);
  }

  // Waits for what libcurl wants of the socket; one wait per direction.
  void Wait(const std::shared_ptr<Socket>& s) {
    // CURL_POLL_INOUT carries both the IN and the OUT bit, so it passes both tests and arms two
    // waits.
    WaitFor(s, CURL_POLL_IN, &Socket::reading, asio::posix::stream_descriptor::wait_read, CURL_CSELECT_IN);
    WaitFor(s, CURL_POLL_OUT, &Socket::writing, asio::posix::stream_descriptor::wait_write, CURL_CSELECT_OUT);
  }

  void WaitFor(const std::shared_ptr<Socket>& s, int poll, bool Socket::*armed,
               asio::posix::stream_descriptor::wait_type what, int cselect) {
    // Returns when the direction is not wanted or already has a wait, so Wait may be called
    // repeatedly without doubling handlers.
    if (!(s->want & poll) || (*s).*armed) return;
    (*s).*armed = true;
    // async_wait fires once, so the handler arms it again. Its copy of s keeps the Socket alive
    // after Watch has erased it.
    s->sd.async_wait(what, [this, s, armed, cselect](boost::system::error_code ec) {
      (*s).*armed = false;
      // Checked before native_handle(): after release() the descriptor is no longer ours, and its
      // number may already belong to another socket.
      if (s->gone || ec) return;
      Act(s->sd.native_handle(), cselect);
      // Act can lead libcurl back into Watch, which may have removed this very socket; hence the
      // second look at gone.
      if (!s->gone) Wait(s);
    });
  }

  void Arm(long timeout_ms) {
    // libcurl has one timeout per multi handle, so a new value replaces the old, and a negative
    // one just stops the timer.
    timer_.cancel();
    if (timeout_ms < 0) return;
    // Never act from inside a libcurl callback: a zero timeout runs next turn.
    timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    timer_.async_wait([this](boost::system::error_code ec) {
      // A cancelled wait arrives with an error and must not be reported as a timeout.
      if (!ec) Act(CURL_SOCKET_TIMEOUT, 0);
    });
  }

  // Tells libcurl of a ready socket or an expired timer, then collects the transfers that this
  // finished. OnSocket and OnTimer may run inside socket_action; they only arm or drop waits, so
  // Act is not entered again from there.
  void Act(curl_socket_t fd, int events) {
    if (!multi_) return;
    const CurlApi& c = Curl();
    int running = 0;
    c.socket_action(multi_, fd, events, &running);
    int left = 0;
    while (CURLMsg* m = c.info_read(multi_, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      auto it = transfers_.find(m->easy_handle);
      if (it == transfers_.end()) continue;
      Transfer* t = it->second;
      // Copied before multi_remove, which makes the message m invalid.
      t->result = m->data.result;
      c.multi_remove(multi_, t->easy);
      transfers_.erase(it);
      // The channel holds one value, so the signal is kept even if the coroutine is not receiving
      // yet. The transfer has left the map by now, so it is signalled only once.
      t->done->try_send(boost::system::error_code(), 0);
    }
  }

  // Declared before timer_, which is constructed from it.
  asio::any_io_executor ex_;
  asio::steady_timer timer_;
  CURLM* multi_ = nullptr;
  std::map<curl_socket_t, std::shared_ptr<Socket>> sockets_;
  // Borrowed pointers into coroutine frames; an entry must go before its Transfer does, which
  // TransferGuard sees to.
  std::map<CURL*, Transfer*> transfers_;
};

asio::execution_context::id MultiService::id;

// Owns the easy handle (and the header list) and takes it out of the multi
// when the task ends.
struct TransferGuard {
  MultiService& svc;
  Transfer& t;
  curl_slist* headers = nullptr;
  // The order matters: the handle leaves the multi before it is freed, and the header list, which
  // libcurl uses without copying, is freed last.
  ~TransferGuard() {
    svc.Remove(&t);
    Curl().easy_cleanup(t.easy);
    if (headers) Curl().slist_free_all(headers);
  }
};

// A POST's parts; none for a GET.
struct PostParts {
  // Both point at parameters of HttpPost, which stay alive in its frame while it awaits the
  // transfer. A non-null body makes the request a POST and requires headers to be set as well.
  const HeaderList* headers = nullptr;
  const std::string* body = nullptr;
};

// The transfer by libcurl, redirects included (at most `redirects` more; a
// POST follows none).
core::Task<core::Result<HttpAnswer>> CurlTransfer(std::string prefix, std::string url, HttpLimits limits,
                                                  long redirects, PostParts post) {
  const CurlApi& c = Curl();
  if (!c.error.empty()) co_return core::Error(prefix + c.error);
  // Creates the service on first use. Its constructor calls into libcurl, so this has to come
  // after the error check.
  auto& svc = asio::use_service<MultiService>(core::Loop());
  if (!svc.usable()) co_return core::Error(prefix + "cannot create an HTTP client");

  Transfer t;
  t.easy = c.easy_init();
  if (!t.easy) co_return core::Error(prefix + "cannot create an HTTP handle");
  t.cap = limits.max_body;
  t.done = std::make_unique<Done>(core::Loop(), 1);
  // Declared after t and so destroyed before it. From here on, each co_return, and the destruction
  // of a suspended task, cleans up the handle.
  TransferGuard guard{svc, t};
  CURL* h = t.easy;
  c.easy_setopt(h, CURLOPT_URL, url.c_str());
  c.easy_setopt(h, CURLOPT_ERRORBUFFER, t.errbuf);
  c.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // libcurl takes 0 as no timeout at all, so 0 or a negative value becomes 1 ms.
  c.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(limits.timeout.count(), 1)));
  if (post.body) {
    c.easy_setopt(h, CURLOPT_POST, 1L);
    // libcurl keeps this pointer and does not copy the body. The size is given explicitly, so NUL
    // bytes in the body do not end it.
    c.easy_setopt(h, CURLOPT_POSTFIELDS, post.body->data());
    c.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post.body->size()));
    for (const auto& [name, value] : *post.headers) {
      const std::string line = name + ": " + value;
      // On failure slist_append returns null and leaves the old list intact; guard.headers is
      // replaced only on success, so the old list is still freed.
      curl_slist* grown = c.slist_append(guard.headers, line.c_str());
      if (!grown) co_return core::Error(prefix + "cannot build the request headers");
      guard.headers = grown;
    }
    // No "Expect: 100-continue" round trip before the body.
    curl_slist* grown = c.slist_append(guard.headers, "Expect:");
    // Failure is tolerated here: the request then goes out without this line.
    if (grown) guard.headers = grown;
    c.easy_setopt(h, CURLOPT_HTTPHEADER, guard.headers);
  } else {
    c.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    c.easy_setopt(h, CURLOPT_MAXREDIRS, redirects);
  }
  // A scrape URL, or a redirect, must not reach files or other protocols.
  c.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  c.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Compressed answers are decoded before the cap counts them.
  c.easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  c.easy_setopt(h, CURLOPT_USERAGENT, "vigil-nox");
  c.easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  c.easy_setopt(h, CURLOPT_WRITEDATA, &t);
  if (!svc.Add(&t)) co_return core::Error(prefix + "cannot start the request");

  boost::system::error_code ec;
  // A channel error goes to ec instead of being thrown; the outcome itself is read from t.
  co_await t.done->async_receive(asio::redirect_error(asio::use_awaitable, ec));
  // Tested first, because an aborted transfer also carries a libcurl write error, whose text would
  // hide the real reason.
  if (t.over) co_return core::Error(prefix + "response body exceeds " + std::to_string(limits.max_body) + " bytes");
  // errbuf can stay empty on a failure; the general text for the code then stands in.
  if (t.result != CURLE_OK) co_return core::Error(prefix + (t.errbuf[0] ? t.errbuf : c.easy_strerror(t.result)));
  long status = 0;
  c.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  co_return HttpAnswer{static_cast<unsigned>(status), std::move(t.body)};
}

// Direct transfers in flight (scheduler thread only).
size_t g_direct_in_flight = 0;

// Counts by scope, so the number also falls when a waiting task is destroyed. Copying is barred
// because a copy would be subtracted without having been added.
struct DirectCount {
  DirectCount() { ++g_direct_in_flight; }
  ~DirectCount() { --g_direct_in_flight; }
  DirectCount(const DirectCount&) = delete;
  DirectCount& operator=(const DirectCount&) = delete;
};

constexpr long kMaxRedirects = 10;

}  // namespace

// Follows redirects itself as long as each hop suits the direct client. One deadline, fixed at the
// start, covers all hops: if direct hops used 12 s of 30 s, libcurl gets the remaining 18 s.
// Errors name the URL first asked for, even after redirects.
core::Task<core::Result<std::string>> HttpGet(std::string url, HttpLimits limits) {
  const std::string prefix = "Get \"" + url + "\": ";
  const auto deadline = std::chrono::steady_clock::now() + limits.timeout;
  std::string current = url;
  for (long redirects = 0;; ++redirects) {
    std::optional<PlainUrl> plain = ProxyInEnvironment() ? std::nullopt : ParsePlainHttpUrl(current);
    if (!plain) {
      // libcurl takes over, with what is left of the deadline and the redirects.
      HttpLimits rest = limits;
      rest.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // Without this check CurlTransfer would raise the spent time to 1 ms and still start a
      // request.
      if (rest.timeout.count() <= 0) co_return core::Error(prefix + "Operation timed out");
      // After 3 direct redirects libcurl may follow 7 more, so the limit of 10 holds across both
      // clients.
      core::Result<HttpAnswer> a = co_await CurlTransfer(prefix, current, rest, kMaxRedirects - redirects, {});
      if (a.err) co_return a.err;
      co_return std::move(a.value.body);
    }
    DirectCount counted;
    PlainAnswer a = co_await PlainGet(*plain, deadline, limits.max_body);
    if (a.err) co_return core::Error(prefix + a.err.message());
    if (a.location.empty()) co_return std::move(a.body);
    // With redirects at 10, ten have been followed already, so a further location is an error.
    if (redirects == kMaxRedirects) co_return core::Error(prefix + "Maximum (10) redirects followed");
    // Resolved against the hop that sent it, not against the first URL; the next round chooses the
    // client anew.
    current = ResolveLocation(*plain, a.location);
  }
}

core::Task<core::Result<HttpAnswer>> HttpPost(std::string url, HeaderList headers, std::string body,
                                              HttpLimits limits) {
  const std::string prefix = "Post \"" + url + "\": ";
  std::optional<PlainUrl> plain = ProxyInEnvironment() ? std::nullopt : ParsePlainHttpUrl(url);
  // The pointers refer to this coroutine's own parameters, which the co_await keeps alive.
  if (!plain) co_return co_await CurlTransfer(prefix, url, limits, 0, PostParts{&headers, &body});
  DirectCount counted;
  PlainAnswer a = co_await PlainPost(*plain, std::move(headers), std::move(body),
                                     std::chrono::steady_clock::now() + limits.timeout, limits.max_body);
  if (a.err) co_return core::Error(prefix + a.err.message());
  co_return HttpAnswer{a.status, std::move(a.body)};
}

size_t HttpTransfersInFlight() {
  size_t n = g_direct_in_flight;
  // has_service is asked first, since use_service would create the service, and with it load
  // libcurl, just to count nothing.
  if (asio::has_service<MultiService>(core::Loop())) n += asio::use_service<MultiService>(core::Loop()).in_flight();
  return n;
}

}  // namespace vigil::collect
