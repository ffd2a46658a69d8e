/*
 * Expands two kinds of text templates and quotes text with escapes. Template::Parse scans the text
 * once into a list of pieces, each a literal range or a submatch number, and Execute replays that
 * list against a submatch list, so one parse serves many runs. FormatWithText hands its arguments
 * to a Printer, which walks the format string and appends to one output buffer, keeping the state
 * of the current verb in its members. DecodeRune lies under the character handling of both Printer
 * and Quote: it consumes at least one byte even for bad input, so the loops built on it come to an
 * end.
 */
#include "logwatch/template.h"

#include <cstdint>

#include "core/utf8.h"

namespace vigil::logwatch {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr char32_t kRuneError = 0xfffd;

// White space inside an action, as the template language defines it.
bool IsActionSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Printable in the sense of %q: letters, marks, numbers, punctuation,
// symbols and the ASCII blank. Without the full Unicode tables this knows
// the controls, the other spaces, the format characters in common use,
// private use and non-characters; unassigned code points count as printable.
bool IsPrintable(char32_t r) {
  if (r < 0x20 || (r >= 0x7f && r <= 0xa0) || r == 0xad) return false;
  if (r < 0x600) return true;
  if ((r >= 0x600 && r <= 0x605) || r == 0x61c || r == 0x6dd || r == 0x70f || r == 0x8e2) return false;
  if (r == 0x1680 || r == 0x180e) return false;
  if ((r >= 0x2000 && r <= 0x200f) || (r >= 0x2028 && r <= 0x202f) || (r >= 0x205f && r <= 0x206f)) return false;
  if (r == 0x3000 || (r >= 0xd800 && r <= 0xf8ff) || (r >= 0xfdd0 && r <= 0xfdef)) return false;
  // The mask drops the plane and the lowest bit, so the last two code points of each plane match:
  // 0x1ffff & 0xfffe is 0xfffe.
  if (r == 0xfeff || (r >= 0xfff9 && r <= 0xfffb) || (r & 0xfffe) == 0xfffe) return false;
  if (r == 0x110bd || r == 0x110cd || (r >= 0x1bca0 && r <= 0x1bca3) || (r >= 0x1d173 && r <= 0x1d17a)) return false;
  if ((r >= 0xe0000 && r <= 0xe007f) || r >= 0xf0000) return false;
  return true;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(DecodeRune(s).size);
    ++n;
  }
  return n;
}

// The first `n` characters of s.
std::string_view FirstRunes(std::string_view s, size_t n) {
  size_t at = 0;
  for (size_t i = 0; i < n && at < s.size(); ++i) at += DecodeRune(s.substr(at)).size;
  return s.substr(0, at);
}

// Can the text be written between backquotes unchanged?
bool CanBackquote(std::string_view s) {
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    // A real U+FFFD is three bytes long and passes; the same value with size 1 marks a byte that
    // is not UTF-8 and fails. Tab is the one character below the blank that is allowed, so a line
    // break forces the quoted form.
    const bool bad =
        r.size > 1 ? r.value == 0xfeff
                   : r.value == kRuneError || (r.value < ' ' && r.value != '\t') || r.value == '`' || r.value == 0x7f;
    if (bad) return false;
    s.remove_prefix(r.size);
  }
  return true;
}

// ---- printf with one text argument ----

struct VerbFlags {
  bool sharp = false, zero = false, plus = false, minus = false, space = false;
  bool wid_present = false, prec_present = false;
  int wid = 0, prec = 0;
};

// Digits of s[i, end); at most 1e6 like the Go formatter.
bool ParseNum(std::string_view s, size_t& i, size_t end, int* num) {
  if (i >= end) return false;
  bool any = false;
  int n = 0;
  for (; i < end && IsDigit(s[i]); ++i) {
    // Tested before each further digit, so n is at most 10000009 and fits an int. On failure i
    // jumps to end and *num keeps its old value; for a width or precision that leaves no verb, and
    // the output ends in NOVERB.
    if (n > 1000000) {
      i = end;
      return false;
    }
    n = n * 10 + (s[i] - '0');
    any = true;
  }
  *num = n;
  return any;
}

// Serves one Run: the result is moved out of out_, and arg_num_ and reordered_ are not reset. It
// keeps views, so the format and argument must outlive it.
class Printer {
 public:
  Printer(std::string_view format, std::string_view arg) : format_(format), arg_(arg) {}

