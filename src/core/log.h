#pragma once
// The process log: one line per message on standard error, laid out as
//   2006/01/02 15:04:05 file.cpp:42: text
// Level operations come in a list form (values joined by single blanks, each
// in its default text form) and a format form (fmt-style placeholders).
// Every call may come from any thread; whole lines never interleave.
//
// A line repeated within a minute (same place, same text) is written the
// first time only; when the minute is over it is written once more with the
// count of the repeats: a fault that recurs every second, or a thousand
// mounts that fail alike, cannot fill the disk.

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/result.h"

namespace vigil::log {

// Where a log call stands in the source. Built from compiler builtins as a
// defaulted argument, so it names the caller (and needs no <source_location>).
struct SourceLoc {
  const char* file;
  int line;
  static constexpr SourceLoc current(const char* f = __builtin_FILE(), int l = __builtin_LINE()) { return {f, l}; }
  const char* file_name() const { return file; }
  int line_number() const { return line; }
};

// Debug output switch; set once from the configuration, read at every call.
void SetDebugEnabled(bool on);
bool DebugEnabled();

// The finished line for a message (pure; the line feed is added only when the
// text does not already end with one).
std::string FormatLogLine(std::time_t when, std::string_view file, int line, std::string_view text);

// Writes one line through the current output (standard error by default).
void WriteLogLine(const SourceLoc& loc, std::string_view text);

// Replaces where lines go; nullptr restores standard error. For tests: lines
// reach a test's output unfiltered (tests count them), and the filter starts
// afresh when standard error is restored. Returns the output it replaced, so
// a caller that borrows the output (the configuration check) can give it back.
using LogOutput = void (*)(std::string_view line, void* ctx);
struct LogTarget {
  LogOutput out = nullptr;
  void* ctx = nullptr;
};
LogTarget SetLogOutput(LogOutput out, void* ctx);

// The repeats of lines whose minute is over, written now (the scheduler
// calls it once a minute; a line written later flushes too).
void FlushRepeats();

// Decides which lines are written: the first of each place and text in a
// window of kRepeatWindow seconds; when the window is over, a summary of
// each line that came again. At most `max_lines` distinct lines are
// tracked per window; lines beyond are written as they come.
class RepeatFilter {
 public:
  static constexpr int64_t kRepeatWindow = 60;
  explicit RepeatFilter(size_t max_lines = 4096) : max_lines_(max_lines) {}

  struct Repeat {
    const char* file;
    int line;
    std::string text;
    int64_t count;  // times it came after the first
  };
  // Whether to write this line now. Returns the repeats of the window that
  // ended, if `now` ends one, in `ended`.
  bool Offer(int64_t now, const SourceLoc& loc, std::string_view text, std::vector<Repeat>& ended);
  // The repeats of a window that has ended by `now`.
  std::vector<Repeat> Flush(int64_t now);

  // The summary text of a repeat.
  static std::string SummaryText(const Repeat& r);

 private:
  struct Entry {
    const char* file;
    int line;
    int64_t count = 0;
  };
  size_t max_lines_;
  int64_t window_start_ = 0;
  bool open_ = false;
  std::map<std::string, Entry, std::less<>> seen_;  // by "file:line text"
};

// ---- default text form of values ----
namespace text_form {
template <class T>
concept HasToString = requires(const T& v) {
  { v.ToString() } -> std::convertible_to<std::string>;
};

inline void Append(std::string& out, std::string_view v) { out.append(v); }
inline void Append(std::string& out, const char* v) { out.append(v ? v : ""); }
inline void Append(std::string& out, const std::string& v) { out.append(v); }
inline void Append(std::string& out, bool v) { out.append(v ? "true" : "false"); }
inline void Append(std::string& out, const core::Error& e) { out.append(e ? e.message() : "<nil>"); }
template <class T>
requires std::is_arithmetic_v<T>
void Append(std::string& out, T v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}
template <HasToString T>
void Append(std::string& out, const T& v) {
  out.append(v.ToString());
}
template <class T>
void Append(std::string& out, const std::vector<T>& v) {
  out.push_back('[');
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out.push_back(' ');
    Append(out, v[i]);
  }
  out.push_back(']');
}
template <class K, class V>
void Append(std::string& out, const std::map<K, V>& m) {
  out.append("map[");
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out.push_back(' ');
    first = false;
    Append(out, k);
    out.push_back(':');
    Append(out, v);
  }
  out.push_back(']');
}
template <class T>
void Append(std::string& out, const std::optional<T>& v) {
  if (v) {
    Append(out, *v);
  } else {
    out.append("<nil>");
  }
}
}  // namespace text_form

// Values joined by single blanks, each in its default text form.
template <class... Ts>
std::string JoinWords(const Ts&... vs) {
  std::string out;
  bool first = true;
  ((out.append(first ? "" : " "), first = false, text_form::Append(out, vs)), ...);
  return out;
}

namespace log_detail {
// Captures the caller's location through a defaulted argument of an implicit
// conversion, so the level operations can stay plain variadic functions.
struct FirstValue {
  template <class T>
  FirstValue(const T& v, SourceLoc l = SourceLoc::current())  // NOLINT
      : ptr(&v),
        append([](std::string& out, const void* p) { text_form::Append(out, *static_cast<const T*>(p)); }),
        loc(l) {}
  const void* ptr;
  void (*append)(std::string&, const void*);
  SourceLoc loc;
};

template <class... Args>
struct FormatAt {
  template <class S>
  consteval FormatAt(const S& s, SourceLoc l = SourceLoc::current())  // NOLINT
      : fmt(s), loc(l) {}
  fmt::format_string<Args...> fmt;
  SourceLoc loc;
};

template <class... Ts>
void ListLine(std::string_view prefix, const FirstValue& first, const Ts&... rest) {
  std::string out(prefix);
  if (!prefix.empty()) out.push_back(' ');
  first.append(out, first.ptr);
  ((out.push_back(' '), text_form::Append(out, rest)), ...);
  WriteLogLine(first.loc, out);
}
}  // namespace log_detail

template <class... Ts>
void Debug(log_detail::FirstValue first, const Ts&... rest) {
  if (DebugEnabled()) log_detail::ListLine("[D]", first, rest...);
}
template <class... Ts>
void Info(log_detail::FirstValue first, const Ts&... rest) {
  log_detail::ListLine("[I]", first, rest...);
}
template <class... Ts>
void Warn(log_detail::FirstValue first, const Ts&... rest) {
  log_detail::ListLine("[W]", first, rest...);
}
template <class... Ts>
void Error(log_detail::FirstValue first, const Ts&... rest) {
  log_detail::ListLine("[E]", first, rest...);
}
// A line without level prefix: values joined by blanks.
template <class... Ts>
void Logln(log_detail::FirstValue first, const Ts&... rest) {
  log_detail::ListLine("", first, rest...);
}

template <class... Args>
void Debugf(log_detail::FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  if (DebugEnabled()) WriteLogLine(f.loc, "[D]" + fmt::format(f.fmt, std::forward<Args>(args)...));
}
template <class... Args>
void Warnf(log_detail::FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  WriteLogLine(f.loc, "[W]" + fmt::format(f.fmt, std::forward<Args>(args)...));
}
template <class... Args>
void Errorf(log_detail::FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  WriteLogLine(f.loc, "[E]" + fmt::format(f.fmt, std::forward<Args>(args)...));
}
// A formatted line without level prefix.
template <class... Args>
void Logf(log_detail::FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  WriteLogLine(f.loc, fmt::format(f.fmt, std::forward<Args>(args)...));
}

}  // namespace vigil::log
