#pragma once
// The configuration check (-check): the file and its side files are loaded
// by the code a real start uses, with nothing written on the host, and what
// that code lets pass is checked as well: keys the agent does not know
// (with the nearest known key), values out of range and which value wins,
// paths that must exist, addresses that must parse, log rules that must
// compile. A finding is an error when the agent would not start, or would
// start without doing what the file asks (an address that does not parse, a
// rule that does not compile); otherwise a warning.

#include <string>
#include <vector>

#include "config/config.h"
#include <nlohmann/json_fwd.hpp>

namespace vigil::cli {

struct Finding {
  enum Level { kError, kWarning } level = kError;
  std::string text;
};

struct CheckReport {
  std::vector<Finding> findings;
  bool ok() const;
  // One line per finding ("error: ..." / "warning: ..."), then the verdict.
  std::string Text(const std::string& path) const;
};

CheckReport CheckConfigFile(const std::string& path);

// The keys of `doc` that no field of the configuration takes, as dotted
// paths ("collector" tables and "logCollectors[].config" take any key).
std::vector<std::string> UnknownConfigKeys(const nlohmann::json& doc);
// The nearest known key of the same level, or "" when none is close.
std::string NearestKey(const std::string& unknown, const std::vector<std::string>& known);

}  // namespace vigil::cli
