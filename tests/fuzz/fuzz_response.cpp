// Fuzz target: the bytes a monitoring server answers with, as the agent reads
// them (prefix check, declared length, body decoding).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "wire/frame.h"
#include "wire/records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (in.size() < vigil::wire::kPrefixSize) return 0;
  auto p = vigil::wire::DecodePrefix(in.substr(0, vigil::wire::kPrefixSize));
  if (!p.header_ok || p.length < 0 || p.length > vigil::wire::kMaxBodySize) return 0;
  std::string_view body = in.substr(vigil::wire::kPrefixSize);
  if (body.size() < static_cast<size_t>(p.length)) return 0;
  auto r = vigil::wire::DecodeConfigDataResponse(body.substr(0, static_cast<size_t>(p.length)));
  (void)r;
  return 0;
}
