/*
 * Turns metrics text into families of samples, one line at a time, and stops at the first line it
 * cannot accept. Step cuts the next line out of the text and Line hands it to Comment or Sample,
 * which work through line_ with the shared cursor pos_. A name leads through index_ to an entry in
 * known_, which holds the family's type and what was seen of it, and points into families_ if the
 * filter kept it. Trouble goes through Fail to Step, which stores the message that Take returns.
 * The public functions run this in one go; ExpositionParser runs it in slices.
 */
#include "collect/exposition.h"

#include <charconv>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace vigil::collect {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsMetricStart(char c) { return IsLetter(c) || c == ':'; }
bool IsMetricChar(char c) { return IsMetricStart(c) || IsDigit(c); }
bool IsLabelChar(char c) { return IsLetter(c) || IsDigit(c); }

// `b` must already be lower case, since only `a` is folded.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

// Decodes each sequence to its code point, so that its range can be checked once the bit patterns
// fit. C3 BC gives 3 << 6 | 0x3C = 0xFC and is accepted; C0 AF gives 0x2F, which fits in one byte,
// and is refused as overlong. An empty string is valid.
bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07;
    } else {
      return false;
    }
    if (n - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values beyond Unicode are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

// A token for an error message: quoted, shortened, non-printables escaped,
// so a hostile input cannot flood or garble the log.
std::string Shown(std::string_view s) {
  // Counts input bytes, not output. An escaped byte takes up to four characters, so the result has
  // at most 48 * 4 + 5 = 197, quotes and dots included.
  constexpr size_t kMax = 48;
  std::string out = "\"";
  for (size_t i = 0; i < s.size() && i < kMax; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c >= 0x7F) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  if (s.size() > kMax) out += "...";
  out.push_back('"');
  return out;
}

// std::from_chars takes no leading '+', so one is removed first; without the check that follows,
// "+-1" would then pass as -1. The whole token has to be used up, and a value out of range such as
// 1e999 fails too. "NaN" and "Inf" are read by from_chars itself.
bool ParseFloat(std::string_view tok, double& out) {
  if (!tok.empty() && tok[0] == '+') {
    tok.remove_prefix(1);
    if (!tok.empty() && tok[0] == '-') return false;
  }
  if (tok.empty()) return false;
  auto [end, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), out);
  return ec == std::errc() && end == tok.data() + tok.size();
}

bool ParseInt(std::string_view tok, int64_t& out) {
  if (!tok.empty() && tok[0] == '+') {
    tok.remove_prefix(1);
    if (!tok.empty() && tok[0] == '-') return false;
  }
  if (tok.empty()) return false;
  auto [end, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), out);
  return ec == std::errc() && end == tok.data() + tok.size();
}

bool ParseType(std::string_view s, MetricType& out) {
  static constexpr std::pair<std::string_view, MetricType> kTypes[] = {
      {"counter", MetricType::kCounter}, {"gauge", MetricType::kGauge},         {"untyped", MetricType::kUntyped},
      {"summary", MetricType::kSummary}, {"histogram", MetricType::kHistogram},
  };
  for (const auto& [name, type] : kTypes) {
    if (EqualsNoCase(s, name)) {
      out = type;
      return true;
    }
  }
  return false;
}

class Parser {
 public:
  Parser(std::string_view text, const FamilyFilter* keep) : text_(text), keep_(keep) {}

  // Parses whole lines until at least `budget` bytes are consumed, the text
  // ends or a line fails; true when nothing is left to do.
  bool Step(size_t budget) {
    // Compares with what is left instead of adding first, so a budget of SIZE_MAX cannot wrap
    // around while text remains.
    const size_t stop = budget >= text_.size() - next_ ? text_.size() : next_ + budget;
    while (next_ < text_.size() && failed_.empty()) {
      // Tested between lines, not inside one, so a call may overshoot its budget by the rest of a
      // line: with a budget of 10 and lines of 15 bytes it reads one line. A budget of zero makes
      // no progress.
      if (next_ >= stop) return false;
      const size_t start = next_;
      const void* nl = std::memchr(text_.data() + start, '\n', text_.size() - start);
      const size_t end = nl ? static_cast<size_t>(static_cast<const char*>(nl) - text_.data()) : text_.size();
      line_ = text_.substr(start, end - start);
      // Without this the '\r' of a CRLF ending would stick to the last token, and "2\r" would fail
      // as a number.
      if (!line_.empty() && line_.back() == '\r') line_.remove_suffix(1);
      pos_ = 0;
      ++line_no_;
      if (!Line()) failed_ = "line " + std::to_string(line_no_) + ": " + error_;
      next_ = end + 1;
    }
    return true;
  }

