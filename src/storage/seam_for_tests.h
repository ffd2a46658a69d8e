#pragma once
// For the storage tests: a stand-in for the event sink and the command
// runner of Settings(), which records what was emitted and run and answers
// each command line from a table.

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
inline core::Task<std::string> FakeRun(std::string cmd) {
  Ran().push_back(cmd);
  auto it = Answers().find(cmd);
  co_return it == Answers().end() ? std::string() : it->second;
}

// Checks that run FakeRun and record into Emitted().
inline StorageSettings FakeSettings() {
  StorageSettings s;
  s.sink = Collect();
  s.run = FakeRun;
  return s;
}

}  // namespace vigil::storage::seam