  std::string Run() {
    const size_t end = format_.size();
    size_t i = 0;
    while (i < end) {
      size_t lit = i;
      while (i < end && format_[i] != '%') ++i;
      out_.append(format_.substr(lit, i - lit));
      if (i >= end) break;
      ++i;  // the '%'
      flags_ = VerbFlags{};
      good_arg_num_ = true;
      // Flags may come in any order and repeat. A '-' wins over '0' whichever comes first, so
      // "%-05s" and "%0-5s" both fill with blanks on the right.
      for (; i < end; ++i) {
        char c = format_[i];
        if (c == '#') {
          flags_.sharp = true;
        } else if (c == '0') {
          flags_.zero = !flags_.minus;  // zeros only pad on the left
        } else if (c == '+') {
          flags_.plus = true;
        } else if (c == '-') {
          flags_.minus = true;
          flags_.zero = false;
        } else if (c == ' ') {
          flags_.space = true;
        } else {
          break;
        }
      }
      // after_index is true only while an "[n]" was the last thing read. A width or a '.' right
      // after it is an error, as in "%[1]2s", because the index has to stand directly before the
      // '*' or verb it selects for.
      bool after_index = ArgNumber(i);
      if (i < end && format_[i] == '*') {
        ++i;
        flags_.wid_present = TakeIntArg();
        if (!flags_.wid_present) out_.append("%!(BADWIDTH)");
        after_index = false;
      } else {
        flags_.wid_present = ParseNum(format_, i, end, &flags_.wid);
        if (after_index && flags_.wid_present) good_arg_num_ = false;  // "%[1]2s"
      }
      if (i + 1 < end && format_[i] == '.') {
        ++i;
        if (after_index) good_arg_num_ = false;
        after_index = ArgNumber(i);
        if (i < end && format_[i] == '*') {
          ++i;
          flags_.prec_present = TakeIntArg();
          if (!flags_.prec_present) out_.append("%!(BADPREC)");
          after_index = false;
        } else {
          flags_.prec_present = ParseNum(format_, i, end, &flags_.prec);
          if (!flags_.prec_present) {
            flags_.prec = 0;
            flags_.prec_present = true;
          }
        }
      }
      if (!after_index) ArgNumber(i);
      if (i >= end) {
        out_.append("%!(NOVERB)");
        break;
      }
      Rune verb = DecodeRune(format_.substr(i));
      i += verb.size;
      if (verb.value == '%') {
        out_.push_back('%');
      } else if (!good_arg_num_) {
        BangVerb(verb.value, "(BADINDEX)");
      } else if (arg_num_ >= 1) {
        BangVerb(verb.value, "(MISSING)");
      } else {
        PrintArg(verb.value);
        ++arg_num_;
      }
    }
    // Once an "[n]" has been seen the format chooses its arguments itself, so an unused one is not
    // reported: "%[2]s" gives only the BADINDEX text.
    if (!reordered_ && arg_num_ < 1) {
      out_.append("%!(EXTRA string=");
      out_.append(arg_);
      out_.push_back(')');
    }
    return std::move(out_);
  }

 private:
  // "[n]" selects argument n (1-based); true when one was read.
  bool ArgNumber(size_t& i) {
    if (i >= format_.size() || format_[i] != '[') return false;
    reordered_ = true;
    std::string_view rest = format_.substr(i);
    if (rest.size() >= 3) {
      for (size_t j = 1; j < rest.size(); ++j) {
        if (rest[j] != ']') continue;
        size_t k = 1;
        int n = 0;
        // The index is good only if digits fill the whole space between the brackets, so "[1x]"
        // fails. Either way i moves past the ']', so the verb after it is still found.
        bool ok = ParseNum(rest, k, j, &n) && k == j;
        i += j + 1;
        // Setting arg_num_ back to 0 makes the argument available again, which is how
        // "%[1]s-%[1]s" prints it twice.
        if (ok && n - 1 == 0) {
          arg_num_ = 0;
          return true;
        }
        good_arg_num_ = false;
        return ok;
      }
    }
    i += 1;
    good_arg_num_ = false;
    return false;
  }

  // A '*' wants an integer; the one argument is a text, so it is used up
  // without giving one.
  bool TakeIntArg() {
    // The count stops at 1, so "%*s" gives BADWIDTH and then MISSING, since the verb finds the
    // argument gone.
    if (arg_num_ < 1) ++arg_num_;
    return false;
  }

  void BangVerb(char32_t verb, std::string_view what) {
    out_.append("%!");
    core::AppendUtf8(out_, verb);
    out_.append(what);
  }

  void Pad(std::string_view s) {
    if (!flags_.wid_present || flags_.wid == 0) {
      out_.append(s);
      return;
    }
    // Width counts characters, so "%4s" with two three-byte characters adds two blanks. A text
    // longer than the width is left whole.
    size_t runes = RuneCount(s);
    size_t fill = static_cast<size_t>(flags_.wid) > runes ? static_cast<size_t>(flags_.wid) - runes : 0;
    if (!flags_.minus) out_.append(fill, flags_.zero ? '0' : ' ');
    out_.append(s);
    if (flags_.minus) out_.append(fill, ' ');
  }

