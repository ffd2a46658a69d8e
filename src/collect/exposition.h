#pragma once
// A parser of the Prometheus text exposition format (version 0.0.4).
//
// Input is untrusted (endpoints and commands we do not control): the parser
// runs in time linear in the input, allocates only for what it returns, and
// answers any bytes with either families or an error naming the line.
// The result owns all its text; it keeps no reference into the input.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace vigil::collect {

enum class MetricType : uint8_t { kCounter, kGauge, kUntyped, kSummary, kHistogram };

// Which sample of a summary or histogram family a line is: the plain name
// (a quantile of a summary), or one of the suffixed series.
enum class SampleSuffix : uint8_t { kNone, kSum, kCount, kBucket };

struct LabelPair {
  std::string name;
  std::string value;  // unescaped
};

struct MetricSample {
  std::vector<LabelPair> labels;  // in written order; names are unique
  double value = 0;
  SampleSuffix suffix = SampleSuffix::kNone;
};

struct MetricFamily {
  std::string name;
  MetricType type = MetricType::kUntyped;
  std::string help;
  std::vector<MetricSample> samples;  // in written order
};

// Distinct family names one exposition may have; more is refused rather
// than letting a hostile endpoint grow the tables without bound.
inline constexpr size_t kMaxExpositionFamilies = 100'000;

// Families in order of first mention (TYPE, HELP or sample). Samples without
// a TYPE line form an untyped family of their own name; "_sum", "_count" and
// "_bucket" lines join a summary or histogram family declared before them.
// Sample timestamps are checked and dropped. An error reads
// "line N: what is wrong".
core::Result<std::vector<MetricFamily>> ParseExposition(std::string_view text);

// Asked once per family name: false leaves the family out of the result.
// Its lines are still checked, so the errors do not depend on the filter.
using FamilyFilter = std::function<bool(std::string_view name)>;
core::Result<std::vector<MetricFamily>> ParseExposition(std::string_view text, const FamilyFilter& keep);

// The same a slice at a time, so a long input can be parsed between other
// work. `text` must outlive the parser. Samples of kept families beyond
// `max_samples` are checked like the others but left out.
class ExpositionParser {
 public:
  ExpositionParser(std::string_view text, FamilyFilter keep, size_t max_samples = SIZE_MAX);
  ~ExpositionParser();
  ExpositionParser(const ExpositionParser&) = delete;
  ExpositionParser& operator=(const ExpositionParser&) = delete;

  // Parses whole lines until at least `budget` bytes are consumed; true when
  // the text is done or a line failed (then Take() returns the error).
  bool Step(size_t budget);
  // Whether samples were left out for the cap.
  bool capped() const;
  // The result; once, after Step() returned true.
  core::Result<std::vector<MetricFamily>> Take();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vigil::collect
