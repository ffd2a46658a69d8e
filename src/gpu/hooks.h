#pragma once
// Push hooks that make GPU fault events readable: just before an event goes
// into a push request, its raw identifiers (Xid, SXid, GPU index, PCI text)
// are looked up and the findings appended as extra tags. Every other field
// is returned as received. The hooks hold no state; they read the immutable
// Xid/SXid tables and the GPU tables of gpu/tables.h, so they must run on the
// scheduler thread (they do: the event push calls them). They never fail.

#include "core/result.h"
#include "wire/records.h"

namespace vigil::gpu {

// "XidError" and "GpuCheckHealthError": from the last "pci=" and "xid="
// tags, appends "description=", "causes=" (when the Xid has causes) and the
// three tags of the GPU whose bus id occurs in the lower-cased PCI text.
core::Result<wire::SysEvent> PciXidErrorHook(const wire::SysEvent& e);

// "SXidError": from the first "sxid=" tag, appends "description=" (the
// NVSwitch error name) and "error_level=" where the tables have them.
core::Result<wire::SysEvent> SXidErrorHook(const wire::SysEvent& e);

// "GpuMemError": from the first "index=" tag, appends the three tags of that
// GPU once it has been collected.
core::Result<wire::SysEvent> GpuMemErrorHook(const wire::SysEvent& e);

// Registers the hooks above by event name for the event push. Called once
// NVML is up; until then these events travel unchanged. Idempotent.
void RegisterPushHooks();

}  // namespace vigil::gpu
