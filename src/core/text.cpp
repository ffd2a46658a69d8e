/*
 * Cuts up, parses and formats text, and reads or replaces whole files. TrimSpace and NextWord
 * return views into the caller's buffer, which must outlive them, while Split and GenericParsing
 * copy what they keep. The file functions report a failure as an Error naming the step and the
 * path, with ErrnoText supplying the reason for a failed system call.
 */
#include "core/text.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "core/proc_file.h"

namespace vigil::core {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Go-style fraction: v / 10^prec with trailing zeros (and the dot) dropped.
std::string Fraction(uint64_t v, int prec) {
  // Zeros go in front until a digit is left before the dot: 5 with prec 3 becomes 0005 and then
  // 0.005, while 1500 gives 1.5.
  std::string whole = std::to_string(v);
  if (prec == 0) return whole;
  while (static_cast<int>(whole.size()) <= prec) whole.insert(whole.begin(), '0');
  std::string intpart = whole.substr(0, whole.size() - prec);
  std::string frac = whole.substr(whole.size() - prec);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return frac.empty() ? intpart : intpart + "." + frac;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Moves rest past the word but leaves the whitespace after it for the next call to skip. An empty
// result means that only whitespace was left.
std::string_view NextWord(std::string_view& rest) {
  size_t i = 0;
  while (i < rest.size() && IsSpace(rest[i])) ++i;
  size_t j = i;
  while (j < rest.size() && !IsSpace(rest[j])) ++j;
  std::string_view word = rest.substr(i, j - i);
  rest.remove_prefix(j);
  return word;
}

// The whole text has to be digits: a sign, a space or an overflow fails. On false, out may already
// have changed, as "12x" stores 12 before the end check rejects it.
bool ParseUint64(std::string_view s, uint64_t& out) {
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && ec == std::errc() && ptr == s.data() + s.size();
}

// Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped quote
// and reopens it: it's becomes 'it'\''s'.
std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Each piece starts with its marker and runs up to the next one; text before the first marker is
// dropped. "xA1A2" split at "A" gives "A1" and "A2".
std::vector<std::string> Split(std::string_view s, std::string_view marker) {
  std::vector<std::string> out;
  if (marker.empty()) return out;
  size_t pos = s.find(marker);
  while (pos != std::string_view::npos) {
    size_t next = s.find(marker, pos + marker.size());
    out.emplace_back(s.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos));
    pos = next;
  }
  return out;
}

std::map<std::string, std::string> GenericParsing(ParsingVariant variant,
                                                  const std::map<std::string, std::string>& keys,
                                                  std::map<std::string, std::string>& result,
                                                  std::string_view sep, const std::vector<std::string>& texts) {
  std::map<std::string, std::string> at;
  if (sep.empty()) return at;
  for (const auto& text : texts) {
    std::string_view rest = text;
    while (true) {
      size_t nl = rest.find('\n');
      std::string_view line = TrimSpace(rest.substr(0, nl));
      size_t cut = line.find(sep);
      if (cut != std::string_view::npos) {
        std::string_view name = TrimSpace(line.substr(0, cut));
        std::string_view value = line.substr(cut + sep.size());
        // With separator ":", the line "a: b: c" yields "b" here, and "b: c" for other variants.
        if (variant == ParsingVariant::kUtility) value = value.substr(0, value.find(sep));
        auto it = keys.find(std::string(name));
        if (it != keys.end()) {
          const std::string& target = it->second;
          // Targets starting with '@' go to the returned map, with the '@' kept in the key; the
          // others go to result. A later line for the same target overwrites the earlier value.
          auto& table = (!target.empty() && target[0] == '@') ? at : result;
          table[target] = std::string(TrimSpace(value));
        }
      }
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  }
  return at;
}

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  // Lowers the first letter so that the text reads on after a prefix, but leaves a leading acronym
  // alone, recognised by its second capital.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

Result<std::string> SysReadFile(const std::string& path) {
  auto opened = OpenForReading(path);
  if (opened.err) return opened.err;
  const int fd = opened.value;
  // A single read fills this, so anything past 128 bytes is left out of the value.
  char buf[128];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  // Saved before close, which may overwrite errno.
  int read_errno = errno;
  ::close(fd);
  if (n < 0) return Error("read " + path + ": " + ErrnoText(read_errno));
  return std::string(TrimSpace(std::string_view(buf, static_cast<size_t>(n))));
}

Result<std::string> ReadFile(const std::string& path) {
  auto opened = OpenForReading(path);
  if (opened.err) return opened.err;
  const int fd = opened.value;
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return Error("read " + path + ": " + ErrnoText(e));
    }
    if (n == 0) break;
    // Checked before appending, so out never grows past the limit; a file of exactly that size
    // still passes.
    if (out.size() + static_cast<size_t>(n) > kMaxReadFileSize) {
      ::close(fd);
      return Error("read " + path + ": file larger than " + std::to_string(kMaxReadFileSize) + " bytes");
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// The content goes to a temporary file beside the target and is then renamed over it, so a reader
// opening path finds either the old content or all of the new.
Error ReplaceFile(const std::string& path, std::string_view content) {
  const std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());
  int fd;
  do {
    // O_EXCL fails if the name exists, which is why a leftover temporary file is unlinked first.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Error("open " + tmp + ": " + ErrnoText(errno));
  Error err;
  for (size_t done = 0; done < content.size() && !err;) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = Error("write " + tmp + ": " + ErrnoText(errno));
    } else {
      // A write may take only part of the data; the loop goes on from there.
      done += static_cast<size_t>(n);
    }
  }
  // Close can report a delayed write error, so it is checked before the rename; an earlier error
  // is kept.
  if (::close(fd) != 0 && !err) err = Error("write " + tmp + ": " + ErrnoText(errno));
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = Error("rename " + path + ": " + ErrnoText(errno));
  if (err) ::unlink(tmp.c_str());
  return err;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Negating the smallest int64_t would overflow, so one is added before the negation and again
  // afterwards in unsigned arithmetic.
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1000000000ull) {
    if (u < 1000ull) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000ull) {
      out = Fraction(u, 3) + "\xc2\xb5s";  // µs
    } else {
      out = Fraction(u, 6) + "ms";
    }
  } else {
    uint64_t secs = u / 1000000000ull;
    uint64_t frac = u % 1000000000ull;
    // For 3661.5 seconds this gives "1.5s", and the 61 minutes then make it "1h1m1.5s". Smaller
    // units stay even when zero, so an hour is "1h0m0s".
    std::string s = Fraction(secs % 60 * 1000000000ull + frac, 9) + "s";
    uint64_t mins = secs / 60;
    if (mins > 0) {
      s = std::to_string(mins % 60) + "m" + s;
      if (mins >= 60) s = std::to_string(mins / 60) + "h" + s;
    }
    out = s;
  }
  return neg ? "-" + out : out;
}

}  // namespace vigil::core
