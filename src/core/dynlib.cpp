/*
 * Wraps dlopen, dlsym and dlclose so that failures to load or unload come back as Error values
 * carrying the loader's text. A null handle_ means nothing is loaded, and both Find and Close test
 * for it first.
 */
#include "core/dynlib.h"

#include <dlfcn.h>

#include <cstring>

namespace vigil::core {

namespace {

std::string LoaderReason(const char* fallback) {
  // dlerror clears its message when read, so it is called once, straight after the failure; it may
  // also return null.
  const char* why = ::dlerror();
  return why ? why : fallback;
}

}  // namespace

Result<DynLib> DynLib::Open(const std::string& name, int flags) {
  const int mode = ((flags & kLazy) ? RTLD_LAZY : RTLD_NOW) | ((flags & kGlobal) ? RTLD_GLOBAL : RTLD_LOCAL);
  void* handle = ::dlopen(name.c_str(), mode);
  if (!handle) return Error(name + ": " + LoaderReason("cannot be loaded"));
  return DynLib(handle, name);
}

void* DynLib::Find(const char* symbol) const { return handle_ ? ::dlsym(handle_, symbol) : nullptr; }

Error DynLib::Close() {
  if (!handle_) return {};
  void* handle = handle_;
  // Cleared before dlclose, so even a failed unload leaves the object closed.
  handle_ = nullptr;
  if (::dlclose(handle) != 0) return Error(name_ + ": " + LoaderReason("cannot be unloaded"));
  return {};
}

std::string BoundedText(const void* buf, size_t size) {
  const char* p = static_cast<const char*>(buf);
  const void* nul = std::memchr(p, '\0', size);
  return std::string(p, nul ? static_cast<const char*>(nul) - p : size);
}

}  // namespace vigil::core
