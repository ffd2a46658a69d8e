/*
 * Runs the parser on small inputs and a few generated large ones, comparing results as compact
 * text from Dump and failures by their exact message. The first group of tests parses a text in
 * one call; the last two drive ExpositionParser in slices and with a sample cap. The limits on
 * families and on samples are tried both exactly reached and exceeded.
 */
#include "collect/exposition.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace vigil::collect {
namespace {

// Indexed by the enumerator's value, so the names must stay in the order of MetricType, and a new
// type needs an entry here or the read goes past the end.
const char* TypeName(MetricType t) {
  static constexpr const char* kNames[] = {"counter", "gauge", "untyped", "summary", "histogram"};
  return kNames[static_cast<int>(t)];
}

// Follows the order of SampleSuffix, which is not the order of kSuffixes in the parser.
const char* SuffixName(SampleSuffix s) {
  static constexpr const char* kNames[] = {"", "_sum", "_count", "_bucket"};
  return kNames[static_cast<int>(s)];
}

// "name:type sample; sample | name:type ..." with samples as
// "_suffix{k=v,k=v}value"; label values appear unescaped.
std::string Dump(const std::vector<MetricFamily>& fams) {
  // Help text is not printed, so a change in it would go unnoticed here; HelpIsUnescaped looks at
  // it directly. A family without samples appears as just its name and type.
  std::string out;
  for (const auto& f : fams) {
    if (!out.empty()) out += " | ";
    out += f.name + ":" + TypeName(f.type);
    for (size_t i = 0; i < f.samples.size(); ++i) {
      const auto& s = f.samples[i];
      out += i ? "; " : " ";
      out += SuffixName(s.suffix);
      if (!s.labels.empty()) {
        out += "{";
        for (size_t j = 0; j < s.labels.size(); ++j) {
          if (j) out += ",";
          out += s.labels[j].name + "=" + s.labels[j].value;
        }
        out += "}";
      }
      // Gives the shortest form that reads back as the same value: 4e2 appears as 400 and
      // 1.7560473e+07 as 17560473. The expected strings rely on that.
      out += fmt::format("{}", s.value);
    }
  }
  return out;
}

struct Valid {
  const char* what;
  std::string text;
  std::string want;
};

TEST(ParseExposition, ValidForms) {
  // Expected families stand in order of first mention, not grouped as in the input: "foo 1",
  // "bar_count 2", "foo 3" gives foo with both its samples, then bar_count.
  const Valid cases[] = {
      {"empty input", "", ""},
      {"counter with help, type and timestamps",
       "# HELP http_requests_total The total number of HTTP requests.\n"
       "# TYPE http_requests_total counter\n"
       "http_requests_total{method=\"post\",code=\"200\"} 1027 1395066363000\n"
       "http_requests_total{method=\"post\",code=\"400\"}    3 -1395066363000\n",
       "http_requests_total:counter {method=post,code=200}1027; {method=post,code=400}3"},
      {"gauge, empty label set, trailing comma, blanks inside braces",
       "# TYPE temp gauge\ntemp 21.5\ntemp{} 22\ntemp{zone=\"a\",} -3\ntemp { zone = \"b\" , x=\"y\" }\t4e2\n",
       "temp:gauge 21.5; 22; {zone=a}-3; {zone=b,x=y}400"},
      {"no TYPE: untyped families of their own names, _count included", "foo 1\nbar_count{a=\"b\"} 2\nfoo 3\n",
       "foo:untyped 1; 3 | bar_count:untyped {a=b}2"},
      {"escapes in label values",
       R"(f{path="C:\\DIR\\FILE.TXT",error="Cannot find file:\n\"FILE.TXT\""} 1.458255915e9)",
       "f:untyped {path=C:\\DIR\\FILE.TXT,error=Cannot find file:\n\"FILE.TXT\"}1458255915"},
      {"any UTF-8 and odd bytes in label values", "u{city=\"Zürich\",face=\"🙂\",sym=\"{}=, #\"} 1\n",
       "u:untyped {city=Zürich,face=🙂,sym={}=, #}1"},
      {"NaN, infinities, signs and exponents", "a NaN\nb +Inf\nc -Inf\nd 1e-3\ne +.5\nf -0\n",
       "a:untyped nan | b:untyped inf | c:untyped -inf | d:untyped 0.001 | e:untyped 0.5 | f:untyped -0"},
      {"summary with quantiles, _sum and _count",
       "# TYPE rpc summary\nrpc{quantile=\"0.5\"} 4773\nrpc{quantile=\"0.99\"} 76656\nrpc_sum 1.7560473e+07\n"
       "rpc_count 2693\n",
       "rpc:summary {quantile=0.5}4773; {quantile=0.99}76656; _sum17560473; _count2693"},
      {"histogram with buckets, _sum and _count",
       "# TYPE lat histogram\nlat_bucket{le=\"0.05\"} 24054\nlat_bucket{le=\"+Inf\"} 144320\n"
       "lat_sum 53423\nlat_count 144320\n",
       "lat:histogram _bucket{le=0.05}24054; _bucket{le=+Inf}144320; _sum53423; _count144320"},
      {"_bucket of a summary is a family of its own", "# TYPE s summary\ns_bucket 1\ns_sum 2\n",
       "s:summary _sum2 | s_bucket:untyped 1"},
      {"CRLF, blank lines, plain comments, leading blanks, no final line feed",
       "# just a comment\r\n\r\n \t\r\n#TYPE m gauge\r\n  m{a=\"1\"}\t2\r\n# HELPER text\r\nm 3", "m:gauge {a=1}2; 3"},
      {"help escapes; type names in any case", "# HELP h a\\\\b\\nc\n# TYPE h GAUGE\nh 1\n", "h:gauge 1"},
      {"colons in metric names, digits after the first", "job:rate5m_2 7\n", "job:rate5m_2:untyped 7"},
  };
  for (const auto& c : cases) {
    auto r = ParseExposition(c.text);
    ASSERT_FALSE(r.err) << c.what << ": " << r.err.message();
    EXPECT_EQ(Dump(r.value), c.want) << c.what;
  }
}

