/*
 * Checks the JSON writer's text byte for byte, from fixed tables of calls and expected output to
 * seeded random floats and byte strings. The random tests judge the output with strtod, snprintf
 * and the nlohmann parser rather than with the writer's own code. Most tables store their calls as
 * a function that is run on a fresh writer for each row, because a writer takes one top-level
 * value and keeps its first error. The later tests cover commas, indentation, whole documents, the
 * depth limit and calls made out of order.
 */
#include "core/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

namespace vigil::core {
namespace {

using WriteFn = std::function<void(JsonWriter&)>;

// One table row. The function must write exactly one complete top-level value, since the loop
// takes the text straight after it. The escape flag comes last with a default, so a row names it
// only to turn escaping off.
struct ValueCase {
  const char* label;
  WriteFn write;
  std::string want;
  bool escape_html = true;
};

WriteFn Dbl(double v) {
  return [v](JsonWriter& w) { w.Double(v); };
}
// The lambda owns its copy of the text, so it stays valid when the row runs. Literals pass through
// a C string conversion, which ends at the first zero byte; a row with an embedded zero would need
// an explicit length.
WriteFn Str(std::string s) {
  return [s = std::move(s)](JsonWriter& w) { w.String(s); };
}

TEST(JsonWriterTest, WritesScalarsExactly) {
  const ValueCase cases[] = {
      {"half", Dbl(0.5), "0.5"},
      {"integral float", Dbl(120.0), "120"},
      {"negative zero", Dbl(-0.0), "-0"},
      {"zero", Dbl(0.0), "0"},
      {"below 1e-6", Dbl(1e-7), "1e-07"},
      {"below 1e-6 with fraction", Dbl(1.5e-7), "1.5e-07"},
      {"negative below 1e-6", Dbl(-1.5e-7), "-1.5e-07"},
      {"exactly 1e-6", Dbl(1e-6), "0.000001"},
      {"1e20 plain", Dbl(1e20), "100000000000000000000"},
      {"1e21 exponent", Dbl(1e21), "1e+21"},
      {"large exponent", Dbl(1.2345e300), "1.2345e+300"},
      {"smallest subnormal", Dbl(5e-324), "5e-324"},
      {"plain with fraction", Dbl(12345678.9), "12345678.9"},
      {"shortest round trip", Dbl(0.1 + 0.2), "0.30000000000000004"},
      // Only the shortest digits are kept; the rest of the integer part is 0s.
      {"big integral float", Dbl(123456789012345678901.0),
       "123456789012345680000"},
      {"int64 min",
       [](JsonWriter& w) { w.Int(std::numeric_limits<int64_t>::min()); },
       "-9223372036854775808"},
      {"uint64 max",
       [](JsonWriter& w) { w.Uint(std::numeric_limits<uint64_t>::max()); },
       "18446744073709551615"},
      {"bool and null",
       [](JsonWriter& w) {
         // The array is needed because three values in a row at top level would count as misuse.
         w.BeginArray();
         w.Bool(true);
         w.Bool(false);
         w.Null();
         w.EndArray();
       },
       "[true,false,null]"},
      {"html escaped", Str("<a&b>"), R"("\u003ca\u0026b\u003e")"},
      {"html kept", Str("<a&b>"), R"("<a&b>")", false},
      {"line separators", Str("a\u2028b\u2029c"), R"("a\u2028b\u2029c")"},
      {"lone 0xff", Str("a\377b"), R"("a\ufffdb")"},
      {"truncated 3-byte", Str("\xe4\xb8x"), R"("\ufffd\ufffdx")"},
      {"truncated at end", Str("x\xe4\xb8"), R"("x\ufffd\ufffd")"},
      {"overlong", Str("\xc0\xaf"), R"("\ufffd\ufffd")"},
      {"encoded surrogate", Str("\xed\xa0\x80"), R"("\ufffd\ufffd\ufffd")"},
      {"above U+10FFFF", Str("\xf4\x90\x80\x80"),
       R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"control bytes", Str("\x01\x1f\n\t\r\b\f"),
       R"("\u0001\u001f\n\t\r\u0008\u000c")"},
      {"quote backslash slash del", Str("\"\\/\x7f"), "\"\\\"\\\\/\x7f\""},
      {"chinese kept", Str("主机负载"), "\"主机负载\""},
      {"4-byte kept", Str("\xf0\x9f\x98\x80"), "\"\xf0\x9f\x98\x80\""},
      {"key escaped like strings",
       [](JsonWriter& w) {
         w.BeginObject();
         w.Key("a<\x01\xff");
         w.Int(1);
         w.EndObject();
       },
       R"({"a\u003c\u0001\ufffd":1})"},
  };
  for (const ValueCase& c : cases) {
    JsonWriter w({.escape_html = c.escape_html});
    c.write(w);
    // EXPECT rather than ASSERT, so one bad row doesn't hide the results of the rows after it.
    EXPECT_TRUE(w.ok()) << c.label << ": " << w.error();
    EXPECT_EQ(w.Take(), c.want) << c.label;
  }
}

TEST(JsonWriterTest, NonFiniteFloatFailsWithFirstError) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double v;
    const char* error;
  } cases[] = {
      {std::numeric_limits<double>::quiet_NaN(), "unsupported value: NaN"},
      {inf, "unsupported value: +Inf"},
      {-inf, "unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    JsonWriter w;
    // The good element before the bad one shows that the failure comes from the value and not from
    // its position in the array.
    w.BeginArray();
    w.Double(1.0);
    EXPECT_TRUE(w.ok());
    w.Double(c.v);
    // The second bad value always has a different message from the first: -Inf after +Inf, and
    // +Inf after NaN or -Inf. If the writer overwrote its error, the comparison below would
    // notice.
    w.Double(c.v == inf ? -inf : inf);  // a later error must not replace it
    w.EndArray();
    EXPECT_FALSE(w.ok()) << c.error;
    EXPECT_EQ(w.error(), c.error);

    // The same value nested in an nlohmann document fails the same way.
    std::string out, err;
    // The braces build an object whose member v is an array of 1 and the bad number. nlohmann
    // holds NaN and infinities in memory without complaint, so the writer has to catch them.
    EXPECT_FALSE(ToJsonText(nlohmann::json{{"v", {1, c.v}}}, &out, &err));
    EXPECT_EQ(err, c.error);
  }
}

// Plain:    -?(0|[1-9][0-9]*)(\.[0-9]*[1-9])?
// Exponent: -?[1-9](\.[0-9]*[1-9])?e[+-][0-9]{2,3}
bool HasFloatShape(const std::string& s, bool plain) {
  auto digit = [&](size_t i) {
    return i < s.size() && s[i] >= '0' && s[i] <= '9';
  };
  size_t i = (!s.empty() && s[0] == '-') ? 1 : 0;
  const size_t int_start = i;
  while (digit(i)) ++i;
  const size_t int_len = i - int_start;
  // Rejects an empty integer part and a leading zero: "0.5" passes with length 1, "01" does not.
  if (int_len == 0 || (int_len > 1 && s[int_start] == '0')) return false;
  if (i < s.size() && s[i] == '.') {
    const size_t frac_start = ++i;
    while (digit(i)) ++i;
    // A point needs at least one digit after it, and the last may not be 0, so "1." and "0.50"
    // both fail. The emptiness test runs first; otherwise s[i - 1] would be the point itself.
    if (i == frac_start || s[i - 1] == '0') return false;
  }
  // Any leftover fails the plain form: for "1e+21" the scan stops at index 1 of 5.
  if (plain) return i == s.size();
  if (int_len != 1 || s[int_start] == '0') return false;
  // The length test must come first, as it guards the reads of s[i] and s[i + 1].
  if (i + 1 >= s.size() || s[i] != 'e' ||
      (s[i + 1] != '+' && s[i + 1] != '-')) {
    return false;
  }
  const size_t exp_start = i + 2;
  for (i = exp_start; digit(i);) ++i;
  // The exponent is padded to two digits, so "1e-07" passes and "1e-7" fails; three digits are
  // enough for the range of a double.
  const size_t exp_len = i - exp_start;
  return i == s.size() && exp_len >= 2 && exp_len <= 3;
}

// A finite double must come back unchanged, in the notation its magnitude
// calls for, with no digit that could be dropped.
TEST(JsonWriterTest, FormatFloatIsShortestRoundTrip) {
  // A fixed seed makes a failing value come up again on the next run.
  std::mt19937_64 rng(42);
  // Powers from -30 to 30 lie on both sides of the limits 1e-6 and 1e21, so the odd rounds
  // exercise both notations near the switch.
  std::uniform_int_distribution<int> dec_exp(-30, 30);
  for (int i = 0; i < 20000; ++i) {
    double v;
    if (i % 2 == 0) {
      // Random bits taken as a double cover both signs and the whole exponent range, subnormals
      // included. Patterns that turn out to be NaN or infinite are skipped, as FormatFloat expects
      // finite input.
      const uint64_t bits = rng();
      std::memcpy(&v, &bits, sizeof(v));
      if (!std::isfinite(v)) continue;
    } else {
      // Random bits rarely land in the plain range; aim at it directly.
      v = static_cast<double>(rng() >> 11) * 0x1p-53 *
          std::pow(10.0, dec_exp(rng));
    }
    const std::string s = FormatFloat(v);
    const double back = std::strtod(s.c_str(), nullptr);
    // Compares bits, not values, because == would accept 0 for -0.
    ASSERT_EQ(std::memcmp(&back, &v, sizeof(v)), 0) << s;

    const double mag = std::fabs(v);
    const bool want_plain = mag == 0 || (mag >= 1e-6 && mag < 1e21);
    ASSERT_TRUE(HasFloatShape(s, want_plain)) << s;

    // Count significant digits; one fewer, correctly rounded, must not read
    // back as v.
    const std::string mantissa = s.substr(0, s.find('e'));
    std::string digits;
    for (char ch : mantissa) {
      if (ch >= '0' && ch <= '9') digits += ch;
    }
    // Zeros at either end only place the decimal point. "0.00012" gives the digits 000012, so
    // first is 4, last is 5 and sig is 2. Zero itself has no other digit and is skipped.
    const size_t first = digits.find_first_not_of('0');
    if (first == std::string::npos) continue;
    const size_t last = digits.find_last_not_of('0');
    const int sig = static_cast<int>(last - first + 1);
    if (sig < 2) continue;
    char shorter[64];
    // %e prints one digit before the point, so a precision of sig - 2 gives sig - 1 digits. For
    // 0.30000000000000004 sig is 17; the 16 digits printed read back as 0.3, a different double.
    // Values with a single digit were skipped above, since the precision would be negative.
    std::snprintf(shorter, sizeof(shorter), "%.*e", sig - 2, v);
    ASSERT_NE(std::strtod(shorter, nullptr), v) << s << " vs " << shorter;
  }
}

// Whatever bytes go in, the output must be JSON a strict UTF-8 parser accepts,
// and valid input must survive unchanged.
TEST(JsonWriterTest, ArbitraryBytesYieldValidJsonString) {
  const unsigned char interesting[] = {0x00, 0x1f, '"',  '\\', '<',  '&',
                                       0x7f, 0x80, 0xbf, 0xc0, 0xc2, 0xe0,
                                       0xe2, 0xed, 0xf0, 0xf4, 0xf5, 0xff};
  std::mt19937 rng(7);
  for (int i = 0; i < 3000; ++i) {
    std::string s;
    // Lengths run from 0 to 11, so the empty string is tried too.
    const int len = static_cast<int>(rng() % 12);
    for (int j = 0; j < len; ++j) {
      // One draw makes both choices: its remainder by 3 picks the source, and the bits from 8 up
      // pick the byte. About a third of the bytes come from the list above.
      const unsigned r = rng();
      s += static_cast<char>(r % 3 == 0
                                 ? interesting[(r >> 8) % sizeof(interesting)]
                                 : (r >> 8) & 0xff);
    }
    // Random bytes would hardly ever form U+2028, so every fifth string gets one, followed by a
    // character that must stay as it is.
    if (i % 5 == 0) s += "\xe2\x80\xa8中";
    JsonWriter w;
    w.String(s);
    const std::string out = w.Take();
    // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative and fail
    // the comparison.
    for (unsigned char ch : out) ASSERT_GE(ch, 0x20) << out;
    ASSERT_EQ(out.find("\xe2\x80\xa8"), std::string::npos) << out;

    nlohmann::json parsed;
    ASSERT_NO_THROW(parsed = nlohmann::json::parse(out)) << out;
    bool input_valid = true;
    try {
      (void)nlohmann::json(s).dump();  // strict UTF-8 check, independent
    } catch (const nlohmann::json::exception&) {
      input_valid = false;
    }
    if (input_valid) {
      // Escapes may change the text but not its meaning, so the parsed string is compared with the
      // input, not the raw output.
      EXPECT_EQ(parsed.get<std::string>(), s) << out;
    } else {
      EXPECT_NE(out.find("\\ufffd"), std::string::npos) << out;
    }
  }
}

// Puts elements after scalars, after closed objects and after closed arrays, where a comma depends
// on the state of the outer container being restored.
TEST(JsonWriterTest, NestedContainersGetCommas) {
  JsonWriter w;
  w.BeginObject();
  w.Key("a");
  w.BeginArray();
  w.Int(1);
  w.String("x");
  w.BeginObject();
  w.Key("b");
  w.Null();
  w.Key("c");
  w.BeginArray();
  w.EndArray();
  w.EndObject();
  w.BeginArray();
  w.Double(2.5);
  w.EndArray();
  w.EndArray();
  w.Key("d");
  w.BeginObject();
  w.EndObject();
  w.Key("e");
  w.Bool(false);
  w.EndObject();
  ASSERT_TRUE(w.ok()) << w.error();
  EXPECT_EQ(w.Take(),
            R"({"a":[1,"x",{"b":null,"c":[]},[2.5]],"d":{},"e":false})");
}

TEST(JsonWriterTest, IndentLayout) {
  JsonWriter w({.indent = 2});
  w.BeginObject();
  w.Key("name");
  w.String("cpu");
  w.Key("tags");
  w.BeginArray();
  w.EndArray();
  w.Key("points");
  w.BeginArray();
  w.BeginObject();
  w.Key("t");
  w.Int(1);
  w.Key("v");
  w.Double(0.5);
  w.EndObject();
  w.Int(7);
  w.EndArray();
  w.Key("meta");
  w.BeginObject();
  w.EndObject();
  w.EndObject();
  ASSERT_TRUE(w.ok()) << w.error();
  EXPECT_EQ(w.Take(), R"({
  "name": "cpu",
  "tags": [],
  "points": [
    {
      "t": 1,
      "v": 0.5
    },
    7
  ],
  "meta": {}
})");
}

