#pragma once
// Gives back the pages of the agent's own binary that only start-up needed.
//
// A daemon runs a small part of its code once a second, but start-up
// (configuration, rules, first runs) touches much more, and the kernel maps
// file pages in 64 KiB blocks around every fault. Afterwards those pages stay
// in the process as private clean memory, paid on every host of a fleet.
// ReleaseStartupPages() unmaps the binary's read-only, never-relocated
// segments (code, constants; never the relocated RELRO part or any writable
// one), asks for no read-ahead on them and drops their unmapped pages from
// the page cache, so that what runs next faults back in: the resident set
// becomes the code in use (in the kernel's fault-around blocks of 64 KiB).

#include <cstddef>

namespace vigil::core {

struct ReleasedPages {
  size_t segments = 0;  // segments given back
  size_t bytes = 0;     // their size
};

// Safe at any time on any thread: the pages come back on their next use.
ReleasedPages ReleaseStartupPages();

}  // namespace vigil::core