  // Moves the families out, so a second call would not return them again. After a failure the
  // families read before the bad line are not handed out.
  core::Result<std::vector<MetricFamily>> Take() {
    if (!failed_.empty()) return core::Error(failed_);
    return std::move(families_);
  }

  core::Result<std::vector<MetricFamily>> Run() {
    Step(text_.size());
    return Take();
  }

  void LimitSamples(size_t max) { max_samples_ = max; }
  bool capped() const { return capped_; }

 private:
  static constexpr uint8_t kTyped = 1;
  static constexpr uint8_t kHelped = 2;
  static constexpr uint8_t kSampled = 4;

  // What is known of every family name met, kept or not.
  struct Known {
    MetricType type = MetricType::kUntyped;
    uint8_t flags = 0;
    int32_t out = -1;  // index in families_, or -1 when the filter dropped it
  };

  bool AtEnd() const { return pos_ >= line_.size(); }
  char Peek() const { return line_[pos_]; }
  void SkipBlanks() {
    while (!AtEnd() && IsBlank(Peek())) ++pos_;
  }
  std::string_view Token() {
    const size_t from = pos_;
    while (!AtEnd() && !IsBlank(Peek())) ++pos_;
    return line_.substr(from, pos_ - from);
  }
  std::string_view MetricName() {
    const size_t from = pos_;
    if (!AtEnd() && IsMetricStart(Peek())) {
      ++pos_;
      while (!AtEnd() && IsMetricChar(Peek())) ++pos_;
    }
    return line_.substr(from, pos_ - from);
  }
  bool Fail(std::string what) {
    error_ = std::move(what);
    return false;
  }

  bool Line() {
    SkipBlanks();
    if (AtEnd()) return true;
    if (Peek() == '#') return Comment();
    return Sample();
  }

  // "# HELP name text" and "# TYPE name type"; any other comment is skipped.
  bool Comment() {
    ++pos_;
    SkipBlanks();
    // Blanks after '#' are optional, so "#TYPE m gauge" declares a type, while "# HELPER text"
    // matches neither keyword and is a plain comment.
    const std::string_view keyword = Token();
    const bool help = keyword == "HELP";
    if (!help && keyword != "TYPE") return true;
    // A declaration may add a family that changes where a suffixed name belongs.
    last_name_ = {};
    SkipBlanks();
    if (AtEnd()) return Fail("missing metric name in " + std::string(keyword));
    const size_t name_at = pos_;
    const std::string_view name = MetricName();
    if (name.empty() || (!AtEnd() && !IsBlank(Peek()))) {
      return Fail("bad metric name " + Shown(line_.substr(name_at)) + " in " + std::string(keyword));
    }
    SkipBlanks();
    std::string_view rest = line_.substr(pos_);
    uint32_t idx;
    if (help) {
      if (!FamilyNamed(name, idx)) return false;
      // Taken after FamilyNamed, which may append to known_ and so move its entries. A HELP
      // without text is accepted and still counts as the one allowed.
      Known& k = known_[idx];
      if (k.flags & kHelped) return Fail("duplicate HELP for " + Shown(name));
      k.flags |= kHelped;
      if (k.out >= 0) families_[k.out].help = UnescapeHelp(rest);
      return true;
    }
    while (!rest.empty() && IsBlank(rest.back())) rest.remove_suffix(1);
    MetricType type;
    if (rest.empty()) return Fail("missing type for " + Shown(name));
    if (!ParseType(rest, type)) return Fail("unknown metric type " + Shown(rest));
    if (!FamilyNamed(name, idx)) return false;
    Known& k = known_[idx];
    if (k.flags & kTyped) return Fail("duplicate TYPE for " + Shown(name));
    // Earlier samples were checked under the old type. A plain "h 1" is fine while h is untyped
    // but invalid in a histogram, so the type may not change once there are samples.
    if (k.flags & kSampled) return Fail("TYPE for " + Shown(name) + " after its samples");
    k.flags |= kTyped;
    k.type = type;
    if (k.out >= 0) families_[k.out].type = type;
    return true;
  }

