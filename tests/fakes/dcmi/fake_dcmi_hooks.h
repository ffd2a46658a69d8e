#pragma once
// For tests that load the fake libdcmi.so: where each variant lies, its test
// hooks, the state file it reads, and a capture of the process log (the
// library's callback thread logs too, so the capture is thread-safe).
// Needs VIGIL_FAKE_DCMI_DIR (the build directory of tests/fakes/dcmi).

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"

namespace vigil::testing {

// Where the fakes are loaded from. The build tree may lie under a directory
// anyone can write to (a clone in /tmp), which the library vetting rightly
// refuses; so, as root, the fakes are copied once per process into a fresh
// directory under /run (root-owned, closed to others) that goes at exit.
// Otherwise, or when that fails, the build tree is used as it is.
inline const std::string& FakeDcmiRoot() {
  static const std::string root = [] {
    const std::string build = VIGIL_FAKE_DCMI_DIR;
    char dir[] = "/run/vigil-fake-dcmi-XXXXXX";
    if (::geteuid() != 0 || ::mkdtemp(dir) == nullptr) return build;
    namespace fs = std::filesystem;
    std::error_code ec;
    for (const char* variant : {"full", "lacking"}) {
      const std::string to = std::string(dir) + "/" + variant;
      fs::create_directory(to, ec);
      if (!ec) fs::copy_file(build + "/" + variant + "/libdcmi.so", to + "/libdcmi.so", ec);
      if (ec) break;
      ::chmod(to.c_str(), 0755);
      ::chmod((to + "/libdcmi.so").c_str(), 0755);
    }
    static std::string copy = dir;
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(copy, ignored);
    });
    return ec ? build : copy;
  }();
  return root;
}

// "full" or "lacking".
inline std::string FakeDcmiDir(const std::string& variant) { return FakeDcmiRoot() + "/" + variant; }
inline std::string FakeDcmiLibrary(const std::string& variant) { return FakeDcmiDir(variant) + "/libdcmi.so"; }

// A hook of a variant the process has loaded already; null otherwise.
template <class Fn>
Fn* FakeDcmiHook(const std::string& variant, const char* name) {
  void* lib = ::dlopen(FakeDcmiLibrary(variant).c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (lib == nullptr) return nullptr;
  auto* fn = reinterpret_cast<Fn*>(::dlsym(lib, name));
  ::dlclose(lib);  // only drops our extra reference
  return fn;
}

// Calls of one entry point so far.
inline unsigned long FakeDcmiCallsOf(const std::string& variant, const char* entry) {
  auto* fn = FakeDcmiHook<unsigned long(const char*)>(variant, "vigilFakeDcmiCallsOf");
  return fn ? fn(entry) : 0;
}

// Argument `index` of the last recorded call of `entry`; LLONG_MIN when none.
inline long long FakeDcmiLastArg(const std::string& variant, const char* entry, int index) {
  auto* fn = FakeDcmiHook<long long(const char*, int)>(variant, "vigilFakeDcmiLastArg");
  return fn ? fn(entry, index) : LLONG_MIN;
}

inline unsigned long FakeDcmiEventsDelivered(const std::string& variant) {
  auto* fn = FakeDcmiHook<unsigned long()>(variant, "vigilFakeDcmiEventsDelivered");
  return fn ? fn() : 0;
}

// Ends the subscription and joins the library's event thread.
inline void FakeDcmiStopEvents(const std::string& variant) {
  if (auto* fn = FakeDcmiHook<void()>(variant, "vigilFakeDcmiStopEvents")) fn();
}

// The state file named by VIGIL_FAKE_DCMI_STATE while the object lives.
class FakeDcmiState {
 public:
  explicit FakeDcmiState(std::string path) : path_(std::move(path)) {
    ::setenv("VIGIL_FAKE_DCMI_STATE", path_.c_str(), 1);
  }
  ~FakeDcmiState() { ::unsetenv("VIGIL_FAKE_DCMI_STATE"); }
  FakeDcmiState(const FakeDcmiState&) = delete;
  FakeDcmiState& operator=(const FakeDcmiState&) = delete;

  // Replaces the file whole, so the library never reads half of it.
  void Write(const std::string& json) const {
    const std::string tmp = path_ + ".tmp";
    std::ofstream(tmp, std::ios::binary | std::ios::trunc) << json;
    ::rename(tmp.c_str(), path_.c_str());
  }

 private:
  std::string path_;
};

// The log lines written while the object lives (any thread; unlike
// support/coro_test.h's capture, readable while other threads log).
class LogLines {
 public:
  LogLines() { log::SetLogOutput(&LogLines::Sink, this); }
  ~LogLines() { log::SetLogOutput(nullptr, nullptr); }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Lines that contain `part`.
  size_t Count(std::string_view part) const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& l : lines_) n += l.find(part) != std::string::npos;
    return n;
  }

 private:
  static void Sink(std::string_view line, void* ctx) {
    auto* self = static_cast<LogLines*>(ctx);
    std::lock_guard lock(self->mu_);
    self->lines_.emplace_back(line);
  }
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace vigil::testing
