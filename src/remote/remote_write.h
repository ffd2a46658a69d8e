#pragma once
// Prometheus remote write: every batch of points the agent hands to its
// outbound buffer is also offered to each configured endpoint, which keeps
// a backlog of its own (its own position in the stream: one endpoint being
// down holds up neither the push server nor the other endpoints) and sends
// it as snappy-compressed protobuf WriteRequests, in order.
//
// Mapping: the name is the key with every character outside [a-zA-Z0-9_:]
// replaced by "_" (and "_" put before a leading digit); a "k=v" tag becomes
// label k (its name mapped the same way, without ":"), any other tag label
// "tagN", N its position among the tags (1-based); label "instance" is the
// record's host field. Numbers are sent (true and false as 1 and 0); texts
// and JSON values are left out and counted. A series' samples go in time
// order; of two samples of one series at one time, the later one is sent.
//
// Answers: 2xx delivered; 429, 5xx and network errors are retried with the
// outbound buffer's backoff; any other 4xx drops the request (counted and
// logged). The encoder lives in a shared object loaded only when remote
// write is configured, so an agent without it maps neither it nor the
// protobuf and snappy libraries.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "collect/http_get.h"
#include "config/models.h"
#include "core/channel.h"
#include "core/result.h"
#include "core/scheduler.h"
#include "remote/codec/codec.h"
#include "wire/point.h"

namespace vigil::remote {

// ---- mapping, free of I/O ----

std::string MetricName(std::string_view key);
std::string LabelName(std::string_view name);

struct Sample {
  double value = 0;
  int64_t timestamp_ms = 0;
};
struct Series {
  std::vector<std::pair<std::string, std::string>> labels;  // sorted by name
  std::vector<Sample> samples;                              // in time order
};
struct Mapped {
  std::vector<Series> series;
  size_t samples = 0;
  uint64_t skipped = 0;  // points whose value is not a number
};
// `instance`: the host field of points without a replacement UUID.
Mapped MapPoints(const std::vector<wire::Point>& points, std::string_view instance);

// What to do with a request after its answer (or failure).
enum class Outcome { kDelivered, kRetry, kDropped };
Outcome Judge(const core::Result<collect::HttpAnswer>& answer);

// The endpoint's name in figures and log lines: the URL without user
// information, query or fragment.
std::string EndpointLabel(std::string_view url);

// ---- the encoder ----

// Packs and compresses a WriteRequest. Load() binds the shared object once
// per process: next to the agent's executable, else in the installed
// library directory. The error names what was tried and why it failed.
class Codec {
 public:
  struct Api {
    decltype(&::vnrw_abi_version) abi_version = nullptr;
    decltype(&::vnrw_encode) encode = nullptr;
    decltype(&::vnrw_free) free = nullptr;
  };
  static core::Result<const Codec*> Load();
  // Over functions already bound (tests link them in).
  explicit Codec(const Api* api) : api_(api) {}
  core::Result<std::string> Encode(const std::vector<Series>& series) const;

 private:
  const Api* api_;
};

// ---- one endpoint ----

struct EndpointSettings {
  std::string url;
  collect::HeaderList headers;  // the configured ones, checked
  std::chrono::milliseconds timeout{30000};
  std::string username, password_file, bearer_token_file;
  size_t max_bytes = size_t{16} << 20;  // backlog cap
};
// The settings of a configured endpoint: headers with CR, LF or NUL, or
// naming a header the protocol sets, are refused (error).
core::Result<EndpointSettings> SettingsFrom(const config::RemoteWriteConfig& c, size_t max_bytes);

// Points per request at most.
inline constexpr size_t kMaxSamplesPerRequest = 2000;

class Writer {
 public:
  Writer(EndpointSettings settings, const Codec& codec);
  // Copies the batch into the backlog; past the cap the oldest batches go
  // (counted). Scheduler thread.
  void Offer(const std::vector<wire::Point>& points);
  // Sends the backlog for ever.
  core::Task<void> Run();

  size_t backlog_bytes() const { return bytes_; }

 private:
  core::Result<collect::HeaderList> Headers() const;

  EndpointSettings s_;
  const Codec* codec_;
  std::string label_;
  struct Batch {
    uint64_t seq = 0;
    std::vector<wire::Point> points;
    size_t bytes = 0;
  };
  std::deque<Batch> backlog_;
  uint64_t last_seq_ = 0;
  size_t bytes_ = 0;
  core::Channel<int>* wakeup_ = nullptr;
};

// Loads the encoder and starts a writer per configured endpoint, fed from
// the outbound buffer's hand-off. Logs and does nothing more when the
// encoder cannot be loaded.
void StartRemoteWrite(const std::vector<config::RemoteWriteConfig>& configs, size_t max_bytes);

}  // namespace vigil::remote