TEST(JsonWriterTest, ValueWritesNlohmannDocuments) {
  // nlohmann::json sorts its keys, so the expected text below runs from a to u and not in the
  // order written here.
  const nlohmann::json doc = {
      {"s", "x<y"},
      {"i", -3},
      {"u", 18446744073709551615ULL},
      {"f", 1.5},
      {"g", 120.0},
      {"b", true},
      {"n", nullptr},
      {"a", {1, 2.25, "z", nlohmann::json::array()}},
  };
  // Inside a stream, after a key, like any other value.
  JsonWriter w;
  w.BeginArray();
  w.Value(doc);
  // ordered_json keeps insertion order, so z must come out before a.
  w.Value(nlohmann::ordered_json{{"z", 1}, {"a", 2}});
  w.EndArray();
  ASSERT_TRUE(w.ok()) << w.error();
  EXPECT_EQ(w.Take(),
            R"([{"a":[1,2.25,"z",[]],"b":true,"f":1.5,"g":120,"i":-3,)"
            R"("n":null,"s":"x\u003cy","u":18446744073709551615},)"
            R"({"z":1,"a":2}])");

  std::string out, err;
  ASSERT_TRUE(ToJsonText(doc, &out, &err)) << err;
  // The float 120.0 is written as 120 and parsed back as an integer; the documents still match
  // because nlohmann compares numbers across types by value.
  EXPECT_EQ(nlohmann::json::parse(out), doc);
}