TEST(ParseExposition, HelpIsUnescaped) {
  // Past the C++ literal the input reads `a\\b\nc \t`. The first two sequences are unescaped,
  // while `\t` is no escape in help text and stays.
  auto r = ParseExposition("# HELP h a\\\\b\\nc \\t\n");
  ASSERT_FALSE(r.err);
  ASSERT_EQ(r.value.size(), 1u);
  EXPECT_EQ(r.value[0].help, "a\\b\nc \\t");
}

TEST(ParseExposition, MalformedLinesNameTheLine) {
  struct Bad {
    // A std::string so that the last case can hold a NUL byte; its length of 4 is passed because
    // the constructor would otherwise stop at the NUL.
    std::string text;
    std::string err;
  } cases[] = {
      {"1abc 2", "line 1: bad metric name \"1abc\""},
      {"ok 1\na-b 1", "line 2: bad metric name \"a-b\""},
      {"ok 1\r\nm{a=\"b} 1\r\n", "line 2: unterminated value of label \"a\""},
      {"m{a=\"b\\", "line 1: unterminated value of label \"a\""},
      {"m 1\n\nm\n", "line 3: missing value for \"m\""},
      {"m{a=\"1\"}", "line 1: missing value for \"m\""},
      {"m abc", "line 1: bad number \"abc\""},
      {"m ++1", "line 1: bad number \"++1\""},
      {"m 1e999", "line 1: bad number \"1e999\""},
      {"m 1 abc", "line 1: bad timestamp \"abc\""},
      {"m 1 1.5", "line 1: bad timestamp \"1.5\""},
      {"m 1 2 3", "line 1: unexpected text after timestamp: \"3\""},
      {"m{a=\"1\",a=\"2\"} 1", "line 1: duplicate label name \"a\""},
      {"m{a=\"\\t\"} 1", "line 1: bad escape \\t in value of label \"a\""},
      {"m{1a=\"x\"} 1", "line 1: bad label name at \"1a=\\\"x\\\"} 1\""},
      {"m{,} 1", "line 1: bad label name at \",} 1\""},
      {"m{a \"x\"} 1", "line 1: expected '=' after label name \"a\""},
      {"m{a=x} 1", "line 1: expected '\"' to open the value of label \"a\""},
      {"m{a=\"x\" b=\"y\"} 1", "line 1: expected ',' or '}' after the value of label \"a\""},
      {"m{a=\"x\"", "line 1: unterminated label set"},
      {"m{a=\"\xff\"} 1", "line 1: invalid UTF-8 in value of label \"a\""},
      {"m{a=\"\xc0\xaf\"} 1", "line 1: invalid UTF-8 in value of label \"a\""},  // overlong '/'
      {"# TYPE m gauge\n# TYPE m counter\n", "line 2: duplicate TYPE for \"m\""},
      {"m 1\n# TYPE m gauge\n", "line 2: TYPE for \"m\" after its samples"},
      {"# TYPE m foo", "line 1: unknown metric type \"foo\""},
      {"# TYPE m", "line 1: missing type for \"m\""},
      {"# TYPE  ", "line 1: missing metric name in TYPE"},
      {"# HELP m- x", "line 1: bad metric name \"m- x\" in HELP"},
      {"# HELP m a\n# HELP m b\n", "line 2: duplicate HELP for \"m\""},
      {"# TYPE s summary\ns 1", "line 2: missing quantile label"},
      {"# TYPE s summary\ns{quantile=\"half\"} 1", "line 2: bad quantile value \"half\""},
      {"# TYPE h histogram\nh_bucket 1", "line 2: missing le label"},
      {"# TYPE h histogram\nh 1", "line 2: histogram \"h\" sample without _bucket, _sum or _count"},
      {std::string("m\0 1", 4), "line 1: bad metric name \"m\\x00\""},
  };
  for (const auto& c : cases) {
    auto r = ParseExposition(c.text);
    EXPECT_TRUE(r.err) << c.text;
    // The whole message is compared, so a change in wording, quoting or line counting shows up
    // here.
    EXPECT_EQ(r.err.message(), c.err) << c.text;
  }
}