  // A backslash before anything but '\' or 'n', or at the very end, is copied as it stands, so
  // `\t` stays two characters. LabelValue is stricter and fails on an unknown escape.
  static std::string UnescapeHelp(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == '\\' || s[i + 1] == 'n')) {
        out.push_back(s[i + 1] == 'n' ? '\n' : '\\');
        ++i;
      } else {
        out.push_back(s[i]);
      }
    }
    return out;
  }

  bool Sample() {
    const size_t name_at = pos_;
    const std::string_view name = MetricName();
    if (name.empty() || (!AtEnd() && !IsBlank(Peek()) && Peek() != '{')) {
      while (!AtEnd() && !IsBlank(Peek()) && Peek() != '{') ++pos_;
      return Fail("bad metric name " + Shown(line_.substr(name_at, pos_ - name_at)));
    }
    // The family first: samples of families the caller does not want are
    // checked but never copied.
    uint32_t idx;
    SampleSuffix suffix;
    if (!Resolve(name, idx, suffix)) return false;
    const bool keep = known_[idx].out >= 0;
    MetricSample sample;
    sample.suffix = suffix;
    // Reset for each sample; otherwise a quantile or le from an earlier line would satisfy a line
    // that lacks one.
    quantile_ = le_ = Special();
    SkipBlanks();
    if (!AtEnd() && Peek() == '{') {
      if (!Labels(keep, sample.labels)) return false;
      SkipBlanks();
    }
    if (AtEnd()) return Fail("missing value for " + Shown(name));
    const std::string_view value = Token();
    if (!ParseFloat(value, sample.value)) return Fail("bad number " + Shown(value));
    SkipBlanks();
    if (!AtEnd()) {
      const std::string_view stamp = Token();
      int64_t ignored;
      if (!ParseInt(stamp, ignored)) return Fail("bad timestamp " + Shown(stamp));
      SkipBlanks();
      if (!AtEnd()) return Fail("unexpected text after timestamp: " + Shown(line_.substr(pos_)));
    }

    Known& k = known_[idx];
    if (k.type == MetricType::kSummary && suffix == SampleSuffix::kNone && !CheckSpecial(quantile_, "quantile")) {
      return false;
    }
    if (k.type == MetricType::kHistogram) {
      if (suffix == SampleSuffix::kNone) {
        return Fail("histogram " + Shown(name) + " sample without _bucket, _sum or _count");
      }
      if (suffix == SampleSuffix::kBucket && !CheckSpecial(le_, "le")) return false;
    }
    k.flags |= kSampled;
    if (keep) {
      // kept_ counts over all families together. capped_ is set only when a sample is really left
      // out, so exactly max_samples_ samples leave it false.
      if (kept_ < max_samples_) {
        families_[k.out].samples.push_back(std::move(sample));
        ++kept_;
      } else {
        capped_ = true;
      }
    }
    return true;
  }

  // The "quantile" and "le" labels of the current line: present, and a number?
  struct Special {
    bool seen = false;
    bool number = false;
    std::string bad;  // the value, when it is not a number
  };

  bool CheckSpecial(const Special& s, const char* label) {
    if (!s.seen) return Fail("missing " + std::string(label) + " label");
    if (!s.number) return Fail("bad " + std::string(label) + " value " + Shown(s.bad));
    return true;
  }

  void NoteSpecial(std::string_view name, const std::string& value) {
    Special* s = name == "quantile" ? &quantile_ : name == "le" ? &le_ : nullptr;
    if (!s) return;
    double v;
    s->seen = true;
    s->number = ParseFloat(value, v);
    if (!s->number) s->bad = value;
  }

  // '{' name="value", ... '}' with an optional trailing comma. Labels are
  // stored only when `keep`.
  bool Labels(bool keep, std::vector<LabelPair>& out) {
    // Steps over the '{' that the caller has seen. names_ and seen_ must both be emptied, since
    // Unique fills seen_ from names_ only when it finds it empty.
    ++pos_;
    names_.clear();
    seen_.clear();
    for (;;) {
      SkipBlanks();
      if (AtEnd()) return Fail("unterminated label set");
      // Tested before a name is read, which is what allows "{}" and a trailing comma as in
      // {a="1",}. In "{,}" the comma gets as far as the name check and fails there.
      if (Peek() == '}') {
        ++pos_;
        return true;
      }
      const size_t from = pos_;
      if (IsLetter(Peek())) {
        ++pos_;
        while (!AtEnd() && IsLabelChar(Peek())) ++pos_;
      }
      const std::string_view name = line_.substr(from, pos_ - from);
      if (name.empty()) return Fail("bad label name at " + Shown(line_.substr(from)));
      SkipBlanks();
      if (AtEnd() || Peek() != '=') return Fail("expected '=' after label name " + Shown(name));
      ++pos_;
      SkipBlanks();
      if (AtEnd() || Peek() != '"') return Fail("expected '\"' to open the value of label " + Shown(name));
      ++pos_;
      if (!LabelValue(name)) return false;
      if (!Unique(name)) return Fail("duplicate label name " + Shown(name));
      NoteSpecial(name, value_);
      if (keep) out.push_back(LabelPair{std::string(name), value_});
      SkipBlanks();
      if (AtEnd()) return Fail("unterminated label set");
      if (Peek() == ',') {
        ++pos_;
        continue;
      }
      // A '}' is not consumed here; the next round of the loop does that and returns.
      if (Peek() != '}') return Fail("expected ',' or '}' after the value of label " + Shown(name));
    }
  }

  // Unescapes into value_ (its storage is reused from line to line).
  bool LabelValue(std::string_view label) {
    value_.clear();
    const size_t from = pos_;
    size_t run = pos_;  // start of the bytes not yet copied
    for (;;) {
      if (AtEnd()) return Fail("unterminated value of label " + Shown(label));
      const char c = Peek();
      if (c == '"') break;
      if (c != '\\') {
        ++pos_;
        continue;
      }
      // Plain bytes are copied in runs. For `a\nb` the "a" is appended here, then the line feed,
      // and run moves on to the "b", which is appended after the loop.
      value_.append(line_.substr(run, pos_ - run));
      if (pos_ + 1 >= line_.size()) return Fail("unterminated value of label " + Shown(label));
      const char e = line_[pos_ + 1];
      if (e == '\\' || e == '"') {
        value_.push_back(e);
      } else if (e == 'n') {
        value_.push_back('\n');
      } else {
        return Fail("bad escape \\" + std::string(1, e) + " in value of label " + Shown(label));
      }
      pos_ += 2;
      run = pos_;
    }
    value_.append(line_.substr(run, pos_ - run));
    // Escapes are ASCII, so checking the raw bytes checks the value.
    if (!ValidUtf8(line_.substr(from, pos_ - from))) return Fail("invalid UTF-8 in value of label " + Shown(label));
    ++pos_;  // closing quote
    return true;
  }

  // A label name not yet used in this sample. Few labels: a scan; many: a
  // set, so a line of a million labels stays linear.
  bool Unique(std::string_view name) {
    constexpr size_t kScanLimit = 8;
    if (names_.size() < kScanLimit) {
      for (auto n : names_) {
        if (n == name) return false;
      }
      names_.push_back(name);
      return true;
    }
    // Reached from the ninth name on. The first time, the eight scanned names go in together;
    // after that the set is no longer empty. insert reports false for a name already there.
    if (seen_.empty()) seen_.insert(names_.begin(), names_.end());
    names_.push_back(name);
    return seen_.insert(name).second;
  }

  // Finds the family or adds it. Dropped families count towards the limit too, and a name already
  // known still passes once the limit is reached. The filter is asked when the name is new; later
  // calls find it in index_.
  bool FamilyNamed(std::string_view name, uint32_t& idx) {
    if (auto it = index_.find(name); it != index_.end()) {
      idx = it->second;
      return true;
    }
    if (known_.size() >= kMaxExpositionFamilies) {
      return Fail("more than " + std::to_string(kMaxExpositionFamilies) + " metric families");
    }
    // The slot that push_back fills below, so index_ and known_ must grow together. Positions in
    // families_ differ: if the filter drops a and then keeps b, b is known_[1] with out = 0.
    idx = static_cast<uint32_t>(known_.size());
    index_.emplace(name, idx);
    Known k;
    if (!keep_ || (*keep_)(name)) {
      k.out = static_cast<int32_t>(families_.size());
      MetricFamily fam;
      fam.name = std::string(name);
      families_.push_back(std::move(fam));
    }
    known_.push_back(k);
    return true;
  }

  // The family a sample line belongs to: its own name, else the summary or
  // histogram it is a suffixed series of, else a new untyped family.
  bool Resolve(std::string_view name, uint32_t& idx, SampleSuffix& suffix) {
    // Cannot match at first or after a declaration, as last_name_ is then empty and Sample refuses
    // empty names. Suppose x_sum has joined histogram x and "# TYPE x_sum gauge" follows: a
    // remembered answer would still put later x_sum lines in x. The lookup below tries the exact
    // name before any suffix.
    if (name == last_name_) {
      idx = last_idx_, suffix = last_suffix_;
      return true;
    }
    suffix = SampleSuffix::kNone;
    if (auto it = index_.find(name); it != index_.end()) {
      idx = it->second;
    } else if (!SuffixedSeries(name, idx, suffix) && !FamilyNamed(name, idx)) {
      return false;
    }
    last_name_ = name, last_idx_ = idx, last_suffix_ = suffix;
    return true;
  }

  // "lat_bucket" loses 7 of its 10 characters and leaves "lat", which must already be declared
  // with a fitting type. A name that is nothing but a suffix, such as "_sum", has no base and is
  // passed over.
  bool SuffixedSeries(std::string_view name, uint32_t& idx, SampleSuffix& suffix) const {
    static constexpr std::pair<std::string_view, SampleSuffix> kSuffixes[] = {
        {"_bucket", SampleSuffix::kBucket}, {"_count", SampleSuffix::kCount}, {"_sum", SampleSuffix::kSum}};
    for (const auto& [text, s] : kSuffixes) {
      if (name.size() <= text.size() || !name.ends_with(text)) continue;
      auto it = index_.find(name.substr(0, name.size() - text.size()));
      if (it == index_.end()) continue;
      const MetricType type = known_[it->second].type;
      if (type == MetricType::kHistogram || (type == MetricType::kSummary && s != SampleSuffix::kBucket)) {
        idx = it->second, suffix = s;
        return true;
      }
    }
    return false;
  }

  std::string_view text_;
  const FamilyFilter* keep_;
  size_t next_ = 0;  // where the next line starts
  std::string failed_;
  size_t max_samples_ = SIZE_MAX;
  size_t kept_ = 0;
  bool capped_ = false;
  std::string_view line_;
  size_t pos_ = 0;
  size_t line_no_ = 0;
  std::string error_;

  std::vector<MetricFamily> families_;  // the kept ones, in order of first mention
  std::vector<Known> known_;
  // Keys view the input, which outlives the parse.
  std::unordered_map<std::string_view, uint32_t> index_;
  // Consecutive lines mostly share a name: remember the last answer.
  std::string_view last_name_;
  uint32_t last_idx_ = 0;
  SampleSuffix last_suffix_ = SampleSuffix::kNone;

  // Scratch of the current line.
  std::string value_;
  Special quantile_, le_;
  std::vector<std::string_view> names_;
  std::unordered_set<std::string_view> seen_;
};

}  // namespace

