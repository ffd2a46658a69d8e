#pragma once
// The listening-port reader: runs "ss" through "sh -c" and reads the set of
// local ports from its table.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/scheduler.h"

namespace vigil::collect {

// Reads the ports of an "ss" table. The first line is a header; a row of four
// fields has its local address in the third, a row of five in the fourth;
// the port follows the address's last ":". Any other row shape, or a port
// that is not a decimal integer, fails the whole table.
core::Result<std::set<int64_t>> ParseListeningPorts(std::string_view output, std::string_view shell = "sh");

// Runs the command line with "sh -c"; a start failure or a non-zero exit is an error.
core::Task<core::Result<std::set<int64_t>>> ListeningPorts(std::string cmdline);

}  // namespace vigil::collect
