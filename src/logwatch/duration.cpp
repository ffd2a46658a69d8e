/*
 * Turns duration text into nanoseconds and quotes text for error messages. After an optional sign,
 * ParseDuration loops over number-and-unit pairs: the digit readers shorten one view from the
 * front, UnitNanos supplies the multiplier, and each product joins an unsigned running total. The
 * sign is applied last, so that a magnitude of 2^63 stays usable for negative values. Errors quote
 * the whole input, not just what is left of it.
 */
#include "logwatch/duration.h"

#include <cstdint>

namespace vigil::logwatch {
namespace {

constexpr uint64_t kLimit = uint64_t{1} << 63;  // magnitude of the most negative duration

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Consumes leading digits into *v; false when the value passes kLimit.
bool LeadingInt(std::string_view& s, uint64_t* v) {
  uint64_t x = 0;
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // Testing before the multiplication keeps x * 10 + 9 within 64 bits. At x = 922337203685477580
    // a next digit of 8 gives exactly 2^63 and passes; a 9 fails the check below.
    if (x > kLimit / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kLimit) return false;
  }
  s.remove_prefix(i);
  *v = x;
  return true;
}

// Consumes fraction digits; digits beyond what fits are read and ignored,
// so "1.000000000000000000001s" is still one second.
void LeadingFraction(std::string_view& s, uint64_t* f, double* scale) {
  uint64_t x = 0;
  double sc = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    if (overflow) continue;
    // Once a digit does not fit, neither x nor sc changes again, so f / scale stays a valid,
    // merely shortened fraction.
    if (x > (kLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kLimit) {
      overflow = true;
      continue;
    }
    x = y;
    sc *= 10;
  }
  s.remove_prefix(i);
  *f = x;
  *scale = sc;
}

uint64_t UnitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xc2\xb5s" || u == "\xce\xbcs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return 60ull * 1000000000;
  if (u == "h") return 3600ull * 1000000000;
  return 0;
}

core::Error Invalid(std::string_view orig) { return core::Error("time: invalid duration " + QuoteTimeText(orig)); }

}  // namespace

std::string QuoteTimeText(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char ch : text) {
    // Plain char may be signed; the unsigned byte makes both the range test and the table index
    // work.
    auto b = static_cast<unsigned char>(ch);
    if (b < 0x20 || b >= 0x80) {
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xf]);
      continue;
    }
    if (ch == '"' || ch == '\\') out.push_back('\\');
    out.push_back(ch);
  }
  out.push_back('"');
  return out;
}

core::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Tested after the sign, so "-0" and "+0" pass as well; the loop below would report a missing
  // unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return Invalid(text);

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return Invalid(text);
    size_t before = s.size();
    uint64_t v = 0;
    if (!LeadingInt(s, &v)) return Invalid(text);
    bool pre = before != s.size();
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t at = s.size();
      LeadingFraction(s, &f, &scale);
      post = at != s.size();
    }
    if (!pre && !post) return Invalid(text);  // a lone "." or ".s"

    // The unit runs to the next digit or dot: "1h30m" yields "h", then "m".
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !IsDigit(s[i])) ++i;
    if (i == 0) return core::Error("time: missing unit in duration " + QuoteTimeText(text));
    std::string_view unit_text = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = UnitNanos(unit_text);
    if (unit == 0) {
      return core::Error("time: unknown unit " + QuoteTimeText(unit_text) + " in duration " + QuoteTimeText(text));
    }
    // Dividing first keeps v * unit from wrapping. For hours the quotient is 2562047, so
    // "3000000h" stops here.
    if (v > kLimit / unit) return Invalid(text);
    v *= unit;
    // For "1.5h", f is 5 and scale 10, which adds 1.8e12 to 3.6e12.
    if (f > 0) {
      // A double keeps fractions of an hour exact to the nanosecond
      // (f * unit / scale is at most 3.6e12).
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return Invalid(text);
    }
    // total never exceeds kLimit, so neither this subtraction nor the sum can wrap.
    if (v > kLimit - total) return Invalid(text);
    total += v;
  }
  if (neg) {
    // -(2^63) is representable; build it without overflowing.
    return std::chrono::nanoseconds(total == kLimit ? INT64_MIN : -static_cast<int64_t>(total));
  }
  if (total > kLimit - 1) return Invalid(text);
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

}  // namespace vigil::logwatch
