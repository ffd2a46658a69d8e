#include "core/proc_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "core/text.h"

namespace vigil::core {
namespace {

// Enough for /proc/stat of a small machine in one pread.
constexpr size_t kInitialSize = 8192;

}  // namespace

ProcFile::ProcFile(std::string path) : path_(std::move(path)) {}

ProcFile::~ProcFile() { Close(); }

ProcFile::ProcFile(ProcFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)), buf_(std::move(other.buf_)) {}

ProcFile& ProcFile::operator=(ProcFile&& other) noexcept {
  if (this != &other) {
    Close();
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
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
    int fd;
    do {
      fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return Error("open " + path_ + ": " + ErrnoText(errno));
    fd_ = fd;
  }
  // One byte of room beyond the limit tells "exactly at the limit" apart
  // from "longer".
  size_t n = 0;
  for (;;) {
    if (n == buf_.size()) {
      if (buf_.size() > kMaxSize) {
        return Error("read " + path_ + ": file larger than " + std::to_string(kMaxSize) + " bytes");
      }
      buf_.resize(std::min(std::max(buf_.size() * 2, kInitialSize), kMaxSize + 1));
    }
    ssize_t got = ::pread(fd_, buf_.data() + n, buf_.size() - n, static_cast<off_t>(n));
    if (got < 0) {
      if (errno == EINTR) continue;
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

}  // namespace vigil::core
