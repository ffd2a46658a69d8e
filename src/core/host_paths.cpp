/*
 * Joins a relative path onto one of the base directories held in a HostPaths; one process-wide
 * instance is handed out by reference and replaced whole.
 */
#include "core/host_paths.h"

namespace vigil::core {
namespace {

HostPaths g_paths;

// Leaves exactly one slash between the parts: "/host/" and "//etc/x" give "/host/etc/x". A base of
// "/" keeps its slash.
std::string Join(std::string_view base, std::string_view rel) {
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  std::string out(base);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  if (rel.empty()) return out;
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(rel);
  return out;
}

}  // namespace

std::string HostPaths::Proc(std::string_view rel) const { return Join(procfs, rel); }
std::string HostPaths::Sys(std::string_view rel) const { return Join(sysfs, rel); }
std::string HostPaths::Root(std::string_view abs) const { return Join(rootfs.empty() ? "/" : rootfs, abs); }

const HostPaths& GetHostPaths() { return g_paths; }
void SetHostPaths(HostPaths p) { g_paths = std::move(p); }

}  // namespace vigil::core
