/*
 * Feeds hand-made events to an EventCounter and checks when a first event goes out, how tags split
 * the counts, what a pop returns and how the summary reads. The EventCounter tests each build
 * their own IgnoreCountMap, so no ignore count leaks from one to another; the last test works on
 * the process-wide map instead.
 */
#include "events/event_counter.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace vigil::events {
namespace {

// Timestamp and GroupId are fixed, so a test can check that AddEvent passes them through
// unchanged.
wire::SysEvent Ev(std::string name, std::string content, std::vector<std::string> tags) {
  wire::SysEvent e;
  e.EventName = std::move(name);
  e.Content = std::move(content);
  e.Tags = std::move(tags);
  e.Timestamp = 1700000000123;
  e.GroupId = "g";
  return e;
}

TEST(EventCounter, FirstEventAfterIgnoreCount) {
  struct Case {
    int64_t ignore;
    int events;
    int first_at;  // 1-based, 0 for never
    std::string first_content;
  } cases[] = {
      {0, 3, 1, "x"},                        // at once
      {3, 4, 4, "x [当前第4次,已忽略3次]"},  // the (N+1)-th, with the suffix
      {3, 2, 0, ""},                         // all ignored
      {-1, 3, 0, ""},                        // no count equals 0
      {INT64_MAX, 3, 0, ""},                 // no overflow into a match
  };
  for (const auto& c : cases) {
    // A new map and counter for each case, or the totals of one case would shift the match in the
    // next.
    IgnoreCountMap ignore;
    ignore.SetIgnoreCount("E", c.ignore);
    // A count set for another name must not affect E.
    ignore.SetIgnoreCount("Other", 7);
    EventCounter counter(ignore);
    for (int i = 1; i <= c.events; ++i) {
      auto first = counter.AddEvent(Ev("E", "x", {"a=1"}));
      // AddEvent counts before it compares, so the lowest total is 1 and an ignore count of -1,
      // which would need a total of 0, cannot match.
      EXPECT_EQ(first.has_value(), i == c.first_at) << c.ignore << " event " << i;
      if (!first) continue;
      EXPECT_EQ(first->Content, c.first_content);
      EXPECT_EQ(first->Tags, (std::vector<std::string>{"a=1", "counterType=first"}));
      EXPECT_EQ(first->Timestamp, 1700000000123);  // the rest as received
      EXPECT_EQ(first->GroupId, "g");
    }
    auto popped = counter.PopEvent("E");
    ASSERT_EQ(popped.size(), 1u);
    // Ignored events are counted too, so the total equals the number fed in even when no first
    // event went out.
    EXPECT_EQ(popped[0].Counter, c.events);
  }
}

TEST(EventCounter, TagOrderMakesTwoKeysAndPopEndsThePeriod) {
  IgnoreCountMap ignore;
  EventCounter counter(ignore);
  EXPECT_TRUE(counter.AddEvent(Ev("E", "c", {"a=1", "b=2"})));
  EXPECT_TRUE(counter.AddEvent(Ev("E", "c", {"b=2", "a=1"})));
  // Same key as the first call: its total becomes 2, and with no ignore count only a total of 1 is
  // sent.
  EXPECT_FALSE(counter.AddEvent(Ev("E", "c", {"a=1", "b=2"})));
  EXPECT_TRUE(counter.AddEvent(Ev("E", "c", {})));              // the empty key
  EXPECT_TRUE(counter.AddEvent(Ev("F", "c", {"a=1", "b=2"})));  // keys are per name

  auto popped = counter.PopEvent("E");
  // The three keys are "a=1_b=2", "b=2_a=1" and the empty one.
  ASSERT_EQ(popped.size(), 3u);
  std::vector<int64_t> counts;
  for (const auto& c : popped) counts.push_back(c.Counter);
  // Sorted because PopEvent promises no order of keys.
  std::sort(counts.begin(), counts.end());
  EXPECT_EQ(counts, (std::vector<int64_t>{1, 1, 2}));
  EXPECT_TRUE(counter.PopEvent("E").empty());
  EXPECT_TRUE(counter.PopEvent("Unknown").empty());
  EXPECT_EQ(counter.PopEvent("F").size(), 1u);  // untouched by E's pop
  // A new period: the first event goes out again.
  EXPECT_TRUE(counter.AddEvent(Ev("E", "c", {"a=1", "b=2"})));
}

TEST(EventCounter, SummaryEventIsTheFirstOfThePeriod) {
  IgnoreCountMap ignore;
  // With an ignore count of 1 the second event is the one sent at once, yet the summary must still
  // hold the first, ignored one.
  ignore.SetIgnoreCount("E", 1);
  EventCounter counter(ignore);
  counter.AddEvent(Ev("E", "one", {"t=1"}));
  counter.AddEvent(Ev("E", "two", {"t=1"}));
  auto popped = counter.PopEvent("E");
  ASSERT_EQ(popped.size(), 1u);
  EXPECT_EQ(popped[0].SummaryEvent.Content, "one");
  EXPECT_EQ(popped[0].SummaryEvent.Tags, (std::vector<std::string>{"t=1"}));  // without counterType
}

TEST(EventCounter, NewContent) {
  IgnoreCountMap ignore;
  EventCounter counter(ignore);
  for (const char* content : {"a", "a", "b"}) counter.AddEvent(Ev("E", content, {"t=1"}));
  auto popped = counter.PopEvent("E");
  ASSERT_EQ(popped.size(), 1u);
  std::string got = popped[0].NewContent(5);
  // Either order of the contents is accepted; the total of 3 is the sum of both entries.
  EXPECT_TRUE(got == "[5分钟内发生3次],详情为: a[2次],b[1次]" || got == "[5分钟内发生3次],详情为: b[1次],a[2次]")
      << got;
}

TEST(EventCounter, ContentsBeyondTwentyCountButAreNotListed) {
  IgnoreCountMap ignore;
  EventCounter counter(ignore);
  for (int i = 1; i <= 21; ++i) counter.AddEvent(Ev("E", "c" + std::to_string(i), {}));
  // c21 came when 20 contents were already stored, so its repeat finds no entry and adds only to
  // the total.
  counter.AddEvent(Ev("E", "c21", {}));  // still not stored
  counter.AddEvent(Ev("E", "c1", {}));
  auto popped = counter.PopEvent("E");
  ASSERT_EQ(popped.size(), 1u);
  const SysEventCounter& c = popped[0];
  // 21 distinct contents and two repeats make 23, while the listed counts add up to 21: c1 twice
  // and c2 to c20 once each.
  EXPECT_EQ(c.Counter, 23);
  EXPECT_EQ(c.MapLen, 20);
  EXPECT_EQ(c.Event.size(), 20u);
  std::string text = c.NewContent(60);
  EXPECT_EQ(text.rfind("[60分钟内发生23次],详情为: ", 0), 0u) << text;
  EXPECT_EQ(text.find("c21["), std::string::npos) << text;
  // The bracket and count pin the match to c1, as "c1" alone would also be found in c10 to c19.
  EXPECT_NE(text.find("c1[2次]"), std::string::npos) << text;
  EXPECT_NE(text.find("c20[1次]"), std::string::npos) << text;
}

TEST(MinIgnoreMap, AbsentNameCountsZero) {
  EXPECT_EQ(GetIgnoreCount("NeverSet"), 0);
  // This entry stays in the process-wide map after the test, so other tests in the same process
  // should not rely on this name being absent.
  SetIgnoreCount("SetHere", 3);
  EXPECT_EQ(GetIgnoreCount("SetHere"), 3);
  EXPECT_EQ(MinIgnoreMap().GetIgnoreCount("SetHere"), 3);
}

}  // namespace
}  // namespace vigil::events
