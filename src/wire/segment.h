#pragma once
// The record format of the spool's segment files. A segment starts with a
// 16-byte header (magic, the kind of its requests); then records follow, each
// a 20-byte head and the request's JSON body:
//
//   u32 body length | u32 items | i64 unix time of append | u32 CRC-32C
//
// little-endian; the CRC covers the first 16 bytes of the head and the body,
// so a torn write, a flipped bit or garbage is caught before anything is sent.
// Pure functions: the fuzz target reads arbitrary bytes through them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace vigil::wire {

enum class SpoolKind : uint8_t { kPoints = 0, kEvents = 1 };

inline constexpr size_t kSegmentHeaderSize = 16;
inline constexpr size_t kRecordHeadSize = 20;
// A body larger than this is no request of ours: the record is damaged.
inline constexpr uint32_t kMaxRecordBody = 64u << 20;

uint32_t Crc32c(uint32_t crc, std::string_view data);

std::string EncodeSegmentHeader(SpoolKind kind);
// False unless `head` holds a segment header of `kind`.
bool CheckSegmentHeader(std::string_view head, SpoolKind kind);

std::string EncodeRecord(uint32_t items, int64_t time, std::string_view body);

struct RecordHead {
  uint32_t length = 0;
  uint32_t items = 0;
  int64_t time = 0;
  uint32_t crc = 0;
};

enum class RecordCheck {
  kOk,       // a whole record, checksum right
  kShort,    // the data ends inside the record (a torn tail when at the end of the file)
  kDamaged,  // a length no record has, or a checksum that does not match
};

// Reads the head at the start of `data` (at least kRecordHeadSize bytes).
RecordHead DecodeRecordHead(std::string_view data);
// Checks the record at the start of `data`; on kOk, `head` and `body` describe it.
RecordCheck CheckRecord(std::string_view data, RecordHead& head, std::string_view& body);

// How far delivery got, per kind ([0] points, [1] events): the segment at
// the front and the offset in it. Kept in the spool's "cursor" file as two
// (seq, offset) pairs of u64 and a CRC-32C of them.
struct SpoolCursor {
  uint64_t seq[2] = {0, 0};
  uint64_t offset[2] = {0, 0};
};
inline constexpr size_t kCursorSize = 36;
std::string EncodeCursor(const SpoolCursor& c);
// False (and `c` untouched) unless `data` holds a whole cursor whose CRC matches.
bool DecodeCursor(std::string_view data, SpoolCursor& c);

// What a walk through a segment found: its good records up to `end`, and
// how it stopped (kOk: at the end of the data).
struct SegmentWalk {
  bool header_ok = false;
  uint64_t end = 0;      // the end of the last good record
  uint64_t records = 0;  // good records that end after `from`
  uint64_t items = 0;
  int64_t newest = 0;    // the latest append time of any good record
  RecordCheck stop = RecordCheck::kOk;
};

// Walks a segment of `size` bytes, reading through `read(buf, n, at)` (fills
// `buf` with the n bytes at `at`, false when it cannot): no more than one
// record is held at a time, so a huge file costs no memory.
template <class Read>
SegmentWalk WalkSegment(uint64_t size, uint64_t from, SpoolKind kind, Read&& read) {
  SegmentWalk w;
  std::string buf;
  if (size < kSegmentHeaderSize || !read(buf, kSegmentHeaderSize, 0) || !CheckSegmentHeader(buf, kind)) return w;
  w.header_ok = true;
  uint64_t at = kSegmentHeaderSize;
  while (at < size) {
    RecordHead head;
    std::string_view body;
    RecordCheck check = RecordCheck::kShort;
    if (size - at >= kRecordHeadSize && read(buf, kRecordHeadSize, at)) {
      head = DecodeRecordHead(buf);
      if (head.length > kMaxRecordBody) {
        check = RecordCheck::kDamaged;
      } else if (head.length <= size - at - kRecordHeadSize && read(buf, kRecordHeadSize + head.length, at)) {
        check = CheckRecord(buf, head, body);
      }
    }
    if (check != RecordCheck::kOk) {
      w.stop = check;
      break;
    }
    at += kRecordHeadSize + head.length;
    if (at > from) {
      ++w.records;
      w.items += head.items;
    }
    if (head.time > w.newest) w.newest = head.time;
  }
  w.end = at;
  return w;
}

}  // namespace vigil::wire
