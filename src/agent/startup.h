#pragma once
// The agent's start-up, readable top to bottom in startup.cpp: the checks,
// the outbound buffer and the push, events, the collector tasks, the groups
// after their warm-up, plugins; and the orderly stop. Which collector groups
// exist, in which order, is decided here too, as are the parts of it a
// reload may change (collector switches, scrape jobs).

#include <chrono>
#include <string>
#include <vector>

#include "collect/loop.h"
#include "core/notify.h"
#include "core/scheduler.h"

namespace vigil::agent {

// The service manager, when one started the agent (Type=notify).
core::Notifier& Manager();

// Start-up after the configuration is loaded; returns with the groups
// running. A failed check or buffer ends the process (exit 1).
core::Task<void> Run();

// The orderly stop: the event lists are pushed, then the buffer goes to the
// server for at most 5 s, what is left to the spool; then the process ends.
core::Task<void> Stop();

// The groups, in table order, as the configuration has them now; built when
// the warm-up ends (or by the -test pass, as a dry run: no report, no state
// file).
std::vector<collect::funcsAndInterval>& Groups();
void BuildGroups(bool dry_run = false);

// The event hooks that run before an event is made (link-down logs, ...).
void InstallEventHooks();

// The tasks of the switches that are on (samplers that rates need, vendor
// start-up, event watchers, storage checks) and the log watchers: what runs
// beside the groups.
core::Task<void> StartSamplers();

// A reload's collector switches: tasks of switches now on start (once per
// run of the agent). Returns the switches turned off whose tasks keep
// running until the next start (io_event, if_ms, disk); the others stop
// sending at their group's next run.
std::vector<std::string> ApplyCollectorSwitches();

// A reload's plugin directory: scanned at once.
void RescanPlugins();

// A reload's scrape jobs: the running scrape groups end, the configured ones
// start (nothing before the groups have started: they are built then).
void ReloadScrapes();

}  // namespace vigil::agent
