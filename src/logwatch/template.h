#pragma once
// Text formatting of the rules: the {{ }} template engine of messages and
// tags, the printf-style fill of "%s" templates, and %q quoting.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vigil::logwatch {

// A parsed message or tag template. Text outside "{{ }}" is copied; the one
// action is `index . N` (blanks optional next to the braces, "{{- " and
// " -}}" trim the white space beside the action), yielding submatch N.
// Anything else in braces, or an unclosed "{{", makes the template invalid.
// Parsing and execution take time linear in the template and the output.
class Template {
 public:
  static Template Parse(std::string_view text);

  // False when the text is not a valid template.
  bool ok() const { return ok_; }

  // Appends the output for `subs` to *out. False (with *out partly written)
  // when the template is invalid or indexes past the end of `subs`.
  bool Execute(std::span<const std::string_view> subs, std::string* out) const;

 private:
  struct Piece {
    size_t begin = 0;  // literal text in text_
    size_t size = 0;
    int index = -1;  // >= 0: the submatch to insert
  };
  std::string text_;
  std::vector<Piece> pieces_;
  bool ok_ = false;
};

// Parses and executes in one go.
bool ExpandTemplate(std::string_view text, std::span<const std::string_view> subs, std::string* out);

// printf-style formatting of `format` with the single text argument `arg`,
// with the Go rules: %s %v %q %x %X %T, flags "+-# 0", width, precision,
// "*" and "[n]"; "%%" is a percent sign; a verb that does not suit a text
// gives "%!d(string=arg)", a verb without argument "%!s(MISSING)", a
// trailing "%" "%!(NOVERB)", and an unused argument is appended as
// "%!(EXTRA string=arg)".
std::string FormatWithText(std::string_view format, std::string_view arg);

// `text` in double quotes with Go escapes, as %q prints it: \a \b \f \n \r
// \t \v \\ \", other control and non-printable characters as \xhh, \uhhhh
// or \Uhhhhhhhh, bytes that are not UTF-8 as \xhh. With `ascii_only`,
// every non-ASCII character is escaped as well.
std::string Quote(std::string_view text, bool ascii_only = false);

// The character at the start of `s` (not empty) and its length in bytes.
// A byte that does not start a valid UTF-8 sequence (overlong forms and
// surrogates included) decodes as U+FFFD of length 1, as Go reads text.
struct Rune {
  char32_t value;
  size_t size;
};
Rune DecodeRune(std::string_view s);

}  // namespace vigil::logwatch
