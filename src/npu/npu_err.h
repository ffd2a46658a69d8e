#pragma once
// NPU fault events: the descriptions of the Ascend fault IDs, and the
// "NPUEvent" built from one fault the library raised. The table is static
// data, never written after it is built, and the builder is pure, so the
// library's callback thread may use both at any time.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "npu/dcmi.h"
#include "wire/records.h"

namespace vigil::npu {

// One known fault. ErrID is its key: "0x" and eight upper-case hex digits.
struct ErrInfo {
  std::string_view ErrID, ErrType, ErrName, ErrDesc, ErrLevel, ErrStr;

  // "ErrID: %s, ErrType: %s, ErrName: %s, ErrDesc: %s, ErrLevel: %s, ErrStr: %s"
  std::string ToString() const;
};

inline constexpr size_t kErrRows = 115;

// Every row, in the vendor list's order.
std::span<const ErrInfo> ErrRows();

// The rows by ErrID; built on first use (from any thread), then read-only.
const std::unordered_map<std::string_view, const ErrInfo*>& npuErrMap();

// The row of a key, or null.
const ErrInfo* FindErr(std::string_view key);

// The "NPUEvent" of a fault: tags EventID=0x%X, LogicID=%d, Severity=%d;
// content the row's text form, or "ErrID: 0x%X" for an unknown ID. None for
// a cleared fault (Assertion 0).
std::optional<wire::SysEvent> npuFaultEvent(const DevFaultInfo& f);

}  // namespace vigil::npu
