/*
 * Passes events through hooks kept by event name in one map under g_hooks_mu. EnrichHookFor copies
 * the hook out while it holds the lock, so Enrich calls it unlocked and a hook may itself call
 * SetEnrichHook without a deadlock.
 */
#include "events/enrich.h"

#include <map>
#include <mutex>

#include "core/log.h"

namespace vigil::events {
namespace {

std::mutex g_hooks_mu;
std::map<std::string, EnrichHook>& Hooks() {
  // Never deleted, so the map stays usable by threads still running during static destruction.
  static auto* hooks = new std::map<std::string, EnrichHook>();
  return *hooks;
}

}  // namespace

void SetEnrichHook(const std::string& event_name, EnrichHook hook) {
  std::lock_guard lock(g_hooks_mu);
  Hooks()[event_name] = std::move(hook);
}

std::optional<EnrichHook> EnrichHookFor(const std::string& event_name) {
  std::lock_guard lock(g_hooks_mu);
  auto it = Hooks().find(event_name);
  if (it == Hooks().end()) return std::nullopt;
  return it->second;
}

std::vector<wire::SysEvent> Enrich(std::vector<wire::SysEvent> events) {
  std::vector<wire::SysEvent> out;
  out.reserve(events.size());
  for (auto& e : events) {
    auto hook = EnrichHookFor(e.EventName);
    if (!hook) {
      out.push_back(std::move(e));
      continue;
    }
    auto r = (*hook)(e);
    if (r.err) {
      log::Logln("PushEvent BeforePushEventHook error", r.err);
      continue;
    }
    out.push_back(std::move(r.value));
  }
  return out;
}

}  // namespace vigil::events
