#pragma once
// What the storage checks share: where their events go and how long one tool
// may run. Read at every use; tests set them before a pass.

#include <chrono>
#include <string>
#include <vector>

#include "core/scheduler.h"
#include "events/sink.h"
#include "wire/records.h"

namespace vigil::storage {

// Runs one shell command line; standard output, or "" on any failure.
using CmdRunner = core::Task<std::string> (*)(std::string);

enum class Path { kImmediate, kDebug };  // SysEventChan, SysEventDebugChan

struct StorageSettings {
  // A RAID CLI scanning a large enclosure takes seconds to a minute; a tool
  // that is still running after five minutes is hung and is killed, and its
  // pass goes on with empty output.
  std::chrono::steady_clock::duration toolDeadline = std::chrono::minutes(5);
  // Where the events go; null: the agent's queues.
  events::EventSink* sink = nullptr;
  // The runner of the storage task: RunTool, unless a test answers for the tools.
  CmdRunner run = nullptr;
};
StorageSettings& Settings();

// Sends one event on its queue of the sink.
core::Task<void> Emit(Path path, wire::SysEvent e);

// The runner of the storage task: "bash -c LINE" under toolDeadline.
core::Task<std::string> RunTool(std::string cmdline);

// An event with the given name, content and tags; every other field empty.
wire::SysEvent MakeEvent(std::string name, std::string content, std::vector<std::string> tags);

}  // namespace vigil::storage
