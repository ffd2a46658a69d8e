#pragma once
// vigil-nox-sink: a stand-in monitoring server that takes the agent's framed
// requests, writes each one as a JSON line and answers the requests that
// expect an answer. Everything runs on the scheduler thread (core::Loop()).

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/scheduler.h"

namespace vigil::sink {

// ---- requests and output lines ----

// A frame body as a request: an error unless it is one JSON object.
core::Result<nlohmann::ordered_json> ParseRequest(std::string_view body);

// The request's "request" member, or "" when it has none that is a string.
std::string RequestName(const nlohmann::ordered_json& request);

// RFC 3339 in UTC with milliseconds, e.g. "2026-12-15T02:30:00.123Z"; finer
// parts of a second are cut off, not rounded.
std::string FormatArrival(std::chrono::system_clock::time_point t);

// One output line, without line feed:
//   {"time":"<arrival>","peer":"<peer>","request":<request as received>}
// Members of the request keep their order; < > & stay as they are.
std::string OutputLine(std::chrono::system_clock::time_point arrival, std::string_view peer,
                       const nlohmann::ordered_json& request);

// ---- answers ----

// The bodies sent back to the two requests that get an answer, as JSON text.
struct Answers {
  std::string get_config;
  std::string report;
};

// {"response":"success"} for both.
Answers DefaultAnswers();

// Reads an answer file: one JSON object answers both requests, unless it has
// a "get config" or "report" member; then those members (objects) are the
// separate answers and a request without one gets the default.
core::Result<Answers> ParseAnswers(std::string_view text);

// The answer to a request, or nullopt when the request gets none.
std::optional<std::string> SelectAnswer(const Answers& answers, std::string_view request);

// What decides whether an answer file is read again.
struct FileStamp {
  int stat_errno = 0;  // non-zero when the file could not be looked at
  int64_t mtime_ns = 0;
  int64_t size = 0;
  bool operator==(const FileStamp&) const = default;
};
// The file's stamp now; stat_errno tells why there is none.
FileStamp StampOf(const std::string& path);

// The answers of an optional file, read again whenever its stamp changes.
// A file that cannot be read or parsed is logged once per change, and the
// last good answers (at first the defaults) stay in use.
class AnswerFile {
 public:
  explicit AnswerFile(std::string path);  // "" answers the defaults
  std::optional<std::string> For(std::string_view request);
  // Reads the file now if its stamp changed since the last look.
  void Refresh();

 private:
  std::string path_;
  std::optional<FileStamp> seen_;
  Answers answers_ = DefaultAnswers();
};

// ---- server ----

// Receives every output line; called on the scheduler thread.
using LineWriter = std::function<void(std::string_view line)>;

struct ServerOptions {
  std::string answer_path;  // "" answers the defaults
  LineWriter write_line;
  // A connection without a byte for this long is closed.
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(60);
  // Connections beyond this many are closed as soon as they are accepted.
  size_t max_connections = 256;
};

struct ServerState;  // shared by the accept loop and its connections

// Serves frames on the scheduler: one coroutine per connection, each reading
// frames until the peer closes. A bad frame or body is logged with the peer
// and ends only that connection.
class Server {
 public:
  explicit Server(ServerOptions opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds "host:port", ":port" or "[v6]:port" (port 0 picks one); the error
  // text names the address.
  core::Error Listen(const std::string& addr);
  // The bound address as "ip:port", after Listen succeeded.
  std::string LocalAddress() const;
  uint16_t Port() const;

  // Accepts connections until the listener fails; returns that failure.
  // The task keeps what the connections need alive, so the Server object
  // itself may go away first.
  core::Task<core::Error> Run();

 private:
  std::shared_ptr<ServerState> state_;
};

}  // namespace vigil::sink
