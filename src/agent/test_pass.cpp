#include "agent/test_pass.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/startup.h"
#include "collect/interval.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/timer.h"
#include "events/sys_event.h"
#include "wire/push.h"

namespace vigil::agent {
namespace {

struct GroupPoints {
  std::string group;
  std::vector<collect::Point> points;
};

bool SameName(const std::string& a, const std::string& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// The samplers (no remote configuration, no server), a `warmup` for the
// rates, then one run of each group, or of the one named, stamped as a run
// stamps them.
core::Task<std::vector<GroupPoints>> RunGroups(std::string only, std::chrono::seconds warmup) {
  co_await StartSamplers();
  co_await core::SleepFor(warmup);
  BuildGroups(/*dry_run=*/true);
  std::vector<GroupPoints> out;
  for (auto& group : Groups()) {
    const std::string name = group.Name.empty() ? "scrape" : group.Name;
    if (!only.empty() && !SameName(only, name)) continue;
    GroupPoints run;
    run.group = name;
    run.points = co_await collect::RunCollectors(group);
    const int64_t interval = group.Name.empty() ? group.Interval : collect::GetInterval(group.Name);
    const int64_t slot = collect::SlotStart(core::UnixSeconds(), interval > 0 ? interval : 1);
    for (auto& p : run.points) {
      if (p.Time == 0) p.Time = slot;
    }
    out.push_back(std::move(run));
  }
  if (!only.empty() && out.empty()) {
    std::string names;
    for (const auto& group : Groups()) {
      names += (names.empty() ? "" : ", ") + (group.Name.empty() ? "scrape" : group.Name);
    }
    log::Logf("[W] -test: no collector group is named {}; the groups: {}", only, names);
  }
  co_return out;
}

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

void PrintPoints(std::FILE* out, const std::vector<GroupPoints>& runs) {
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
  events::InitSysEvent();                // events go to the outbound buffer, which no sender empties
  const std::chrono::seconds warmup{4};  // two CPU samples, 3 s apart
  std::vector<GroupPoints> runs = co_await RunGroups(std::move(group), warmup);
  PrintPoints(out, runs);
  // Events waiting in the event task's batch come out now.
  events::FlushEventsNow();
  co_await core::SleepFor(std::chrono::milliseconds(100));
  PrintEvents(out);
  std::fflush(out);
}

}  // namespace vigil::agent
