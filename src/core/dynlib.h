#pragma once
// Binding a library that is not ours at run time: the agent starts on hosts
// without it, and a library too old or too new to export a function leaves
// that entry of our table null instead of failing the load. Each binding
// (NVML, DCMI, libcurl) is a typed table of function pointers filled here by
// exact symbol names, the versioned ones where the vendor has them
// ("nvmlInit_v2"); a null entry is never called (CallOr).

#include <cstddef>
#include <string>
#include <utility>

#include "core/result.h"

namespace vigil::core {

class DynLib {
 public:
  enum Flags : int {
    kNow = 0,
    kLazy = 1,    // resolve the library's own references on first use
    kGlobal = 2,  // its symbols serve the libraries it opens itself
  };

  // Opens `name` with the loader's search (a name with a "/" opens that
  // file). The error reads "NAME: the loader's reason". The library stays
  // loaded until Close, for the process when never closed.
  static Result<DynLib> Open(const std::string& name, int flags = kNow);

  DynLib() = default;

  // The symbol's address; null when the library lacks it.
  void* Find(const char* symbol) const;

  // Fills `slot` with `symbol` (null when absent); whether it was found.
  template <class Fn>
  bool Bind(Fn*& slot, const char* symbol) const {
    slot = reinterpret_cast<Fn*>(Find(symbol));
    return slot != nullptr;
  }

  // Unloads it; nothing bound from it may be called after. An error names
  // the library and the loader's reason.
  Error Close();

  bool loaded() const { return handle_ != nullptr; }
  const std::string& name() const { return name_; }

 private:
  DynLib(void* handle, std::string name) : handle_(handle), name_(std::move(name)) {}
  void* handle_ = nullptr;
  std::string name_;
};

// Calls `fn` when the library has it, else answers `absent` (the binding's
// "function not found" code).
template <class R, class Fn, class... Args>
R CallOr(R absent, Fn* fn, Args... args) {
  return fn ? fn(args...) : absent;
}

// The text of a fixed buffer a library filled: up to its first NUL, at most
// `size` bytes (a buffer without its NUL yields its bytes and nothing beyond).
std::string BoundedText(const void* buf, size_t size);

}  // namespace vigil::core
