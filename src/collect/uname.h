#pragma once
// The running kernel's release name, read once at start-up and read by the
// uptime collector afterwards.

#include <string>
#include <string_view>

namespace vigil::collect {

// The release field of uname, at most 65 bytes up to the first NUL; "-" when empty.
std::string KernelRelease(std::string_view raw_release);

// Set once by start-up (before any reader runs); "-" until then.
const std::string& GUname();
void SetGUname();

}  // namespace vigil::collect
