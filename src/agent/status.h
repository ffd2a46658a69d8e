#pragma once
// The status listener ("statusListen"): GET /metrics gives the agent's own
// figures in the Prometheus text format, GET /health whether the agent is
// well (200) or not (503, with the reason). Served on the scheduler by the
// agent's HTTP server; when the profiling pages are on at the same address,
// one listener serves both.

#include <chrono>
#include <string_view>

#include "core/http_server.h"
#include "wire/push.h"

namespace vigil::agent {

// Longest time without a turn of the scheduler that is still healthy.
inline constexpr std::chrono::seconds kMaxTurnGap{2};

// The /health page for these facts: unhealthy when the scheduler has not
// turned for longer than kMaxTurnGap, or the outbound buffer is full.
core::HttpPage HealthPage(std::chrono::steady_clock::duration since_turn, const wire::BufferFill& buffer);

// "/metrics" and "/health" (a query string is ignored); 404 elsewhere, 405
// for a method other than GET or HEAD.
core::HttpPage RenderStatusPage(std::string_view method, std::string_view target);

// Starts the heartbeat that /health reads and the listeners the
// configuration asks for ("statusListen", "pprof" with "pprofListen").
void StartStatusListeners();

}  // namespace vigil::agent
