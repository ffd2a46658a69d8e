/*
 * Keeps one hook per type in a function-local static map; setting a type again replaces its hook,
 * and lookups return pointers into the map.
 */
#include "events/before_gen.h"

#include <map>

namespace vigil::events {
namespace {
std::map<std::string, GenEventHook>& Table() {
  static std::map<std::string, GenEventHook> t;
  return t;
}
}  // namespace

void SetBeforeGenEvent(const std::string& type, GenEventHook hook) { Table()[type] = std::move(hook); }

const GenEventHook* BeforeGenEvent(const std::string& type) {
  auto it = Table().find(type);
  return it == Table().end() ? nullptr : &it->second;
}

}  // namespace vigil::events
