// Fuzz target: the JSON reader against the library's own parser. Read in
// steps of a size taken from the input, a document must come out as read at
// once; what we accept the library accepts and builds alike; what the
// library accepts within our nesting limit we accept (text without NUL bytes,
// which the library reads as the end of its input).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "core/json_reader.h"

namespace {

size_t Depth(const nlohmann::json& j) {
  if (!j.is_structured()) return 0;
  size_t d = 0;
  for (const auto& v : j) d = std::max(d, Depth(v));
  return d + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t step = data[0] % 29 + 1;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  using vigil::core::kMaxParseDepth;
  auto whole = vigil::core::ParseAll<nlohmann::json>(text, nullptr, kMaxParseDepth);
  vigil::core::JsonReader stepped(text, nullptr, kMaxParseDepth);
  while (!stepped.Step(step)) {
  }
  auto sliced = stepped.Take();
  if (whole.err.message() != sliced.err.message() || (!whole.err && whole.value != sliced.value)) std::abort();

  // The library takes a NUL byte for the end of its input; we refuse it.
  if (text.find('\0') != std::string_view::npos) return 0;
  // The library recurses on nesting; keep its input shallow enough.
  size_t open = 0, deepest = 0;
  for (char c : text) {
    if (c == '[' || c == '{') deepest = std::max(deepest, ++open);
    if ((c == ']' || c == '}') && open > 0) --open;
  }
  if (deepest > 1000) return 0;
  nlohmann::json lib;
  bool lib_ok = true;
  try {
    lib = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception&) {
    lib_ok = false;
  }
  if (!whole.err && (!lib_ok || lib != whole.value)) std::abort();
  if (whole.err && lib_ok && Depth(lib) <= kMaxParseDepth) std::abort();
  return 0;
}
