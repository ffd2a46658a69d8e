/*
 * Converts JSON into metric values and metric values into text. ValueFromJson reduces numbers,
 * strings and booleans to plain types and wraps the rest as JsonValue. ValueText picks the text
 * form by the type held and walks a wrapped JSON tree recursively; Point::ToString builds on it.
 */
#include "wire/point.h"

#include <nlohmann/json.hpp>

#include <charconv>

namespace vigil::wire {
namespace {

template <class N>
std::string NumberText(N x) {
  // The shortest exact form of a double takes at most 24 characters, so the buffer has room to
  // spare.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, x);
  return std::string(buf, r.ptr);
}

void AppendJsonText(const nlohmann::json& j, std::string& out) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
      out += "<nil>";
      break;
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : j) {
        if (!first) out += ' ';
        first = false;
        AppendJsonText(e, out);
      }
      out += ']';
      break;
    }
    case nlohmann::json::value_t::object: {
      out += "map[";
      bool first = true;
      // nlohmann::json iterates object keys in sorted order, so the text does not depend on
      // arrival order: {"b":1,"a":[2,null]} gives map[a:[2 <nil>] b:1].
      for (const auto& [k, e] : j.items()) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        AppendJsonText(e, out);
      }
      out += ']';
      break;
    }
    case nlohmann::json::value_t::string:
      out += j.get_ref<const std::string&>();
      break;
    case nlohmann::json::value_t::boolean:
      out += j.get<bool>() ? "true" : "false";
      break;
    // JSON integers land here as well as floats, and both print through double.
    default:
      out += NumberText(j.get<double>());
  }
}

}  // namespace

std::string ValueText(const wire::Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, JsonValue>) {
          std::string out;
          AppendJsonText(*x.json, out);
          return out;
        } else {
          // Bool has its own branch above because std::to_chars does not accept it.
          return NumberText(x);
        }
      },
      v);
}

wire::Value ValueFromJson(const nlohmann::json& j) {
  if (j.is_number()) return j.get<double>();
  if (j.is_string()) return j.get<std::string>();
  if (j.is_boolean()) return j.get<bool>();
  // Null, lists and objects remain. The node is copied, so the value does not need j to stay
  // alive.
  return JsonValue{std::make_shared<const nlohmann::json>(j)};
}

std::string Point::ToString() const {
  std::string out = "<Metric:" + Metric + ", Tags:[";
  for (size_t i = 0; i < Tags.size(); ++i) {
    if (i) out.push_back(' ');
    out += Tags[i];
  }
  out += "], Value:" + ValueText(Value) + ", Time:" + std::to_string(Time) + ">";
  return out;
}

// Leaves Time at 0 for the collection loop to stamp, and ReplaceUUID empty, which makes
// BuildRequest use InstanceKey() as the host.
Point MakePoint(std::string metric, std::vector<std::string> tags, wire::Value value) {
  Point p;
  p.Metric = std::move(metric);
  p.Tags = std::move(tags);
  p.Value = std::move(value);
  return p;
}

}  // namespace vigil::wire
