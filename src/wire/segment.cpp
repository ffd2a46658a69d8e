/*
 * Turns segment headers, records and the delivery cursor into little-endian bytes and back.
 * Records and cursors carry a CRC-32C; the segment header has none and is compared field by field.
 * EncodeRecord lays down the head and then the body, and CheckRecord undoes that, judging the
 * length before the checksum. Nothing here does I/O or keeps state: callers supply the bytes and
 * act on the verdict.
 */
#include "wire/segment.h"

#include <array>
#include <cstring>

namespace vigil::wire {
namespace {

constexpr char kMagic[8] = {'V', 'N', 'X', 'S', 'P', 'O', 'O', 'L'};
constexpr uint8_t kVersion = 1;

// CRC-32C (Castagnoli), reflected, one table of 256 words.
constexpr std::array<uint32_t, 256> MakeTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    // Bits leave at the low end. For i = 128, seven plain shifts give 1 and the eighth yields
    // 0x82F63B78.
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
    t[i] = c;
  }
  return t;
}
constexpr std::array<uint32_t, 256> kTable = MakeTable();

void Put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void Put64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
uint32_t Get32(const char* p) {
  uint32_t v = 0;
  // Without the cast, a byte of 0x80 or more could be sign-extended and overwrite the higher bits.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return v;
}
uint64_t Get64(const char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return v;
}

}  // namespace

uint32_t Crc32c(uint32_t crc, std::string_view data) {
  // Inverting on entry and exit lets calls be chained: Crc32c(Crc32c(0, a), b) equals the CRC of a
  // followed by b.
  crc = ~crc;
  for (unsigned char c : data) crc = kTable[(crc ^ c) & 0xff] ^ (crc >> 8);
  return ~crc;
}

std::string EncodeSegmentHeader(SpoolKind kind) {
  std::string h(kMagic, sizeof kMagic);
  h.push_back(static_cast<char>(kVersion));
  h.push_back(static_cast<char>(kind));
  h.resize(kSegmentHeaderSize, '\0');
  return h;
}

bool CheckSegmentHeader(std::string_view head, SpoolKind kind) {
  return head.size() >= kSegmentHeaderSize && std::memcmp(head.data(), kMagic, sizeof kMagic) == 0 &&
         static_cast<uint8_t>(head[8]) == kVersion && static_cast<uint8_t>(head[9]) == static_cast<uint8_t>(kind);
}

std::string EncodeRecord(uint32_t items, int64_t time, std::string_view body) {
  std::string r;
  r.reserve(kRecordHeadSize + body.size());
  Put32(r, static_cast<uint32_t>(body.size()));
  Put32(r, items);
  Put64(r, static_cast<uint64_t>(time));
  // r holds exactly the first 16 head bytes here, so the checksum must be taken before its own
  // field is appended.
  const uint32_t crc = Crc32c(Crc32c(0, r), body);
  Put32(r, crc);
  r.append(body);
  return r;
}

std::string EncodeCursor(const SpoolCursor& c) {
  std::string out;
  for (int k = 0; k < 2; ++k) {
    Put64(out, c.seq[k]);
    Put64(out, c.offset[k]);
  }
  Put32(out, Crc32c(0, out));
  return out;
}

bool DecodeCursor(std::string_view data, SpoolCursor& c) {
  if (data.size() < kCursorSize || Crc32c(0, data.substr(0, 32)) != Get32(data.data() + 32)) return false;
  for (int k = 0; k < 2; ++k) {
    c.seq[k] = Get64(data.data() + 16 * k);
    c.offset[k] = Get64(data.data() + 16 * k + 8);
  }
  return true;
}

RecordHead DecodeRecordHead(std::string_view data) {
  RecordHead h;
  h.length = Get32(data.data());
  h.items = Get32(data.data() + 4);
  h.time = static_cast<int64_t>(Get64(data.data() + 8));
  h.crc = Get32(data.data() + 16);
  return h;
}

RecordCheck CheckRecord(std::string_view data, RecordHead& head, std::string_view& body) {
  if (data.size() < kRecordHeadSize) return RecordCheck::kShort;
  head = DecodeRecordHead(data);
  if (head.length > kMaxRecordBody) return RecordCheck::kDamaged;
  // A head with length 5 needs 25 bytes in all, so 24 give kShort. The subtraction cannot wrap, as
  // the first check ensured 20 bytes.
  if (data.size() - kRecordHeadSize < head.length) return RecordCheck::kShort;
  body = data.substr(kRecordHeadSize, head.length);
  if (Crc32c(Crc32c(0, data.substr(0, 16)), body) != head.crc) return RecordCheck::kDamaged;
  return RecordCheck::kOk;
}

}  // namespace vigil::wire
