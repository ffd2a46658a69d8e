/*
 * Two readers turn raw log lines into Log records: each reads a line, translates it, drops what is
 * older than the start time and sends the rest to a channel. Watch opens the source itself, so
 * that an open failure goes back to the caller, and then spawns the reader task. Watcher and task
 * share one state object through a shared_ptr; destroying the watcher only sets `stop`, and the
 * state lives until the task has ended too. SetRules swaps the translator inside that state
 * without a lock, which relies on callers running on the same loop thread as the reader.
 */
#include "logwatch/watchers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "core/host_paths.h"
#include "core/log.h"
#include "core/self_metrics.h"
#include "core/text.h"
#include "logwatch/follower.h"
#include "logwatch/kmsg_record.h"
#include "logwatch/start_time.h"
#include "logwatch/template.h"
#include "logwatch/translator.h"

namespace vigil::logwatch {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::system_clock;

// Microseconds since the epoch in decimal, for the debug lines: 1.5 s after the epoch gives
// "1500000".
std::string TimeText(Clock::time_point t) {
  return std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count());
}

// Start time of a watcher, or the end of the process.
Clock::time_point StartTimeOrDie(const WatcherConfig& cfg, std::chrono::nanoseconds* uptime_out) {
  auto uptime = GetUptimeDuration();
  if (uptime.err) {
    log::Logf("failed to get uptime: {}", uptime.err.message());
    std::exit(1);
  }
  auto start = GetStartTime(Clock::now(), uptime.value, cfg.Lookback, cfg.Delay);
  if (start.err) {
    log::Logf("failed to get start time: {}", start.err.message());
    std::exit(1);
  }
  // The kernel watcher passes null here; the file watcher needs the uptime to work out its boot
  // time.
  if (uptime_out) *uptime_out = uptime.value;
  return start.value;
}

// ---- kernel watcher ----

struct KmsgState {
  KmsgState(const WatcherConfig& c, Clock::time_point start)
      : cfg(c), start_time(start), translator(c.MessageConfigs, /*log_unmatched=*/true), ch(core::Loop(), 100) {}
  WatcherConfig cfg;
  Clock::time_point start_time;
  Translator translator;
  // Watch hands out a pointer to this member, so that pointer is good only while the watcher or
  // its reader still holds the state.
  LogChannel ch;
  // -1 until Watch opens the source; the reader closes it and sets it back to -1.
  int fd = -1;
  bool stop = false;
};

// The record to queue, if any.
std::optional<Log> HandleRecord(KmsgState& st, std::string_view bytes, Clock::time_point boot) {
  // Looked up once and shared by every kernel watcher in the process. It is raised before parsing,
  // so malformed, empty and too old records count as well.
  static double& lines = core::Self().At(core::self::kLogLines, {"kmsg"});
  ++lines;
  auto rec = ParseKmsgRecord(bytes, boot);
  if (rec.err) {
    log::Logf("[W]unable to parse kmsg message {}: {}", Quote(bytes), rec.err.message());
    return std::nullopt;
  }
  if (log::DebugEnabled()) log::Logf("got kernel message: {}", rec.value.ToString());
  // The line feed ends the record; it is not part of the text.
  if (!rec.value.Message.empty() && rec.value.Message.back() == '\n') rec.value.Message.pop_back();
  // Tested after the line feed is gone, so a text of just "\n" is dropped too.
  if (rec.value.Message.empty()) return std::nullopt;
  // Done before translation, so old records cost no rule matching. A record stamped exactly at the
  // start time is kept.
  if (rec.value.Timestamp < st.start_time) {
    if (log::DebugEnabled()) {
      log::Logf("Throwing away msg {} before start time: {} < {}", Quote(rec.value.Message),
                TimeText(rec.value.Timestamp), TimeText(st.start_time));
    }
    return std::nullopt;
  }
  auto translated = st.translator.Translate(rec.value.Message, rec.value.Timestamp);
  if (translated.err) {
    if (log::DebugEnabled()) log::Logf("translate kernel message go error: {}", translated.err.message());
    return std::nullopt;
  }
  if (log::DebugEnabled()) log::Logf("send kernel message: {}", translated.value.ToString());
  // The explicit move matters: `value` is a member of a local, which a plain return would copy.
  return std::move(translated.value);
}

