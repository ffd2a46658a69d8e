#pragma once
// A reader for /proc files read every cycle. It keeps its descriptor open
// after the first successful open and reads the whole file again from
// offset 0 each time (proc files regenerate their text on every read), into
// one buffer that is reused, so a steady collector neither opens files nor
// allocates per cycle.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace vigil::core {

// Opens a host file for reading. Only a regular file is accepted: a FIFO
// left in a file's place would block the open (and the scheduler with it),
// a device such as /dev/zero never ends. The error reads "open PATH:
// reason"; `missing` is set when the file does not exist.
Result<int> OpenForReading(const std::string& path, bool* missing = nullptr);

class ProcFile {
 public:
  // Largest content accepted by default; a longer file is an error rather
  // than a silently cut text.
  static constexpr size_t kMaxSize = size_t{1} << 20;

  explicit ProcFile(std::string path = {}, size_t max_size = kMaxSize);
  ~ProcFile();
  ProcFile(ProcFile&& other) noexcept;
  ProcFile& operator=(ProcFile&& other) noexcept;
  ProcFile(const ProcFile&) = delete;
  ProcFile& operator=(const ProcFile&) = delete;

  const std::string& path() const { return path_; }

  // Points the reader at another file; an open descriptor is closed only
  // when the path actually differs.
  void SetPath(std::string_view path);

  // The whole file. The view stays valid until the next Read, SetPath or the
  // end of this object. Errors read "open PATH: reason" or "read PATH:
  // reason"; after a read error the descriptor is dropped, so the next call
  // opens the file again.
  Result<std::string_view> Read();

  // For sysfs attribute files, which hand their whole (small) text to the
  // first read: a read that does not fill the buffer ends the file, saving
  // the second read that would only see the end.
  void SetSingleRead(bool on) { single_read_ = on; }

 private:
  void Close();

  std::string path_;
  int fd_ = -1;
  bool single_read_ = false;
  size_t max_size_;
  std::vector<char> buf_;
};

// A /proc file read line by line every cycle, through a descriptor kept
// open and one buffer of kChunk bytes, so a file of any length costs time,
// not memory (thousands of devices or interfaces). A pass stops with an
// error past kMaxSize bytes: a sparse or endless file cannot hold the
// scheduler.
class ProcLines {
 public:
  static constexpr size_t kChunk = size_t{64} * 1024;
  static constexpr size_t kMaxSize = size_t{64} << 20;

  enum class LongLine {
    kError,  // a line longer than kChunk ends the pass with an error
    kSkip,   // it is left out
  };

  explicit ProcLines(LongLine long_lines = LongLine::kError) : long_lines_(long_lines) {}
  ~ProcLines();
  ProcLines(const ProcLines&) = delete;
  ProcLines& operator=(const ProcLines&) = delete;

  // Calls fn with every line of `path` (without its line feed; a last line
  // without one included); an error from fn ends the pass and is returned.
  // Errors read "open PATH: reason", "read PATH: reason" or "read PATH: a
  // line longer than 65536 bytes" / "file larger than N bytes"; after one,
  // the next pass opens the file afresh. `missing` as for OpenForReading.
  Error ForEachLine(const std::string& path, const std::function<Error(std::string_view)>& fn, bool* missing = nullptr);

 private:
  void Close();

  LongLine long_lines_;
  std::string path_;
  int fd_ = -1;
  std::vector<char> buf_;
};

}  // namespace vigil::core
