#include "storage/settings.h"

#include <boost/asio/use_awaitable.hpp>

#include "core/cmd.h"
#include "events/sys_event.h"

namespace vigil::storage {

StorageSettings& Settings() {
  static StorageSettings s;
  return s;
}

core::Task<void> Emit(Path path, wire::SysEvent e) {
  if (auto* emit = Settings().emit) {
    co_await emit(path, std::move(e));
    co_return;
  }
  auto& queue = path == Path::kDebug ? events::SysEventDebugChan() : events::SysEventChan();
  co_await queue.async_send(boost::system::error_code(), std::move(e), boost::asio::use_awaitable);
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
