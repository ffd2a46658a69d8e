#pragma once
// The collection loop: a collector group runs in a task of its own on a
// timer of its interval; its points are stamped with the start of the
// interval slot and handed to the push queue. The remote configuration
// changes intervals at run time through the interval table
// (collect/interval.h). Which groups exist is the agent's business
// (agent/startup.h).

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "collect/collector.h"
#include "collect/point.h"
#include "core/clock.h"
#include "core/scheduler.h"
#include "core/self_metrics.h"
#include "wire/point_sink.h"

namespace vigil::collect {

struct funcsAndInterval {
  std::vector<CollectorFunc> Fs;
  int64_t Interval = 0;     // seconds; used by groups without a name
  std::string Name;         // "" for the scrape groups
  uint64_t Generation = 0;  // scrape groups: the reload that made them
};

// The group task; returns only for a scrape group replaced by a reload.
// Its stamped points go to `sink` (Queue). `unit`: the length of one
// interval second (tests shorten it); `clock`: the wall clock whose slot
// stamps the points. The sink and the clock outlive the task.
core::Task<void> collect(funcsAndInterval group, wire::PointSink& sink,
                         std::chrono::steady_clock::duration unit = std::chrono::seconds(1),
                         const core::Clock& clock = core::SystemClock());

// One run of the group's collectors, in order, their points joined.
core::Task<std::vector<Point>> RunCollectors(funcsAndInterval& group);

// The scrape groups made now carry this generation; EndScrapeGroups moves
// to the next one, and the running scrape group tasks end at once.
uint64_t ScrapeGeneration();
void EndScrapeGroups();

// "agent.alive" (or "agent.ping" for "dpu_nox") = 1 and "agent.version".
std::vector<Point> AgentMetrics();

// The agent's own figures as points: the key, the label values as tags,
// counters as whole numbers, gauges as floats.
std::vector<Point> SelfPoints(const core::SelfMetrics::Families& families);

// Every `every` (from its start), the agent's figures (core::Self()) as
// points stamped with the slot and queued on `sink`. Never returns.
core::Task<void> ReportSelf(std::chrono::seconds every, wire::PointSink& sink,
                            const core::Clock& clock = core::SystemClock());

}  // namespace vigil::collect
