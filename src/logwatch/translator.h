#pragma once
// Turning log lines into Log records by the rules of a watcher.
//
// Translator: every regular expression (RE2 syntax) of every rule, rules in
// order and each rule's expressions in order, is one entry. A line is tried
// against the entries in order; the first entry whose expression matches
// (leftmost match, with submatches) and whose message can be built decides:
//   - a template containing "%s" is filled printf-style with the last
//     submatch (the whole match when the expression has no group);
//   - a template without "{{" is the message as written;
//   - otherwise the template's {{ index . N }} actions are filled from the
//     submatches; a template that does not parse or indexes past the
//     submatches makes the entry count as not matching.
// Tags containing "{{" are expanded the same way; one that fails stays as
// written. No entry giving a message is the error
//   no message found in line "..." with regular expression
// An expression that does not compile is logged once at construction and
// left out. Lines need not be UTF-8: a byte that is not is matched as
// U+FFFD, and submatches are cut from the line's own bytes.
//
// FileTranslator: first reads the line's time with the plugin settings
// "timestamp" (an expression; its last submatch is the time text) and
// "timestampFormat" ("uptime": seconds since boot, kept to the microsecond;
// otherwise a layout, see layout.h), then translates as above.
//
// Both keep scratch buffers between calls, so one instance serves one
// thread; the kernel path allocates nothing for a line that matches no rule
// except the error text.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/result.h"
#include "logwatch/layout.h"
#include "logwatch/types.h"

namespace vigil::logwatch {

class Translator {
 public:
  // With `log_unmatched` (the kernel watcher), every expression that does
  // not match a line writes "Reg : [expr] not match line: line" to the
  // process log while debug output is on.
  explicit Translator(const std::vector<MessageConfig>& rules, bool log_unmatched = false);
  Translator(Translator&&) noexcept;
  Translator& operator=(Translator&&) noexcept;
  ~Translator();

  // The record for `line`, stamped with `time`.
  core::Result<Log> Translate(std::string_view line, std::chrono::system_clock::time_point time);

  // Number of compiled entries (expressions that compiled).
  size_t EntryCount() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

class FileTranslator {
 public:
  // Missing or empty "timestamp" / "timestampFormat" are logged as
  //   Failed to validate plugin configuration map[...]: unexpected empty ...
  // and construction goes on with the settings as they are.
  // `boot_time` is the reference of "uptime" stamps; `clock` gives the
  // year of layouts without one; `zone` is the zone of times without one.
  FileTranslator(const std::map<std::string, std::string>& plugin_config, const std::vector<MessageConfig>& rules,
                 std::chrono::system_clock::time_point boot_time, const core::Clock& clock = core::SystemClock(),
                 const TimeZone& zone = LocalTimeZone());
  FileTranslator(FileTranslator&&) noexcept;
  FileTranslator& operator=(FileTranslator&&) noexcept;
  ~FileTranslator();

  // The record for `line`, stamped with the time it carries. Timestamp
  // errors: no timestamp found in line "..." with regular expression EXPR,
  // and failed to parse timestamp "...": REASON.
  core::Result<Log> Translate(std::string_view line);

  // Only the time of `line`, with the same errors.
  core::Result<std::chrono::system_clock::time_point> ParseTimestamp(std::string_view line);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace vigil::logwatch
