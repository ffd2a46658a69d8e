/*
 * Parses JSON text into an nlohmann document without recursion: Step loops over tokens, and
 * expect_ says which token may come next. Open containers sit on two stacks, levels_ for those
 * being built and dropped_ for those in a part the shape leaves out; the dropped ones lie inside
 * the kept ones. NextShape decides whether a value is kept, Place or Open attaches it to the
 * innermost kept container, and Close and ValueDone set what may follow. The reader's members hold
 * the whole state, so Step can stop between tokens and go on later, and Take hands out the result
 * at the end.
 */
#include "core/json_reader.h"

#include "core/json_decode.h"
#include "core/utf8.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace vigil::core {

namespace json_known {

// Two passes, so that an exact match later in `fields` beats a case-folded one before it: with the
// fields "ID" and "id", the key "id" gets the second.
const Shape* Shape::Field(std::string_view key) const {
  for (const auto& [name, s] : fields) {
    if (name == key) return s;
  }
  for (const auto& [name, s] : fields) {
    if (name.size() == key.size() && json_detail::EqualFoldAscii(name, key)) return s;
  }
  return nullptr;
}

const Shape* AnyShape() {
  static const Shape any{Shape::kAny, nullptr, {}};
  return &any;
}

}  // namespace json_known

namespace {

using json_known::Shape;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the well-formed UTF-8 sequence at s[i] (lead byte >= 0x80), or 0.
size_t Utf8Length(std::string_view s, size_t i) {
  // Past the end this yields 0x100, which lies outside each range tested below, so a sequence cut
  // off by the end of the text fails without separate length checks.
  auto at = [&](size_t k) -> unsigned { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0x100; };
  auto cont = [&](size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) { return at(k) >= lo && at(k) <= hi; };
  const unsigned b = at(i);
  // 0x80 to 0xC1 match no branch and give 0: bytes up to 0xBF can only continue a sequence, and
  // 0xC0 and 0xC1 could only start overlong forms.
  if (b >= 0xC2 && b <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (b == 0xE0) return cont(i + 1, 0xA0, 0xBF) && cont(i + 2) ? 3 : 0;
  if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) return cont(i + 1) && cont(i + 2) ? 3 : 0;
  if (b == 0xED) return cont(i + 1, 0x80, 0x9F) && cont(i + 2) ? 3 : 0;  // no surrogates
  if (b == 0xF0) return cont(i + 1, 0x90, 0xBF) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  if (b >= 0xF1 && b <= 0xF3) return cont(i + 1) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  if (b == 0xF4) return cont(i + 1, 0x80, 0x8F) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  return 0;
}

std::string Shown(char c) {
  if (c >= 0x20 && c < 0x7F) return std::string("'") + c + "'";
  char buf[8];
  // The cast keeps a negative char from being sign-extended: byte 0xC3 prints as 0xC3, not as
  // 0xFFFFFFC3.
  std::snprintf(buf, sizeof buf, "0x%02X", static_cast<unsigned char>(c));
  return buf;
}

}  // namespace

template <class J>
BasicJsonReader<J>::BasicJsonReader(std::string_view text, const Shape* keep, size_t max_depth)
    : text_(text), max_depth_(max_depth), root_shape_(keep ? keep : json_known::AnyShape()) {}

