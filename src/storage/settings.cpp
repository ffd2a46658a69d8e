/*
 * Turns each storage pass's tool runs and events into calls on the settings it was built with, so
 * swapping the sink or the env redirects both.
 */
#include "storage/settings.h"

#include "core/cmd.h"

namespace vigil::storage {

core::Task<std::string> StorageChecks::Run(std::string cmdline) {
  co_return co_await core::GetCmdOutput(settings_.env, std::move(cmdline), settings_.toolDeadline);
}

core::Task<void> StorageChecks::Emit(Path path, wire::SysEvent e) {
  // Whatever isn't kDebug goes to kSys.
  const events::QueueId queue = path == Path::kDebug ? events::QueueId::kDebug : events::QueueId::kSys;
  co_await settings_.sink->Send(queue, std::move(e));
}

wire::SysEvent MakeEvent(std::string name, std::string content, std::vector<std::string> tags) {
  wire::SysEvent e;
  e.EventName = std::move(name);
  e.Content = std::move(content);
  e.Tags = std::move(tags);
  return e;
}

}  // namespace vigil::storage
