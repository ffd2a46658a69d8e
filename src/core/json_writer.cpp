/*
 * Builds JSON text in one string. Each value passes through BeforeValue, which consults the
 * innermost frame of stack_ to add a comma and line break or to reject the call; Key does the same
 * for object members and marks that a value must follow. Errors don't stop the output: Fail stores
 * the first message and writing goes on, so ok() has to be checked before the text from Take is
 * used. WriteJson walks an nlohmann document through the same calls, and ToJsonText and
 * MustMarshal wrap a whole run.
 */
#include "core/json_writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

namespace vigil::core {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Byte classes for the string fast path: plain bytes are copied in runs.
enum ByteClass : uint8_t { kPlain = 0, kEscape, kHtml, kHigh };

// Entries not set stay kPlain, 0x7F among them. kHtml is a class of its own because whether it is
// escaped depends on the writer's options.
constexpr std::array<uint8_t, 256> kByteClass = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = kEscape;
  t['"'] = kEscape;
  t['\\'] = kEscape;
  t['<'] = kHtml;
  t['>'] = kHtml;
  t['&'] = kHtml;
  for (int c = 0x80; c < 0x100; ++c) t[c] = kHigh;
  return t;
}();

inline bool IsCont(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the valid UTF-8 sequence starting at p, or 0 when p[0] does not
// begin one (bad lead, truncated, overlong, surrogate, above U+10FFFF).
size_t Utf8SeqLen(const unsigned char* p, size_t avail) {
  const unsigned char c = p[0];
  if (c >= 0xC2 && c <= 0xDF) {
    return (avail >= 2 && IsCont(p[1])) ? 2 : 0;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (avail < 3) return 0;
    // The second byte range excludes overlong forms (E0) and surrogates (ED).
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return (p[1] >= lo && p[1] <= hi && IsCont(p[2])) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (avail < 4) return 0;
    // Excludes overlong forms (F0) and code points above U+10FFFF (F4).
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return (p[1] >= lo && p[1] <= hi && IsCont(p[2]) && IsCont(p[3])) ? 4 : 0;
  }
  return 0;
}

// Bytes from run_start to i are to be output unchanged but not yet copied; they are appended in
// one go when something has to be escaped, and the rest after the loop.
void AppendQuoted(std::string* out, std::string_view s, bool escape_html) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  out->push_back('"');
  size_t run_start = 0;
  size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    const uint8_t cls = kByteClass[c];
    if (cls == kPlain || (cls == kHtml && !escape_html)) {
      ++i;
      continue;
    }
    size_t consumed = 1;
    const char* esc = nullptr;
    if (cls == kHigh) {
      const size_t len = Utf8SeqLen(p + i, n - i);
      // Reading p[i + 1] and p[i + 2] is in bounds only because len is tested first.
      if (len == 3 && c == 0xE2 && p[i + 1] == 0x80 &&
          (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
        // JavaScript treats U+2028/U+2029 as line terminators.
        esc = p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
        consumed = 3;
      } else if (len != 0) {
        i += len;
        continue;
      } else {
        esc = "\\ufffd";
      }
    }
    out->append(s.data() + run_start, i - run_start);
    if (esc != nullptr) {
      out->append(esc, 6);
    } else {
      switch (c) {
        case '"':
          out->append("\\\"", 2);
          break;
        case '\\':
          out->append("\\\\", 2);
          break;
        case '\n':
          out->append("\\n", 2);
          break;
        case '\r':
          out->append("\\r", 2);
          break;
        case '\t':
          out->append("\\t", 2);
          break;
        default: {
          const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          out->append(u, 6);
        }
      }
    }
    i += consumed;
    run_start = i;
  }
  out->append(s.data() + run_start, n - run_start);
  out->push_back('"');
}

