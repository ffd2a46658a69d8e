#pragma once
// The frame of every request and response: "ZBXD", 0x01, the body length as
// 8 little-endian bytes, then the JSON body.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace vigil::wire {

inline constexpr char HEADER1[] = {'Z', 'B', 'X', 'D', 0x01};
inline constexpr size_t kHeaderSize = 5;
inline constexpr size_t kPrefixSize = 13;  // header + length
// Largest body accepted from a peer; a declared length beyond it (or below 0)
// marks the frame as malformed before anything is allocated.
inline constexpr int64_t kMaxBodySize = 64ll << 20;
// Largest answer the agent accepts from the server ("get config", "report").
// Real answers are a few kilobytes; the cap bounds what parsing one may cost.
inline constexpr int64_t kMaxAnswerSize = 1ll << 20;

std::string EncodeFrame(std::string_view body);

// The 13-byte prefix of a frame, read from a peer.
struct FramePrefix {
  bool header_ok = false;  // the first five bytes are HEADER1
  int64_t length = 0;      // declared body length, signed as it travels
};
FramePrefix DecodePrefix(std::string_view thirteen_bytes);

// A strict incremental reader of a stream of frames (the substitute server's
// side): bytes go in as they arrive, whole bodies come out. After an error it
// accepts nothing more.
class FrameDecoder {
 public:
  explicit FrameDecoder(int64_t max_body = kMaxBodySize) : max_body_(max_body) {}

  // Appends bytes; complete bodies are appended to `out`. Returns an error
  // for a wrong header or a length below 0 or above the limit.
  core::Error Feed(std::string_view bytes, std::vector<std::string>& out);

  // Bytes of an unfinished frame are held.
  bool Idle() const { return buf_.empty() && want_ < 0; }

 private:
  int64_t max_body_;
  std::string buf_;
  int64_t want_ = -1;  // body length of the current frame, once its prefix is in
  bool failed_ = false;
};

}  // namespace vigil::wire