// Waits while the queue is full: a flood of one kind of record must not
// push out the others. Meanwhile the kernel's ring buffer holds the backlog;
// what it overwrites is reported by the next read. False once the queue is closed.
core::Task<bool> Queue(KmsgState& st, std::optional<Log> record) {
  // A record that HandleRecord dropped counts as success, so the reader goes on to the next one.
  if (!record) co_return true;
  // With room in the queue this avoids suspending. The same record is moved again below, so the
  // code relies on a failed try_send leaving it untouched.
  if (st.ch.try_send(boost::system::error_code{}, std::move(*record))) co_return true;
  boost::system::error_code ec;
  co_await st.ch.async_send(boost::system::error_code{}, std::move(*record),
                            asio::redirect_error(asio::use_awaitable, ec));
  if (ec) log::Logln("send kernel message to channel failed.");
  co_return !ec;
}

// The pointer is taken by value so that the coroutine frame keeps the state alive across
// suspensions, even when the watcher is already gone.
core::Task<void> KmsgReader(std::shared_ptr<KmsgState> st) {
  auto ex = co_await asio::this_coro::executor;
  // The records count microseconds on the kernel's monotonic clock; its
  // offset to the wall clock, read to the nanosecond, dates them. (Whole
  // seconds of uptime would date fresh records up to a second too early and
  // drop them as older than the start.)
  Clock::time_point boot =
      Clock::now() - std::chrono::duration_cast<Clock::duration>(std::chrono::steady_clock::now().time_since_epoch());

  struct stat sb;
  ::fstat(st->fd, &sb);
  const bool record_per_read = S_ISCHR(sb.st_mode);  // the kernel's device
  // epoll refuses regular files, so only other sources can be waited on for readiness.
  const bool pollable = !S_ISREG(sb.st_mode);
  // The descriptor is watched for readiness only; reads stay plain reads.
  asio::posix::stream_descriptor watch(ex, ::dup(st->fd));
  // The start of a line whose line feed has not been read yet; unused for the device, where each
  // read is a whole record.
  std::string pending;
  // A read from the kernel's device fails with EINVAL if the record does not fit, so this bounds
  // the record size there. For other sources it is only the chunk size.
  std::array<char, 8192> buf;
  int since_yield = 0;
  for (;;) {
    if (st->stop) {
      log::Logln("Stop watching kernel log");
      break;
    }
    ssize_t n = ::read(st->fd, buf.data(), buf.size());
    if (n < 0) {
      int err = errno;
      if (err == EINTR) continue;
      // The descriptor is non-blocking, so a source with nothing to read ends up here. The task
      // suspends, then checks `stop` and reads again.
      if (err == EAGAIN) {
        boost::system::error_code ec;
        if (pollable) {
          co_await watch.async_wait(asio::posix::stream_descriptor::wait_read,
                                    asio::redirect_error(asio::use_awaitable, ec));
        } else {
          co_await core::SleepFor(std::chrono::milliseconds(200));
        }
        continue;
      }
      // The kernel returns this when the record at the reader's position was overwritten, and
      // moves the position to the oldest one it still has, so reading again is enough to resume.
      if (err == EPIPE) {
        log::Logln("[W]short read from kmsg; skipping");
        continue;
      }
      log::Logf("[E]error reading /dev/kmsg: {}", core::ErrnoText(err));
      log::Logln("Kmsg channel closed");
      break;
    }
    // A FIFO gives zero bytes once no process holds it open for writing; the reader then ends
    // instead of waiting for a new writer.
    if (n == 0) {
      log::Logln("[I]kmsg reader closed, shutting down");
      log::Logln("Kmsg channel closed");
      break;
    }
    bool open = true;
    if (record_per_read) {
      std::optional<Log> record = HandleRecord(*st, std::string_view(buf.data(), static_cast<size_t>(n)), boot);
      open = co_await Queue(*st, std::move(record));
      // Dropped records count too: Queue returns for them without suspending, so a long run of
      // them would otherwise hold the thread.
      ++since_yield;
    } else {
      pending.append(buf.data(), static_cast<size_t>(n));
      size_t pos = 0;
      // Cuts whole lines out of `pending`, line feed included. With "a\nbc\nd" it handles "a\n"
      // (pos 0, nl 1) and "bc\n" (pos 2, nl 4), stops at pos 5, and the erase below leaves "d" for
      // the next chunk.
      for (size_t nl; open && (nl = pending.find('\n', pos)) != std::string::npos; pos = nl + 1) {
        std::optional<Log> record = HandleRecord(*st, std::string_view(pending).substr(pos, nl - pos + 1), boot);
        open = co_await Queue(*st, std::move(record));
        ++since_yield;
      }
      pending.erase(0, pos);
      if (pending.size() > 65536) pending.clear();  // no record is that long
    }
    if (!open) break;
    // A flood must not starve the agent's other tasks.
    if (since_yield >= 64) {
      since_yield = 0;
      co_await asio::post(ex, asio::use_awaitable);
    }
  }
  // Closes the descriptor from Watch only; `watch` owns its duplicate and closes that one itself
  // when the coroutine frame is destroyed.
  if (::close(st->fd) != 0) log::Logf("Failed to close kmsg parser: {}", core::ErrnoText(errno));
  st->fd = -1;
  st->ch.close();
}

