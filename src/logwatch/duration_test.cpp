/*
 * Table tests for ParseDuration: one table pairs texts with exact nanosecond counts, the other
 * pairs bad texts with the full error message. Because whole messages are compared, the second
 * table also pins down how QuoteTimeText escapes control bytes, non-ASCII bytes and quotes.
 */
#include "logwatch/duration.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace vigil::logwatch {
namespace {

using std::chrono::nanoseconds;

// The longest rows sit on the int64 limits: 2562047h47m is 9223372020 s, and 16.854775807 s more
// gives INT64_MAX nanoseconds. One nanosecond further is accepted only with a minus sign.
TEST(ParseDuration, Values) {
  constexpr int64_t kS = 1000000000;
  struct Case {
    const char* text;
    int64_t ns;
  } cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"0s", 0},
      {"90s", 90 * kS},
      {"1h30m", 5400 * kS},
      {"-1.5h", -5400 * kS},
      {"+2m", 120 * kS},
      {"300ms", 300000000},
      {"3us", 3000},
      {"1.5\xc2\xb5s", 1500},  // U+00B5 micro sign
      {"2\xce\xbcs", 2000},    // U+03BC Greek mu
      {"7ns", 7},
      {".5s", kS / 2},
      {"1.s", kS},
      {"1h1m1s1ms1us1ns", 3661001001001},
      {"0.3333333333333333333h", 1200 * kS},  // fractions of an hour stay exact to the nanosecond
      {"1.0000000000000000000000001s", kS},   // digits beyond what fits are ignored
      {"2562047h47m16.854775807s", INT64_MAX},
      {"-2562047h47m16.854775808s", INT64_MIN},
      {"9223372036854775807ns", INT64_MAX},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_FALSE(d.err) << c.text << ": " << d.err.message();
    EXPECT_EQ(d.value, nanoseconds(c.ns)) << c.text;
  }
}

TEST(ParseDuration, Errors) {
  struct Case {
    // A std::string, because one row holds a NUL byte that a C string would end at.
    std::string text;
    const char* error;
  } cases[] = {
      {"", R"(time: invalid duration "")"},
      {"x", R"(time: invalid duration "x")"},
      {"-", R"(time: invalid duration "-")"},
      {".s", R"(time: invalid duration ".s")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"1.5", R"(time: missing unit in duration "1.5")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"5s3", R"(time: missing unit in duration "5s3")"},
      {"1\xc2\xb5", R"(time: unknown unit "\xc2\xb5" in duration "1\xc2\xb5")"},
      {std::string("1s\0", 3), R"(time: unknown unit "s\x00" in duration "1s\x00")"},
      {"1\"s", R"(time: unknown unit "\"s" in duration "1\"s")"},
      {"2562047h47m16.854775808s", R"(time: invalid duration "2562047h47m16.854775808s")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
      {"2562047h2562047h", R"(time: invalid duration "2562047h2562047h")"},
  };
  // The overflow rows fail at different steps: twenty nines while reading digits, "3000000h" at
  // the unit, "2562047h2562047h" only when the second term is added.
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_TRUE(d.err) << c.text;
    EXPECT_EQ(d.err.message(), c.error);
  }
}

}  // namespace
}  // namespace vigil::logwatch
