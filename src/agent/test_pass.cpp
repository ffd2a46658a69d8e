#include "cli/test_pass.h"

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "collect/loop.h"
#include "core/timer.h"
#include "events/sys_event.h"
#include "wire/push.h"
#include "collect/host_report.h"

namespace vigil::cli {
namespace {

// The one item of a request's "data" list, as the request would carry it.
std::string OnlyItem(const core::Result<std::string>& body) {
  if (body.err) return {};
  const std::string& b = body.value;
  const size_t at = b.find("\"data\":[");
  if (at == std::string::npos || b.size() < at + 8 + 2) return {};
  return b.substr(at + 8, b.size() - at - 8 - 2);
}

void Print(std::FILE* out, const std::string& line) {
  if (line.empty()) return;
  std::fwrite(line.data(), 1, line.size(), out);
  std::fputc('\n', out);
}

void PrintPoints(std::FILE* out, const std::vector<collect::GroupPoints>& runs) {
  for (const auto& run : runs) {
    for (const auto& p : run.points) {
      std::vector<wire::Point> one = {p};
      Print(out, OnlyItem(wire::Marshal(wire::BuildRequest(one))));
    }
  }
}

// What the pass raised, from the outbound buffer that nothing empties here.
void PrintEvents(std::FILE* out) {
  while (std::optional<wire::OutboundBuffer::Item> item = wire::Outbound().Take()) {
    if (item->kind != wire::OutboundBuffer::Item::kEvents) continue;
    for (const auto& e : item->events.data) {
      wire::RequestEvent one{item->events.request, item->events.version, {e}};
      Print(out, OnlyItem(wire::Marshal(one)));
    }
  }
}

}  // namespace

core::Task<void> RunTestPass(std::string group, std::FILE* out) {
  collect::SetDryRun(true);
  events::InitSysEvent();  // events go to the outbound buffer, which no sender empties
  const std::chrono::seconds warmup{4};  // two CPU samples, 3 s apart
  std::vector<collect::GroupPoints> runs = co_await collect::TestPass(std::move(group), warmup);
  PrintPoints(out, runs);
  // Events waiting in the event task's batch come out now.
  events::FlushEventsNow();
  co_await core::SleepFor(std::chrono::milliseconds(100));
  PrintEvents(out);
  std::fflush(out);
}

}  // namespace vigil::cli
