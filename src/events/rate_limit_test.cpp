#include "events/rate_limit.h"

#include <gtest/gtest.h>

#include "core/log.h"
#include "support/coro_test.h"

namespace vigil::events {
namespace {

TEST(RateLimit, WindowArithmetic) {
  // With a limit of 1 a second event passes only in another window.
  struct Case {
    int64_t agg_minute, t1, t2;
    bool same_window;
  } cases[] = {
      {60, 0, 3599, true},
      {60, 3599, 3600, false},
      {60, -1, 1, true},       // truncation toward zero: both are window 0
      {60, -3600, -1, false},  // -1 and 0
      {1, 0, 59, true},
      {1, 59, 60, false},
      {-1, 120, 179, true},   // window -2
      {-1, 179, 180, false},  // -2 and -3
      {-1, 60, -60, false},   // -1 and 1
      {0, 59, 60, false},     // a zero length counts as one minute
      {60, INT64_MIN, INT64_MIN + 1, true},
      {-1, INT64_MIN, INT64_MAX, false},
  };
  for (const auto& c : cases) {
    rateLimitMap m(c.agg_minute, 1);
    EXPECT_TRUE(m.Check("k", c.t1));
    EXPECT_EQ(m.Check("k", c.t2), !c.same_window) << c.agg_minute << " " << c.t1 << " " << c.t2;
  }
}

TEST(RateLimit, LimitPerKeyWithinAWindow) {
  rateLimitMap m(60, 100);
  int passed = 0;
  for (int i = 0; i < 120; ++i) passed += m.Check("GpuMemError", 1700000000 + i);
  EXPECT_EQ(passed, 100);
  EXPECT_TRUE(m.Check("NicLinkDown", 1700000000));  // other keys keep their own count
  // 1700000000 lies in hour 472222, which ends at 1700002800.
  EXPECT_FALSE(m.Check("GpuMemError", 1700002799));
  EXPECT_TRUE(m.Check("GpuMemError", 1700002800));
}

TEST(RateLimit, CleanDropsWindowsStartedBeforeNow) {
  struct Case {
    int64_t agg_minute, t, now;
    bool kept;
  } cases[] = {
      {60, 7200, 7200, true},   // starts exactly now
      {60, 7300, 7300, false},  // the running hour started at 7200
      {60, 3600, 7300, false},  // an earlier hour
      {60, 10800, 7300, true},  // a later hour
      {-1, 120, 120, true},     // window -2 starts at -2 * -1 * 60
      {-1, 120, 121, false},
  };
  for (const auto& c : cases) {
    rateLimitMap m(c.agg_minute, 1);
    m.Check("k", c.t);
    m.Clean(c.now);
    // A kept window still holds the first count and refuses a second.
    EXPECT_EQ(m.Check("k", c.t), !c.kept) << c.agg_minute << " " << c.t << " " << c.now;
  }
}

TEST(RateLimit, CleanWritesTheRemainingTable) {
  log::SetDebugEnabled(true);
  testing::LogCapture cap;
  rateLimitMap m(60, 100);
  m.Check("a", 3600);
  m.Check("b", 7200);
  m.Check("b", 7201);
  m.Clean(7200);
  log::SetDebugEnabled(false);
  EXPECT_TRUE(cap.Contains("[D] clean rateLimit map finish:,current map map[2:map[b:2]]\n")) << cap.text();
}

}  // namespace
}  // namespace vigil::events
