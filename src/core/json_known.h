#pragma once
// Parsing JSON for a described record (see json_decode.h) while dropping,
// as they are read, the object keys the record would ignore: the document
// then costs memory in proportion to what the record keeps, not to what the
// sender chose to put around it. Decoding the result gives the same record
// and the same errors as decoding the full document.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/json_decode.h"
#include "core/json_reader.h"
#include "core/result.h"

namespace vigil::core {

namespace json_known {

template <class T>
const Shape* ShapeOf();

struct FieldLister {
  Shape* shape;
  template <class T>
  void operator()(std::string_view name, T&) {
    shape->fields.emplace_back(name, ShapeOf<T>());
  }
};

template <class T>
struct ShapeFor {
  static Shape Make() {
    Shape s;
    if constexpr (std::is_same_v<T, nlohmann::json>) {
      s.kind = Shape::kAny;
    } else if constexpr (requires(T & r, int& v) { Describe(v, r); }) {
      s.kind = Shape::kRecord;
      T probe{};
      FieldLister lister{&s};
      Describe(lister, probe);
    }
    return s;
  }
};
template <class T>
struct ShapeFor<std::vector<T>> {
  static Shape Make() { return Shape{Shape::kList, ShapeOf<T>(), {}}; }
};
template <class T>
struct ShapeFor<std::map<std::string, T>> {
  static Shape Make() { return Shape{Shape::kTable, ShapeOf<T>(), {}}; }
};

template <class T>
const Shape* ShapeOf() {
  static const Shape shape = ShapeFor<T>::Make();
  return &shape;
}

}  // namespace json_known

// Parses `text` keeping only what decoding into R would use.
template <class R>
Result<nlohmann::json> ParseJsonFor(std::string_view text) {
  return ParseAll<nlohmann::json>(text, json_known::ShapeOf<R>(), kMaxParseDepth);
}

}  // namespace vigil::core
