/*
 * Checks the JSON reader against the nlohmann parser as the reference, and the sliced parse
 * against a concurrent task. Valid texts must give the same value, type and dump for different
 * step sizes; invalid ones must be refused by both parsers, with the same message however the text
 * is stepped through. Further tests pin the nesting limit, the dropping of unknown members and the
 * turns other tasks get during a long parse.
 */
#include "core/json_reader.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>
#include <string>

#include "core/json_decode.h"
#include "core/json_slices.h"
#include "support/coro_test.h"

namespace vigil::core {
namespace {

// A null shape keeps everything. With a budget of 1 the reader pauses after each token, so state
// that fails to survive between steps shows up.
Result<nlohmann::json> ReadInSteps(std::string_view text, size_t budget) {
  JsonReader r(text, nullptr, kMaxParseDepth);
  while (!r.Step(budget)) {
  }
  return r.Take();
}

// The documents the library's own parser builds, we build alike: same
// types (unsigned, signed, float), same strings, last duplicate key wins,
// whatever the size of the steps.
TEST(JsonReader, BuildsWhatTheLibraryBuilds) {
  const std::string docs[] = {
      "0",
      " -0 ",
      "[1.5, -2, 3e2, 1E-2, -0.0, 1e-400]",
      "18446744073709551615",
      "18446744073709551616",
      "-9223372036854775808",
      "-9223372036854775809",
      "123456789012345678901234567890",
      R"("a\"b\\c\/d\b\f\n\r\t\u00e9\u20AC\ud83d\ude00")",
      "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"",
      R"({"a":1,"b":[true,false,null,{}],"c":{"d":[[]]},"a":2})",
      " \t\r\n{ \"k\" : [ 1 , { \"x\" : \"y\" } ] } \n",
      "[]",
      "{}",
      "\"\"",
  };
  for (const std::string& doc : docs) {
    const nlohmann::json want = nlohmann::json::parse(doc);
    for (size_t budget : {size_t{1}, size_t{3}, size_t{64 * 1024}}) {
      auto got = ReadInSteps(doc, budget);
      ASSERT_FALSE(got.err) << doc << ": " << got.err.message();
      EXPECT_EQ(got.value, want) << doc;
      // The library's == compares numbers by value, so 1 equals 1.0; type() and dump() also catch
      // a number stored as the wrong kind.
      EXPECT_EQ(got.value.type(), want.type()) << doc;
      EXPECT_EQ(got.value.dump(), want.dump()) << doc;
    }
  }
}

// What the library refuses we refuse too, and the error says where.
TEST(JsonReader, RefusesWhatIsNotJson) {
  struct Case {
    std::string doc;
    std::string error;  // expected message ("" = only that it fails)
  } cases[] = {
      {"", "empty input at line 1, column 1"},
      {"   ", ""},
      {"01", ""},
      {"-", ""},
      {"1.", ""},
      {"1e", ""},
      {".5", ""},
      {"+1", ""},
      {"1e400", "number out of range 1e400 at line 1, column 1"},
      {"[1,]", ""},
      {"[1 2]", ""},
      {"{\"a\"}", ""},
      {"{\"a\":1,}", ""},
      {"{a:1}", ""},
      {"{\"a\":1]", ""},
      {"[1}", ""},
      {"tru", ""},
      {"nulll", ""},
      {"[1] [2]", ""},
      {"\"abc", ""},
      {"\"\\x\"", ""},
      {"\"\\u12\"", ""},
      {"\"\\udc00\"", ""},
      {"\"\\ud800x\"", ""},
      {"\"\\ud800\\u0041\"", ""},
      {"\"a\tb\"", ""},
      {"\"\xC0\x80\"", ""},          // overlong
      {"\"\xED\xA0\x80\"", ""},      // a surrogate in UTF-8
      {"\"\xF4\x90\x80\x80\"", ""},  // past U+10FFFF
      {"\"\xE2\x82\"", ""},          // cut sequence
      {"\"\xFF\"", ""},
      {"{\n  \"a\": 1,\n  \"b\": x\n}", "expected a value, found 'x' at line 3, column 8"},
      {"[1,\n2", "unexpected end of input at line 2, column 2"},
  };
  for (const auto& c : cases) {
    // Guards the table itself: a text the library accepts would not belong here.
    EXPECT_FALSE(nlohmann::json::accept(c.doc)) << "bad case: " << c.doc;
    auto got = ReadInSteps(c.doc, 2);
    ASSERT_TRUE(got.err) << c.doc;
    if (!c.error.empty()) {
      EXPECT_EQ(got.err.message(), c.error) << c.doc;
    }
    // ParseJson must word and place the error as the two-byte steps did, so the step size can't
    // leak into messages.
    EXPECT_EQ(ParseJson(c.doc).err.message(), got.err.message()) << c.doc;
  }
}

// Only kept containers count toward the limit; dropped ones are checked for
// syntax at any depth without being built.
TEST(JsonReader, NestingLimitCountsKeptContainers) {
  const std::string at_limit = std::string(127, '[') + std::string(127, ']');
  const std::string past = std::string(128, '[') + std::string(128, ']');
  EXPECT_FALSE(ParseJson(at_limit).err);
  EXPECT_EQ(ParseJson(past).err.message(), "containers nested deeper than 127 levels");

  // A record with one known member, so "other" is dropped with all it holds.
  json_known::Shape rec{json_known::Shape::kRecord, nullptr, {}};
  json_known::Shape scalar;
  rec.fields.emplace_back("keep", &scalar);
  // Deep enough that a parser recursing once per bracket would risk running out of stack.
  const std::string deep = std::string(500000, '[') + std::string(500000, ']');
  auto dropped = ParseAll<nlohmann::json>(R"({"other":)" + deep + R"(,"KEEP":"x"})", &rec, kMaxParseDepth);
  ASSERT_FALSE(dropped.err) << dropped.err.message();
  // The kept member has the spelling of the text, though it was matched to "keep" without regard
  // to case.
  EXPECT_EQ(dropped.value.dump(), R"({"KEEP":"x"})");
  // The } arrives where the innermost dropped array expects a value or ], so the mismatch is found
  // though nothing is built.
  auto unbalanced = ParseAll<nlohmann::json>(R"({"other":)" + std::string(1000, '[') + "}", &rec, kMaxParseDepth);
  EXPECT_TRUE(unbalanced.err);
}

// A large document is read in slices: other tasks run while it is parsed.
TEST(JsonSlices, OtherTasksRunBetweenSlices) {
  std::string big = "[";
  for (int i = 0; i < 100000; ++i) {
    big += (i ? "," : "");
    big += R"({"metric":"m","value":)" + std::to_string(i) + "}";
  }
  big += "]";
  testing::run_coro_test([&]() -> Task<void> {
    int turns = 0;
    bool done = false;
    Spawn("ticker", [](int& count, bool& stop) -> Task<void> {
      while (!stop) {
        ++count;
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      }
    }(turns, done));
    auto doc = co_await ParseJsonInSlices(big);
    done = true;
    EXPECT_FALSE(doc.err) << doc.err.message();
    EXPECT_EQ(doc.value.size(), 100000u);
    EXPECT_EQ(doc.value.back()["value"], 99999);
    // The text has 2,888,891 bytes, which at 65,536 per slice is 44 whole slices, so at least 43
    // turns are asked for.
    EXPECT_GE(turns, static_cast<int>(big.size() / kJsonSliceBytes) - 1) << "the parse held the scheduler";
  });
}

}  // namespace
}  // namespace vigil::core
