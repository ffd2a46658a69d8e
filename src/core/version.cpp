/*
 * Holds the build identity and turns a version text into a number.
 */
#include "core/version.h"

#include <charconv>

#include "build_revision.h"

namespace vigil::core {

const char* const Version = "1.48";
const char* const Branch = "HEAD";
const char* const Revision = VIGIL_REVISION;
double AgentVersion = 0;

std::optional<double> ParseAgentVersion(std::string_view text) {
  double v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be used up: "1.48" parses, while "1.48.2" stops at the second dot and
  // gives nullopt.
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace vigil::core
