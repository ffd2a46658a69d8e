/*
 * Answers HTTP requests about the agent's own condition. StartStatusListeners reads the
 * configuration, spawns the heartbeat and hands each listener a route; a request then reaches
 * RenderStatusPage, which for /health passes the age of the last heartbeat and the buffer's fill
 * to HealthPage. The heartbeat and the health route share g_last_turn without a lock, which relies
 * on both running on the scheduler.
 */
#include "agent/status.h"

#include <fmt/format.h>

#include <string>

#include "config/config.h"
#include "core/log.h"
#include "core/pprof.h"
#include "core/self_metrics.h"

namespace vigil::agent {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Set by the heartbeat task: the last time the scheduler ran it.
SteadyClock::time_point g_last_turn = SteadyClock::now();

// Beats every 500 ms, so about four beats in a row must be missed before the 2 s limit is passed.
core::Task<void> Heartbeat() {
  for (;;) {
    g_last_turn = SteadyClock::now();
    co_await core::SleepFor(std::chrono::milliseconds(500));
  }
}

// The reason is placed in the JSON unescaped, so it must hold no quotes or backslashes; the
// callers here build it from fixed words and numbers.
core::HttpPage Unhealthy(const std::string& reason) {
  return {503, fmt::format("{{\"status\":\"unhealthy\",\"reason\":\"{}\"}}\n", reason), "application/json"};
}

// The coroutine takes its values as parameters, which are kept in its frame. Captures would live
// in the temporary lambda, gone before the task runs.
void Serve(std::string name, std::string addr, core::HttpRoute route) {
  core::Task<void> serve = [](std::string n, std::string a, core::HttpRoute r) -> core::Task<void> {
    core::HttpServeOptions opts;
    opts.name = std::move(n);
    // Serving ends only by an error, which is of no consequence to the agent.
    if (core::Error e = co_await core::ServeHttp(std::move(a), std::move(r), std::move(opts))) log::Logln("[W]", e);
  }(name, std::move(addr), std::move(route));
  core::Spawn(std::move(name), std::move(serve));
}

}  // namespace

core::HttpPage HealthPage(SteadyClock::duration since_turn, const wire::BufferFill& buffer) {
  if (since_turn > kMaxTurnGap) {
    return Unhealthy(fmt::format("the scheduler has not turned for {} ms",
                                 std::chrono::duration_cast<std::chrono::milliseconds>(since_turn).count()));
  }
  // Goes by the flag, not by comparing bytes with capacity: a buffer can count as full while
  // slightly below its cap.
  if (buffer.full) {
    return Unhealthy(fmt::format("the outbound buffer is full: {} of {} bytes held, {} items dropped at its cap",
                                 buffer.bytes, buffer.capacity, buffer.dropped_full));
  }
  return {200, "{\"status\":\"ok\"}\n", "application/json"};
}

core::HttpPage RenderStatusPage(std::string_view method, std::string_view target) {
  const std::string_view path = target.substr(0, target.find('?'));
  // The path is judged before the method, so a POST to an unknown path gets 404, not 405.
  if (path != "/metrics" && path != "/health") return {404, "404 page not found\n"};
  if (method != "GET" && method != "HEAD") return {405, "405 method not allowed\n"};
  if (path == "/health") return HealthPage(SteadyClock::now() - g_last_turn, wire::BufferState());
  return {200, core::SelfExposition(core::Self().Read()), "text/plain; version=0.0.4; charset=utf-8"};
}

void StartStatusListeners() {
  const bool status = !config::G.StatusListen.empty();
  const bool pprof = config::G.Pprof;
  // Needed wherever /health is served: without it g_last_turn would keep its initial value and the
  // page would turn to 503 after 2 s.
  if (status) core::Spawn("heartbeat", Heartbeat());
  // Compares the addresses as text; two spellings of one address count as different and get a
  // listener each.
  if (status && pprof && config::G.StatusListen == config::G.PprofListen) {
    Serve("status", config::G.StatusListen, [](std::string_view method, std::string_view target) {
      return target.starts_with("/debug/pprof") ? core::RenderPprofPage(method, target)
                                                : RenderStatusPage(method, target);
    });
    return;
  }
  if (status) Serve("status", config::G.StatusListen, RenderStatusPage);
  if (pprof) Serve("pprof", config::G.PprofListen, core::RenderPprofPage);
}

}  // namespace vigil::agent