  // Cuts the text before quotes and padding are added, so "%.1q" of "ab" gives "a" in quotes.
  std::string_view Truncated() const {
    return flags_.prec_present ? FirstRunes(arg_, static_cast<size_t>(flags_.prec)) : arg_;
  }

  void PrintQuoted() {
    std::string_view s = Truncated();
    if (flags_.sharp && CanBackquote(s)) {
      Pad("`" + std::string(s) + "`");
    } else {
      Pad(Quote(s, flags_.plus));
    }
  }

  // digits holds sixteen hex digits followed by the prefix letter at index 16. Precision limits
  // input bytes here, not characters or output digits: "%.1x" of "ab" is 61. With both ' ' and
  // '#', each byte has its own prefix, as in "0x61 0x62".
  void PrintHex(const char* digits) {
    size_t length = arg_.size();
    if (flags_.prec_present && static_cast<size_t>(flags_.prec) < length) length = static_cast<size_t>(flags_.prec);
    std::string hex;
    if (length > 0 && flags_.sharp) {
      hex.push_back('0');
      hex.push_back(digits[16]);
    }
    for (size_t i = 0; i < length; ++i) {
      if (flags_.space && i > 0) {
        hex.push_back(' ');
        if (flags_.sharp) {
          hex.push_back('0');
          hex.push_back(digits[16]);
        }
      }
      auto c = static_cast<unsigned char>(arg_[i]);
      hex.push_back(digits[c >> 4]);
      hex.push_back(digits[c & 0xf]);
    }
    Pad(hex);  // the encoding is ASCII, so bytes count as characters
  }

  void PrintArg(char32_t verb) {
    switch (verb) {
      case 'T':
        Pad("string");
        return;
      case 'v':
        if (flags_.sharp) {  // %#v: the Go form of a text, a plain quoted text
          // Cleared so that PrintQuoted takes neither the backquote form nor the ASCII-only form.
          flags_.sharp = false;
          flags_.plus = false;
          PrintQuoted();
        } else {
          Pad(Truncated());
        }
        return;
      case 's':
        Pad(Truncated());
        return;
      case 'q':
        PrintQuoted();
        return;
      case 'x':
        PrintHex("0123456789abcdefx");
        return;
      case 'X':
        PrintHex("0123456789ABCDEFX");
        return;
      default:
        // The value is shown the %v way with the same width and precision.
        out_.append("%!");
        core::AppendUtf8(out_, verb);
        out_.append("(string=");
        Pad(Truncated());
        out_.push_back(')');
    }
  }

  std::string_view format_;
  std::string_view arg_;
  std::string out_;
  VerbFlags flags_;
  // 0 while the argument is still to be used, 1 once it is used up.
  size_t arg_num_ = 0;
  bool good_arg_num_ = true;
  bool reordered_ = false;
};

}  // namespace

// Reads s[0] unchecked, hence the need for a non-empty s. The lead byte picks the length, and the
// payload bits are joined from the top: e4 b8 ad gives 0x4000 | 0xe00 | 0x2d = 0x4e2d.
Rune DecodeRune(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = b(0);
  if (b0 < 0x80) return {b0, 1};
  // Also checks the bound, so a sequence cut short by the end of s fails like a wrong byte.
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xbf) {
    return i < s.size() && b(i) >= lo && b(i) <= hi;
  };
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    if (cont(1)) return {static_cast<char32_t>((b0 & 0x1f) << 6 | (b(1) & 0x3f)), 2};
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    // E0 needs A0.. (no overlong form), ED needs ..9F (no surrogates).
    unsigned char lo = b0 == 0xe0 ? 0xa0 : 0x80;
    unsigned char hi = b0 == 0xed ? 0x9f : 0xbf;
    if (cont(1, lo, hi) && cont(2)) {
      return {static_cast<char32_t>((b0 & 0x0f) << 12 | (b(1) & 0x3f) << 6 | (b(2) & 0x3f)), 3};
    }
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    // F0 needs 90.. (no overlong form), F4 needs ..8F (at most U+10FFFF).
    unsigned char lo = b0 == 0xf0 ? 0x90 : 0x80;
    unsigned char hi = b0 == 0xf4 ? 0x8f : 0xbf;
    if (cont(1, lo, hi) && cont(2) && cont(3)) {
      return {static_cast<char32_t>((b0 & 0x07) << 18 | (b(1) & 0x3f) << 12 | (b(2) & 0x3f) << 6 | (b(3) & 0x3f)), 4};
    }
  }
  return {kRuneError, 1};
}

