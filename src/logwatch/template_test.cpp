/*
 * Checks template expansion, printf-style formatting, quoting and character decoding through their
 * public functions. Each test but ParsedOnceRunsOnManyLists loops over a table of inputs and
 * expected results, with failing inputs in the same table as good ones. The input or the expected
 * text goes into the failure message, so a failing row can be told from the others.
 */
#include "logwatch/template.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vigil::logwatch {
namespace {

TEST(Template, ParseAndExecute) {
  // Three entries make 2 the last valid index, so "{{index . 3}}" parses and fails only in
  // Execute, while the other failing rows fail in Parse.
  const std::vector<std::string_view> subs = {"whole", "one", "two"};
  struct Case {
    const char* text;
    std::optional<std::string> want;  // nullopt: the template fails
  } cases[] = {
      {"a{{index . 1}}b", "aoneb"},
      {"{{ index . 2 }}", "two"},
      {"{{index . 0}}-{{ index . 2}}-{{index . 1 }}", "whole-two-one"},
      {"x {{- index . 1 -}} y", "xoney"},  // trim markers eat the blanks beside the action
      {"x {{-\tindex . 1\n-}}\n y", "xoney"},
      {"x {{index . 1 -}}", "x one"},
      {"plain }} text", "plain }} text"},
      {"", ""},
      {"中文{{index . 1}}日志", "中文one日志"},
      {"{{index . 3}}", std::nullopt},   // past the submatches
      {"ok {{index . 1", std::nullopt},  // unclosed
      {"{{ index . 1 }} {{", std::nullopt},
      {"{{.}}", std::nullopt},
      {"{{}}", std::nullopt},
      {"{{index . 01}}", std::nullopt},  // octal to the template language
      {"{{index .1}}", std::nullopt},
      {"{{index. 1}}", std::nullopt},
      {"{{indexx . 1}}", std::nullopt},
      {"{{index . 1 2}}", std::nullopt},
      {"{{index . -1}}", std::nullopt},
      {"{{-index . 1}}", std::nullopt},
      {"{{index . 1-}}", std::nullopt},
      {"{{{index . 1}}", std::nullopt},
      {"{{index . 9999999999}}", std::nullopt},
  };
  for (const auto& c : cases) {
    std::string out;
    bool ok = ExpandTemplate(c.text, subs, &out);
    EXPECT_EQ(ok, c.want.has_value()) << c.text;
    // Text is compared only on success, since a failed run may have written part of its output.
    if (ok && c.want) {
      EXPECT_EQ(out, *c.want) << c.text;
    }
  }
}

TEST(Template, ParsedOnceRunsOnManyLists) {
  Template t = Template::Parse("pid={{ index . 2 }},pname={{ index . 1 }}");
  ASSERT_TRUE(t.ok());
  std::string out;
  const std::vector<std::string_view> a = {"m", "bash", "42"};
  ASSERT_TRUE(t.Execute(a, &out));
  EXPECT_EQ(out, "pid=42,pname=bash");
  // Execute appends, so without this the next run would add to the first result.
  out.clear();
  // Index 2 is past the end of this list, so the template that just succeeded now fails, after
  // writing "pid=".
  const std::vector<std::string_view> b = {"m", "only"};
  EXPECT_FALSE(t.Execute(b, &out));
  EXPECT_FALSE(Template::Parse("{{ bad }}").ok());
}

// Each format in the table gets the argument "ab". In "%5d" the width applies to the value inside
// the error text, and in "%*s" the '*' uses up the argument, so the verb finds none.
TEST(FormatWithText, GoPrintfRules) {
  struct Case {
    const char* format;
    const char* want;
  } cases[] = {
      {"dev:%s, done", "dev:ab, done"},
      {"%s %s", "ab %!s(MISSING)"},
      {"100%% %s", "100% ab"},
      {"%d", "%!d(string=ab)"},
      {"%5d", "%!d(string=   ab)"},
      {"none", "none%!(EXTRA string=ab)"},
      {"%5s|", "   ab|"},
      {"%-5s|", "ab   |"},
      {"%05s", "000ab"},
      {"%.1s", "a"},
      {"%v", "ab"},
      {"%q", "\"ab\""},
      {"%#v", "\"ab\""},
      {"%#q", "`ab`"},
      {"%x", "6162"},
      {"% X", "61 62"},
      {"%#x", "0x6162"},
      {"%T", "string"},
      {"%[1]s-%[1]s", "ab-ab"},
      {"%[2]s", "%!s(BADINDEX)"},
      {"%*s", "%!(BADWIDTH)%!s(MISSING)"},
      {"%s%", "ab%!(NOVERB)"},
      {"%\xc3\xa9", "%!\xc3\xa9(string=ab)"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatWithText(c.format, "ab"), c.want) << c.format;
  // Width and precision count characters, not bytes.
  EXPECT_EQ(FormatWithText("[%4s]", "设备"), "[  设备]");
  // Each of these characters is three bytes in UTF-8, so a cut after one byte would leave a broken
  // sequence.
  EXPECT_EQ(FormatWithText("[%.1s]", "设备"), "[设]");
}

// The row with the NUL passes its length explicitly, because a plain literal would end at the
// first zero byte.
TEST(Quote, GoEscapes) {
  struct Case {
    std::string text;
    const char* want;
  } cases[] = {
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x01\x7f\0", 3), R"("\x01\x7f\x00")"},
      {"设备 é", "\"设备 é\""},
      {"\xff", R"("\xff")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // a surrogate is no character
      {"\xc0\xaf", R"("\xc0\xaf")"},          // nor an overlong form
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xf4\x80\x80\x80", R"("\U00100000")"},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.text), c.want) << c.want;
  EXPECT_EQ(Quote("é\xf0\x9f\x98\x80", /*ascii_only=*/true), R"("\u00e9\U0001f600")");
}

// A size of 1 for bad input lets a caller go on at the next byte, and sets such a byte apart from
// an encoded U+FFFD, which has size 3.
TEST(DecodeRune, ValidAndInvalidSequences) {
  struct Case {
    std::string bytes;
    char32_t value;
    size_t size;
  } cases[] = {
      {"a", 'a', 1},
      {"\xc3\xa9x", 0xe9, 2},
      {"\xe4\xb8\xad", 0x4e2d, 3},
      {"\xf0\x9f\x98\x80", 0x1f600, 4},
      {"\xf4\x8f\xbf\xbf", 0x10ffff, 4},
      {"\xc0\xaf", 0xfffd, 1},
      {"\xe0\x80\xaf", 0xfffd, 1},
      {"\xed\xa0\x80", 0xfffd, 1},
      {"\xf4\x90\x80\x80", 0xfffd, 1},
      {"\xe4\xb8", 0xfffd, 1},  // cut short
      {"\x80", 0xfffd, 1},
      {"\xef\xbf\xbd", 0xfffd, 3},  // U+FFFD itself is a character
  };
  for (const auto& c : cases) {
    Rune r = DecodeRune(c.bytes);
    EXPECT_EQ(r.value, c.value) << testing::PrintToString(c.bytes);
    EXPECT_EQ(r.size, c.size) << testing::PrintToString(c.bytes);
  }
}

}  // namespace
}  // namespace vigil::logwatch
