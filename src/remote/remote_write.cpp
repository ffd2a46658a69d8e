/*
 * Forwards numeric points to remote-write endpoints. StartRemoteWrite loads the encoder, starts
 * one Writer per valid configuration and registers a tap that offers the points to each of them.
 * Offer appends a batch to a byte-capped backlog and wakes Run, which maps the oldest batches to
 * labelled series, encodes and posts them, and removes them once the endpoint has taken or refused
 * them. During an outage the batches stay queued and the cap decides what is lost. The two share
 * the backlog without a lock, so they must run on one thread.
 */
#include "remote/remote_write.h"

#include <unistd.h>

#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <limits>
#include <map>
#include <random>
#include <variant>

#include "core/dynlib.h"
#include "core/log.h"
#include "core/self_metrics.h"
#include "core/text.h"
#include "core/timer.h"
#include "wire/client.h"
#include "wire/outbound.h"
#include "wire/push.h"

#ifndef VIGIL_REMOTE_WRITE_LIBDIR
#define VIGIL_REMOTE_WRITE_LIBDIR "/usr/lib/vigil-nox"
#endif

namespace vigil::remote {
namespace {

constexpr char kLibraryName[] = "libvigil-nox-remote-write.so";

// Metric names may contain ":", label names may not; `colon` tells which is meant.
bool NameChar(char c, bool colon) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || (colon && c == ':');
}

// Replaces bytes instead of dropping them: "disk.ok" becomes "disk_ok", "5xx" becomes "_5xx" and
// an empty name "_". A two-byte UTF-8 character gives two underscores, and different names can
// meet, as "a.b" and "a-b" do.
std::string Sanitised(std::string_view s, bool colon) {
  std::string out;
  out.reserve(s.size() + 1);
  if (s.empty() || (s.front() >= '0' && s.front() <= '9')) out.push_back('_');
  for (char c : s) out.push_back(NameChar(c, colon) ? c : '_');
  return out;
}

// Decides what can be sent at all: text, null and lists give nothing. Integers beyond 2^53 are
// rounded to the nearest double.
std::optional<double> Number(const wire::Value& v) {
  if (const auto* i = std::get_if<int64_t>(&v)) return static_cast<double>(*i);
  if (const auto* u = std::get_if<uint64_t>(&v)) return static_cast<double>(*u);
  if (const auto* d = std::get_if<double>(&v)) return *d;
  if (const auto* b = std::get_if<bool>(&v)) return *b ? 1.0 : 0.0;
  return std::nullopt;
}

// Sizes are compared first because std::equal has no end for `b`. The casts keep negative chars
// away from tolower, where they are undefined.
bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Headers the request itself sets.
constexpr std::string_view kOwnHeaders[] = {
    "Content-Encoding", "Content-Type",      "Content-Length", "X-Prometheus-Remote-Write-Version", "Host",
    "User-Agent",       "Transfer-Encoding", "Connection"};

// Three bytes make four characters and a shorter tail is padded: "Man" gives "TWFu", "Ma" gives
// "TWE=", "M" gives "TQ==".
std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const uint32_t n = (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8) | uint8_t(in[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out.push_back(kAlphabet[(n >> k) & 63]);
  }
  if (i < in.size()) {
    uint32_t n = uint32_t(uint8_t(in[i])) << 16;
    if (i + 1 < in.size()) n |= uint32_t(uint8_t(in[i + 1])) << 8;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(i + 1 < in.size() ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// A secret file's text without its trailing line end; never logged.
core::Result<std::string> ReadSecret(const std::string& path) {
  core::Result<std::string> r = core::ReadFile(path);
  if (r.err) return r.err;
  while (!r.value.empty() && (r.value.back() == '\n' || r.value.back() == '\r')) r.value.pop_back();
  // The text goes into a header line, which a line break or NUL inside it would break up, so such
  // a file is refused whole. The error names the path and not the content.
  if (r.value.find_first_of("\r\n") != std::string::npos || r.value.find('\0') != std::string::npos) {
    return core::Error(path + ": holds more than one line");
  }
  return r.value;
}

}  // namespace

std::string MetricName(std::string_view key) { return Sanitised(key, true); }
std::string LabelName(std::string_view name) { return Sanitised(name, false); }

// Points with the same label set share one series. Two "disk.ok" points tagged "dev=sda" at 10 s
// and 20 s give one series named disk_ok with samples at 10000 and 20000 ms.
Mapped MapPoints(const std::vector<wire::Point>& points, std::string_view instance) {
  Mapped out;
  std::map<std::string, size_t> index;  // the label set, joined, to its series
  std::string key;
  for (const auto& p : points) {
    const std::optional<double> v = Number(p.Value);
    if (!v) {
      ++out.skipped;
      continue;
    }
    std::vector<std::pair<std::string, std::string>> labels;
    labels.reserve(p.Tags.size() + 2);
    // The name and instance must be the first two entries: the sort below starts behind them, and
    // `kept` is begun from them.
    labels.emplace_back("__name__", MetricName(p.Metric));
    labels.emplace_back("instance", p.ReplaceUUID.empty() ? std::string(instance) : p.ReplaceUUID);
    for (size_t i = 0; i < p.Tags.size(); ++i) {
      const std::string& t = p.Tags[i];
      const size_t eq = t.find('=');
      // A tag without "=" is named by its position among all tags: "a=1", "x" gives a="1" and
      // tag2="x". Otherwise the first "=" splits, so "a=b=c" gives a="b=c".
      if (eq == std::string::npos) {
        labels.emplace_back("tag" + std::to_string(i + 1), t);
      } else {
        labels.emplace_back(LabelName(std::string_view(t).substr(0, eq)), t.substr(eq + 1));
      }
    }
    // The name and instance come first and win over a tag of the same name;
    // of two tags with one name, the first.
    std::stable_sort(labels.begin() + 2, labels.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::pair<std::string, std::string>> kept(labels.begin(), labels.begin() + 2);
    // Sorting put equal names side by side in their given order, so comparing with the last kept
    // label finds duplicates. An empty value is not kept and does not block a later one: "a=",
    // "a=1" gives a="1".
    for (size_t i = 2; i < labels.size(); ++i) {
      const std::string& name = labels[i].first;
      // An empty value is no label at all.
      if (name == "__name__" || name == "instance" || name == kept.back().first || labels[i].second.empty()) continue;
      kept.push_back(std::move(labels[i]));
    }
    // The two fixed labels have to be sorted in as well, as the encoder expects labels by name:
    // "Zone" goes before "__name__", since "Z" is below "_" in ASCII.
    std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // The separators keep the pairs "ab", "c" and "a", "bc" from joining into the same key.
    key.clear();
    for (const auto& [n, val] : kept) {
      key += n;
      key.push_back('\0');
      key += val;
      key.push_back('\0');
    }
    // The value offered is the index the next series will get. A known key keeps its old index, so
    // the series is appended only when the key was new.
    auto [it, fresh] = index.try_emplace(key, out.series.size());
    if (fresh) out.series.push_back(Series{std::move(kept), {}});
    out.series[it->second].samples.push_back(Sample{*v, p.Time * 1000});
  }
  for (Series& s : out.series) {
    // Stable, so samples of the same time stay in the order given and the last of them overwrites
    // the others below.
    std::stable_sort(s.samples.begin(), s.samples.end(),
                     [](const Sample& a, const Sample& b) { return a.timestamp_ms < b.timestamp_ms; });
    // One sample per time: the later one given.
    std::vector<Sample> kept;
    kept.reserve(s.samples.size());
    for (const Sample& smp : s.samples) {
      if (!kept.empty() && kept.back().timestamp_ms == smp.timestamp_ms) {
        kept.back() = smp;
      } else {
        kept.push_back(smp);
      }
    }
    s.samples = std::move(kept);
    out.samples += s.samples.size();
  }
  return out;
}

// A failed exchange, 429 and 5xx may pass, so the same request is worth repeating. Other answers
// outside 2xx, such as 400 or a redirect, would likely meet the same body again, so it is given up
// and cannot block the backlog.
Outcome Judge(const core::Result<collect::HttpAnswer>& answer) {
  if (answer.err) return Outcome::kRetry;
  const unsigned status = answer.value.status;
  if (status >= 200 && status < 300) return Outcome::kDelivered;
  if (status == 429 || status >= 500) return Outcome::kRetry;
  return Outcome::kDropped;
}

std::string EndpointLabel(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  const size_t scheme = url.find("://");
  const size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const size_t path = url.find('/', start);
  const std::string_view authority = url.substr(start, path == std::string_view::npos ? url.npos : path - start);
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + std::string(authority.substr(at + 1)) +
         std::string(path == std::string_view::npos ? std::string_view() : url.substr(path));
}

// ---- encoder ----

core::Result<const Codec*> Codec::Load() {
  // Runs once per process; a failure is remembered too, so a library installed later is found only
  // after a restart.
  static const core::Result<const Codec*> loaded = []() -> core::Result<const Codec*> {
    std::vector<std::string> tried;
    char exe[4096];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    // readlink writes no terminating NUL, so the string is built from the returned length.
    if (n > 0) {
      std::string dir(exe, static_cast<size_t>(n));
      dir.erase(dir.rfind('/') + 1);
      tried.push_back(dir + kLibraryName);
    }
    tried.push_back(std::string(VIGIL_REMOTE_WRITE_LIBDIR) + "/" + kLibraryName);
    std::string why;
    for (const std::string& path : tried) {
      // Missing candidates are passed over except the last, which is opened regardless so that
      // `why` holds the loader's message.
      if (::access(path.c_str(), F_OK) != 0 && &path != &tried.back()) continue;
      core::Result<core::DynLib> lib = core::DynLib::Open(path);
      if (lib.err) {
        why = lib.err.message();
        continue;
      }
      static Api api;
      // The version is asked for only after all three names were bound, since || stops at the
      // first failure.
      if (!lib.value.Bind(api.abi_version, "vnrw_abi_version") || !lib.value.Bind(api.encode, "vnrw_encode") ||
          !lib.value.Bind(api.free, "vnrw_free") || api.abi_version() != VNRW_ABI_VERSION) {
        return core::Error(path + ": not the encoder this agent was built with");
      }
      static const Codec codec(&api);
      return &codec;
    }
    return core::Error("cannot load the remote-write encoder: " + why);
  }();
  return loaded;
}

core::Result<std::string> Codec::Encode(const std::vector<Series>& series) const {
  std::vector<vnrw_label> labels;
  std::vector<vnrw_sample> samples;
  std::vector<vnrw_series> out;
  size_t nl = 0, ns = 0;
  for (const Series& s : series) {
    nl += s.labels.size();
    ns += s.samples.size();
  }
  // The reservations are required, not just faster: `out` stores pointers into both vectors while
  // they are still being filled, and a reallocation would leave these dangling.
  labels.reserve(nl);
  samples.reserve(ns);
  out.reserve(series.size());
  for (const Series& s : series) {
    const size_t l0 = labels.size(), s0 = samples.size();
    for (const auto& [name, value] : s.labels) labels.push_back(vnrw_label{name.c_str(), value.c_str()});
    for (const Sample& smp : s.samples) samples.push_back(vnrw_sample{smp.value, smp.timestamp_ms});
    out.push_back(vnrw_series{labels.data() + l0, s.labels.size(), samples.data() + s0, s.samples.size()});
  }
  char* buf = nullptr;
  size_t len = 0;
  if (api_->encode(out.data(), out.size(), &buf, &len) != 0) return core::Error("encoding the request failed");
  // Copied so that the buffer can go back at once to the library that allocated it.
  std::string body(buf, len);
  api_->free(buf);
  return body;
}

// ---- one endpoint ----

core::Result<EndpointSettings> SettingsFrom(const config::RemoteWriteConfig& c, size_t max_bytes) {
  EndpointSettings s;
  s.url = c.Url;
  if (!(c.Url.starts_with("http://") || c.Url.starts_with("https://"))) {
    return core::Error("remoteWrite url \"" + EndpointLabel(c.Url) + "\" is not http:// or https://");
  }
  // A blank, colon or line break in a name, or a line break in a value, would change how the
  // header block is read, so the endpoint is refused instead of the field being altered.
  for (const auto& [name, value] : c.Headers) {
    const bool bad_name =
        name.empty() || name.find_first_of(":\r\n\t ") != std::string::npos || name.find('\0') != std::string::npos;
    if (bad_name || value.find_first_of("\r\n") != std::string::npos || value.find('\0') != std::string::npos) {
      return core::Error("remoteWrite header \"" + name + "\" is not a valid header field");
    }
    for (std::string_view own : kOwnHeaders) {
      if (SameName(name, own)) return core::Error("remoteWrite header \"" + name + "\" is set by the agent itself");
    }
    s.headers.emplace_back(name, value);
  }
  // Zero or less keeps the default; 7200 becomes 3600.
  if (c.Timeout > 0) s.timeout = std::chrono::seconds(std::min<int64_t>(c.Timeout, 3600));
  s.username = c.BasicAuth.Username;
  s.password_file = c.BasicAuth.PasswordFile;
  s.bearer_token_file = c.BearerTokenFile;
  // Each of the two would fill the Authorization header.
  if (!s.username.empty() && !s.bearer_token_file.empty()) {
    return core::Error("remoteWrite " + EndpointLabel(c.Url) + ": basicAuth and bearerTokenFile exclude each other");
  }
  s.max_bytes = max_bytes;
  return s;
}

// The label is taken from s_, as the argument has been moved from by then; this needs s_ to be
// declared before label_.
Writer::Writer(EndpointSettings settings, const Codec& codec)
    : s_(std::move(settings)), codec_(&codec), label_(EndpointLabel(s_.url)) {
  core::SelfMetrics& m = core::Self();
  m.At(core::self::kRemoteSamples, {label_});
  for (const char* reason : {"network", "server", "refused"}) m.At(core::self::kRemoteFailures, {label_, reason});
  m.At(core::self::kRemoteDropped, {label_});
  m.At(core::self::kRemoteSkipped);
}

void Writer::Offer(const std::vector<wire::Point>& points) {
  if (points.empty()) return;
  size_t add = 0;
  for (const auto& p : points) add += wire::PointBytes(p);
  backlog_.push_back(Batch{++last_seq_, points, add});
  bytes_ += add;
  // Drops the oldest first: with a cap of 100 and batches of 60 and 50 bytes the first goes and 50
  // remain. The newest batch stays even when it alone exceeds the cap.
  while (bytes_ > s_.max_bytes && backlog_.size() > 1) {
    core::Self().Add(core::self::kRemoteDropped, {label_}, static_cast<double>(backlog_.front().points.size()));
    bytes_ -= backlog_.front().bytes;
    backlog_.pop_front();
  }
  // The channel holds one signal. If it is full a wakeup is already pending, so a failed send
  // loses nothing; before Run has started, the batch just waits in the backlog.
  if (wakeup_) (void)wakeup_->try_send(boost::system::error_code{}, 1);
}

// Called for each request, so a replaced password or token file takes effect without a restart. An
// unreadable one makes Run retry, keeping the points.
core::Result<collect::HeaderList> Writer::Headers() const {
  collect::HeaderList h = s_.headers;
  if (!s_.username.empty()) {
    std::string password;
    if (!s_.password_file.empty()) {
      core::Result<std::string> p = ReadSecret(s_.password_file);
      if (p.err) return p.err;
      password = std::move(p.value);
    }
    h.emplace_back("Authorization", "Basic " + Base64(s_.username + ":" + password));
  } else if (!s_.bearer_token_file.empty()) {
    core::Result<std::string> t = ReadSecret(s_.bearer_token_file);
    if (t.err) return t.err;
    h.emplace_back("Authorization", "Bearer " + t.value);
  }
  h.emplace_back("Content-Encoding", "snappy");
  h.emplace_back("Content-Type", "application/x-protobuf");
  h.emplace_back("X-Prometheus-Remote-Write-Version", "0.1.0");
  return h;
}

core::Task<void> Writer::Run() {
  // The channel lives in this coroutine's frame and Offer reaches it through wakeup_; the loop
  // below has no exit, so the frame stays.
  core::Channel<int> wakeup(co_await boost::asio::this_coro::executor, 1);
  wakeup_ = &wakeup;
  std::mt19937_64 random(std::random_device{}() ^ static_cast<uint64_t>(::getpid()));
  std::chrono::steady_clock::duration backoff{};
  bool failing = false;
  for (;;) {
    if (backlog_.empty()) {
      co_await wakeup.async_receive(boost::asio::use_awaitable);
      continue;
    }
    // The oldest batches, up to a request's worth (a larger batch goes whole).
    std::vector<wire::Point> points;
    // Zero means nothing taken yet, which lets the first batch through whatever its size. A
    // sequence number is kept, not a count, because Offer may drop batches during the post: if 1
    // to 3 were sent and 1 and 2 dropped meanwhile, just 3 is removed afterwards.
    uint64_t through = 0;  // the last batch taken
    for (const auto& b : backlog_) {
      // Batches are not split: were the limit 1000, batches of 600, 300 and 200 would send the
      // first two.
      if (through && points.size() + b.points.size() > kMaxSamplesPerRequest) break;
      points.insert(points.end(), b.points.begin(), b.points.end());
      through = b.seq;
    }
    Mapped m = MapPoints(points, wire::InstanceKey());
    Outcome outcome = Outcome::kDelivered;
    std::string why;
    // Without a single numeric point there is nothing to post; the batches count as delivered and
    // leave the backlog.
    if (!m.series.empty()) {
      core::Result<std::string> body = codec_->Encode(m.series);
      core::Result<collect::HeaderList> headers = Headers();
      if (body.err || headers.err) {
        outcome = Outcome::kRetry;
        why = body.err ? body.err.message() : headers.err.message();
      } else {
        collect::HttpLimits limits;
        limits.timeout = s_.timeout;
        limits.max_body = 64 * 1024;
        core::Result<collect::HttpAnswer> answer =
            co_await collect::HttpPost(s_.url, std::move(headers.value), std::move(body.value), limits);
        outcome = Judge(answer);
        if (answer.err) {
          // The URL may carry credentials: the log names the endpoint without them.
          why = answer.err.message();
          // The search resumes behind the inserted label, so the replacement is not scanned again.
          for (size_t at = why.find(s_.url); at != std::string::npos; at = why.find(s_.url, at + label_.size())) {
            why.replace(at, s_.url.size(), label_);
          }
          core::Self().Add(core::self::kRemoteFailures, {label_, "network"});
        } else if (outcome != Outcome::kDelivered) {
          why = "HTTP " + std::to_string(answer.value.status) + ": " +
                std::string(core::TrimSpace(std::string_view(answer.value.body).substr(0, 256)));
          core::Self().Add(core::self::kRemoteFailures, {label_, outcome == Outcome::kRetry ? "server" : "refused"});
        }
      }
    }
    if (outcome == Outcome::kRetry) {
      // Logged for the first failure of a streak only; `failing` also triggers the message when
      // delivery resumes.
      if (!failing) log::Logf("[E] remote write {}: {}; retrying", label_, why);
      failing = true;
      backoff = wire::NextBackoff(backoff);
      co_await core::SleepFor(wire::Jittered(backoff, random()));
      // The batches are still queued, so the next pass picks them again, together with newer ones
      // if they fit.
      continue;
    }
    if (outcome == Outcome::kDropped) {
      log::Logf("[W] remote write {}: {}; {} samples dropped", label_, why, m.samples);
    } else {
      core::Self().Add(core::self::kRemoteSamples, {label_}, static_cast<double>(m.samples));
      if (failing) log::Logf("[I] remote write {}: delivering again", label_);
    }
    failing = false;
    backoff = {};
    // The cap may have dropped some of them meanwhile: what is left of them goes.
    while (!backlog_.empty() && backlog_.front().seq <= through) {
      bytes_ -= backlog_.front().bytes;
      backlog_.pop_front();
    }
  }
}

void StartRemoteWrite(const std::vector<config::RemoteWriteConfig>& configs, size_t max_bytes) {
  if (configs.empty()) return;
  core::Result<const Codec*> codec = Codec::Load();
  if (codec.err) {
    log::Logf("[E] remote write is off: {}", codec.err.message());
    return;
  }
  std::vector<Writer*> writers;
  for (const auto& c : configs) {
    core::Result<EndpointSettings> s = SettingsFrom(c, max_bytes);
    if (s.err) {
      log::Logf("[E] {}; that endpoint is off", s.err.message());
      continue;
    }
    // Both the running coroutine and the tap keep this raw pointer, so the writer must not be
    // deleted.
    auto* w = new Writer(std::move(s.value), *codec.value);  // lives for the process
    writers.push_back(w);
    core::Spawn("remote write " + EndpointLabel(c.Url), w->Run());
    log::Logf("[I] remote write to {}", EndpointLabel(c.Url));
  }
  if (writers.empty()) return;
  // What no endpoint can take is left out (and counted) once, before the backlogs.
  wire::AddPointTap([writers](const std::vector<wire::Point>& points) {
    // Filtering here counts a skipped point once, not once per endpoint, and keeps text from using
    // up the backlogs' byte caps.
    std::vector<wire::Point> numbers;
    numbers.reserve(points.size());
    for (const auto& p : points) {
      if (Number(p.Value)) numbers.push_back(p);
    }
    if (numbers.size() < points.size()) {
      core::Self().Add(core::self::kRemoteSkipped, {}, static_cast<double>(points.size() - numbers.size()));
    }
    for (Writer* w : writers) w->Offer(numbers);
  });
}

}  // namespace vigil::remote
