#pragma once
// Decoding JSON onto records, the way the configuration and the server's
// answers are read:
//  - object keys are matched to a record's keys exactly first, else without
//    regard to ASCII letter case; unknown keys are ignored;
//  - a value of the wrong JSON type is an error naming the key path;
//  - decoding onto a filled record overlays it: scalars and lists are
//    replaced, objects add to tables (entry by entry) and merge into records
//    (field by field); null leaves scalars and records as they are and
//    empties lists and tables.
//
// A record type opts in with a free function found by lookup:
//   template <class V> void Describe(V& v, Rec& r) { v("key", r.Field); ... }
// listing its fields in wire order (the same list serves encoding).

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/result.h"

namespace vigil::core {

namespace json_detail {

bool EqualFoldAscii(std::string_view a, std::string_view b);
std::string KindName(const nlohmann::json& j);
Error TypeError(const nlohmann::json& j, const std::string& path, const char* want);
inline std::string Join(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

}  // namespace json_detail

Error DecodeJson(const nlohmann::json& j, bool& out, const std::string& path);
Error DecodeJson(const nlohmann::json& j, int64_t& out, const std::string& path);
Error DecodeJson(const nlohmann::json& j, int& out, const std::string& path);
Error DecodeJson(const nlohmann::json& j, double& out, const std::string& path);
Error DecodeJson(const nlohmann::json& j, std::string& out, const std::string& path);
// Any JSON value is kept as it is.
inline Error DecodeJson(const nlohmann::json& j, nlohmann::json& out, const std::string&) {
  out = j;
  return {};
}

template <class T>
Error DecodeJson(const nlohmann::json& j, std::vector<T>& out, const std::string& path);
template <class T>
Error DecodeJson(const nlohmann::json& j, std::map<std::string, T>& out, const std::string& path);
template <class R>
requires requires(R& r, int& v) { Describe(v, r); }
Error DecodeJson(const nlohmann::json& j, R& out, const std::string& path);

template <class T>
Error DecodeJson(const nlohmann::json& j, std::vector<T>& out, const std::string& path) {
  if (j.is_null()) {
    out.clear();
    return {};
  }
  if (!j.is_array()) return json_detail::TypeError(j, path, "list");
  std::vector<T> fresh;
  fresh.reserve(j.size());
  for (const auto& item : j) {
    T v{};
    if (Error e = DecodeJson(item, v, path); e) return e;
    fresh.push_back(std::move(v));
  }
  out = std::move(fresh);
  return {};
}

template <class T>
Error DecodeJson(const nlohmann::json& j, std::map<std::string, T>& out, const std::string& path) {
  if (j.is_null()) {
    out.clear();
    return {};
  }
  if (!j.is_object()) return json_detail::TypeError(j, path, "object");
  for (const auto& [k, v] : j.items()) {
    T value{};
    if (Error e = DecodeJson(v, value, json_detail::Join(path, k)); e) return e;
    out[k] = std::move(value);
  }
  return {};
}

namespace json_detail {
// Finds the field for one JSON key and decodes the value onto it.
struct FieldDecoder {
  std::string_view key;
  const nlohmann::json* value;
  const std::string* path;
  bool exact;
  bool matched = false;
  Error err;
  template <class T>
  void operator()(std::string_view name, T& field) {
    if (matched || !(exact ? key == name : EqualFoldAscii(key, name))) return;
    matched = true;
    err = DecodeJson(*value, field, Join(*path, name));
  }
};
}  // namespace json_detail

template <class R>
requires requires(R& r, int& v) { Describe(v, r); }
Error DecodeJson(const nlohmann::json& j, R& out, const std::string& path) {
  if (j.is_null()) return {};
  if (!j.is_object()) return json_detail::TypeError(j, path, "object");
  for (const auto& [k, v] : j.items()) {
    json_detail::FieldDecoder d{k, &v, &path, true, false, {}};
    Describe(d, out);
    if (!d.matched) {
      d.exact = false;
      Describe(d, out);
    }
    if (d.err) return d.err;
  }
  return {};
}

// Parses text as JSON at once, in time linear in its size (see
// json_reader.h; on the scheduler, large texts go through
// ParseJsonInSlices).
Result<nlohmann::json> ParseJson(std::string_view text);

// ---- encoding a described record, for debug output ----
void ToOrderedJson(nlohmann::ordered_json& out, bool v);
void ToOrderedJson(nlohmann::ordered_json& out, int64_t v);
void ToOrderedJson(nlohmann::ordered_json& out, int v);
void ToOrderedJson(nlohmann::ordered_json& out, double v);
void ToOrderedJson(nlohmann::ordered_json& out, const std::string& v);
inline void ToOrderedJson(nlohmann::ordered_json& out, const nlohmann::json& v) { out = v; }
template <class T>
void ToOrderedJson(nlohmann::ordered_json& out, const std::vector<T>& v);
template <class T>
void ToOrderedJson(nlohmann::ordered_json& out, const std::map<std::string, T>& v);
template <class R>
requires requires(R& r, int& v) { Describe(v, r); }
void ToOrderedJson(nlohmann::ordered_json& out, const R& r);

template <class T>
void ToOrderedJson(nlohmann::ordered_json& out, const std::vector<T>& v) {
  if (v.empty()) {
    out = nullptr;  // an empty list is written as null
    return;
  }
  out = nlohmann::ordered_json::array();
  for (const auto& item : v) ToOrderedJson(out.emplace_back(), item);
}
template <class T>
void ToOrderedJson(nlohmann::ordered_json& out, const std::map<std::string, T>& v) {
  if (v.empty()) {
    out = nullptr;
    return;
  }
  out = nlohmann::ordered_json::object();
  for (const auto& [k, item] : v) ToOrderedJson(out[k], item);
}
namespace json_detail {
struct FieldEncoder {
  nlohmann::ordered_json* out;
  template <class T>
  void operator()(std::string_view name, T& field) {
    ToOrderedJson((*out)[std::string(name)], static_cast<const T&>(field));
  }
};
}  // namespace json_detail
template <class R>
requires requires(R& r, int& v) { Describe(v, r); }
void ToOrderedJson(nlohmann::ordered_json& out, const R& r) {
  out = nlohmann::ordered_json::object();
  json_detail::FieldEncoder e{&out};
  Describe(e, const_cast<R&>(r));  // Describe only reads through the encoder
}

}  // namespace vigil::core
