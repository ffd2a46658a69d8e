#pragma once
// Small text helpers shared by the collectors: trimming, the marker split,
// name/value line parsing, short sysfs reads and duration text.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace vigil::core {

// Removes leading and trailing ASCII white space (blank, \t \n \v \f \r).
std::string_view TrimSpace(std::string_view s);

// The next word of `rest` separated by ASCII white space; `rest` is advanced
// past it. Empty at the end.
std::string_view NextWord(std::string_view& rest);

// `s` as an unsigned 64-bit decimal number and nothing else: no sign, no
// blank, no overflow.
bool ParseUint64(std::string_view s, uint64_t& out);

// One word for a shell command line, whatever s holds: in single quotes,
// each ' written as '\''. Texts from the host (file and device names, tool
// output) go into command lines only this way.
std::string ShellQuote(std::string_view s);

// Cuts s at every occurrence of marker; empty when marker does not occur.
// Otherwise every piece after the first, each with the marker put back in
// front of it (the text before the first marker is dropped).
std::vector<std::string> Split(std::string_view s, std::string_view marker);

// How GenericParsing cuts a name/value line.
enum class ParsingVariant {
  kCollector,  // at the first separator only: the value keeps further separators
  kUtility,    // at every separator: the value is the second piece alone
};

// Reads "name<sep>value" lines of every text. A name found in `keys` names its
// target; targets starting with "@" go to the returned table (the "@" kept),
// the others to `result`. Later lines overwrite earlier ones.
std::map<std::string, std::string> GenericParsing(ParsingVariant variant,
                                                  const std::map<std::string, std::string>& keys,
                                                  std::map<std::string, std::string>& result,
                                                  std::string_view sep, const std::vector<std::string>& texts);

// One read of at most 128 bytes, white space trimmed (short sysfs files).
Result<std::string> SysReadFile(const std::string& path);

// The whole of a regular file, at most kMaxReadFileSize bytes; the error
// text reads "open PATH: reason" or "read PATH: reason".
inline constexpr size_t kMaxReadFileSize = size_t{16} << 20;
Result<std::string> ReadFile(const std::string& path);

// Replaces the file at `path` with `content` (mode 0644 before the umask):
// the text goes to "PATH.tmp", created afresh (whatever stood there, a FIFO
// or a link included, is removed first), and is then renamed over `path`,
// so a reader or a crash never finds a truncated file. Errors read
// "open|write|rename PATH: reason".
Error ReplaceFile(const std::string& path, std::string_view content);

// errno as a lower-case message, e.g. "no such file or directory".
std::string ErrnoText(int err);

// A duration as "1h2m3.5s", "30m0s", "1.5ms", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace vigil::core
