/*
 * Matches a log line against the compiled rule expressions and turns the first usable match into a
 * Log record. LineText prepares the line once, FindSubmatch runs one expression on it and yields
 * submatches as views of the caller's bytes, and templates parsed at construction are filled from
 * those views. FileTranslator runs its timestamp expression first, in scratch of its own, and
 * hands the time it read to an inner Translator. The scratch in each State is overwritten by the
 * next line, so text has to be copied into the record before a call returns.
 */
#include "logwatch/translator.h"

#include <re2/re2.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "core/log.h"
#include "logwatch/template.h"

namespace vigil::logwatch {
namespace {

using TimePoint = std::chrono::system_clock::time_point;

// The result is never null. RE2 does not throw on a bad expression but keeps the error, so callers
// must check ok() before they keep it.
std::unique_ptr<RE2> Compile(const std::string& expr) {
  RE2::Options opts;
  opts.set_log_errors(false);  // the caller reports it once, in its own words
  return std::make_unique<RE2>(expr, opts);
}

// Decides whether LineText can match the line in place, without a copy and an index table. ASCII
// bytes skip the decoder.
bool IsValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    Rune r = DecodeRune(s.substr(i));
    if (r.size == 1) return false;  // only an invalid byte decodes to length 1 here
    i += r.size;
  }
  return true;
}

// A line as RE2 sees it. RE2 in UTF-8 mode does not let "." match a byte
// that is not UTF-8; such a byte is one U+FFFD character to the rules'
// syntax. So a line with such bytes is matched in a copy where each is
// replaced by U+FFFD, and submatches are mapped back to the line's bytes.
class LineText {
 public:
  // Keeps a view of `line`, so its bytes must stay alive while submatches are in use. For the
  // three bytes FF 'a' 'b', clean_ becomes EF BF BD 'a' 'b' and to_line_ becomes 0 0 0 1 2 3.
  void Reset(std::string_view line) {
    line_ = line;
    remapped_ = !IsValidUtf8(line);
    if (!remapped_) return;
    clean_.clear();
    to_line_.clear();
    size_t i = 0;
    while (i < line.size()) {
      Rune r = DecodeRune(line.substr(i));
      // An ASCII character also has length 1, so the size alone does not mark a bad byte.
      if (r.size == 1 && static_cast<unsigned char>(line[i]) >= 0x80) {
        clean_.append("\xef\xbf\xbd");
        // U+FFFD takes three bytes in UTF-8, and each of them maps back to the one byte it
        // replaces.
        to_line_.insert(to_line_.end(), 3, i);
      } else {
        clean_.append(line.substr(i, r.size));
        for (size_t j = 0; j < r.size; ++j) to_line_.push_back(i + j);
      }
      i += r.size;
    }
    // One entry past the end: a submatch that reaches the end of clean_ looks up the index just
    // after its last byte.
    to_line_.push_back(line.size());
  }

  re2::StringPiece text() const {
    return remapped_ ? re2::StringPiece(clean_.data(), clean_.size()) : re2::StringPiece(line_.data(), line_.size());
  }

  // The part of the line a submatch covers; empty for a group that did not
  // take part in the match.
  std::string_view Original(const re2::StringPiece& p) const {
    if (p.data() == nullptr) return {};
    // `p` must come from a match on the current text(), because its offset is a difference of
    // pointers into that buffer.
    const size_t begin = static_cast<size_t>(p.data() - text().data());
    if (!remapped_) return line_.substr(begin, p.size());
    // For the bytes FF 'a' 'b', a "." on the bad byte has begin 0 and size 3; to_line_[0] is 0 and
    // to_line_[3] is 1, so exactly that one byte is cut out.
    const size_t from = to_line_[begin];
    return line_.substr(from, to_line_[begin + p.size()] - from);
  }

 private:
  std::string_view line_;
  bool remapped_ = false;
  std::string clean_;
  std::vector<size_t> to_line_;  // index in clean_ -> index in line_
};

