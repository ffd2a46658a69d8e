#include "logwatch/start_time.h"

#include <gtest/gtest.h>

#include <fstream>

namespace vigil::logwatch {
namespace {

using namespace std::chrono;
using TimePoint = system_clock::time_point;

TEST(GetStartTime, LookbackAndDelay) {
  const TimePoint now = TimePoint(seconds(1700000000));
  const nanoseconds uptime = hours(1);  // boot at now - 1h
  struct Case {
    const char* lookback;
    const char* delay;
    nanoseconds want;  // relative to now
  } cases[] = {
      {"", "", nanoseconds(0)},                    // only lines from now on
      {"30m", "", -minutes(30)},                   // lookback within the uptime
      {"2h", "", -hours(1)},                       // never before boot
      {"2h", "10m", -minutes(50)},                 // boot plus delay
      {"20m", "10m", -minutes(20)},                // delay earlier than the lookback floor
      {"", "90m", minutes(30)},                    // a delay past now holds back lines after now
      {"-5m", "", minutes(5)},                     // a negative lookback moves the floor ahead
      {"1h30m", "-10m", -hours(1) - minutes(10)},  // a negative delay reaches before boot
  };
  for (const auto& c : cases) {
    auto got = GetStartTime(now, uptime, c.lookback, c.delay);
    ASSERT_FALSE(got.err) << got.err.message();
    EXPECT_EQ(got.value - now, c.want) << "lookback=" << c.lookback << " delay=" << c.delay;
  }
}

TEST(GetStartTime, BadTextsAndSaturation) {
  const TimePoint now = TimePoint(seconds(1700000000));
  struct Case {
    const char* lookback;
    const char* delay;
    const char* error;
  } cases[] = {
      {"bad", "", R"(failed to parse lookback duration "bad": time: invalid duration "bad")"},
      {"", "1d", R"(failed to parse delay duration "1d": time: unknown unit "d" in duration "1d")"},
      {"bad", "1d", R"(failed to parse delay duration "1d": time: unknown unit "d" in duration "1d")"},
      {"5", "", R"(failed to parse lookback duration "5": time: missing unit in duration "5")"},
  };
  for (const auto& c : cases) {
    auto got = GetStartTime(now, hours(1), c.lookback, c.delay);
    ASSERT_TRUE(got.err) << c.lookback << "/" << c.delay;
    EXPECT_EQ(got.err.message(), c.error);
  }
  // Sums past the end of the clock's range hold at the end.
  auto far = GetStartTime(now, nanoseconds(0), "", "2562047h");
  ASSERT_FALSE(far.err);
  EXPECT_EQ(far.value, TimePoint::max());
}

TEST(GetUptimeDuration, AgreesWithProcUptime) {
  double proc = 0;
  std::ifstream("/proc/uptime") >> proc;
  ASSERT_GT(proc, 0);
  auto up = GetUptimeDuration();
  ASSERT_FALSE(up.err) << up.err.message();
  EXPECT_EQ(up.value % seconds(1), nanoseconds(0));  // whole seconds
  EXPECT_NEAR(duration<double>(up.value).count(), proc, 2.0);
}

}  // namespace
}  // namespace vigil::logwatch
