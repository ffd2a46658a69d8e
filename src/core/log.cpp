#include "core/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace vigil::log {
namespace {

std::atomic<bool> g_debug{false};
std::mutex g_out_mu;
LogOutput g_out = nullptr;
void* g_out_ctx = nullptr;

void WriteAllStderr(std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(STDERR_FILENO, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

std::string_view BaseName(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

void SetDebugEnabled(bool on) { g_debug.store(on, std::memory_order_relaxed); }
bool DebugEnabled() { return g_debug.load(std::memory_order_relaxed); }

std::string FormatLogLine(std::time_t when, std::string_view file, int line, std::string_view text) {
  std::tm tm{};
  localtime_r(&when, &tm);
  std::string out = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} {}:{}: ", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                                BaseName(file), line);
  out.append(text);
  if (text.empty() || text.back() != '\n') out.push_back('\n');
  return out;
}

void WriteLogLine(const SourceLoc& loc, std::string_view text) {
  std::string line = FormatLogLine(std::time(nullptr), loc.file_name(), loc.line_number(), text);
  std::lock_guard lock(g_out_mu);
  if (g_out) {
    g_out(line, g_out_ctx);
  } else {
    WriteAllStderr(line);
  }
}

void SetLogOutput(LogOutput out, void* ctx) {
  std::lock_guard lock(g_out_mu);
  g_out = out;
  g_out_ctx = ctx;
}

}  // namespace vigil::log
