/*
 * Parses a time text against a layout that is itself a sample time, in which words such as "2006",
 * "01" or "15" mark the components. LayoutParser::Run asks NextChunk for one component after
 * another, matches the literal text before it, and lets Component consume the value and store a
 * field. When the layout is used up, Run settles 12-hour time, day of year and absent fields, then
 * converts the clock time to an instant using the text's own zone or the caller's. A parser serves
 * a single call, since its fields are never reset.
 */
#include "logwatch/layout.h"

#include <time.h>

#include <array>
#include <limits>
#include <utility>

#include "logwatch/duration.h"

namespace vigil::logwatch {
namespace {

// The kinds of layout component. Among the numeric date and clock kinds, the kZero forms demand
// the full number of digits, while the plain ones also take fewer; the kUnder forms allow blanks
// as padding. The kISO8601 zones accept a bare "Z" where the kNum zones need a signed offset.
enum class Std {
  kNone,
  kLongMonth,
  kMonth,
  kNumMonth,
  kZeroMonth,
  kLongWeekDay,
  kWeekDay,
  kDay,
  kUnderDay,
  kZeroDay,
  kUnderYearDay,
  kZeroYearDay,
  kHour,
  kHour12,
  kZeroHour12,
  kMinute,
  kZeroMinute,
  kSecond,
  kZeroSecond,
  kLongYear,
  kYear,
  kPM,
  kpm,
  kTZ,
  kISO8601TZ,
  kISO8601SecondsTZ,
  kISO8601ShortTZ,
  kISO8601ColonTZ,
  kISO8601ColonSecondsTZ,
  kNumTZ,
  kNumSecondsTZ,
  kNumShortTZ,
  kNumColonTZ,
  kNumColonSecondsTZ,
  kFracSecond0,
  kFracSecond9,
};

// One step through a layout: literal text, then a component, then the rest.
struct Chunk {
  // The views point into the layout, which has to outlive the chunk.
  std::string_view prefix;
  Std std = Std::kNone;
  std::string_view std_text;
  std::string_view suffix;
  // Set only for the two fraction kinds; the separator is not counted.
  size_t frac_digits = 0;
};

bool IsDigitAt(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }
bool StartsWithLower(std::string_view s) { return !s.empty() && s[0] >= 'a' && s[0] <= 'z'; }

// prefix_len equals `at` in both uses, so std_text covers exactly the component's own characters.
Chunk MakeChunk(std::string_view layout, size_t at, size_t len, Std std, size_t prefix_len) {
  return {layout.substr(0, prefix_len), std, layout.substr(prefix_len, at + len - prefix_len), layout.substr(at + len),
          0};
}

// Finds the leftmost component. Where one layout word begins with another, the longer is tried
// first; otherwise "January" would be cut to "Jan" and leave "uary" as literal text.
Chunk NextChunk(std::string_view l) {
  const size_t n = l.size();
  // substr clips at the end of the layout, so a word that would run past it simply compares
  // unequal.
  auto at = [&](size_t i, std::string_view word) { return l.substr(i, word.size()) == word; };
  for (size_t i = 0; i < n; ++i) {
    auto chunk = [&](size_t len, Std std) { return MakeChunk(l, i, len, std, i); };
    switch (l[i]) {
      case 'J':
        if (at(i, "Jan")) {
          if (at(i, "January")) return chunk(7, Std::kLongMonth);
          // A lower-case letter after "Jan" means an ordinary word: "Janet" stays literal text.
          if (!StartsWithLower(l.substr(i + 3))) return chunk(3, Std::kMonth);
        }
        break;
      case 'M':
        if (at(i, "Mon")) {
          if (at(i, "Monday")) return chunk(6, Std::kLongWeekDay);
          if (!StartsWithLower(l.substr(i + 3))) return chunk(3, Std::kWeekDay);
        }
        if (at(i, "MST")) return chunk(3, Std::kTZ);
        break;
      case '0':
        if (i + 1 < n && l[i + 1] >= '1' && l[i + 1] <= '6') {
          // Indexed by the second digit, "01" to "06", so the order of the entries matters: "04"
          // picks index 3, the minute.
          static constexpr Std kZeroForms[] = {Std::kZeroMonth,  Std::kZeroDay,    Std::kZeroHour12,
                                               Std::kZeroMinute, Std::kZeroSecond, Std::kYear};
          return chunk(2, kZeroForms[l[i + 1] - '1']);
        }
        if (at(i, "002")) return chunk(3, Std::kZeroYearDay);
        break;
      case '1':
        // "15" has to come before the single "1". Any other digit after the 1 is literal: "10"
        // means a month followed by "0".
        if (at(i, "15")) return chunk(2, Std::kHour);
        return chunk(1, Std::kNumMonth);
      case '2':
        // Without the full "2006", the 2 alone is a day, so "2007" reads as a day and the literal
        // "007".
        if (at(i, "2006")) return chunk(4, Std::kLongYear);
        return chunk(1, Std::kDay);
      case '_':
        if (at(i, "_2")) {
          // "_2006" is a literal underscore and then the year.
          if (at(i, "_2006")) return MakeChunk(l, i + 1, 4, Std::kLongYear, i + 1);
          return chunk(2, Std::kUnderDay);
        }
        if (at(i, "__2")) return chunk(3, Std::kUnderYearDay);
        break;
      case '3':
        return chunk(1, Std::kHour12);
      case '4':
        return chunk(1, Std::kMinute);
      case '5':
        return chunk(1, Std::kSecond);
      case 'P':
        if (at(i, "PM")) return chunk(2, Std::kPM);
        break;
      case 'p':
        if (at(i, "pm")) return chunk(2, Std::kpm);
        break;
      case '-':
        // "-070000" has to precede "-0700", and "-07:00:00" has to precede "-07:00"; the bare
        // "-07" is a prefix of them all and comes last.
        if (at(i, "-070000")) return chunk(7, Std::kNumSecondsTZ);
        if (at(i, "-07:00:00")) return chunk(9, Std::kNumColonSecondsTZ);
        if (at(i, "-0700")) return chunk(5, Std::kNumTZ);
        if (at(i, "-07:00")) return chunk(6, Std::kNumColonTZ);
        if (at(i, "-07")) return chunk(3, Std::kNumShortTZ);
        break;
      case 'Z':
        if (at(i, "Z070000")) return chunk(7, Std::kISO8601SecondsTZ);
        if (at(i, "Z07:00:00")) return chunk(9, Std::kISO8601ColonSecondsTZ);
        if (at(i, "Z0700")) return chunk(5, Std::kISO8601TZ);
        if (at(i, "Z07:00")) return chunk(6, Std::kISO8601ColonTZ);
        if (at(i, "Z07")) return chunk(3, Std::kISO8601ShortTZ);
        break;
      case '.':
      case ',':
        // A run of 0s or 9s is a fraction only when no other digit follows.
        if (i + 1 < n && (l[i + 1] == '0' || l[i + 1] == '9')) {
          char ch = l[i + 1];
          size_t j = i + 1;
          while (j < n && l[j] == ch) ++j;
          // ".000" gives a four-character component with frac_digits 3. In ".001" the 1 ends the
          // run, so this dot is taken as literal text.
          if (!IsDigitAt(l, j)) {
            Chunk c = chunk(j - i, ch == '0' ? Std::kFracSecond0 : Std::kFracSecond9);
            c.frac_digits = j - (i + 1);
            return c;
          }
        }
        break;
      default:
        break;
    }
  }
  // No component is left: the whole remainder is literal text, and kNone tells Run to finish.
  return {l, Std::kNone, {}, {}, 0};
}

constexpr uint64_t kIntLimit = uint64_t{1} << 63;

// Leading digits as a number; false on overflow.
bool LeadingInt(std::string_view& s, uint64_t* v) {
  // Success does not imply that a digit was read: text without leading digits gives 0 and stays as
  // it is. A caller that needs digits has to compare sizes.
  uint64_t x = 0;
  size_t i = 0;
  for (; IsDigitAt(s, i); ++i) {
    if (x > kIntLimit / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kIntLimit) return false;
  }
  s.remove_prefix(i);
  *v = x;
  return true;
}

// An optionally signed decimal filling all of s (an empty text is 0).
bool Atoi(std::string_view s, int64_t* out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t q = 0;
  // A magnitude of 2^63 is refused even with a minus sign, so the negation below cannot overflow.
  if (!LeadingInt(s, &q) || !s.empty() || q > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return false;
  }
  *out = neg ? -static_cast<int64_t>(q) : static_cast<int64_t>(q);
  return true;
}

// One or two digits (exactly two when `fixed`).
bool GetNum(std::string_view& s, bool fixed, int* out) {
  if (!IsDigitAt(s, 0)) return false;
  // Takes at most two digits: "7:05" gives 7 and leaves ":05", while "123" gives 12 and leaves
  // "3". On failure, s and *out are untouched.
  if (!IsDigitAt(s, 1)) {
    if (fixed) return false;
    *out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  *out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

// One to three digits (exactly three when `fixed`).
bool GetNum3(std::string_view& s, bool fixed, int* out) {
  int n = 0;
  size_t i = 0;
  for (; i < 3 && IsDigitAt(s, i); ++i) n = n * 10 + (s[i] - '0');
  // With `fixed`, "45" fails where "045" gives 45. Nothing is consumed or stored before this
  // check.
  if (i == 0 || (fixed && i != 3)) return false;
  *out = n;
  s.remove_prefix(i);
  return true;
}

// Names compare without regard to ASCII case.
bool MatchFold(std::string_view a, std::string_view b) {
  // Reads b up to the length of a, so b must be at least that long; Lookup passes equal lengths.
  for (size_t i = 0; i < a.size(); ++i) {
    char c1 = a[i];
    char c2 = b[i];
    if (c1 != c2) {
      c1 = static_cast<char>(c1 | 0x20);
      c2 = static_cast<char>(c2 | 0x20);
      // Setting bit 0x20 also makes some non-letters equal, such as '@' and '`'. The letter range
      // test keeps those from matching.
      if (c1 != c2 || c1 < 'a' || c1 > 'z') return false;
    }
  }
  return true;
}

// Matches a name at the start of value and removes it, without checking what follows: "Mayor"
// matches "May" and leaves "or". The index is the position in the table, so the month tables must
// stay in calendar order.
template <size_t N>
bool Lookup(const std::array<std::string_view, N>& names, std::string_view& value, int* index) {
  for (size_t i = 0; i < N; ++i) {
    if (value.size() >= names[i].size() && MatchFold(value.substr(0, names[i].size()), names[i])) {
      value.remove_prefix(names[i].size());
      *index = static_cast<int>(i);
      return true;
    }
  }
  return false;
}

constexpr std::array<std::string_view, 12> kLongMonths = {"January",   "February", "March",    "April",
                                                          "May",       "June",     "July",     "August",
                                                          "September", "October",  "November", "December"};
constexpr std::array<std::string_view, 12> kShortMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 7> kShortDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

bool CommaOrPeriod(char c) { return c == '.' || c == ','; }

// The fraction at the start of value (separator included, `nbytes` long) in
// nanoseconds. Digits past the ninth are ignored.
bool ParseNanoseconds(std::string_view value, size_t nbytes, int* nsec, const char** range_err) {
  if (value.empty() || !CommaOrPeriod(value[0])) return false;
  // One separator and nine digits are all that a nanosecond count can hold.
  if (nbytes > 10) nbytes = 10;
  int64_t ns = 0;
  if (!Atoi(value.substr(1, nbytes - 1), &ns)) return false;
  if (ns < 0) {
    *range_err = "fractional second";
    return true;
  }
  // Scales a short fraction up to nine digits: ".25" has nbytes 3, so 25 is multiplied by ten
  // seven times, giving 250000000.
  for (size_t i = nbytes; i < 10; ++i) ns *= 10;
  *nsec = static_cast<int>(ns);
  return true;
}

// Length of a zone abbreviation at the start of value, 0 when there is none.
size_t SignedOffsetLength(std::string_view value) {
  if (value.empty() || (value[0] != '-' && value[0] != '+')) return 0;
  std::string_view rest = value.substr(1);
  uint64_t x = 0;
  // Equal sizes mean that no digit followed the sign. Values above 12 are not taken either: in
  // "GMT-13" the zone is just "GMT", and "-13" is left for the rest of the layout.
  if (!LeadingInt(rest, &x) || rest.size() == value.size() - 1 || x > 12) return 0;
  return value.size() - rest.size();
}

size_t ZoneNameLength(std::string_view value) {
  if (value.size() < 3) return 0;
  // These two contain lower-case letters, so the count of capitals below would miss them.
  if (value.substr(0, 4) == "ChST" || value.substr(0, 4) == "MeST") return 4;
  if (value.substr(0, 3) == "GMT") return 3 + SignedOffsetLength(value.substr(3));
  if (value[0] == '+' || value[0] == '-') return SignedOffsetLength(value);
  // Counting goes up to six so that a longer run is told apart from a valid five-letter name and
  // refused.
  size_t upper = 0;
  while (upper < 6 && upper < value.size() && value[upper] >= 'A' && value[upper] <= 'Z') ++upper;
  switch (upper) {
    case 3:
      return 3;
    case 4:
      // Four letters need a final T, as in "CEST"; "WITA" is the one exception.
      return value[3] == 'T' || value.substr(0, 4) == "WITA" ? 4 : 0;
    case 5:
      return value[4] == 'T' ? 5 : 0;
    default:
      return 0;
  }
}

// Year 2000 is a leap year, 1900 is not. Year 0 counts as one too, which matters for texts without
// a year.
bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // month must be 1 to 12, since it indexes the table. Run gets here only with a range-checked,
  // looked-up, derived or default month.
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date; a day past the end
// of its month runs on into the next one.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, which puts the leap day at the very end; January and February
  // belong to the year before.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t mp = (m + 9) % 12;
  // mp is 0 for March, and (153 * mp + 2) / 5 is the number of days before that month. January has
  // mp 10, hence 306.
  const int64_t doy = (153 * mp + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era is 400 years, or 146097 days. For 1970-01-01, era is 4 and doe 135080; 584388 + 135080
  // - 719468 gives 0.
  return era * 146097 + doe - 719468;
}

// The year of the day that holds Unix second `unix`.
int64_t YearOf(int64_t unix) {
  // Division truncates toward zero, so negative seconds are shifted first to round down. Second -1
  // becomes day -1, which gives 1969.
  int64_t z = (unix >= 0 ? unix : unix - 86399) / 86400 + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  return yoe + era * 400 + (m <= 2);
}

std::chrono::system_clock::time_point FromUnix(int64_t secs, int nsec) {
  using std::chrono::system_clock;
  using Rep = system_clock::duration::rep;
  constexpr Rep kPerSec = std::chrono::duration_cast<system_clock::duration>(std::chrono::seconds(1)).count();
  Rep ticks = 0;
  // The clock may tick more coarsely than nanoseconds; with microsecond ticks, nsec is divided by
  // 1000. An instant beyond the clock's range becomes its nearest limit instead of an error.
  if (__builtin_mul_overflow(secs, kPerSec, &ticks) ||
      __builtin_add_overflow(ticks, nsec / (1000000000 / kPerSec), &ticks)) {
    return secs < 0 ? system_clock::time_point::min() : system_clock::time_point::max();
  }
  return system_clock::time_point(system_clock::duration(ticks));
}

int64_t ToUnix(std::chrono::system_clock::time_point t) {
  // floor, not a truncating cast: half a second before 1970 has to give -1, not 0.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

class LocalZone : public TimeZone {
 public:
  // localtime_r, unlike localtime, is not required to load the TZ setting, so that is done here
  // before any lookup.
  LocalZone() { tzset(); }

  int OffsetAt(int64_t unix) const override {
    struct tm tm {};
    time_t t = static_cast<time_t>(unix);
    // A time that cannot be converted counts as UTC.
    if (localtime_r(&t, &tm) == nullptr) return 0;
    return static_cast<int>(tm.tm_gmtoff);
  }

  std::optional<int> OffsetOfName(std::string_view name, int64_t unix) const override {
    // The C library lists no zone names, so the names in use around the
    // time are found by looking at it and at half a year to either side.
    constexpr int64_t kDay = 86400;
    // Ordered by preference: the time itself, half a year to either side, then a quarter. In a
    // zone with summer time, a July text naming the winter zone misses at 0 and matches half a
    // year away.
    constexpr int64_t kProbes[] = {0, -182 * kDay, 182 * kDay, -91 * kDay, 91 * kDay};
    std::optional<int> any;
    for (int64_t probe : kProbes) {
      auto seen = NameAt(unix + probe);
      if (!seen || seen->first != name) continue;
      int offset = seen->second;
      // Preferred: the name is in effect at the time the text means.
      auto then = NameAt(unix - offset);
      if (then && then->first == name) return then->second;
      // The first match is kept as a fallback for a name that is in use, but not at the time the
      // text means. The search goes on for a better one.
      if (!any) any = offset;
    }
    return any;
  }

 private:
  static std::optional<std::pair<std::string, int>> NameAt(int64_t unix) {
    struct tm tm {};
    time_t t = static_cast<time_t>(unix);
    if (localtime_r(&t, &tm) == nullptr || tm.tm_zone == nullptr) return std::nullopt;
    // The name is copied, because tm_zone points to storage that belongs to the C library.
    return std::make_pair(std::string(tm.tm_zone), static_cast<int>(tm.tm_gmtoff));
  }
};

class LayoutParser {
 public:
  LayoutParser(std::string_view layout, std::string_view value) : layout_(layout), value_(value) {}

  core::Result<std::chrono::system_clock::time_point> Run(std::chrono::system_clock::time_point now,
                                                          const TimeZone& zone) {
    std::string_view layout = layout_;
    std::string_view value = value_;
    while (true) {
      Chunk c = NextChunk(layout);
      // Skip shortens value even when it fails, so the error quotes the text from the first
      // mismatch on, next to the whole literal.
      if (!Skip(value, c.prefix)) return CannotParse(value, c.prefix);
      if (c.std == Std::kNone) {
        if (!value.empty()) return Message(": extra text: " + QuoteTimeText(value));
        break;
      }
      layout = c.suffix;
      // Component may consume text before it fails; the error needs the value as it was before
      // that.
      std::string_view hold = value;
      const char* range_err = nullptr;
      if (!Component(c, layout, value, &range_err)) return CannotParse(hold, c.std_text);
      // A component that was well formed but too large is reported differently from one that could
      // not be read.
      if (range_err != nullptr) return Message(std::string(": ") + range_err + " out of range");
    }

    // Done after the loop because the AM/PM mark may come before or after the hour. 3 PM becomes
    // 15, 12 PM stays 12, 12 AM becomes 0.
    if (pm_set_ && hour_ < 12) {
      hour_ += 12;
    } else if (am_set_ && hour_ == 12) {
      hour_ = 0;
    }
    if (yday_ >= 0) {
      if (auto err = DayOfYear()) return *err;
    } else {
      if (month_ < 0) month_ = 1;
      if (day_ < 0) day_ = 1;
    }
    // Without a year, year_ is still 0 here, a leap year, so February 29 passes. If the current
    // year has no such day, DaysFromCivil carries it over to March 1.
    if (day_ < 1 || day_ > DaysIn(month_, year_)) return Message(": day out of range");

    int64_t year = year_;
    // A missing year, or "0000", becomes the current year as seen in the zone, which around New
    // Year can differ from the UTC year.
    if (year == 0) {
      int64_t now_unix = ToUnix(now);
      year = YearOf(now_unix + zone.OffsetAt(now_unix));
    }
    // The clock reading as if it were UTC; the branches below subtract the offset that applies.
    const int64_t wall = DaysFromCivil(year, month_, day_) * 86400 + int64_t{hour_} * 3600 + int64_t{min_} * 60 + sec_;
    int64_t unix = wall;
    if (utc_) {
      // "Z" or "UTC": the clock time is UTC.
    } else if (zone_offset_ != -1) {
      // Offsets count seconds east of UTC, so 12:00 at +02:00 is 10:00 UTC.
      unix = wall - zone_offset_;
    } else if (!zone_name_.empty()) {
      // A name the zone knows gives its offset; any other is read as UTC.
      if (auto off = zone.OffsetOfName(zone_name_, wall)) unix = wall - *off;
    } else {
      // Clock time in the zone: try the offset at the clock time read as
      // UTC, then the one in effect at the instant that gives.
      int offset = zone.OffsetAt(wall);
      // The zone may have changed in between. Say it goes from -5 h to -4 h at 07:00 UTC: 05:00
      // first gives -5 h, thus 10:00 UTC, where -4 h applies, so the result is 09:00 UTC. An
      // offset of 0 would only ask about the same instant again.
      if (offset != 0) offset = zone.OffsetAt(wall - offset);
      unix = wall - offset;
    }
    return FromUnix(unix, nsec_);
  }

 private:
  // Literal layout text; a blank matches any run of blanks.
  static bool Skip(std::string_view& value, std::string_view prefix) {
    auto cut_space = [](std::string_view& s) {
      while (!s.empty() && s[0] == ' ') s.remove_prefix(1);
    };
    while (!prefix.empty()) {
      if (prefix[0] == ' ') {
        // A layout blank needs at least one blank in the value, unless the value has already
        // ended.
        if (!value.empty() && value[0] != ' ') return false;
        cut_space(prefix);
        cut_space(value);
        continue;
      }
      if (value.empty() || value[0] != prefix[0]) return false;
      prefix.remove_prefix(1);
      value.remove_prefix(1);
    }
    return true;
  }

  core::Error CannotParse(std::string_view value_elem, std::string_view layout_elem) const {
    return core::Error("parsing time " + QuoteTimeText(value_) + " as " + QuoteTimeText(layout_) + ": cannot parse " +
                       QuoteTimeText(value_elem) + " as " + QuoteTimeText(layout_elem));
  }
  core::Error Message(const std::string& message) const {
    return core::Error("parsing time " + QuoteTimeText(value_) + message);
  }

  std::optional<core::Error> DayOfYear() {
    static constexpr int kDaysBefore[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};
    int yday = yday_;
    int m = 0;
    int d = 0;
    // Maps a leap-year day onto the common-year table: day 60 is February 29 itself, and later
    // days move down by one. Day 100 becomes 99, and 99 - 90 gives April 9.
    if (IsLeap(year_)) {
      if (yday == 31 + 29) {
        m = 2;
        d = 29;
      } else if (yday > 31 + 29) {
        --yday;
      }
    }
    // Day 366 of a leap year is 365 by now and passes; in a common year it is rejected.
    if (yday < 1 || yday > 365) return Message(": day-of-year out of range");
    if (m == 0) {
      m = 1;
      while (kDaysBefore[m] < yday) ++m;
      d = yday - kDaysBefore[m - 1];
    }
    // A month or day given in the text as well must agree with the day of the year.
    if (month_ >= 0 && month_ != m) return Message(": day-of-year does not match month");
    month_ = m;
    if (day_ >= 0 && day_ != d) return Message(": day-of-year does not match day");
    day_ = d;
    return std::nullopt;
  }

  // Reads one component; false when the text does not fit it.
  bool Component(const Chunk& c, std::string_view rest_layout, std::string_view& value, const char** range_err) {
    switch (c.std) {
      case Std::kYear: {
        if (value.size() < 2) return false;
        int64_t y = 0;
        if (!Atoi(value.substr(0, 2), &y)) return false;
        value.remove_prefix(2);
        // Two-digit years from 69 on belong to the 1900s: "69" is 1969, "68" is 2068.
        year_ = y >= 69 ? y + 1900 : y + 2000;
        return true;
      }
      case Std::kLongYear: {
        // The digit test keeps out a sign, which Atoi would accept.
        if (value.size() < 4 || !IsDigitAt(value, 0)) return false;
        int64_t y = 0;
        if (!Atoi(value.substr(0, 4), &y)) return false;
        value.remove_prefix(4);
        year_ = y;
        return true;
      }
      case Std::kMonth:
      case Std::kLongMonth: {
        int m = 0;
        if (!Lookup(c.std == Std::kMonth ? kShortMonths : kLongMonths, value, &m)) return false;
        month_ = m + 1;
        return true;
      }
      case Std::kNumMonth:
      case Std::kZeroMonth:
        if (!GetNum(value, c.std == Std::kZeroMonth, &month_)) return false;
        // Returning true with range_err set makes Run say "month out of range" instead of "cannot
        // parse"; the clock fields do the same.
        if (month_ <= 0 || month_ > 12) *range_err = "month";
        return true;
      case Std::kWeekDay:
      case Std::kLongWeekDay: {
        int ignored = 0;  // a weekday is checked, not used
        return Lookup(c.std == Std::kWeekDay ? kShortDays : kLongDays, value, &ignored);
      }
      case Std::kDay:
      case Std::kUnderDay:
      case Std::kZeroDay:
        // Any one- or two-digit day; the date as a whole is checked at the end.
        if (c.std == Std::kUnderDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
        return GetNum(value, c.std == Std::kZeroDay, &day_);
      case Std::kUnderYearDay:
      case Std::kZeroYearDay:
        // Up to two blanks stand in for leading digits, as in "  7" for day 7.
        for (int i = 0; i < 2 && c.std == Std::kUnderYearDay && !value.empty() && value[0] == ' '; ++i) {
          value.remove_prefix(1);
        }
        return GetNum3(value, c.std == Std::kZeroYearDay, &yday_);
      case Std::kHour:
        if (!GetNum(value, false, &hour_)) return false;
        if (hour_ >= 24) *range_err = "hour";
        return true;
      case Std::kHour12:
      case Std::kZeroHour12:
        if (!GetNum(value, c.std == Std::kZeroHour12, &hour_)) return false;
        // Allows 0 to 12; the shift for AM or PM waits until the whole text is read.
        if (hour_ > 12) *range_err = "hour";
        return true;
      case Std::kMinute:
      case Std::kZeroMinute:
        if (!GetNum(value, c.std == Std::kZeroMinute, &min_)) return false;
        if (min_ >= 60) *range_err = "minute";
        return true;
      case Std::kSecond:
      case Std::kZeroSecond: {
        if (!GetNum(value, c.std == Std::kZeroSecond, &sec_)) return false;
        if (sec_ >= 60) {
          *range_err = "second";
          return true;
        }
        // A fraction in the text that the layout does not announce.
        if (value.size() >= 2 && CommaOrPeriod(value[0]) && IsDigitAt(value, 1)) {
          // If the layout has its own fraction next, the digits are left for that step. Otherwise
          // "01.25" is accepted under "05", with nsec_ 250000000.
          Std next = NextChunk(rest_layout).std;
          if (next == Std::kFracSecond0 || next == Std::kFracSecond9) return true;
          size_t n = 2;
          while (IsDigitAt(value, n)) ++n;
          bool ok = ParseNanoseconds(value, n, &nsec_, range_err);
          value.remove_prefix(n);
          return ok;
        }
        return true;
      }
      case Std::kPM:
      case Std::kpm: {
        if (value.size() < 2) return false;
        std::string_view p = value.substr(0, 2);
        value.remove_prefix(2);
        const bool upper = c.std == Std::kPM;
        // The letter case follows the layout: "PM" accepts only "AM" or "PM", "pm" only the
        // lower-case pair.
        if (p == (upper ? "PM" : "pm")) {
          pm_set_ = true;
        } else if (p == (upper ? "AM" : "am")) {
          am_set_ = true;
        } else {
          return false;
        }
        return true;
      }
      case Std::kISO8601TZ:
      case Std::kISO8601SecondsTZ:
      case Std::kISO8601ShortTZ:
      case Std::kISO8601ColonTZ:
      case Std::kISO8601ColonSecondsTZ:
        // Only the kISO8601 forms get this test; without a "Z" they fall through to the numeric
        // offset.
        if (!value.empty() && value[0] == 'Z') {
          value.remove_prefix(1);
          utc_ = true;
          return true;
        }
        [[fallthrough]];
      case Std::kNumTZ:
      case Std::kNumSecondsTZ:
      case Std::kNumShortTZ:
      case Std::kNumColonTZ:
      case Std::kNumColonSecondsTZ:
        return NumericZone(c.std, value, range_err);
      case Std::kTZ: {
        // Tested before the general names, so that "UTC" is never looked up in the caller's zone.
        if (value.substr(0, 3) == "UTC") {
          value.remove_prefix(3);
          utc_ = true;
          return true;
        }
        size_t n = ZoneNameLength(value);
        if (n == 0) return false;
        zone_name_.assign(value.substr(0, n));
        value.remove_prefix(n);
        return true;
      }
      case Std::kFracSecond0: {
        // The value needs as many digits as the layout has zeros: ".000" takes exactly four
        // characters, and a further digit is left to the next literal match.
        const size_t ndigit = 1 + c.frac_digits;
        if (value.size() < ndigit) return false;
        bool ok = ParseNanoseconds(value, ndigit, &nsec_, range_err);
        value.remove_prefix(ndigit);
        return ok;
      }
      case Std::kFracSecond9: {
        if (value.size() < 2 || !CommaOrPeriod(value[0]) || !IsDigitAt(value, 1)) return true;  // no fraction
        // i counts the digits, the first of which was just checked; the separator adds one more
        // character.
        size_t i = 1;
        while (IsDigitAt(value, i + 1)) ++i;
        bool ok = ParseNanoseconds(value, 1 + i, &nsec_, range_err);
        value.remove_prefix(1 + i);
        return ok;
      }
      case Std::kNone:
        break;
    }
    return false;
  }

  bool NumericZone(Std std, std::string_view& value, const char** range_err) {
    // The pieces are cut at fixed positions, and forms without seconds keep "00".
    std::string_view sign, hour, min, sec = "00";
    switch (std) {
      case Std::kISO8601ColonTZ:
      case Std::kNumColonTZ:
        if (value.size() < 6 || value[3] != ':') return false;
        sign = value.substr(0, 1), hour = value.substr(1, 2), min = value.substr(4, 2);
        value.remove_prefix(6);
        break;
      case Std::kNumShortTZ:
      case Std::kISO8601ShortTZ:
        if (value.size() < 3) return false;
        sign = value.substr(0, 1), hour = value.substr(1, 2), min = "00";
        value.remove_prefix(3);
        break;
      case Std::kISO8601ColonSecondsTZ:
      case Std::kNumColonSecondsTZ:
        if (value.size() < 9 || value[3] != ':' || value[6] != ':') return false;
        sign = value.substr(0, 1), hour = value.substr(1, 2), min = value.substr(4, 2), sec = value.substr(7, 2);
        value.remove_prefix(9);
        break;
      case Std::kISO8601SecondsTZ:
      case Std::kNumSecondsTZ:
        if (value.size() < 7) return false;
        sign = value.substr(0, 1), hour = value.substr(1, 2), min = value.substr(3, 2), sec = value.substr(5, 2);
        value.remove_prefix(7);
        break;
      default:
        if (value.size() < 5) return false;
        sign = value.substr(0, 1), hour = value.substr(1, 2), min = value.substr(3, 2);
        value.remove_prefix(5);
        break;
    }
    int hr = 0, mm = 0, ss = 0;
    // Each piece must be two digits, so "+5:30" is not accepted for "+05:30".
    if (!GetNum(hour, true, &hr) || !GetNum(min, true, &mm) || !GetNum(sec, true, &ss)) return false;
    // Offsets of 24 hours or 60 minutes are written by some, so only
    // larger values are out of range.
    if (hr > 24) *range_err = "time zone offset hour";
    if (mm > 60) *range_err = "time zone offset minute";
    if (ss > 60) *range_err = "time zone offset second";
    // "+05:30" gives (5 * 60 + 30) * 60 = 19800 seconds.
    zone_offset_ = (hr * 60 + mm) * 60 + ss;
    if (sign[0] == '-') {
      zone_offset_ = -zone_offset_;
    } else if (sign[0] != '+') {
      return false;
    }
    return true;
  }

  std::string_view layout_;
  std::string_view value_;
  // 0 stands for "no year given".
  int64_t year_ = 0;
  // For month, day and day of year, -1 means that the text gave none; 0 would not do, as it can be
  // read from the text.
  int month_ = -1;
  int day_ = -1;
  int yday_ = -1;
  int hour_ = 0;
  int min_ = 0;
  int sec_ = 0;
  int nsec_ = 0;
  bool pm_set_ = false;
  bool am_set_ = false;
  bool utc_ = false;
  int zone_offset_ = -1;  // seconds east; -1 = none given (so "-00:00:01" reads as none)
  std::string zone_name_;
};

}  // namespace

std::optional<int> FixedTimeZone::OffsetOfName(std::string_view name, int64_t) const {
  // Knows just its own name, compared exactly. The time is ignored because the offset never
  // changes.
  if (name == name_) return offset_;
  return std::nullopt;
}

const TimeZone& LocalTimeZone() {
  // Built on first use, with thread-safe initialization, and then shared, so the TZ setting is
  // loaded once.
  static const LocalZone zone;
  return zone;
}

core::Result<std::chrono::system_clock::time_point> ParseTimeLayout(std::string_view layout, std::string_view value,
                                                                    std::chrono::system_clock::time_point now,
                                                                    const TimeZone& zone) {
  return LayoutParser(layout, value).Run(now, zone);
}

}  // namespace vigil::logwatch