// Writes the shortest digits that read back as the same double, in plain notation for zero and for
// magnitudes from 1e-6 up to but not including 1e21, else in scientific. Whole numbers in plain
// notation get no decimal point: 100.0 is written as 100.
void AppendFloat(std::string* out, double v) {
  if (!std::isfinite(v)) {
    out->append("null", 4);
    return;
  }
  // Scientific shortest gives the round-trip digits and the decimal exponent
  // in a fixed shape: [-]d[.ddd]e(+|-)XX[X], exponent with at least 2 digits.
  char buf[32];
  const auto res =
      std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  const double mag = std::fabs(v);
  if (mag != 0 && (mag < 1e-6 || mag >= 1e21)) {
    out->append(buf, res.ptr);
    return;
  }
  const char* p = buf;
  if (*p == '-') {
    out->push_back('-');
    ++p;
  }
  char digits[24];
  int nd = 0;
  digits[nd++] = *p++;
  if (*p == '.') {
    for (++p; *p != 'e'; ++p) digits[nd++] = *p;
  }
  ++p;  // 'e'
  const bool neg_exp = *p == '-';
  ++p;
  int exp = 0;
  for (; p < res.ptr; ++p) exp = exp * 10 + (*p - '0');
  if (neg_exp) exp = -exp;

  // Value is d0.d1d2... * 10^exp with exp in [-6, 20] here.
  if (exp < 0) {
    // 0.00125 arrives as 1.25e-03: the digits 125 and exp -3 give "0.", two zeros, then 125.
    out->append("0.", 2);
    out->append(static_cast<size_t>(-exp - 1), '0');
    out->append(digits, nd);
  } else if (exp + 1 >= nd) {
    // 1500 is 1.5e+03: two digits, then exp + 1 - nd = 2 zeros.
    out->append(digits, nd);
    out->append(static_cast<size_t>(exp + 1 - nd), '0');
  } else {
    // 12.5 is 1.25e+01: exp + 1 = 2 digits before the point, the rest behind it.
    out->append(digits, exp + 1);
    out->push_back('.');
    out->append(digits + exp + 1, nd - exp - 1);
  }
}

template <typename Int>
void AppendInt(std::string* out, Int v) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof(buf), v);
  out->append(buf, res.ptr);
}

template <typename J>
bool ToJsonTextImpl(const J& v, std::string* out, std::string* err,
                    JsonWriterOptions opts) {
  JsonWriter w(opts);
  w.Value(v);
  // On failure *out is left as it was, and the partial text goes away with the writer.
  if (!w.ok()) {
    if (err != nullptr) *err = w.error();
    return false;
  }
  *out = w.Take();
  return true;
}

}  // namespace

JsonWriter::JsonWriter(JsonWriterOptions opts) : opts_(opts) {
  if (opts_.indent < 0) opts_.indent = 0;
  out_.reserve(256);
  stack_.reserve(8);
}

// The first error is kept, since later ones may be just its consequences.
void JsonWriter::Fail(std::string_view msg) {
  if (error_.empty()) error_.assign(msg);
}

void JsonWriter::NewlineIndent(size_t level) {
  if (opts_.indent == 0) return;
  out_.push_back('\n');
  out_.append(level * static_cast<size_t>(opts_.indent), ' ');
}

// Emits the separator a value needs at the current position and checks that a
// value is allowed there.
void JsonWriter::BeforeValue() {
  if (stack_.empty()) {
    if (top_written_) Fail("json writer misuse: more than one top-level value");
    top_written_ = true;
    return;
  }
  Frame& f = stack_.back();
  // Key has already written the comma and the colon, so an object value needs no separator.
  if (f.object) {
    if (!f.after_key) Fail("json writer misuse: object value without key");
    f.after_key = false;
    return;
  }
  if (f.has_elements) out_.push_back(',');
  f.has_elements = true;
  NewlineIndent(stack_.size());
}

