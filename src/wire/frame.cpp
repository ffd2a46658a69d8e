/*
 * Packs bodies into length-prefixed frames and unpacks them again. The decoder buffers what
 * arrives and alternates between waiting for a prefix and waiting for a body, so input may be
 * split or joined at any byte.
 */
#include "wire/frame.h"

#include <cstring>

namespace vigil::wire {

std::string EncodeFrame(std::string_view body) {
  std::string out;
  out.reserve(kPrefixSize + body.size());
  out.append(HEADER1, kHeaderSize);
  uint64_t n = body.size();
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  out.append(body);
  return out;
}

FramePrefix DecodePrefix(std::string_view b) {
  FramePrefix p;
  if (b.size() < kPrefixSize) return p;
  p.header_ok = std::memcmp(b.data(), HEADER1, kHeaderSize) == 0;
  uint64_t n = 0;
  // Highest byte first: 2c 01 followed by six zero bytes gives 0x012c, a length of 300.
  for (int i = 7; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(b[kHeaderSize + i]);
  p.length = static_cast<int64_t>(n);
  return p;
}

core::Error FrameDecoder::Feed(std::string_view bytes, std::vector<std::string>& out) {
  if (failed_) return core::Error("frame stream already failed");
  buf_.append(bytes);
  size_t pos = 0;
  for (;;) {
    if (want_ < 0) {
      if (buf_.size() - pos < kPrefixSize) break;
      FramePrefix p = DecodePrefix(std::string_view(buf_).substr(pos, kPrefixSize));
      if (!p.header_ok) {
        failed_ = true;
        return core::Error("bad frame header");
      }
      // A length with its top bit set arrives here negative; past this check, want_ fits the casts
      // to size_t below.
      if (p.length < 0 || p.length > max_body_) {
        failed_ = true;
        return core::Error("bad frame length " + std::to_string(p.length));
      }
      want_ = p.length;
      pos += kPrefixSize;
    }
    if (buf_.size() - pos < static_cast<size_t>(want_)) break;
    out.emplace_back(buf_, pos, static_cast<size_t>(want_));
    pos += static_cast<size_t>(want_);
    want_ = -1;
  }
  // One erase per call, however many frames came out; pos also covers a prefix whose body is still
  // incomplete.
  buf_.erase(0, pos);
  return {};
}

}  // namespace vigil::wire
