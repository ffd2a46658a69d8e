#pragma once
// Where the host's trees are. Defaults are the real paths; the configuration
// keys "procfs", "sysfs" and "rootfs" move them, so the agent can run in a
// container with the host mounted elsewhere and tests run on fixture trees.

#include <string>
#include <string_view>

namespace vigil::core {

struct HostPaths {
  std::string procfs = "/proc";
  std::string sysfs = "/sys";
  std::string rootfs = "/";  // prefix of every other absolute host path

  std::string Proc(std::string_view rel) const;  // Proc("stat") -> "/proc/stat"
  std::string Sys(std::string_view rel) const;   // Sys("class/net") -> "/sys/class/net"
  std::string Root(std::string_view abs) const;  // Root("/etc/x") -> rootfs + "/etc/x"
};

// Process-wide settings: set once by the configuration load, read-only after.
const HostPaths& GetHostPaths();
void SetHostPaths(HostPaths p);

}  // namespace vigil::core