// Leftmost match of `re` in the prepared line; fills *subs with all
// submatches (whole match first) as parts of the line.
bool FindSubmatch(const RE2& re, const LineText& line, std::vector<re2::StringPiece>& pieces,
                  std::vector<std::string_view>* subs) {
  const int n = re.NumberOfCapturingGroups() + 1;
  // Grows but does not shrink, so elements after the first n may be left from an expression with
  // more groups; the loop below stops at n.
  if (pieces.size() < static_cast<size_t>(n)) pieces.resize(static_cast<size_t>(n));
  const re2::StringPiece text = line.text();
  if (!re.Match(text, 0, text.size(), RE2::UNANCHORED, pieces.data(), n)) return false;
  // *subs changes only on a match, and then holds at least the whole match, so callers may use
  // back() after a true result.
  subs->clear();
  for (int i = 0; i < n; ++i) subs->push_back(line.Original(pieces[static_cast<size_t>(i)]));
  return true;
}

std::string MapText(const std::map<std::string, std::string>& m) {
  std::string out;
  log::text_form::Append(out, m);
  return out;
}

// "uptime" stamps: seconds since boot as a decimal (Go float syntax),
// in microseconds. Plain decimals are read exactly; other forms
// ("1e3") through a double.
core::Result<int64_t> ParseUptimeMicros(std::string_view text) {
  auto syntax = [&] { return core::Error("strconv.ParseFloat: parsing " + Quote(text) + ": invalid syntax"); };
  auto range = [&] { return core::Error("strconv.ParseFloat: parsing " + Quote(text) + ": value out of range"); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  const size_t dot = s.find('.');
  const std::string_view whole = s.substr(0, dot);
  const std::string_view frac = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
  auto all_digits = [](std::string_view d) {
    for (char c : d) {
      if (c < '0' || c > '9') return false;
    }
    return true;
  };
  // One side of the dot may be empty: "2." and ".5" are read here, while "." falls through and
  // ends as a syntax error.
  if (!s.empty() && !(whole.empty() && frac.empty()) && all_digits(whole) && all_digits(frac)) {
    int64_t secs = 0;
    if (!whole.empty()) {
      auto [end, ec] = std::from_chars(whole.data(), whole.data() + whole.size(), secs);
      // Only digits get this far, so a failure means that the number does not fit int64_t.
      if (ec != std::errc() || end != whole.data() + whole.size()) return range();
    }
    int64_t micros = 0;
    // Takes exactly six digits, padding with zeros and cutting the rest: "5" gives 500000 and
    // "3456789" gives 345678.
    for (size_t i = 0; i < 6; ++i) micros = micros * 10 + (i < frac.size() ? frac[i] - '0' : 0);
    int64_t total = 0;
    // The largest stamp that fits is 9223372036854.775807 seconds. The total is not negative, so
    // negating it below cannot overflow.
    if (__builtin_mul_overflow(secs, int64_t{1000000}, &total) || __builtin_add_overflow(total, micros, &total)) {
      return range();
    }
    return neg ? -total : total;
  }
  // from_chars takes a minus sign itself, so without this check a doubled sign such as "--5" would
  // pass as a number.
  if (s.empty() || s[0] == '+' || s[0] == '-') return syntax();
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (end != s.data() + s.size()) return syntax();
  // from_chars also reads "inf" and "nan"; they are refused here as out of range.
  if (ec != std::errc() || !std::isfinite(v)) return range();
  const double micros = std::trunc(v * 1e6);
  // The bound lies just under the int64_t limit of about 9.223e18, which keeps the cast below
  // defined. A product that became infinite fails here too.
  if (!(std::fabs(micros) < 9.2e18)) return range();
  return static_cast<int64_t>(neg ? -micros : micros);
}

}  // namespace

// ---- Translator ----

struct Translator::State {
  enum class Kind { kPrintf, kPlain, kTemplate };
  struct Rule {
    std::string type;
    std::string tmpl;
    Kind kind = Kind::kPlain;
    Template message;  // parsed when kind is kTemplate
    std::vector<std::string> tags;
    // Runs parallel to `tags`: element i belongs to tag i, so the two must have the same length.
    std::vector<std::optional<Template>> tag_templates;  // set for tags containing "{{"
    int64_t agg_minute = 0;
  };
  // Refers to its rule by index, which stays right when the vector moves its elements. A rule with
  // several expressions is shared by several entries.
  struct Entry {
    size_t rule;
    std::unique_ptr<RE2> re;
  };

