#pragma once
// What the fake vendor libraries share: the export marker, the state file
// they re-read when it changes, and the call log behind their test hooks.
// Each fake guards these with its own mutex; the functions named *_locked
// expect it held, the hook helpers take it themselves and never throw (they
// back extern "C" entry points).

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#define FAKE_API extern "C" __attribute__((visibility("default")))

namespace vigil_fake {

// Identity of the state file named by an environment variable: one stat()
// per call, so a rewritten, replaced or removed file takes effect at once.
class StateFile {
 public:
  // True when the file must be read (again); `path` is then its name, or
  // null when there is none.
  bool changed_locked(const char* env, const char** path) {
    Key k;
    *path = std::getenv(env);
    struct stat st {};
    if (*path != nullptr && **path != '\0' && ::stat(*path, &st) == 0) {
      k = {true,
           *path,
           static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec,
           static_cast<long long>(st.st_size),
           static_cast<unsigned long long>(st.st_dev),
           static_cast<unsigned long long>(st.st_ino)};
    } else {
      *path = nullptr;
    }
    if (loaded_ && k == key_) return false;
    key_ = std::move(k);
    loaded_ = true;
    return true;
  }

 private:
  struct Key {
    bool exists = false;
    std::string path;
    long long mtime_ns = 0, size = 0;
    unsigned long long dev = 0, inode = 0;
    bool operator==(const Key&) const = default;
  };
  bool loaded_ = false;
  Key key_;
};

// Calls per entry point, and those made on one watched thread (a gettid()
// value), e.g. to show the agent's scheduler thread never calls the library.
struct CallLog {
  unsigned long calls = 0;
  std::map<std::string, unsigned long, std::less<>> calls_of;
  long watched_tid = -1;
  unsigned long watched_calls = 0;

  void count_locked(const char* name) {
    ++calls;
    ++calls_of[name];
    if (watched_tid >= 0 && static_cast<long>(::gettid()) == watched_tid) ++watched_calls;
  }

  unsigned long total(std::mutex& mu) noexcept {
    try {
      std::lock_guard lock(mu);
      return calls;
    } catch (...) {
      return 0;
    }
  }

  unsigned long of(std::mutex& mu, const char* name) noexcept {
    try {
      if (name == nullptr) return 0;
      std::lock_guard lock(mu);
      auto it = calls_of.find(std::string_view(name));
      return it == calls_of.end() ? 0 : it->second;
    } catch (...) {
      return 0;
    }
  }

  void watch(std::mutex& mu, unsigned long tid) noexcept {
    try {
      std::lock_guard lock(mu);
      watched_tid = tid > static_cast<unsigned long>(LONG_MAX) ? -1 : static_cast<long>(tid);
      watched_calls = 0;
    } catch (...) {
    }
  }

  unsigned long on_watched(std::mutex& mu) noexcept {
    try {
      std::lock_guard lock(mu);
      return watched_calls;
    } catch (...) {
      return 0;
    }
  }
};

}  // namespace vigil_fake