core::Result<std::vector<MetricFamily>> ParseExposition(std::string_view text) { return Parser(text, nullptr).Run(); }

// The filter is not copied and is needed only during the call. It must hold a callable, since
// calling an empty std::function throws.
core::Result<std::vector<MetricFamily>> ParseExposition(std::string_view text, const FamilyFilter& keep) {
  return Parser(text, &keep).Run();
}

// The order of the members matters: keep is built first because parser stores its address. An
// empty filter becomes a null pointer, which keeps every family. Impl lives on the heap and stays
// put, so that address remains good.
struct ExpositionParser::Impl {
  Impl(std::string_view text, FamilyFilter f) : keep(std::move(f)), parser(text, keep ? &keep : nullptr) {}
  FamilyFilter keep;
  Parser parser;
};

ExpositionParser::ExpositionParser(std::string_view text, FamilyFilter keep, size_t max_samples)
    : impl_(std::make_unique<Impl>(text, std::move(keep))) {
  impl_->parser.LimitSamples(max_samples);
}

// Defined here, where Impl is complete, because std::unique_ptr needs the full type to delete it.
ExpositionParser::~ExpositionParser() = default;

bool ExpositionParser::Step(size_t budget) { return impl_->parser.Step(budget); }

bool ExpositionParser::capped() const { return impl_->parser.capped(); }

core::Result<std::vector<MetricFamily>> ExpositionParser::Take() { return impl_->parser.Take(); }

}  // namespace vigil::collect