std::string Quote(std::string_view text, bool ascii_only) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  while (!text.empty()) {
    Rune r = DecodeRune(text);
    std::string_view raw = text.substr(0, r.size);
    text.remove_prefix(r.size);
    // Size 1 tells a bad byte from a real U+FFFD, which is three bytes long and goes on as an
    // ordinary character.
    if (r.value == kRuneError && r.size == 1) {
      auto c = static_cast<unsigned char>(raw[0]);
      out += "\\x";
      out.push_back(kLowerHex[c >> 4]);
      out.push_back(kLowerHex[c & 0xf]);
      continue;
    }
    char32_t v = r.value;
    // Both are printable, so they have to be caught before the test below would copy them bare.
    if (v == '"' || v == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(v));
      continue;
    }
    if (ascii_only ? (v < 0x80 && IsPrintable(v)) : IsPrintable(v)) {
      out.append(raw);
      continue;
    }
    switch (v) {
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (v < ' ' || v == 0x7f) {
      out += "\\x";
      out.push_back(kLowerHex[v >> 4]);
      out.push_back(kLowerHex[v & 0xf]);
    } else if (v < 0x10000) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kLowerHex[(v >> shift) & 0xf]);
    } else {
      out += "\\U";
      for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kLowerHex[(v >> shift) & 0xf]);
    }
  }
  out.push_back('"');
  return out;
}

std::string FormatWithText(std::string_view format, std::string_view arg) { return Printer(format, arg).Run(); }

Template Template::Parse(std::string_view text) {
  Template t;
  t.text_.assign(text);
  // s views the stored copy, and the pieces keep offsets into it, not pointers, so they stay valid
  // when the Template is copied or moved.
  const std::string_view s = t.text_;
  const size_t n = s.size();
  size_t pos = 0;
  bool trim_next = false;  // the last action ended with " -}}"
  while (true) {
    size_t open = s.find("{{", pos);
    size_t lit_end = open == std::string_view::npos ? n : open;
    size_t lit_begin = pos;
    if (trim_next) {
      while (lit_begin < lit_end && IsActionSpace(s[lit_begin])) ++lit_begin;
      trim_next = false;
    }
    if (open == std::string_view::npos) {
      if (lit_begin < lit_end) t.pieces_.push_back({lit_begin, lit_end - lit_begin, -1});
      break;
    }
    size_t p = open + 2;
    // The '-' is a trim marker only with white space after it; in "{{-index" it stays in place and
    // fails the test for "index".
    if (p + 1 < n && s[p] == '-' && IsActionSpace(s[p + 1])) {  // "{{- "
      while (lit_end > lit_begin && IsActionSpace(s[lit_end - 1])) --lit_end;
      p += 2;
    }
    if (lit_begin < lit_end) t.pieces_.push_back({lit_begin, lit_end - lit_begin, -1});

    auto skip_space = [&] {
      size_t from = p;
      while (p < n && IsActionSpace(s[p])) ++p;
      return p > from;
    };
    skip_space();
    // p never passes n, so substr cannot throw; near the end it gives a shorter text that fails to
    // match. An early return leaves ok_ false, and Execute then ignores the pieces gathered so
    // far.
    if (s.substr(p, 5) != "index") return t;
    p += 5;
    if (!skip_space()) return t;
    if (p >= n || s[p] != '.') return t;
    ++p;
    if (!skip_space()) return t;
    size_t digits = p;
    while (p < n && IsDigit(s[p])) ++p;
    size_t count = p - digits;
    // Decimal only: a leading zero would mean octal to the template
    // language, and nine digits are far beyond any submatch list.
    if (count == 0 || count > 9 || (count > 1 && s[digits] == '0')) return t;
    int index = 0;
    for (size_t i = digits; i < p; ++i) index = index * 10 + (s[i] - '0');
    bool spaced = skip_space();
    if (spaced && s.substr(p, 3) == "-}}") {
      trim_next = true;
      p += 3;
    } else if (s.substr(p, 2) == "}}") {
      p += 2;
    } else {
      return t;
    }
    t.pieces_.push_back({0, 0, index});
    pos = p;
  }
  t.ok_ = true;
  return t;
}

bool Template::Execute(std::span<const std::string_view> subs, std::string* out) const {
  if (!ok_) return false;
  for (const Piece& p : pieces_) {
    if (p.index < 0) {
      out->append(text_, p.begin, p.size);
    } else if (static_cast<size_t>(p.index) < subs.size()) {
      out->append(subs[static_cast<size_t>(p.index)]);
    } else {
      // The output of earlier pieces stays in *out, so a caller who reuses the string has to clear
      // it.
      return false;
    }
  }
  return true;
}

bool ExpandTemplate(std::string_view text, std::span<const std::string_view> subs, std::string* out) {
  return Template::Parse(text).Execute(subs, out);
}

}  // namespace vigil::logwatch
