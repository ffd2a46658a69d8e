/*
 * Both readers open lazily through OpenForReading, keep the descriptor in fd_ with -1 meaning
 * closed, and fetch bytes with pread at explicit offsets, so the descriptor's own position plays
 * no part. ProcFile grows one buffer until the whole text fits, while ProcLines moves a fixed
 * buffer along the file and carries an unfinished line over to the next chunk. A changed path or a
 * failed pread closes the descriptor, and the next pass opens again.
 */
#include "core/proc_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "core/text.h"

namespace vigil::core {
namespace {

// Enough for /proc/stat of a small machine in one pread.
constexpr size_t kInitialSize = 8192;

}  // namespace

Result<int> OpenForReading(const std::string& path, bool* missing) {
  if (missing) *missing = false;
  int fd;
  do {
    // O_NONBLOCK lets the open of a FIFO without a writer return at once, so the type check below
    // gets to refuse it. O_CLOEXEC keeps the descriptor out of programs started by exec.
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (missing) *missing = errno == ENOENT;
    return Error("open " + path + ": " + ErrnoText(errno));
  }
  struct stat st {};
  // The type is taken from the open descriptor, not the path, so it describes the very file that
  // will be read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error("open " + path + ": not a regular file");
  }
  return fd;
}

ProcFile::ProcFile(std::string path, size_t max_size) : path_(std::move(path)), max_size_(max_size) {}

ProcFile::~ProcFile() { Close(); }

ProcFile::ProcFile(ProcFile&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      single_read_(other.single_read_),
      max_size_(other.max_size_),
      buf_(std::move(other.buf_)) {}

ProcFile& ProcFile::operator=(ProcFile&& other) noexcept {
  if (this != &other) {
    // The old descriptor must go before fd_ is overwritten, or it would leak; without the self
    // check, a self-assignment would close the descriptor it means to keep.
    Close();
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
    single_read_ = other.single_read_;
    max_size_ = other.max_size_;
    buf_ = std::move(other.buf_);
  }
  return *this;
}

void ProcFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void ProcFile::SetPath(std::string_view path) {
  if (path == path_) return;
  Close();
  path_.assign(path);
}

Result<std::string_view> ProcFile::Read() {
  if (fd_ < 0) {
    auto fd = OpenForReading(path_);
    if (fd.err) return fd.err;
    fd_ = fd.value;
  }
  // One byte of room beyond the limit tells "exactly at the limit" apart
  // from "longer".
  size_t n = 0;
  for (;;) {
    if (n == buf_.size()) {
      if (buf_.size() > max_size_) {
        return Error("read " + path_ + ": file larger than " + std::to_string(max_size_) + " bytes");
      }
      // With the default limit the buffer goes 8192, 16384 and so on to 1048576, then 1048577
      // instead of doubling. A file of exactly 1048576 bytes leaves one byte free and ends on a
      // zero read.
      buf_.resize(std::min(std::max(buf_.size() * 2, kInitialSize), max_size_ + 1));
    }
    ssize_t got = ::pread(fd_, buf_.data() + n, buf_.size() - n, static_cast<off_t>(n));
    if (got < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may change errno.
      int err = errno;
      Close();
      return Error("read " + path_ + ": " + ErrnoText(err));
    }
    if (got == 0) break;
    n += static_cast<size_t>(got);
    if (single_read_ && n < buf_.size()) break;
  }
  return std::string_view(buf_.data(), n);
}

ProcLines::~ProcLines() { Close(); }

void ProcLines::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Error ProcLines::ForEachLine(const std::string& path, const std::function<Error(std::string_view)>& fn, bool* missing) {
  if (missing) *missing = false;
  if (path != path_) {
    Close();
    path_ = path;
  }
  if (fd_ < 0) {
    auto fd = OpenForReading(path_, missing);
    if (fd.err) return fd.err;
    fd_ = fd.value;
  }
  buf_.resize(kChunk);
  size_t have = 0;  // an unfinished line at the start of the buffer
  size_t offset = 0;
  bool skipping = false;  // inside a line that did not fit
  for (;;) {
    if (offset >= kMaxSize) {
      Close();
      return Error("read " + path_ + ": file larger than " + std::to_string(kMaxSize) + " bytes");
    }
    ssize_t got = ::pread(fd_, buf_.data() + have, buf_.size() - have, static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      Close();
      return Error("read " + path_ + ": " + ErrnoText(err));
    }
    if (got == 0) break;
    offset += static_cast<size_t>(got);
    const size_t end = have + static_cast<size_t>(got);
    size_t start = 0;
    while (const void* nl = std::memchr(buf_.data() + start, '\n', end - start)) {
      const size_t pos = static_cast<size_t>(static_cast<const char*>(nl) - buf_.data());
      if (!skipping) {
        // The view points into buf_, which later reads overwrite, so fn must copy what it wants to
        // keep.
        if (Error e = fn(std::string_view(buf_.data() + start, pos - start))) return e;
      }
      // The line feed just found ends the over-long line, so delivery resumes with the line after
      // it.
      skipping = false;
      start = pos + 1;
    }
    // For a chunk "ab\ncd", "ab" was delivered, start is 3 and have is 2; "cd" moves to the front
    // and the next read lands behind it.
    have = end - start;
    // The buffer is full without a single line feed. Dropping its bytes here makes room to read
    // on; otherwise pread would be asked for zero bytes and the pass would take that for the end
    // of the file.
    if (have == buf_.size()) {
      if (long_lines_ == LongLine::kError) {
        return Error("read " + path_ + ": a line longer than " + std::to_string(kChunk) + " bytes");
      }
      skipping = true;
      have = 0;
    } else if (start > 0 && have > 0) {
      std::memmove(buf_.data(), buf_.data() + start, have);
    }
  }
  if (have > 0 && !skipping) return fn(std::string_view(buf_.data(), have));
  return {};
}

}  // namespace vigil::core
