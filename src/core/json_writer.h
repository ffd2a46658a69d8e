// Streaming JSON writer producing byte-exact text for a strict peer.
//
// Contract:
//  - The writer inserts commas itself; call Key() before every value inside an
//    object. indent == 0 writes no white space; indent N puts each element on
//    its own line (N blanks per level) and ": " after keys. Empty containers
//    are always "{}" / "[]".
//  - Floats use the shortest text that reads back to the same double: plain
//    notation for 0 and 1e-6 <= |v| < 1e21, else exponent form such as 1e-07
//    or 1e+21. Integral floats carry no ".0".
//  - Strings are emitted as valid UTF-8: each byte not part of a valid UTF-8
//    sequence becomes \ufffd; U+2028/U+2029 and control bytes are escaped;
//    < > & are escaped when escape_html is set.
//  - Writing NaN/Inf, nesting containers deeper than kMaxJsonDepth, or
//    calling methods out of order, fails the writer: ok() turns false,
//    error() keeps the first error, and the text must be thrown away.
//    Value() never recurses deeper than kMaxJsonDepth.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace vigil::core {

// Containers nested deeper than this are refused: nothing the agent or the
// server exchanges comes near it, and it bounds the recursion over a document.
inline constexpr size_t kMaxJsonDepth = 128;

struct JsonWriterOptions {
  bool escape_html = true;  // write < > & as \u003c \u003e \u0026
  int indent = 0;           // 0: no white space; N: newline + N blanks/level
};

class JsonWriter {
 public:
  explicit JsonWriter(JsonWriterOptions opts = {});

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);
  void String(std::string_view s);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Double(double v);
  void Bool(bool v);
  void Null();
  // Object members are written in the container's own iteration order.
  void Value(const nlohmann::json& v);
  void Value(const nlohmann::ordered_json& v);

  // Pre-sizes the output buffer when the caller knows roughly how big it gets.
  void Reserve(size_t bytes) { out_.reserve(bytes); }

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // Moves the text out; the writer's buffer is left empty.
  std::string Take();

 private:
  struct Frame {
    bool object;
    bool has_elements;
    bool after_key;
  };

  template <typename J>
  void WriteJson(const J& v);
  void BeforeValue();
  void Begin(bool object, char open);
  void End(bool object, char close);
  void NewlineIndent(size_t level);
  void Fail(std::string_view msg);

  JsonWriterOptions opts_;
  std::string out_;
  std::string error_;
  std::vector<Frame> stack_;
  bool top_written_ = false;
};

// Shortest round-trip decimal text of a double (see contract above). Callers
// check finiteness; NaN and infinities come out as "null".
std::string FormatFloat(double v);

// Writes one value as JSON text into *out. On failure returns false, sets *err
// (when non-null) and leaves *out unspecified.
bool ToJsonText(const nlohmann::json& v, std::string* out, std::string* err,
                JsonWriterOptions opts = {});
bool ToJsonText(const nlohmann::ordered_json& v, std::string* out,
                std::string* err, JsonWriterOptions opts = {});

// The value as JSON indented by two blanks per level, with < > & written as
// they are, and a line feed; an empty text when it has no JSON form.
std::string MustMarshal(const nlohmann::ordered_json& v);

}  // namespace vigil::core

