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
#include "core/result.h"

namespace vigil::core {

namespace json_known {

// What a place in the document may hold.
struct Shape {
  enum Kind { kScalar, kAny, kList, kTable, kRecord } kind = kScalar;
  const Shape* item = nullptr;                                    // kList, kTable
  std::vector<std::pair<std::string_view, const Shape*>> fields;  // kRecord
};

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

// The parser callback: follows the document's nesting against the shapes
// and keeps a value only where the record has a place for it. A container
// met where a scalar belongs is kept empty, so decoding still reports its type.
// The parser reports the end of kept containers only, so the nesting is
// taken from the depth every event carries.
class Filter {
 public:
  explicit Filter(const Shape* root) : next_(root) {}

  bool operator()(int depth, nlohmann::json::parse_event_t event, const nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    stack_.resize(static_cast<size_t>(depth > 0 ? depth : 0), nullptr);
    switch (event) {
      case E::object_start:
      case E::array_start: {
        const Shape* s = Child();
        stack_.push_back(s);
        return s != nullptr;
      }
      case E::object_end:
      case E::array_end:
        return true;
      case E::key: {
        const Shape* top = stack_.empty() ? nullptr : stack_.back();
        next_ = nullptr;
        if (!top || !parsed.is_string()) return false;
        if (top->kind == Shape::kAny) {
          next_ = top;
        } else if (top->kind == Shape::kTable) {
          next_ = top->item;
        } else if (top->kind == Shape::kRecord) {
          next_ = Field(*top, parsed.get_ref<const std::string&>());
        }
        return next_ != nullptr;
      }
      case E::value:
      default: {
        if (stack_.empty()) return true;
        const Shape* top = stack_.back();
        return top && top->kind != Shape::kScalar;
      }
    }
  }

 private:
  // The shape of a container that starts now.
  const Shape* Child() {
    if (stack_.empty()) return next_;
    const Shape* top = stack_.back();
    if (!top) return nullptr;
    switch (top->kind) {
      case Shape::kAny:
        return top;
      case Shape::kList:
        return top->item;
      case Shape::kTable:
      case Shape::kRecord:
        return next_;
      case Shape::kScalar:
      default:
        return nullptr;
    }
  }

  // Exact match first, then ignoring ASCII case, as the decoder matches.
  static const Shape* Field(const Shape& rec, const std::string& key) {
    for (const auto& [name, s] : rec.fields) {
      if (name == key) return s;
    }
    for (const auto& [name, s] : rec.fields) {
      if (json_detail::EqualFoldAscii(name, key)) return s;
    }
    return nullptr;
  }

  const Shape* next_;
  std::vector<const Shape*> stack_;  // open containers; nullptr: dropped
};

}  // namespace json_known

// Parses `text` keeping only what decoding into R would use.
template <class R>
Result<nlohmann::json> ParseJsonFor(std::string_view text) {
  json_known::Filter filter(json_known::ShapeOf<R>());
  auto cb = [&filter](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    // Only what is kept is built, so only that is held to the depth limit.
    const bool keep = filter(depth, event, parsed);
    if (keep) json_detail::CheckDepth(depth, event);
    return keep;
  };
  try {
    return nlohmann::json::parse(text, cb);
  } catch (const json_detail::TooDeep&) {
    return json_detail::TooDeepError();
  } catch (const nlohmann::json::exception& e) {
    return Error(json_detail::ParseErrorText(e.what()));
  }
}

}  // namespace vigil::core