void JsonWriter::Begin(bool object, char open) {
  BeforeValue();
  if (stack_.size() >= kMaxJsonDepth) {
    Fail("json writer: containers nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
  }
  out_.push_back(open);
  // Pushed even after the depth error: WriteJson notices it by stack_.size() exceeding
  // kMaxJsonDepth and stops descending.
  stack_.push_back(Frame{object, false, false});
}

void JsonWriter::End(bool object, char close) {
  // A mismatched end, or one right after a key, leaves the stack as it is.
  if (stack_.empty() || stack_.back().object != object ||
      stack_.back().after_key) {
    Fail("json writer misuse: unbalanced end of container");
    out_.push_back(close);
    return;
  }
  const bool had_elements = stack_.back().has_elements;
  stack_.pop_back();
  // Comes after the pop, so the bracket lines up with the container's own level; an empty
  // container stays on one line as {} or [].
  if (had_elements) NewlineIndent(stack_.size());
  out_.push_back(close);
}

void JsonWriter::BeginObject() { Begin(true, '{'); }
void JsonWriter::EndObject() { End(true, '}'); }
void JsonWriter::BeginArray() { Begin(false, '['); }
void JsonWriter::EndArray() { End(false, ']'); }

void JsonWriter::Key(std::string_view key) {
  if (stack_.empty() || !stack_.back().object || stack_.back().after_key) {
    Fail("json writer misuse: key outside object or after key");
    AppendQuoted(&out_, key, opts_.escape_html);
    return;
  }
  Frame& f = stack_.back();
  if (f.has_elements) out_.push_back(',');
  f.has_elements = true;
  // Makes BeforeValue skip the comma and makes a second Key in a row an error.
  f.after_key = true;
  NewlineIndent(stack_.size());
  AppendQuoted(&out_, key, opts_.escape_html);
  if (opts_.indent == 0) {
    out_.push_back(':');
  } else {
    out_.append(": ", 2);
  }
}

void JsonWriter::String(std::string_view s) {
  BeforeValue();
  AppendQuoted(&out_, s, opts_.escape_html);
}

void JsonWriter::Int(int64_t v) {
  BeforeValue();
  AppendInt(&out_, v);
}

void JsonWriter::Uint(uint64_t v) {
  BeforeValue();
  AppendInt(&out_, v);
}

void JsonWriter::Double(double v) {
  BeforeValue();
  // Unlike FormatFloat, which gives null for these without complaint, the writer fails as well.
  if (!std::isfinite(v)) {
    Fail(std::isnan(v) ? "unsupported value: NaN"
         : v > 0       ? "unsupported value: +Inf"
                       : "unsupported value: -Inf");
    // Keeps the text well-formed; it is discarded anyway.
    out_.append("null", 4);
    return;
  }
  AppendFloat(&out_, v);
}

void JsonWriter::Bool(bool v) {
  BeforeValue();
  if (v) {
    out_.append("true", 4);
  } else {
    out_.append("false", 5);
  }
}

void JsonWriter::Null() {
  BeforeValue();
  out_.append("null", 4);
}

// Members come in the document's own iteration order: sorted by key for nlohmann::json, as
// inserted for ordered_json. The early returns on kMaxJsonDepth bound the recursion.
template <typename J>
void JsonWriter::WriteJson(const J& v) {
  using nlohmann::detail::value_t;
  switch (v.type()) {
    case value_t::null:
      Null();
      break;
    case value_t::object:
      BeginObject();
      if (stack_.size() > kMaxJsonDepth) return;  // failed; recursing on could exhaust the stack
      for (auto it = v.cbegin(); it != v.cend(); ++it) {
        Key(it.key());
        WriteJson(it.value());
      }
      EndObject();
      break;
    case value_t::array:
      BeginArray();
      if (stack_.size() > kMaxJsonDepth) return;
      for (const auto& element : v) WriteJson(element);
      EndArray();
      break;
    case value_t::string:
      String(v.template get_ref<const typename J::string_t&>());
      break;
    case value_t::boolean:
      Bool(v.template get<bool>());
      break;
    case value_t::number_integer:
      Int(v.template get<int64_t>());
      break;
    case value_t::number_unsigned:
      Uint(v.template get<uint64_t>());
      break;
    case value_t::number_float:
      Double(v.template get<double>());
      break;
    case value_t::binary:
    case value_t::discarded:
    default:
      // Neither has a JSON text form the peer would accept.
      Null();
      Fail("unsupported value: binary or discarded");
      break;
  }
}

void JsonWriter::Value(const nlohmann::json& v) { WriteJson(v); }
void JsonWriter::Value(const nlohmann::ordered_json& v) { WriteJson(v); }

std::string JsonWriter::Take() {
  std::string text = std::move(out_);
  // A moved-from string has unspecified content, so it is emptied explicitly. stack_, top_written_
  // and the error keep their state, so Take doesn't ready the writer for another document.
  out_.clear();
  return text;
}

std::string FormatFloat(double v) {
  std::string s;
  AppendFloat(&s, v);
  return s;
}

bool ToJsonText(const nlohmann::json& v, std::string* out, std::string* err,
                JsonWriterOptions opts) {
  return ToJsonTextImpl(v, out, err, opts);
}

bool ToJsonText(const nlohmann::ordered_json& v, std::string* out,
                std::string* err, JsonWriterOptions opts) {
  return ToJsonTextImpl(v, out, err, opts);
}

}  // namespace vigil::core

namespace vigil::core {

// Failure gives an empty string and drops the reason; success ends in a newline, so the result is
// empty only on failure.
std::string MustMarshal(const nlohmann::ordered_json& v) {
  std::string out;
  if (!ToJsonText(v, &out, nullptr, JsonWriterOptions{.escape_html = false, .indent = 2})) return {};
  out.push_back('\n');
  return out;
}

}  // namespace vigil::core
