#pragma once
// What the storage checks share: where their events go, how a tool runs and
// how long it may. The agent builds one set; each test its own.

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "core/env.h"
#include "core/scheduler.h"
#include "events/sink.h"
#include "wire/records.h"

namespace vigil::storage {

enum class Path { kImmediate, kDebug };  // SysEventChan, SysEventDebugChan

struct StorageSettings {
  // A RAID CLI scanning a large enclosure takes seconds to a minute; a tool
  // that is still running after five minutes is hung and is killed, and its
  // pass goes on with empty output.
  std::chrono::steady_clock::duration toolDeadline = std::chrono::minutes(5);
  // Where the events go.
  events::EventSink* sink = &events::QueueSink();
  // How a tool runs: a host command line ("bash -c LINE") under toolDeadline.
  core::Env env = core::SystemEnv();
};

// What the storage passes work with: how a tool runs, where events go, and
// the NVMe count the last pass saw. Only the storage task uses one.
class StorageChecks {
 public:
  explicit StorageChecks(StorageSettings settings = {}) : settings_(std::move(settings)) {}

  // The tool's standard output, or "" on any failure.
  core::Task<std::string> Run(std::string cmdline);
  // Sends one event on its queue of the sink.
  core::Task<void> Emit(Path path, wire::SysEvent e);
  // The number of NVMe devices the last pass listed (0 before the first).
  int64_t& nvmeCount() { return nvme_count_; }

 private:
  StorageSettings settings_;
  int64_t nvme_count_ = 0;
};

// An event with the given name, content and tags; every other field empty.
wire::SysEvent MakeEvent(std::string name, std::string content, std::vector<std::string> tags);

}  // namespace vigil::storage
