#pragma once
// A reader for /proc files read every cycle. It keeps its descriptor open
// after the first successful open and reads the whole file again from
// offset 0 each time (proc files regenerate their text on every read), into
// one buffer that is reused, so a steady collector neither opens files nor
// allocates per cycle.

#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace vigil::core {

class ProcFile {
 public:
  // Largest content accepted; a longer file is an error rather than a
  // silently cut text.
  static constexpr size_t kMaxSize = size_t{1} << 20;

  explicit ProcFile(std::string path = {});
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
  std::vector<char> buf_;
};

}  // namespace vigil::core
