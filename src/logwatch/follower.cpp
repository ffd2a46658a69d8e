#include "logwatch/follower.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.h"
#include "core/text.h"

namespace vigil::logwatch {
namespace {

std::string DirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

FileFollower::FileFollower(std::string path, std::chrono::steady_clock::duration first_retry)
    : path_(std::move(path)), first_retry_(first_retry) {
  // The directory is watched for the file leaving it; without inotify the
  // follower still notices rotation by comparing inodes.
  inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_ >= 0 && ::inotify_add_watch(inotify_, DirOf(path_).c_str(), IN_MOVED_FROM | IN_DELETE) < 0) {
    ::close(inotify_);
    inotify_ = -1;
  }
}

FileFollower::~FileFollower() {
  Close();
  if (inotify_ >= 0) ::close(inotify_);
}

void FileFollower::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int FileFollower::TryOpen() {
  // Non-blocking, so a FIFO under the name cannot hold the scheduler until a
  // writer appears; regular files ignore the flag.
  int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    if (!told_not_regular_) {
      told_not_regular_ = true;
      log::Logf("[W] log file {} is not a regular file; waiting for one", path_);
    }
    return EINVAL;
  }
  told_not_regular_ = false;
  fd_ = fd;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  offset_ = 0;
  opened_once_ = true;
  return 0;
}

core::Error FileFollower::OpenNow() {
  if (fd_ >= 0) return {};
  int err = TryOpen();
  if (err == 0 || err == ENOENT || err == EINVAL) return {};
  return core::Error("open " + path_ + ": " + core::ErrnoText(err));
}

core::Task<core::Error> FileFollower::Open() {
  auto wait = first_retry_;
  std::string last;
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (attempt > 0) {
      co_await core::SleepFor(wait);
      wait *= 2;
    }
    int err = TryOpen();
    if (err == 0) co_return core::Error();
    last = err == EINVAL ? path_ + " is not a regular file" : "open " + path_ + ": " + core::ErrnoText(err);
  }
  co_return core::Error("can't open log file " + path_ + ": " + last);
}

// Inside an over-long line every byte up to the newline is dropped, so a
// hole of a sparse file (zeros, no newline) can be stepped over unread.
void FileFollower::SkipHole() {
  off_t data = ::lseek(fd_, offset_, SEEK_DATA);
  if (data > offset_) {
    offset_ = data;
  } else if (data < 0 && errno == ENXIO) {  // a hole up to the end
    struct stat st;
    if (::fstat(fd_, &st) == 0 && st.st_size > offset_) offset_ = st.st_size;
  }
}

bool FileFollower::Rotated() {
  bool moved = false;
  if (inotify_ >= 0) {
    alignas(inotify_event) char buf[4096];
    const std::string base = BaseOf(path_);
    for (;;) {
      ssize_t n = ::read(inotify_, buf, sizeof buf);
      if (n <= 0) break;
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        if (ev->len > 0 && base == ev->name) moved = true;
        p += sizeof(inotify_event) + ev->len;
      }
    }
  }
  if (moved) return true;
  struct stat by_name;
  if (::stat(path_.c_str(), &by_name) != 0) return true;              // gone
  if (by_name.st_dev != dev_ || by_name.st_ino != ino_) return true;  // replaced
  struct stat open_st;
  return ::fstat(fd_, &open_st) == 0 && open_st.st_size < offset_;  // truncated
}

bool FileFollower::TakeLine(std::string& out) {
  size_t nl = pending_.find('\n');
  if (nl == std::string::npos) return false;
  out.assign(pending_, 0, nl);
  pending_.erase(0, nl + 1);
  return true;
}

core::Task<FileFollower::Read> FileFollower::Next() {
  if (!failed_.empty()) co_return Read{Status::kError, failed_};
  constexpr size_t kChunk = 65536;
  if (!buf_) buf_ = std::make_unique<char[]>(kChunk);
  auto ex = co_await boost::asio::this_coro::executor;
  std::string line;
  for (;;) {
    if (dropping_) {  // skipping the rest of an over-long line
      size_t nl = pending_.find('\n');
      if (nl == std::string::npos) {
        pending_.clear();
      } else {
        pending_.erase(0, nl + 1);
        dropping_ = false;
      }
    }
    if (!dropping_ && TakeLine(line)) co_return Read{Status::kLine, std::move(line)};
    if (fd_ < 0) {
      if (core::Error e = co_await Open(); e) {
        failed_ = e.message();
        co_return Read{Status::kError, failed_};
      }
    }
    if (dropping_) SkipHole();
    ssize_t n = ::pread(fd_, buf_.get(), kChunk, offset_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::string err = "read " + path_ + ": " + core::ErrnoText(errno);
      co_return Read{Status::kError, err};
    }
    if (n == 0) {
      if (Rotated()) {
        // The new file is read from its beginning; a partial line of the
        // old one is complete as far as it will ever be.
        Close();
        if (!pending_.empty() && !dropping_) {
          line.swap(pending_);
          pending_.clear();
          co_return Read{Status::kLine, std::move(line)};
        }
        pending_.clear();
        dropping_ = false;
        continue;
      }
      co_return Read{Status::kEof, {}};
    }
    offset_ += n;
    pending_.append(buf_.get(), static_cast<size_t>(n));
    if (!dropping_ && pending_.size() > kMaxLine && pending_.find('\n') > kMaxLine) {
      // Keep the first kMaxLine bytes as the line and skip to its newline.
      line.assign(pending_, 0, kMaxLine);
      pending_.erase(0, kMaxLine);
      dropping_ = true;
      co_return Read{Status::kLine, std::move(line)};
    }
    // A long run without a newline must not hold the scheduler.
    co_await boost::asio::post(ex, boost::asio::use_awaitable);
  }
}

}  // namespace vigil::logwatch
