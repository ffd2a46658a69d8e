#include "core/log.h"

#include <gtest/gtest.h>

#include <ctime>
#include <regex>

#include "support/coro_test.h"

namespace vigil::log {
namespace {

TEST(LogLine, LayoutAndSingleLineFeed) {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = 2;
  tm.tm_hour = 3;
  tm.tm_min = 4;
  tm.tm_sec = 5;
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  EXPECT_EQ(FormatLogLine(t, "/a/b/config.cpp", 42, "hello"), "2026/01/02 03:04:05 config.cpp:42: hello\n");
  EXPECT_EQ(FormatLogLine(t, "x.cpp", 1, "ends\n"), "2026/01/02 03:04:05 x.cpp:1: ends\n");
  EXPECT_EQ(FormatLogLine(t, "x.cpp", 1, ""), "2026/01/02 03:04:05 x.cpp:1: \n");
}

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
  EXPECT_EQ(t.find("hidden"), std::string::npos);
  EXPECT_TRUE(cap.Contains(": [I] a 1 2.5 true [1 2] named!\n"));
  EXPECT_TRUE(cap.Contains(": [W] w\n"));
  EXPECT_TRUE(cap.Contains(": [E] e boom\n"));
  EXPECT_TRUE(cap.Contains(": [E]x=7\n"));
  EXPECT_TRUE(cap.Contains(": [D] shown two\n"));
  EXPECT_TRUE(cap.Contains(": [D]fmtok\n"));
  // The caller's own file and line, not the logger's.
  EXPECT_TRUE(std::regex_search(t, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d log_test\.cpp:\d+: \[I\] a)")));
}

}  // namespace
}  // namespace vigil::log
