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

}  // namespace vigil::wire