TEST(ParseExposition, DuplicateLabelsFoundAmongMany) {
  // Past a handful of labels the check switches to a set; both paths must agree.
  std::string labels;
  // The comma after the last label lets the same text be closed directly or followed by one more
  // label.
  for (int i = 0; i < 20; ++i) labels += fmt::format("l{}=\"{}\",", i, i);
  auto ok = ParseExposition("m{" + labels + "} 1");
  ASSERT_FALSE(ok.err) << ok.err.message();
  ASSERT_EQ(ok.value[0].samples[0].labels.size(), 20u);
  EXPECT_EQ(ok.value[0].samples[0].labels[19].value, "19");
  // The parser scans the first eight names and then turns to a set. l3 enters the set in the bulk
  // copy of the scanned names and l15 by its own insertion, so both ways in are covered.
  for (const char* dup : {"l3", "l15"}) {
    auto bad = ParseExposition("m{" + labels + dup + "=\"x\"} 1");
    EXPECT_EQ(bad.err.message(), fmt::format("line 1: duplicate label name \"{}\"", dup));
  }
}

TEST(ParseExposition, FilterKeepsSomeFamiliesAndChecksAll) {
  // Records the calls in order, repeats included. Family a is mentioned four times but may be
  // asked about once, and h_bucket and h_sum must not show up, since they belong to h.
  std::vector<std::string> asked;
  FamilyFilter keep = [&asked](std::string_view name) {
    asked.emplace_back(name);
    return name == "b" || name == "h";
  };
  const std::string text =
      "# HELP a x\n# TYPE a gauge\na{l=\"1\"} 1\nb 2\na 3\n# TYPE h histogram\nh_bucket{le=\"1\"} 4\nh_sum 5\n"
      "c 6\n";
  auto r = ParseExposition(text, keep);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(Dump(r.value), "b:untyped 2 | h:histogram _bucket{le=1}4; _sum5");
  EXPECT_EQ(asked, (std::vector<std::string>{"a", "b", "h", "c"}));  // once per family
  // The errors of dropped families and their TYPE rules stay.
  const std::pair<std::string, std::string> bad[] = {
      {"b 1\na{l=\"1\"\n", "line 2: unterminated label set"},
      {"a 1\n# TYPE a gauge\n", "line 2: TYPE for \"a\" after its samples"},
      {"# TYPE s summary\ns 1\n", "line 2: missing quantile label"},
  };
  // The filter refuses both a and s, so these errors come from families that would be left out of
  // the result.
  for (const auto& [in, err] : bad) EXPECT_EQ(ParseExposition(in, keep).err.message(), err) << in;
}

