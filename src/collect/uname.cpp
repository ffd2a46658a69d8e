/*
 * Keeps the kernel release in one string that SetGUname rewrites and GUname hands out by
 * reference.
 */
#include "collect/uname.h"

#include <sys/utsname.h>

#include <cstring>

namespace vigil::collect {
namespace {
std::string g_uname = "-";
}

std::string KernelRelease(std::string_view raw) {
  raw = raw.substr(0, 65);
  // With no NUL, find returns npos and all 65 bytes stay.
  raw = raw.substr(0, raw.find('\0'));
  return raw.empty() ? "-" : std::string(raw);
}

const std::string& GUname() { return g_uname; }

void SetGUname() {
  struct utsname u;
  if (::uname(&u) != 0) {
    g_uname = "-";
    return;
  }
  g_uname = KernelRelease(std::string_view(u.release, sizeof u.release));
}

}  // namespace vigil::collect
