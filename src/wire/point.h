#pragma once
// The metric sample every collector returns.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "wire/records.h"

namespace vigil::wire {

struct Point {
  std::string Metric;
  std::vector<std::string> Tags;  // positional parameters of the metric key
  wire::Value Value;  // keeps its JSON type on the wire
  int64_t Time = 0;  // Unix seconds; stamped by the collection loop
  std::string ReplaceUUID;  // when set, the host field on the wire

  // "<Metric:m, Tags:[a b], Value:1.5, Time:60>"
  std::string ToString() const;
};

// The value in its default text form (numbers shortest, texts as they are;
// null "<nil>", lists "[a b]", objects "map[k:v]").
std::string ValueText(const wire::Value& v);

// A value read from JSON: every number becomes a 64-bit float; null, lists
// and objects are kept whole.
wire::Value ValueFromJson(const nlohmann::json& j);

Point MakePoint(std::string metric, std::vector<std::string> tags, wire::Value value);

}  // namespace vigil::wire