TEST(ParseExposition, FamilyNamesAreBounded) {
  std::string text;
  for (size_t i = 0; i < kMaxExpositionFamilies; ++i) text += fmt::format("f{} 1\n", i);
  auto full = ParseExposition(text);
  ASSERT_FALSE(full.err) << full.err.message();
  EXPECT_EQ(full.value.size(), kMaxExpositionFamilies);
  text += "f_last 1\n";
  EXPECT_EQ(ParseExposition(text).err.message(),
            fmt::format("line {}: more than {} metric families", kMaxExpositionFamilies + 1, kMaxExpositionFamilies));
}

TEST(ParseExposition, LongTokensAreShortenedInErrors) {
  // The final 'x' spoils the number after 10000 digits; the message is cut after 48 bytes and
  // never gets that far.
  auto r = ParseExposition("m " + std::string(10000, '9') + "x");
  EXPECT_EQ(r.err.message(), "line 1: bad number \"" + std::string(48, '9') + "...\"");
}

// Slices give the one-shot result whatever the budget; an error stops early.
TEST(ExpositionParser, SlicesMatchTheWholeParse) {
  const std::string text =
      "# TYPE a gauge\na{l=\"1\"} 1\nb 2\n# TYPE h histogram\nh_bucket{le=\"1\"} 4\nh_sum 5\na 3\n";
  const std::string whole = Dump(ParseExposition(text).value);
  // A budget of 1 stops after each line, 10 and 40 end inside a line on the first call, and the
  // last takes the text in one call.
  for (size_t budget : {size_t{1}, size_t{10}, size_t{40}, text.size()}) {
    ExpositionParser p(text, nullptr);
    // Starts at 1 to count the call that returns true. The text has seven lines, so with a budget
    // of 1 six calls return false and the seventh reaches the end.
    int steps = 1;
    while (!p.Step(budget)) ++steps;
    auto r = p.Take();
    ASSERT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(Dump(r.value), whole) << budget;
    if (budget == 1) {
      EXPECT_EQ(steps, 7) << "one line per step";
    }
  }
  // The third line is valid but is not reached. The first call stops after "a 1", whose 4 bytes
  // already exceed the budget.
  ExpositionParser bad("a 1\nb x\nc 3\n", nullptr);
  EXPECT_FALSE(bad.Step(1));
  EXPECT_TRUE(bad.Step(1));  // the failing line ends the parse
  EXPECT_EQ(bad.Take().err.message(), "line 2: bad number \"x\"");
}

// Kept samples stop at the cap; the lines after it are still checked.
TEST(ExpositionParser, SampleCapLeavesTheRestOut) {
  std::string text = "# TYPE k gauge\n";
  // Doubled braces are fmt's way to write literal ones: i = 2 gives `k{i="2"} 1` and then "other
  // 1".
  for (int i = 0; i < 10; ++i) text += fmt::format("k{{i=\"{}\"}} 1\nother 1\n", i);
  FamilyFilter only_k = [](std::string_view name) { return name == "k"; };
  ExpositionParser p(text, only_k, 4);
  EXPECT_TRUE(p.Step(text.size()));
  EXPECT_TRUE(p.capped());
  auto r = p.Take();
  ASSERT_FALSE(r.err);
  ASSERT_EQ(r.value.size(), 1u);
  EXPECT_EQ(r.value[0].samples.size(), 4u);
  // The first four samples stay, i = 0 to 3. The "other" lines between them are dropped by the
  // filter and do not use up the cap.
  EXPECT_EQ(r.value[0].samples[3].labels[0].value, "3");

  // The cap equals the ten samples of k, so nothing is left out.
  ExpositionParser under(text, only_k, 10);
  under.Step(text.size());
  EXPECT_FALSE(under.capped());
  const std::string broken = text + "k{i=\"x\" 1\n";
  ExpositionParser checked(broken, only_k, 4);
  checked.Step(SIZE_MAX);
  EXPECT_EQ(checked.Take().err.message(), "line 22: expected ',' or '}' after the value of label \"i\"");
}

}  // namespace
}  // namespace vigil::collect
