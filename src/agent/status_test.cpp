/*
 * Checks the status pages by calling their functions directly, with no listener and no heartbeat
 * task. HealthPage takes the stall time and buffer fill as arguments, so a stall is tested without
 * waiting for one; RenderStatusPage is then checked for its paths, methods and content types.
 */
#include "agent/status.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/self_metrics.h"

namespace vigil::agent {
namespace {

using namespace std::chrono_literals;

TEST(StatusHealth, OkUnlessTheSchedulerStallsOrTheBufferIsFull) {
  struct Case {
    const char* name;
    std::chrono::steady_clock::duration since_turn;
    wire::BufferFill buffer;
    int status;
    std::string reason_has;
  };
  const wire::BufferFill roomy{1000, 1 << 20, false, 0};
  // Marked full although 1040000 is 8576 bytes below the capacity of 1048576: the flag decides,
  // and the figures only appear in the reason.
  const wire::BufferFill full{1040000, 1 << 20, true, 77};
  const std::vector<Case> cases = {
      {"healthy", 500ms, roomy, 200, ""},
      {"a turn exactly 2 s ago is still healthy", 2s, roomy, 200, ""},
      {"stalled", 2500ms, roomy, 503, "the scheduler has not turned for 2500 ms"},
      {"buffer full", 100ms, full, 503, "the outbound buffer is full: 1040000 of 1048576 bytes held, 77 items"},
  };
  for (const auto& c : cases) {
    core::HttpPage page = HealthPage(c.since_turn, c.buffer);
    EXPECT_EQ(page.status, c.status) << c.name;
    EXPECT_EQ(page.content_type, "application/json") << c.name;
    // Parsing the body also proves that the hand-formatted text is valid JSON.
    auto body = nlohmann::json::parse(page.body);
    EXPECT_EQ(body["status"], c.status == 200 ? "ok" : "unhealthy") << c.name;
    if (c.status != 200) {
      EXPECT_NE(body["reason"].get<std::string>().find(c.reason_has), std::string::npos) << c.name;
    }
  }
}

TEST(StatusPages, RoutesAndMethods) {
  core::Self().Add(core::self::kPushSent);
  core::HttpPage metrics = RenderStatusPage("GET", "/metrics?x=1");
  EXPECT_EQ(metrics.status, 200);
  EXPECT_EQ(metrics.content_type, "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(metrics.body.find("# TYPE vigil_nox_agent_push_sent_total counter\n"), std::string::npos);
  EXPECT_NE(metrics.body.find("vigil_nox_agent_process_rss "), std::string::npos) << "read on every request";
  // Only the content type is checked: with no heartbeat running, the status depends on how long
  // ago the process started, while the 200 and 503 pages share this type.
  EXPECT_EQ(RenderStatusPage("HEAD", "/health").content_type, "application/json");
  EXPECT_EQ(RenderStatusPage("POST", "/metrics").status, 405);
  EXPECT_EQ(RenderStatusPage("GET", "/metrics/x").status, 404);
  // Profiling paths are unknown to this function; the route that serves both at one address
  // separates them before calling it.
  EXPECT_EQ(RenderStatusPage("GET", "/debug/pprof/").status, 404);
}

}  // namespace
}  // namespace vigil::agent
