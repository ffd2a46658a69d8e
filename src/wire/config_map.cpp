/*
 * Keeps two process-wide switch tables, each behind its own lock, replaced whole and asked key by
 * key.
 */
#include "wire/config_map.h"

#include "core/log.h"

namespace vigil::wire {

void configMap::Set(std::map<std::string, bool> table) {
  std::lock_guard lock(mu_);
  m_ = std::move(table);
}

bool configMap::HasKey(const std::string& key) const {
  bool on = false;
  {
    std::lock_guard lock(mu_);
    auto it = m_.find(key);
    on = it != m_.end() && it->second;
  }
  // Written after the lock is released, so logging does not hold up Set or other readers.
  if (on) log::Debug("get config disable/enable", key);
  return on;
}

configMap& EnableMap() {
  static configMap m;
  return m;
}

configMap& DisableMap() {
  static configMap m;
  return m;
}

}  // namespace vigil::wire
