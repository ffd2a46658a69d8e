#pragma once
// Follows a log file by name across rotation: reads it from its beginning,
// and when the file is moved away, deleted or truncated, opens it again by
// name and reads the new file from its beginning. Opening is retried after
// 0.1 s, doubling up to 25.6 s (ten attempts); then reads fail for good.

#include <sys/types.h>

#include <chrono>
#include <string>

#include "core/result.h"
#include "core/scheduler.h"

namespace vigil::logwatch {

class FileFollower {
 public:
  // Longest line kept; the rest of a longer line is dropped up to its newline.
  static constexpr size_t kMaxLine = 1 << 20;

  explicit FileFollower(std::string path, std::chrono::steady_clock::duration first_retry =
                                              std::chrono::milliseconds(100));
  ~FileFollower();
  FileFollower(const FileFollower&) = delete;
  FileFollower& operator=(const FileFollower&) = delete;

  enum class Status { kLine, kEof, kError };
  struct Read {
    Status status;
    std::string line;  // kLine: without its newline; kError: the error text
  };

  // The next complete line, kEof when no whole line is available now (the
  // partial line is kept), or kError once the file cannot be opened again.
  core::Task<Read> Next();

  void Close();

 private:
  core::Task<core::Error> Open();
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
  std::string pending_;  // bytes read but not yet handed out
  bool dropping_ = false;  // inside an over-long line
  std::string failed_;  // set once opening gave up
};

}  // namespace vigil::logwatch
