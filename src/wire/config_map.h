#pragma once
// Switch tables the monitoring server hands out ("enable_map",
// "disable_map"); replaced whole by each successful "get config" answer and
// read by the collectors. The GPU and NPU collectors read them from the
// offload pool, hence the lock.

#include <map>
#include <mutex>
#include <string>

namespace vigil::wire {

class configMap {
 public:
  void Set(std::map<std::string, bool> table);
  // The key's value, false when absent; a true answer writes the debug line
  // "get config disable/enable KEY".
  bool HasKey(const std::string& key) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, bool> m_;
};

configMap& EnableMap();
configMap& DisableMap();

}  // namespace vigil::wire
