#pragma once
// The one JSON parser of the agent and the sink: a state machine over the
// whole text that builds the document in time linear in its size, with a
// nesting limit, an optional shape that drops what a record would ignore,
// and steps of a bounded number of bytes, so a large document is read in
// slices between which the scheduler runs its other tasks.
//
// It accepts exactly RFC 8259 JSON (one value, surrounding blanks allowed;
// strings must be valid UTF-8). Non-negative integers that fit 64 bits become
// unsigned numbers, negative ones that fit become signed numbers, every other
// number a double; a number beyond the double range is an error. Of duplicate
// object keys the last wins. Errors name the line and column.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace vigil::core {

namespace json_known {

// What a place in the document may hold (see json_known.h for how records
// describe it).
struct Shape {
  enum Kind { kScalar, kAny, kList, kTable, kRecord } kind = kScalar;
  const Shape* item = nullptr;                                    // kList, kTable
  std::vector<std::pair<std::string_view, const Shape*>> fields;  // kRecord

  // The shape of member `key` of a record (exact match first, then without
  // regard to ASCII case, as the decoder matches); nullptr when unknown.
  const Shape* Field(std::string_view key) const;
};

// Keeps everything.
const Shape* AnyShape();

}  // namespace json_known

// Nesting the agent's documents may have.
inline constexpr size_t kMaxParseDepth = 127;

// Bytes one step reads before it returns to the scheduler (about a
// millisecond of work).
inline constexpr size_t kJsonSliceBytes = 64 * 1024;

template <class J>
class BasicJsonReader {
 public:
  // `text` must outlive the reader. What `keep` has no place for is checked
  // for syntax and dropped; a container where a scalar belongs is kept empty
  // (so decoding still names its type). Kept containers nested `max_depth`
  // deep or more are refused: the document's own copies and comparisons
  // recurse, so a million brackets would overflow the stack.
  BasicJsonReader(std::string_view text, const json_known::Shape* keep, size_t max_depth);

  // Reads on for about `budget` bytes (at least one token). True once the
  // document is complete or has failed.
  bool Step(size_t budget);

  // The document or the error; once, after Step returned true.
  Result<J> Take();

 private:
  enum class Expect : uint8_t { kValue, kValueOrEnd, kKeyOrEnd, kKey, kColon, kCommaOrEnd, kDone };
  struct Level {
    J* node;  // the container being filled
    const json_known::Shape* shape;
    bool object;
    const json_known::Shape* member = nullptr;  // objects: the shape of the value after `key`; nullptr drops it
    std::string key;
  };

  bool Fail(std::string what);
  bool SkipBlanks();
  bool ReadString(std::string& out);
  bool ReadNumber(J& out);
  bool ReadLiteral(std::string_view word);
  // Where the next value goes: its shape, or nullptr when it is dropped.
  const json_known::Shape* NextShape() const;
  void Place(J&& value);
  bool Open(bool object);
  bool Close();
  bool ValueDone();

  std::string_view text_;
  size_t pos_ = 0;
  size_t max_depth_;
  Expect expect_ = Expect::kValue;
  std::vector<Level> levels_;     // kept open containers, outermost first
  std::vector<uint8_t> dropped_;  // dropped open containers inside them (1: object)
  const json_known::Shape* root_shape_;
  J root_;
  bool failed_ = false;
  std::string error_;
  std::string scratch_;  // strings of dropped values
};

extern template class BasicJsonReader<nlohmann::json>;
extern template class BasicJsonReader<nlohmann::ordered_json>;

using JsonReader = BasicJsonReader<nlohmann::json>;

// The whole text at once.
template <class J>
Result<J> ParseAll(std::string_view text, const json_known::Shape* keep, size_t max_depth) {
  BasicJsonReader<J> r(text, keep, max_depth);
  while (!r.Step(SIZE_MAX)) {
  }
  return r.Take();
}

}  // namespace vigil::core
