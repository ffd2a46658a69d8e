#pragma once
// Follows a log file by name across rotation: reads it from its beginning,
// and when the file is moved away, deleted or truncated, opens it again by
// name and reads the new file from its beginning. Opening is retried after
// 0.1 s, doubling up to 25.6 s (ten attempts); then reads fail for good.
//
// Only regular files are followed: a FIFO, device or directory under the
// name is logged and retried like a missing file (opening never waits for a
// FIFO's writer). Reading yields to other tasks after every 64 KiB chunk, and
// the rest of an over-long line is skipped once, holes of a sparse file
// without reading them.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>

#include "core/result.h"
#include "core/scheduler.h"

namespace vigil::logwatch {

class FileFollower {
 public:
  // Longest line kept; the rest of a longer line is dropped up to its newline.
  static constexpr size_t kMaxLine = 1 << 20;

  explicit FileFollower(std::string path,
                        std::chrono::steady_clock::duration first_retry = std::chrono::milliseconds(100));
  ~FileFollower();
  FileFollower(const FileFollower&) = delete;
  FileFollower& operator=(const FileFollower&) = delete;

  enum class Status { kLine, kEof, kError };
  struct Read {
    Status status;
    std::string line;  // kLine: without its newline; kError: the error text
  };

  // One opening attempt now, for a caller that wants to fail early: an
  // error when the file exists but cannot be opened. A missing or
  // non-regular file is not an error here; Next() keeps retrying it.
  core::Error OpenNow();

  // The next complete line, kEof when no whole line is available now (the
  // partial line is kept), or kError once the file cannot be opened again.
  core::Task<Read> Next();

  void Close();

 private:
  core::Task<core::Error> Open();
  // 0 when opened, else the errno of the failure (ENOENT, or EINVAL for a
  // file that is not regular).
  int TryOpen();
  void SkipHole();
  bool Rotated();  // moved away, deleted or truncated since opened
  bool TakeLine(std::string& out);

  std::string path_;
  std::chrono::steady_clock::duration first_retry_;
  int fd_ = -1;
  int inotify_ = -1;
  bool opened_once_ = false;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  off_t offset_ = 0;
  std::string pending_;    // bytes read but not yet handed out
  bool dropping_ = false;  // inside an over-long line
  std::string failed_;     // set once opening gave up
  bool told_not_regular_ = false;
  std::unique_ptr<char[]> buf_;
};

}  // namespace vigil::logwatch
