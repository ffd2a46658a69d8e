#include "storage/settings.h"

#include "core/cmd.h"

namespace vigil::storage {

StorageSettings& Settings() {
  static StorageSettings s;
  return s;
}

core::Task<void> Emit(Path path, wire::SysEvent e) {
  events::EventSink* sink = Settings().sink;
  const events::QueueId queue = path == Path::kDebug ? events::QueueId::kDebug : events::QueueId::kSys;
  co_await (sink ? *sink : events::QueueSink()).Send(queue, std::move(e));
}

core::Task<std::string> RunTool(std::string cmdline) {
  co_return co_await core::GetCmdOutputWithin(std::move(cmdline), Settings().toolDeadline);
}

wire::SysEvent MakeEvent(std::string name, std::string content, std::vector<std::string> tags) {
  wire::SysEvent e;
  e.EventName = std::move(name);
  e.Content = std::move(content);
  e.Tags = std::move(tags);
  return e;
}

}  // namespace vigil::storage