// The start time is fixed at construction, not at Watch, so records written between the two are
// still new enough by their stamp.
class KmsgWatcher : public LogWatcher {
 public:
  KmsgWatcher(const WatcherConfig& cfg, const core::HostPaths& paths) : path_(paths.Root("/dev/kmsg")) {
    Clock::time_point start = StartTimeOrDie(cfg, nullptr);
    st_ = std::make_shared<KmsgState>(cfg, start);
  }
  ~KmsgWatcher() override { st_->stop = true; }

  core::Result<LogChannel*> Watch() override {
    // A second call returns the same queue instead of starting a second reader. After a failed
    // call `started_` is still false, so Watch can be tried again.
    if (started_) return &st_->ch;
    const std::string& path = path_;
    // Without O_NONBLOCK an empty source would block the whole loop thread in read, and opening a
    // FIFO would wait for a writer.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return core::Error("failed to create kmsg parser: open " + path + ": " + core::ErrnoText(errno));
    struct stat sb;
    ::fstat(fd, &sb);
    // Only records written from now on; a FIFO has nothing to skip.
    if (!S_ISFIFO(sb.st_mode) && ::lseek(fd, 0, SEEK_END) < 0) {
      // Not fatal: older records are then read, but the start-time check in HandleRecord still
      // drops them.
      log::Logf("kmsg could not tail: {}", core::ErrnoText(errno));
    }
    // Set before the spawn, because the reader takes the descriptor over and closes it.
    st_->fd = fd;
    started_ = true;
    core::Spawn("kmsg reader", KmsgReader(st_));
    return &st_->ch;
  }

  void Stop() override { st_->stop = true; }

  // A record already translated, even one still waiting for room in the queue, keeps the result of
  // the old rules.
  void SetRules(const WatcherConfig& cfg) override {
    st_->translator = Translator(cfg.MessageConfigs, /*log_unmatched=*/true);
    st_->cfg.MessageConfigs = cfg.MessageConfigs;
  }

 private:
  std::string path_;  // /dev/kmsg under the host root
  std::shared_ptr<KmsgState> st_;
  bool started_ = false;
};

// ---- file watcher ----

struct FileState {
  FileState(const WatcherConfig& c, Clock::time_point start, Clock::time_point boot)
      : cfg(c),
        start_time(start),
        boot(boot),
        translator(c.PluginConfig, c.MessageConfigs, boot),
        follower(c.LogPath),
        ch(core::Loop(), 1000) {}
  WatcherConfig cfg;
  Clock::time_point start_time;
  // Kept because SetRules passes it to each new translator, so uptime stamps have the same base
  // before and after a reload.
  Clock::time_point boot;
  FileTranslator translator;
  FileFollower follower;
  LogChannel ch;
  bool stop = false;
};

