// Fuzz target: a spool segment as a crash, a bad disk or a hand may leave
// it, and the cursor file read from the same bytes. The walk must stop at the first record that is not whole and right,
// and every record it accepts must be one the writer could have written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "wire/segment.h"

using namespace vigil::wire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const SpoolKind kind = (data[0] & 1) ? SpoolKind::kEvents : SpoolKind::kPoints;
  // The first byte also picks whether the input gets a valid header in front.
  std::string seg = (data[0] & 2) ? EncodeSegmentHeader(kind) : std::string();
  seg.append(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string_view all(seg);
  auto read = [all](std::string& buf, size_t n, uint64_t at) {
    if (at > all.size() || n > all.size() - at) return false;
    buf.assign(all.substr(at, n));
    return true;
  };
  SpoolCursor cursor;
  if (DecodeCursor(all, cursor) && EncodeCursor(cursor) != all.substr(0, kCursorSize)) std::abort();
  const SegmentWalk w = WalkSegment(all.size(), kSegmentHeaderSize, kind, read);
  if (!w.header_ok) return 0;
  if (w.end > all.size() || w.end < kSegmentHeaderSize) std::abort();
  if ((w.stop == RecordCheck::kOk) != (w.end == all.size())) std::abort();
  // Re-encoding the accepted records gives back exactly their bytes.
  uint64_t at = kSegmentHeaderSize, records = 0;
  while (at < w.end) {
    RecordHead head;
    std::string_view body;
    if (CheckRecord(all.substr(at), head, body) != RecordCheck::kOk) std::abort();
    const std::string again = EncodeRecord(head.items, head.time, body);
    if (all.substr(at, again.size()) != again) std::abort();
    at += again.size();
    ++records;
  }
  if (at != w.end || records != w.records) std::abort();
  return 0;
}
