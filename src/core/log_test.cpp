/*
 * Checks the layout of one log line, the text the level functions write, and the repeat filter.
 * The level test logs through the real functions and searches the captured text, so it depends on
 * the process-wide debug switch and puts it back to off. The filter test passes its own clock
 * values, which lets it step through whole minutes without waiting.
 */
#include "core/log.h"

#include <gtest/gtest.h>

#include <ctime>
#include <regex>

#include "support/coro_test.h"

namespace vigil::log {
namespace {

TEST(LogLine, LayoutAndSingleLineFeed) {
  std::tm tm{};
  // tm counts years from 1900 and months from 0, so these fields mean 2 January 2026.
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = 2;
  tm.tm_hour = 3;
  tm.tm_min = 4;
  tm.tm_sec = 5;
  // A negative value lets mktime work out whether daylight saving applies. The fields are read as
  // local time, so the expected text does not depend on the machine's time zone.
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  // The directory part of the path is dropped and a missing line feed is added; the next case
  // shows that one already present is not doubled.
  EXPECT_EQ(FormatLogLine(t, "/a/b/config.cpp", 42, "hello"), "2026/01/02 03:04:05 config.cpp:42: hello\n");
  EXPECT_EQ(FormatLogLine(t, "x.cpp", 1, "ends\n"), "2026/01/02 03:04:05 x.cpp:1: ends\n");
  EXPECT_EQ(FormatLogLine(t, "x.cpp", 1, ""), "2026/01/02 03:04:05 x.cpp:1: \n");
}

// Has nothing but ToString(), to show that the logger can print a type through that method.
struct Named {
  std::string ToString() const { return "named!"; }
};

TEST(LogLevels, PrefixesBlanksAndDebugSwitch) {
  testing::LogCapture cap;
  SetDebugEnabled(false);
  Debug("hidden");
  Debugf("hidden {}", 1);
  Info("a", 1, 2.5, true, std::vector<int>{1, 2}, Named{});
  Warn("w");
  Error("e", core::Error("boom"));
  Errorf("x={}", 7);
  SetDebugEnabled(true);
  Debug("shown", "two");
  Debugf("fmt{}", "ok");
  SetDebugEnabled(false);

  const std::string& t = cap.text();
  // Both calls made while debug was off contain this word, so one search covers the plain and the
  // formatting variant.
  EXPECT_EQ(t.find("hidden"), std::string::npos);
  EXPECT_TRUE(cap.Contains(": [I] a 1 2.5 true [1 2] named!\n"));
  EXPECT_TRUE(cap.Contains(": [W] w\n"));
  EXPECT_TRUE(cap.Contains(": [E] e boom\n"));
  // The formatting variants put no blank after the level tag, unlike the plain ones: "[E]x=7"
  // against "[E] e boom".
  EXPECT_TRUE(cap.Contains(": [E]x=7\n"));
  EXPECT_TRUE(cap.Contains(": [D] shown two\n"));
  EXPECT_TRUE(cap.Contains(": [D]fmtok\n"));
  // The caller's own file and line, not the logger's.
  EXPECT_TRUE(std::regex_search(t, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d log_test\.cpp:\d+: \[I\] a)")));
}

// A line that comes again within its minute is held back and counted; the
// count is written once the minute is over.
TEST(RepeatFilter, OnceAMinuteWithItsCount) {
  // Room for three tracked lines. The steps fill it with /a and /b from df.cpp and /a from
  // gpu.cpp, so the fourth text at 1006 is untracked and is written again at 1007.
  RepeatFilter f(3);
  const SourceLoc df{"df.cpp", 7}, gpu{"gpu.cpp", 9};
  // Reused for each call. The step at 1061 expects no summaries although 1060 produced two, so
  // Offer must not leave old entries in it.
  std::vector<RepeatFilter::Repeat> ended;
  // One call to the filter and what it must give. /b is first seen at 1002 yet is summed up at
  // 1060 together with /a, so the lines share one window that began at 1000. The gpu.cpp line was
  // never held back and gets no summary.
  struct Step {
    int64_t now;
    SourceLoc loc;
    const char* text;
    bool write;
    std::vector<std::string> summaries;  // written before the line
  } steps[] = {
      {1000, df, "statfs /a: no such file or directory", true, {}},
      {1001, df, "statfs /a: no such file or directory", false, {}},
      {1002, df, "statfs /b: no such file or directory", true, {}},
      {1003, gpu, "statfs /a: no such file or directory", true, {}},  // another place
      {1004, df, "statfs /b: no such file or directory", false, {}},
      {1005, df, "statfs /b: no such file or directory", false, {}},
      {1006, df, "a fourth line: past what is tracked", true, {}},
      {1007, df, "a fourth line: past what is tracked", true, {}},
      {1059, df, "statfs /a: no such file or directory", false, {}},
      // The minute is over: the counts, then a fresh window.
      {1060,
       df,
       "statfs /a: no such file or directory",
       true,
       {"statfs /a: no such file or directory (repeated 2 more times in the last minute)",
        "statfs /b: no such file or directory (repeated 2 more times in the last minute)"}},
      {1061, df, "statfs /a: no such file or directory", false, {}},
      // A clock set back ends the window too.
      {900,
       df,
       "statfs /a: no such file or directory\n",
       true,
       {"statfs /a: no such file or directory (repeated 1 more times in the last minute)"}},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(f.Offer(s.now, s.loc, s.text, ended), s.write) << s.now;
    std::vector<std::string> got;
    for (const auto& r : ended) got.push_back(RepeatFilter::SummaryText(r));
    EXPECT_EQ(got, s.summaries) << s.now;
  }
  // Flushed by the scheduler once the minute is over, with no new line.
  EXPECT_FALSE(f.Offer(901, df, "statfs /a: no such file or directory\n", ended));
  // The window was opened by the step at 900, so 959 is 59 seconds in and 960 is the first moment
  // it counts as over.
  EXPECT_TRUE(f.Flush(959).empty()) << "the window is not over";
  auto flushed = f.Flush(960);
  ASSERT_EQ(flushed.size(), 1u);
  EXPECT_EQ(std::string(flushed[0].file) + ":" + std::to_string(flushed[0].line), "df.cpp:7");
  // The held text ended in a line feed; the summary must leave it out, or the count would land on
  // a line of its own.
  EXPECT_EQ(RepeatFilter::SummaryText(flushed[0]),
            "statfs /a: no such file or directory (repeated 1 more times in the last minute)");
}

}  // namespace
}  // namespace vigil::log