core::Task<void> FileReader(std::shared_ptr<FileState> st) {
  for (;;) {
    if (st->stop) {
      log::Logln("Stop watching filelog");
      break;
    }
    auto r = co_await st->follower.Next();
    if (r.status == FileFollower::Status::kError) {
      // With kError, `line` holds the error text, not a log line.
      log::Logf("[E] Exiting filelog watch with error: {}", r.line);
      break;
    }
    if (r.status == FileFollower::Status::kEof) {
      // At the end of the file the reader polls, so a new line or a stop request can wait about
      // half a second.
      co_await core::SleepFor(std::chrono::milliseconds(500));
      continue;
    }
    static double& lines = core::Self().At(core::self::kLogLines, {"file"});
    ++lines;
    auto translated = st->translator.Translate(r.line);
    if (translated.err) {
      if (log::DebugEnabled()) log::Logf("[W] Unable to parse line: {}, {}", Quote(r.line), translated.err.message());
      continue;
    }
    // The time stands inside the line, so this check can only follow translation, unlike in the
    // kernel reader.
    if (translated.value.Timestamp < st->start_time) {
      if (log::DebugEnabled()) {
        log::Logf("Throwing away msg {} before start time: {} < {}\n", Quote(translated.value.Message),
                  TimeText(translated.value.Timestamp), TimeText(st->start_time));
      }
      continue;
    }
    boost::system::error_code ec;
    // While the queue is full, unread lines simply stay in the file. An error means the queue was
    // closed, which ends the reader.
    co_await st->ch.async_send(boost::system::error_code{}, std::move(translated.value),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  st->follower.Close();
  st->ch.close();
}

class FileWatcher : public LogWatcher {
 public:
  explicit FileWatcher(const WatcherConfig& cfg) {
    std::chrono::nanoseconds uptime{};
    Clock::time_point start = StartTimeOrDie(cfg, &uptime);
    // Boot time is now minus uptime: at 10:00:00 with 3600 s of uptime it is 09:00:00, so an
    // uptime stamp of 60.0 means 09:01:00.
    st_ = std::make_shared<FileState>(cfg, start, Clock::now() - uptime);
  }
  ~FileWatcher() override { st_->stop = true; }

  core::Result<LogChannel*> Watch() override {
    if (started_) return &st_->ch;
    const std::string& path = st_->cfg.LogPath;
    if (path.empty()) return core::Error("unexpected empty log path");
    struct stat sb;
    // Checked apart from opening, so a missing file gets a different message from one that exists
    // but cannot be opened.
    if (::stat(path.c_str(), &sb) != 0) {
      return core::Error("failed to stat the file " + Quote(path) + ": stat " + path + ": " + core::ErrnoText(errno));
    }
    if (core::Error e = st_->follower.OpenNow(); e) {
      return core::Error("failed to tail the file " + Quote(path) + ": " + e.message());
    }
    log::Logln("Start watching filelog");
    started_ = true;
    core::Spawn("filelog " + path, FileReader(st_));
    return &st_->ch;
  }

  void Stop() override { st_->stop = true; }

  // The time settings belong to the translator, so they change together with the rules. LogPath,
  // Lookback and Delay in `cfg` are ignored.
  void SetRules(const WatcherConfig& cfg) override {
    st_->translator = FileTranslator(cfg.PluginConfig, cfg.MessageConfigs, st_->boot);
    st_->cfg.PluginConfig = cfg.PluginConfig;
    st_->cfg.MessageConfigs = cfg.MessageConfigs;
  }

 private:
  std::shared_ptr<FileState> st_;
  bool started_ = false;
};

}  // namespace

std::unique_ptr<LogWatcher> NewKmsgWatcher(const WatcherConfig& cfg, const core::HostPaths& paths) {
  return std::make_unique<KmsgWatcher>(cfg, paths);
}

std::unique_ptr<LogWatcher> NewSyslogWatcherOrDie(const WatcherConfig& cfg) {
  return std::make_unique<FileWatcher>(cfg);
}

}  // namespace vigil::logwatch
