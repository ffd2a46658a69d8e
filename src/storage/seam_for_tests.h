#pragma once
// For the storage tests: an event sink and a command runner that record
// what was emitted and run and answer each command line from a table.

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/scheduler.h"
#include "storage/settings.h"
#include "wire/records.h"

namespace vigil::storage::seam {

struct Sent {
  Path path;
  wire::SysEvent event;
};
inline std::vector<Sent>& Emitted() {
  static std::vector<Sent> sent;
  return sent;
}
class Collector final : public events::EventSink {
 public:
  core::Task<void> Send(events::QueueId queue, wire::SysEvent e) override {
    SendFromForeignThread(queue, std::move(e));
    co_return;
  }
  bool SendFromForeignThread(events::QueueId queue, wire::SysEvent e) override {
    Emitted().push_back({queue == events::QueueId::kDebug ? Path::kDebug : Path::kImmediate, std::move(e)});
    return true;
  }
};
inline Collector* Collect() {
  static Collector c;
  return &c;
}

// Answers per command line; "" for any other.
inline std::map<std::string, std::string>& Answers() {
  static std::map<std::string, std::string> a;
  return a;
}
inline std::vector<std::string>& Ran() {
  static std::vector<std::string> ran;
  return ran;
}
// Host command lines ("bash -c LINE") answered from Answers(); every line
// asked is kept in Ran().
class TableRunner final : public core::Commands {
 public:
  core::Task<core::SubprocessResult> Run(core::Command cmd) const override {
    core::SubprocessResult r;
    r.exit_code = 0;
    const std::string& line = cmd.argv.back();
    Ran().push_back(line);
    auto it = Answers().find(line);
    if (it != Answers().end()) r.out = it->second;
    co_return r;
  }
};

// Checks that run their tools through TableRunner and record into Emitted().
inline StorageSettings FakeSettings() {
  static const TableRunner runner;
  static const core::HostPaths paths;
  static const std::string command_path;
  StorageSettings s;
  s.sink = Collect();
  s.env = core::Env(core::SystemClock(), runner, paths, command_path);
  return s;
}

}  // namespace vigil::storage::seam