// n arrays, each holding the next, with `inner` in the innermost one.
std::string Nested(size_t n, const std::string& inner = "") {
  return std::string(n, '[') + inner + std::string(n, ']');
}

TEST(JsonWriterTest, NestingDepthIsLimited) {
  const std::string deep_error = "json writer: containers nested deeper than 128 levels";
  const struct {
    const char* label;
    std::string text;
    bool ok;
  } cases[] = {
      {"at the limit", Nested(kMaxJsonDepth, "1"), true},
      {"objects count too", Nested(kMaxJsonDepth - 1, R"({"a":1})"), true},
      {"one past the limit", Nested(kMaxJsonDepth + 1), false},
      {"object past the limit", Nested(kMaxJsonDepth, R"({"a":1})"), false},
      {"past the limit inside a wide array", "[1," + Nested(kMaxJsonDepth) + ",2]", false},
      // Far past it: would exhaust the stack if the writer followed the nesting.
      {"100000 levels", Nested(100'000), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The texts have no white space and ordered_json keeps member order, so an accepted document
    // must come out identical to its source text.
    const auto doc = nlohmann::ordered_json::parse(c.text);
    std::string out, err;
    ASSERT_EQ(ToJsonText(doc, &out, &err), c.ok) << err;
    if (c.ok) {
      EXPECT_EQ(out, c.text);
    } else {
      EXPECT_EQ(err, deep_error);
    }
  }
  // Written by hand, the same limit holds.
  JsonWriter w;
  // These 128 arrays stay open, so the next Begin call is the first one past the limit. It opens
  // an object to show that both kinds share one count.
  for (size_t i = 0; i < kMaxJsonDepth; ++i) w.BeginArray();
  EXPECT_TRUE(w.ok());
  w.BeginObject();
  EXPECT_EQ(w.error(), deep_error);
}

// Each row breaks the call order once, with its last call. "end at top" also covers closing when
// no container is open.
TEST(JsonWriterTest, MisuseFailsTheWriter) {
  const struct {
    const char* label;
    WriteFn write;
  } cases[] = {
      {"key in array",
       [](JsonWriter& w) {
         w.BeginArray();
         w.Key("k");
       }},
      {"value without key",
       [](JsonWriter& w) {
         w.BeginObject();
         w.Int(1);
       }},
      {"two keys",
       [](JsonWriter& w) {
         w.BeginObject();
         w.Key("a");
         w.Key("b");
       }},
      {"end after key",
       [](JsonWriter& w) {
         w.BeginObject();
         w.Key("a");
         w.EndObject();
       }},
      {"mismatched end",
       [](JsonWriter& w) {
         w.BeginObject();
         w.EndArray();
       }},
      {"end at top", [](JsonWriter& w) { w.EndObject(); }},
      {"two top-level values",
       [](JsonWriter& w) {
         w.Int(1);
         w.Int(2);
       }},
  };
  for (const auto& c : cases) {
    JsonWriter w;
    c.write(w);
    EXPECT_FALSE(w.ok()) << c.label;
    // rfind with position 0 tests for a prefix, so the wording after it may change without
    // breaking this test.
    EXPECT_EQ(w.error().rfind("json writer misuse", 0), 0u) << c.label;
  }
}

}  // namespace
}  // namespace vigil::core
