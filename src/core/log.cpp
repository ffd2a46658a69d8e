/*
 * Formats log lines and writes them to standard error or to a replacement output, holding back
 * repeats on the way. A line is formatted before the lock is taken; the output, its context and
 * the repeat filter are then used under one mutex. The filter has no clock or lock of its own:
 * callers pass in the time and write the summaries it returns. A replacement output bypasses the
 * filter.
 */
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
RepeatFilter g_repeats;  // under g_out_mu

// write may take only part of the line, so the loop goes on with the rest and retries when a
// signal interrupts it.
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

// Relaxed order is enough, as the flag guards no other data.
void SetDebugEnabled(bool on) { g_debug.store(on, std::memory_order_relaxed); }
bool DebugEnabled() { return g_debug.load(std::memory_order_relaxed); }

std::string FormatLogLine(std::time_t when, std::string_view file, int line, std::string_view text) {
  std::tm tm{};
  localtime_r(&when, &tm);
  std::string out = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} {}:{}: ", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, BaseName(file), line);
  out.append(text);
  if (text.empty() || text.back() != '\n') out.push_back('\n');
  return out;
}

namespace {

// Under g_out_mu.
void Emit(const std::string& line) {
  if (g_out) {
    g_out(line, g_out_ctx);
  } else {
    WriteAllStderr(line);
  }
}

void EmitRepeats(std::time_t now, const std::vector<RepeatFilter::Repeat>& repeats) {
  for (const auto& r : repeats) Emit(FormatLogLine(now, r.file, r.line, RepeatFilter::SummaryText(r)));
}

std::string Key(const SourceLoc& loc, std::string_view text) {
  std::string key = fmt::format("{}:{} ", loc.file_name(), loc.line_number());
  key.append(text);
  return key;
}

}  // namespace

// Flushes first, so a line that comes when the window is over starts a new one and is written
// again. With the same line at seconds 0, 1 and 2, the first is written and two are counted; at
// second 60 it returns true and `ended` holds a count of 2.
bool RepeatFilter::Offer(int64_t now, const SourceLoc& loc, std::string_view text, std::vector<Repeat>& ended) {
  ended = Flush(now);
  if (!open_) {
    open_ = true;
    window_start_ = now;
  }
  std::string key = Key(loc, text);
  auto it = seen_.find(key);
  if (it != seen_.end()) {
    ++it->second.count;
    return false;
  }
  // Once the table is full, new lines pass without being tracked, while those already in it are
  // still counted.
  if (seen_.size() < max_lines_) seen_.emplace(std::move(key), Entry{loc.file_name(), loc.line_number(), 0});
  return true;
}

std::vector<RepeatFilter::Repeat> RepeatFilter::Flush(int64_t now) {
  std::vector<Repeat> out;
  // A clock set back also ends the window.
  if (!open_ || (now - window_start_ < kRepeatWindow && now >= window_start_)) return out;
  for (auto& [key, e] : seen_) {
    if (e.count == 0) continue;
    std::string text = key.substr(key.find(' ') + 1);
    out.push_back(Repeat{e.file, e.line, std::move(text), e.count});
  }
  seen_.clear();
  open_ = false;
  return out;
}

// Drops one trailing line feed so that the count stays on the same line as the text.
std::string RepeatFilter::SummaryText(const Repeat& r) {
  std::string_view text = r.text;
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  return fmt::format("{} (repeated {} more times in the last minute)", text, r.count);
}

void WriteLogLine(const SourceLoc& loc, std::string_view text) {
  const std::time_t now = std::time(nullptr);
  std::string line = FormatLogLine(now, loc.file_name(), loc.line_number(), text);
  std::lock_guard lock(g_out_mu);
  if (g_out) {
    // The output is called with the mutex held, so it must not log or change the output itself:
    // the mutex is not recursive.
    g_out(line, g_out_ctx);
    return;
  }
  std::vector<RepeatFilter::Repeat> ended;
  const bool write = g_repeats.Offer(now, loc, text, ended);
  // Summaries of the old window go out before the line that ended it.
  EmitRepeats(now, ended);
  if (write) Emit(line);
}

void FlushRepeats() {
  const std::time_t now = std::time(nullptr);
  std::lock_guard lock(g_out_mu);
  EmitRepeats(now, g_repeats.Flush(now));
}

LogTarget SetLogOutput(LogOutput out, void* ctx) {
  std::lock_guard lock(g_out_mu);
  const LogTarget before{g_out, g_out_ctx};
  g_out = out;
  g_out_ctx = ctx;
  // Repeats counted but not yet summarized are dropped here.
  g_repeats = RepeatFilter();
  return before;
}

}  // namespace vigil::log
