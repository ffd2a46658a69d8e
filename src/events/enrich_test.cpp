/*
 * Sends four events through Enrich, with one failing and one rewriting hook, and checks that the
 * other three come out in order and the failure is logged.
 */
#include "events/enrich.h"

#include <gtest/gtest.h>

#include "support/coro_test.h"

namespace vigil::events {
namespace {

TEST(Enrich, HooksRewriteOrDropTheirEventsInOrder) {
  testing::LogCapture cap;
  // The hook table is process-wide, so both hooks stay registered after this test.
  SetEnrichHook("EnrichFails", [](const wire::SysEvent&) -> core::Result<wire::SysEvent> { return core::Error("boom"); });
  SetEnrichHook("EnrichAdds", [](const wire::SysEvent& e) -> core::Result<wire::SysEvent> {
    // The event arrives const, so the hook edits a copy; fields it leaves alone, such as
    // InstanceID, carry over.
    wire::SysEvent out = e;
    out.Content += " (enriched)";
    out.Tags.push_back("gpu=0");
    return out;
  });
  std::vector<wire::SysEvent> events(4);
  events[0].EventName = "Plain";
  events[0].InstanceID = "qrtnox--abc";
  events[1].EventName = "EnrichFails";
  events[2].EventName = "EnrichAdds";
  events[2].Content = "c";
  events[2].InstanceID = "qrtnox--abc";
  events[3].EventName = "Plain";
  events[3].Content = "last";
  const std::vector<wire::SysEvent> out = Enrich(events);
  // Input 1 is dropped, so inputs 0, 2 and 3 become outputs 0, 1 and 2.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].EventName, "Plain");
  EXPECT_EQ(out[0].InstanceID, "qrtnox--abc");
  EXPECT_EQ(out[1].Content, "c (enriched)");
  EXPECT_EQ(out[1].Tags, std::vector<std::string>{"gpu=0"});
  EXPECT_EQ(out[1].InstanceID, "qrtnox--abc") << "the pipeline's stamp is kept";
  EXPECT_EQ(out[2].Content, "last");
  EXPECT_TRUE(cap.Contains("PushEvent BeforePushEventHook error boom\n")) << cap.text();
  EXPECT_FALSE(EnrichHookFor("Plain").has_value());
}

}  // namespace
}  // namespace vigil::events