  std::vector<Rule> rules;
  std::vector<Entry> entries;
  bool log_unmatched = false;
  // Scratch kept between lines.
  LineText line;
  std::vector<re2::StringPiece> pieces;
  std::vector<std::string_view> subs;
};

Translator::Translator(const std::vector<MessageConfig>& rules, bool log_unmatched) : s_(std::make_unique<State>()) {
  s_->log_unmatched = log_unmatched;
  s_->rules.reserve(rules.size());
  for (const MessageConfig& mc : rules) {
    State::Rule r;
    r.type = mc.Type;
    r.tmpl = mc.Template;
    // "%s" is looked for first, so a template with both "%s" and "{{" is handled as printf.
    if (mc.Template.find("%s") != std::string::npos) {
      r.kind = State::Kind::kPrintf;
    } else if (mc.Template.find("{{") == std::string::npos) {
      r.kind = State::Kind::kPlain;
    } else {
      r.kind = State::Kind::kTemplate;
      r.message = Template::Parse(mc.Template);
    }
    r.tags = mc.Tags;
    for (const std::string& tag : mc.Tags) {
      r.tag_templates.push_back(tag.find("{{") == std::string::npos ? std::nullopt
                                                                    : std::optional(Template::Parse(tag)));
    }
    r.agg_minute = mc.AggMinute;
    s_->rules.push_back(std::move(r));
    const size_t index = s_->rules.size() - 1;
    for (const std::string& expr : mc.Regs) {
      auto re = Compile(expr);
      if (!re->ok()) {
        log::Logf("[E]log rule {} expression {} does not compile, rule expression skipped: {}", mc.Type, Quote(expr),
                  re->error());
        // Drops this expression alone; the rule's other expressions still become entries.
        continue;
      }
      s_->entries.push_back({index, std::move(re)});
    }
  }
}

// Defaulted here and not in the header, because unique_ptr needs the complete State to destroy it.
// A moved-from object has no State and must not be asked to translate.
Translator::Translator(Translator&&) noexcept = default;
Translator& Translator::operator=(Translator&&) noexcept = default;
Translator::~Translator() = default;

size_t Translator::EntryCount() const { return s_->entries.size(); }

core::Result<Log> Translator::Translate(std::string_view line, TimePoint time) {
  State& s = *s_;
  s.line.Reset(line);
  const bool debug = s.log_unmatched && log::DebugEnabled();
  for (const State::Entry& e : s.entries) {
    if (!FindSubmatch(*e.re, s.line, s.pieces, &s.subs)) {
      if (debug) log::Logf("Reg : [{}] not match line: {}\n", e.re->pattern(), line);
      continue;
    }
    const State::Rule& rule = s.rules[e.rule];
    std::string message;
    switch (rule.kind) {
      case State::Kind::kPrintf:
        message = FormatWithText(rule.tmpl, s.subs.back());
        break;
      case State::Kind::kPlain:
        message = rule.tmpl;
        break;
      case State::Kind::kTemplate:
        // Goes on to the next entry without a "Reg" line, since the expression itself did match.
        // `message` is new for each entry, so partly written text cannot reach the next one.
        if (!rule.message.Execute(s.subs, &message)) continue;
        break;
    }
    Log out;
    out.Timestamp = time;
    out.Message = std::move(message);
    out.Type = rule.type;
    out.AggMinute = rule.agg_minute;
    out.Tags.reserve(rule.tags.size());
    for (size_t i = 0; i < rule.tags.size(); ++i) {
      std::string expanded;
      // A failed expansion may leave text in `expanded`; it is discarded and the tag is used as
      // written.
      if (rule.tag_templates[i] && rule.tag_templates[i]->Execute(s.subs, &expanded)) {
        out.Tags.push_back(std::move(expanded));
      } else {
        out.Tags.push_back(rule.tags[i]);
      }
    }
    return out;
  }
  return core::Error("no message found in line " + Quote(line) + " with regular expression");
}

// ---- FileTranslator ----

struct FileTranslator::State {
  // The inner Translator is built with log_unmatched off, so file lines write no "Reg" messages.
  explicit State(const std::vector<MessageConfig>& rules) : translator(rules) {}

