/*
 * Holds the scalar ends of JSON decoding and encoding: the list, table and record templates
 * recurse until they reach one of these overloads. A DecodeJson overload checks the value's type
 * before writing, so a failed decode leaves that scalar as it was. Errors come from TypeError,
 * which combines the value's kind with its key path.
 */
#include "core/json_decode.h"

#include <limits>

#include "core/json_reader.h"

namespace vigil::core {
namespace json_detail {

// Folds only A to Z, whatever the locale; other bytes, such as those of UTF-8 letters, must match
// exactly.
bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Numbers are shown with their value, because one can have the right kind and still be out of
// range; strings are named by kind only.
std::string KindName(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::number_float:
      return "number " + j.dump();
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return "number " + j.dump();
    default:
      return "value";
  }
}

Error TypeError(const nlohmann::json& j, const std::string& path, const char* want) {
  // An empty path means the top-level value, which has no field to name.
  if (path.empty()) return Error("cannot unmarshal " + KindName(j) + " into a value of type " + want);
  return Error("cannot unmarshal " + KindName(j) + " into field \"" + path + "\" of type " + want);
}

}  // namespace json_detail

using json_detail::TypeError;

Error DecodeJson(const nlohmann::json& j, bool& out, const std::string& path) {
  if (j.is_null()) return {};
  if (!j.is_boolean()) return TypeError(j, path, "bool");
  out = j.get<bool>();
  return {};
}

Error DecodeJson(const nlohmann::json& j, int64_t& out, const std::string& path) {
  if (j.is_null()) return {};
  // is_number_integer() is true for unsigned numbers too, and get<int64_t>()
  // would wrap those above INT64_MAX into negatives: test unsigned first.
  if (j.is_number_unsigned()) {
    auto u = j.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      out = static_cast<int64_t>(u);
      return {};
    }
    return TypeError(j, path, "integer");
  }
  if (j.is_number_integer()) {
    out = j.get<int64_t>();
    return {};
  }
  // Numbers stored as floating point end here too, so 1.0 is refused although it is whole.
  return TypeError(j, path, "integer");
}

Error DecodeJson(const nlohmann::json& j, int& out, const std::string& path) {
  // Starts from the current value so that null, which leaves v alone, writes the same number back.
  int64_t v = out;
  if (Error e = DecodeJson(j, v, path); e) return e;
  // 3000000000 fits in 64 bits but is refused here instead of being narrowed.
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
    return TypeError(j, path, "32-bit integer");
  }
  out = static_cast<int>(v);
  return {};
}

Error DecodeJson(const nlohmann::json& j, double& out, const std::string& path) {
  if (j.is_null()) return {};
  // Integers are accepted as well; those beyond 2^53 may be rounded.
  if (!j.is_number()) return TypeError(j, path, "number");
  out = j.get<double>();
  return {};
}

Error DecodeJson(const nlohmann::json& j, std::string& out, const std::string& path) {
  if (j.is_null()) return {};
  if (!j.is_string()) return TypeError(j, path, "string");
  out = j.get<std::string>();
  return {};
}

Result<nlohmann::json> ParseJson(std::string_view text) {
  // Passes no shape, unlike ParseJsonFor, which supplies the record's keys.
  return ParseAll<nlohmann::json>(text, nullptr, kMaxParseDepth);
}

void ToOrderedJson(nlohmann::ordered_json& out, bool v) { out = v; }
void ToOrderedJson(nlohmann::ordered_json& out, int64_t v) { out = v; }
void ToOrderedJson(nlohmann::ordered_json& out, int v) { out = v; }
void ToOrderedJson(nlohmann::ordered_json& out, double v) { out = v; }
void ToOrderedJson(nlohmann::ordered_json& out, const std::string& v) { out = v; }

}  // namespace vigil::core