// Returns true because that is how Step reports that reading is over; the token readers return
// !Fail(...) to hand their caller false. The place is counted from pos_, so a caller that wants
// the error elsewhere moves pos_ first. Columns count bytes, not characters.
template <class J>
bool BasicJsonReader<J>::Fail(std::string what) {
  failed_ = true;
  if (what.starts_with("containers nested")) {  // a limit, not a place in the text
    error_ = std::move(what);
    return true;
  }
  size_t line = 1, column = 1;
  const size_t end = std::min(pos_, text_.size());
  for (size_t i = 0; i < end; ++i) {
    if (text_[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  error_ = what + " at line " + std::to_string(line) + ", column " + std::to_string(column);
  return true;
}

template <class J>
bool BasicJsonReader<J>::SkipBlanks() {
  while (pos_ < text_.size() && IsBlank(text_[pos_])) ++pos_;
  return pos_ < text_.size();
}

// Decodes the string whose opening quote is at pos_ and leaves pos_ just behind the closing quote.
// `out` is cleared first, so a moved-from key or scratch string can be passed again.
template <class J>
bool BasicJsonReader<J>::ReadString(std::string& out) {
  out.clear();
  ++pos_;  // the opening quote
  const size_t n = text_.size();
  for (;;) {
    size_t run = pos_;
    while (run < n) {
      const auto c = static_cast<unsigned char>(text_[run]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++run;
    }
    out.append(text_.data() + pos_, run - pos_);
    pos_ = run;
    if (pos_ >= n) return !Fail("unterminated string");
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c < 0x20) return !Fail("control character " + Shown(static_cast<char>(c)) + " in a string");
    if (c >= 0x80) {
      const size_t len = Utf8Length(text_, pos_);
      if (len == 0) return !Fail("invalid UTF-8 in a string");
      out.append(text_.data() + pos_, len);
      pos_ += len;
      continue;
    }
    // An escape.
    if (pos_ + 1 >= n) return !Fail("unterminated string");
    const char e = text_[pos_ + 1];
    pos_ += 2;
    switch (e) {
      case '"':
      case '\\':
      case '/':
        out.push_back(e);
        continue;
      case 'b':
        out.push_back('\b');
        continue;
      case 'f':
        out.push_back('\f');
        continue;
      case 'n':
        out.push_back('\n');
        continue;
      case 'r':
        out.push_back('\r');
        continue;
      case 't':
        out.push_back('\t');
        continue;
      case 'u':
        break;
      default:
        // Back onto the letter after the backslash, so that the error names its column: 3 for "\x"
        // at the start of the text.
        pos_ -= 1;
        return !Fail("invalid escape " + Shown(e) + " in a string");
    }
    auto hex4 = [&](uint32_t& v) {
      if (pos_ + 4 > n) return false;
      v = 0;
      for (int k = 0; k < 4; ++k) {
        const int h = HexValue(text_[pos_ + k]);
        if (h < 0) return false;
        v = v * 16 + static_cast<uint32_t>(h);
      }
      pos_ += 4;
      return true;
    };
    uint32_t cp;
    if (!hex4(cp)) return !Fail("invalid \\u escape in a string");
    if (cp >= 0xDC00 && cp <= 0xDFFF) return !Fail("lone low surrogate in a string");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      uint32_t low;
      if (pos_ + 2 > n || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
        return !Fail("high surrogate not followed by a low one in a string");
      }
      pos_ += 2;
      if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) {
        return !Fail("high surrogate not followed by a low one in a string");
      }
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    AppendUtf8(out, cp);
  }
}

template <class J>
bool BasicJsonReader<J>::ReadNumber(J& out) {
  const size_t start = pos_;
  const size_t n = text_.size();
  auto digits = [&] {
    const size_t from = pos_;
    while (pos_ < n && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    return pos_ - from;
  };
  const bool negative = text_[pos_] == '-';
  if (negative) ++pos_;
  const size_t int_start = pos_;
  const size_t int_digits = digits();
  if (int_digits == 0) return !Fail("invalid number");
  if (int_digits > 1 && text_[int_start] == '0') {
    pos_ = int_start + 1;
    return !Fail("invalid number: leading zero");
  }
  bool integer = true;
  if (pos_ < n && text_[pos_] == '.') {
    integer = false;
    ++pos_;
    if (digits() == 0) return !Fail("invalid number: no digit after the decimal point");
  }
  if (pos_ < n && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    integer = false;
    ++pos_;
    if (pos_ < n && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (digits() == 0) return !Fail("invalid number: no digit in the exponent");
  }
  const char* first = text_.data() + start;
  const char* last = text_.data() + pos_;
  if (integer) {
    uint64_t magnitude = 0;
    auto [p, ec] = std::from_chars(text_.data() + int_start, last, magnitude);
    if (ec == std::errc() && p == last) {
      if (!negative) {
        out = J(static_cast<typename J::number_unsigned_t>(magnitude));
        return true;
      }
      // The negative range reaches one further than the positive: a magnitude of 2^63 is allowed
      // but can't be negated as an int64_t, so it maps to min() directly. -9223372036854775809 has
      // the magnitude 2^63 + 1 and becomes a double.
      if (magnitude <= uint64_t{1} << 63) {
        out = J(static_cast<typename J::number_integer_t>(
            magnitude == uint64_t{1} << 63 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude)));
        return true;
      }
    }
    // Past 64 bits: a double, as other parsers read it.
  }
  double v = 0;
  auto [p, ec] = std::from_chars(first, last, v);
  // from_chars leaves v unchanged when the number is out of range, so strtod decides which end was
  // passed: 1e-400 gives 0 and is kept, 1e400 gives infinity. The copy supplies the terminating
  // null that strtod needs.
  if (ec == std::errc::result_out_of_range) {
    // Underflow reads as (nearly) zero; overflow is refused below.
    v = std::strtod(std::string(first, last).c_str(), nullptr);
  } else if (ec != std::errc() || p != last) {
    return !Fail("invalid number");
  }
  if (!std::isfinite(v)) {
    // The error points at the number's first character instead of behind it, and at most 40
    // characters of it are quoted.
    pos_ = start;
    return !Fail("number out of range " + std::string(first, std::min<size_t>(last - first, 40)));
  }
  out = J(v);
  return true;
}

template <class J>
bool BasicJsonReader<J>::ReadLiteral(std::string_view word) {
  // substr stops at the end of the text, so a cut word such as tru just compares unequal. In nulll
  // the word matches and the last l fails as the next token.
  if (text_.substr(pos_, word.size()) != word) return !Fail("invalid literal");
  pos_ += word.size();
  return true;
}

// Changes nothing, so it can be asked before a value is read. Once a container is dropped, all
// within it is dropped too. In an object the answer is the `member` that Step set on reading the
// key; in an array it follows from the array's own shape.
template <class J>
const Shape* BasicJsonReader<J>::NextShape() const {
  if (!dropped_.empty()) return nullptr;
  if (levels_.empty()) return root_shape_;
  const Level& top = levels_.back();
  if (top.object) return top.member;
  switch (top.shape->kind) {
    case Shape::kAny:
      return top.shape;
    case Shape::kList:
      return top.shape->item;
    default:
      return nullptr;  // a list where something else belongs: kept empty
  }
}

template <class J>
void BasicJsonReader<J>::Place(J&& value) {
  if (levels_.empty()) {
    root_ = std::move(value);
    return;
  }
  Level& top = levels_.back();
  if (top.object) {
    (*top.node)[std::move(top.key)] = std::move(value);
  } else {
    top.node->template get_ref<typename J::array_t&>().push_back(std::move(value));
  }
}

// Starts a container at pos_. The addresses in levels_ stay valid because a container gains no
// members while a child of it is open: the next insertion into it comes after the child's level
// has been popped.
template <class J>
bool BasicJsonReader<J>::Open(bool object) {
  const Shape* shape = NextShape();
  ++pos_;
  if (!shape) {
    dropped_.push_back(object ? 1 : 0);
  } else {
    // dropped_ is empty on this path, so the sum is the number of kept open containers; with a
    // limit of 127 the 128th bracket fails.
    if (levels_.size() + dropped_.size() >= max_depth_) {
      return !Fail("containers nested deeper than " + std::to_string(max_depth_) + " levels");
    }
    J* node;
    J fresh(object ? J::value_t::object : J::value_t::array);
    if (levels_.empty()) {
      root_ = std::move(fresh);
      node = &root_;
    } else {
      Level& top = levels_.back();
      if (top.object) {
        J& slot = (*top.node)[std::move(top.key)];
        // Replaces whatever an earlier duplicate of the key left, so two objects under one key
        // aren't merged.
        slot = std::move(fresh);
        node = &slot;
      } else {
        auto& arr = top.node->template get_ref<typename J::array_t&>();
        arr.push_back(std::move(fresh));
        node = &arr.back();
      }
    }
    levels_.push_back(Level{node, shape, object, nullptr, {}});
  }
  expect_ = object ? Expect::kKeyOrEnd : Expect::kValueOrEnd;
  return true;
}

// Dropped containers lie inside the kept ones, so the innermost is popped from dropped_ first.
// Step has already matched the bracket to the container's kind.
template <class J>
bool BasicJsonReader<J>::Close() {
  ++pos_;
  if (!dropped_.empty()) {
    dropped_.pop_back();
  } else {
    levels_.pop_back();
  }
  return ValueDone();
}

// After a value: what its container allows next.
template <class J>
bool BasicJsonReader<J>::ValueDone() {
  expect_ = (levels_.empty() && dropped_.empty()) ? Expect::kDone : Expect::kCommaOrEnd;
  return true;
}

template <class J>
bool BasicJsonReader<J>::Step(size_t budget) {
  if (failed_) return true;
  budget = std::max<size_t>(budget, 1);
  // Compared by subtraction because pos_ + budget could overflow for SIZE_MAX, which ParseAll
  // passes.
  const size_t stop = budget >= text_.size() - pos_ ? text_.size() : pos_ + budget;
  while (true) {
    // Comes before the budget check, so blanks at the end of the text still complete the document
    // in this step.
    if (!SkipBlanks()) {
      if (expect_ == Expect::kDone) return true;
      return Fail(pos_ == 0 && expect_ == Expect::kValue ? "empty input" : "unexpected end of input");
    }
    // Checked only between tokens: a token that starts before `stop` is read whole, so one long
    // string can exceed the budget.
    if (pos_ >= stop) return false;
    const char c = text_[pos_];
    const bool in_object = dropped_.empty() ? (!levels_.empty() && levels_.back().object) : dropped_.back() == 1;
    switch (expect_) {
      case Expect::kDone:
        return Fail("unexpected " + Shown(c) + " after the document");
      case Expect::kColon:
        if (c != ':') return Fail("expected ':' after an object key, found " + Shown(c));
        ++pos_;
        expect_ = Expect::kValue;
        continue;
      case Expect::kCommaOrEnd:
        if (c == ',') {
          ++pos_;
          // kKey and kValue, unlike the OrEnd states, accept no closing bracket, which refuses
          // {"a":1,} and [1,].
          expect_ = in_object ? Expect::kKey : Expect::kValue;
          continue;
        }
        if (c == (in_object ? '}' : ']')) {
          if (!Close()) return true;
          continue;
        }
        return Fail(std::string("expected ',' or '") + (in_object ? '}' : ']') + "', found " + Shown(c));
      case Expect::kKeyOrEnd:
      case Expect::kKey:
        if (c == '}' && expect_ == Expect::kKeyOrEnd) {
          if (!Close()) return true;
          continue;
        }
        if (c != '"') return Fail("expected a string key, found " + Shown(c));
        if (!dropped_.empty()) {
          if (!ReadString(scratch_)) return true;
        } else {
          Level& top = levels_.back();
          if (!ReadString(top.key)) return true;
          switch (top.shape->kind) {
            case Shape::kAny:
              top.member = top.shape;
              break;
            case Shape::kTable:
              top.member = top.shape->item;
              break;
            case Shape::kRecord:
              top.member = top.shape->Field(top.key);
              break;
            default:
              top.member = nullptr;  // an object where something else belongs: kept empty
          }
        }
        expect_ = Expect::kColon;
        continue;
      case Expect::kValueOrEnd:
        if (c == ']') {
          if (!Close()) return true;
          continue;
        }
        [[fallthrough]];
      case Expect::kValue: {
        if (c == '{' || c == '[') {
          if (!Open(c == '{')) return true;
          continue;
        }
        // Dropped scalars go through the same readers, so an error in them still fails the
        // document.
        const bool keep = NextShape() != nullptr;
        J value;
        if (c == '"') {
          if (!ReadString(scratch_)) return true;
          if (keep) value = J(std::move(scratch_));
        } else if (c == '-' || (c >= '0' && c <= '9')) {
          if (!ReadNumber(value)) return true;
        } else if (c == 't') {
          if (!ReadLiteral("true")) return true;
          value = J(true);
        } else if (c == 'f') {
          if (!ReadLiteral("false")) return true;
          value = J(false);
        } else if (c == 'n') {
          if (!ReadLiteral("null")) return true;
        } else {
          return Fail("expected a value, found " + Shown(c));
        }
        if (keep) Place(std::move(value));
        ValueDone();
        continue;
      }
    }
  }
}

template <class J>
Result<J> BasicJsonReader<J>::Take() {
  if (failed_) return Error(std::move(error_));
  if (expect_ != Expect::kDone) return Error("the document is not complete");
  return std::move(root_);
}

// The member definitions are in this .cpp, so users can link only with the document types
// instantiated here.
template class BasicJsonReader<nlohmann::json>;
template class BasicJsonReader<nlohmann::ordered_json>;

}  // namespace vigil::core
