#pragma once
// The build identity, fixed when the binary is built.

#include <optional>
#include <string_view>

namespace vigil::core {

extern const char* const Version;   // "1.48"
extern const char* const Branch;    // "HEAD"
extern const char* const Revision;  // 40 hex digits of the source revision (zeros outside git)

// The version text as a number; nullopt when it is not a plain decimal.
std::optional<double> ParseAgentVersion(std::string_view text);

// Version as a number, set once at process start before anything else runs.
extern double AgentVersion;

}  // namespace vigil::core