  Translator translator;
  std::string timestamp_expr;
  std::unique_ptr<RE2> timestamp_re;  // null when the expression does not compile
  std::string format;
  TimePoint boot_time;
  // The clock and the zone are not owned; both must outlive this object.
  const core::Clock* clock = nullptr;
  const TimeZone* zone = nullptr;
  LineText line;
  std::vector<re2::StringPiece> pieces;
  std::vector<std::string_view> subs;
};

FileTranslator::FileTranslator(const std::map<std::string, std::string>& plugin_config,
                               const std::vector<MessageConfig>& rules, TimePoint boot_time, const core::Clock& clock,
                               const TimeZone& zone)
    : s_(std::make_unique<State>(rules)) {
  // A missing key reads as an empty string, so missing and empty settings take the same path
  // below.
  auto setting = [&](const char* key) {
    auto it = plugin_config.find(key);
    return it == plugin_config.end() ? std::string() : it->second;
  };
  s_->timestamp_expr = setting("timestamp");
  s_->format = setting("timestampFormat");
  s_->boot_time = boot_time;
  s_->clock = &clock;
  s_->zone = &zone;

  const char* invalid = nullptr;
  if (s_->timestamp_expr.empty()) {
    invalid = "unexpected empty timestamp regular expression";
  } else if (s_->format.empty()) {
    invalid = "unexpected empty timestamp format string";
  }
  // Reports the first problem found, so two empty settings still give one log line.
  if (invalid != nullptr) {
    log::Logf("Failed to validate plugin configuration {}: {}\n", MapText(plugin_config), invalid);
  }

  // An empty expression does compile, and it matches the empty text at the start of a line.
  auto re = Compile(s_->timestamp_expr);
  if (re->ok()) {
    s_->timestamp_re = std::move(re);
  } else {
    log::Logf("[E]timestamp expression {} does not compile, no line will have a time: {}", Quote(s_->timestamp_expr),
              re->error());
  }
}

FileTranslator::FileTranslator(FileTranslator&&) noexcept = default;
FileTranslator& FileTranslator::operator=(FileTranslator&&) noexcept = default;
FileTranslator::~FileTranslator() = default;

core::Result<TimePoint> FileTranslator::ParseTimestamp(std::string_view line) {
  State& s = *s_;
  s.line.Reset(line);
  if (s.timestamp_re == nullptr || !FindSubmatch(*s.timestamp_re, s.line, s.pieces, &s.subs)) {
    return core::Error("no timestamp found in line " + Quote(line) + " with regular expression " + s.timestamp_expr);
  }
  const std::string_view text = s.subs.back();
  if (s.format == "uptime") {
    auto micros = ParseUptimeMicros(text);
    if (micros.err) return core::Error("failed to parse timestamp " + Quote(text) + ": " + micros.err.message());
    TimePoint::duration::rep offset = 0;
    TimePoint::duration::rep when = 0;
    // Clock ticks in one microsecond. With nanosecond ticks this is 1000, so "12.5" becomes
    // 12500000 microseconds and an offset of 12500000000 ticks, which is added to the boot time.
    constexpr auto kPerMicro = std::chrono::duration_cast<TimePoint::duration>(std::chrono::microseconds(1)).count();
    if (__builtin_mul_overflow(micros.value, kPerMicro, &offset) ||
        __builtin_add_overflow(s.boot_time.time_since_epoch().count(), offset, &when)) {
      return core::Error("failed to parse timestamp " + Quote(text) + ": value out of range");
    }
    return TimePoint(TimePoint::duration(when));
  }
  auto t = ParseTimeLayout(s.format, text, s.clock->Now(), *s.zone);
  if (t.err) return core::Error("failed to parse timestamp " + Quote(text) + ": " + t.err.message());
  return t.value;
}

core::Result<Log> FileTranslator::Translate(std::string_view line) {
  // The time comes first: a line without a readable time returns that error and no rule is tried.
  auto t = ParseTimestamp(line);
  if (t.err) return t.err;
  return s_->translator.Translate(line, t.value);
}

}  // namespace vigil::logwatch
