/*
 * Callers reach a number through At, which finds or creates the series for a family and its label
 * values and hands out a reference to write through. Read runs the refreshers, which write through
 * At as well, and returns the live registry, not a copy. SelfExposition turns those families into
 * text. Self() builds the shared registry on first use, with the process figures already hooked in
 * as a refresher.
 */
#include "core/self_metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/text.h"

namespace vigil::core {
namespace {

// Compares the first n labels, taking a missing wanted value as "" and ignoring surplus ones.
// `have` must hold at least n entries, which At ensures by storing exactly one per family label.
bool SameLabels(const std::vector<std::string>& have, std::initializer_list<std::string_view> want, size_t n) {
  auto it = want.begin();
  for (size_t i = 0; i < n; ++i) {
    const std::string_view w = it != want.end() ? *it++ : std::string_view();
    if (have[i] != w) return false;
  }
  return true;
}

void AppendName(std::string& out, std::string_view key) {
  out += "vigil_nox_";
  for (char c : key) out.push_back(c == '.' ? '_' : c);
}

// Label values escape backslash, double quote and line feed; HELP texts the
// first and the last.
void AppendEscaped(std::string& out, std::string_view v, bool quote) {
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (quote && c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      // Each input character is looked at once, so backslashes added by the escaping are not
      // escaped again.
      out.push_back(c);
    }
  }
}

void AppendValue(std::string& out, double v) {
  if (std::isnan(v)) {
    // Spelled out by hand because fmt would print "nan" and "inf", not the spellings of the
    // exposition format.
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else {
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
}

}  // namespace

double& SelfMetrics::At(const SelfFamily& f, std::initializer_list<std::string_view> labels) {
  // Families are matched by address, not by key: two SelfFamily objects with equal keys get
  // separate entries. The pointer is kept, so the family must outlive its use here.
  auto fam = std::find_if(families_.begin(), families_.end(), [&](const Family& x) { return x.family == &f; });
  if (fam == families_.end()) {
    families_.push_back(Family{&f, {}});
    fam = families_.end() - 1;
  }
  const size_t n = f.labels.size();
  for (Series& s : fam->series) {
    if (SameLabels(s.labels, labels, n)) return s.value;
  }
  Series s;
  s.family = &f;
  auto it = labels.begin();
  for (size_t i = 0; i < n; ++i) s.labels.emplace_back(it != labels.end() ? *it++ : std::string_view());
  // Known label sets were already found above, so they keep their own series after the cap. With
  // 1000 series present, the next new set creates "other" as the 1001st, and later new sets land
  // in it.
  if (fam->series.size() >= kMaxSeriesPerFamily) {
    // Label sets past the cap share one series, so a stream of new names cannot grow the registry.
    std::fill(s.labels.begin(), s.labels.end(), std::string("other"));
    for (Series& o : fam->series) {
      if (o.labels == s.labels) return o.value;
    }
  }
  fam->series.push_back(std::move(s));
  return fam->series.back().value;
}

int SelfMetrics::AddRefresher(std::function<void()> fn) {
  refreshers_.emplace_back(next_id_, std::move(fn));
  return next_id_++;
}

void SelfMetrics::RemoveRefresher(int id) {
  std::erase_if(refreshers_, [id](const auto& r) { return r.first == id; });
}

const SelfMetrics::Families& SelfMetrics::Read() {
  // A refresher must not add or remove refreshers, since that would change the vector under this
  // loop.
  for (auto& [id, fn] : refreshers_) fn();
  return families_;
}

SelfMetrics& Self() {
  static auto* m = [] {
    auto* r = new SelfMetrics();
    r->AddRefresher([r] { RefreshProcessFigures(*r); });
    // Touching these two makes them show up as 0 before any command has timed out or been capped.
    r->At(self::kCommandTimeouts);
    r->At(self::kCommandCapped);
    return r;
  }();
  return *m;
}

std::string SelfExposition(const SelfMetrics::Families& families) {
  std::string out;
  for (const auto& fam : families) {
    const SelfFamily& f = *fam.family;
    std::string name;
    AppendName(name, f.key);
    if (f.counter) name += "_total";
    out += "# HELP " + name + " ";
    AppendEscaped(out, f.help, false);
    fmt::format_to(std::back_inserter(out), "\n# TYPE {} {}\n", name, f.counter ? "counter" : "gauge");
    for (const auto& s : fam.series) {
      out += name;
      if (!s.labels.empty()) {
        out.push_back('{');
        // Names and values pair up by index, relying on At having stored one value per family
        // label.
        for (size_t i = 0; i < s.labels.size(); ++i) {
          if (i) out.push_back(',');
          out += f.labels[i];
          out += "=\"";
          AppendEscaped(out, s.labels[i], true);
          out.push_back('"');
        }
        out.push_back('}');
      }
      out.push_back(' ');
      AppendValue(out, s.value);
      out.push_back('\n');
    }
  }
  return out;
}

// Each figure is read independently; when one source fails, its series is left as it was and the
// others are still updated.
void RefreshProcessFigures(SelfMetrics& m) {
  // statm's second field: resident pages.
  if (auto statm = ReadFile("/proc/self/statm"); statm.ok()) {
    unsigned long size = 0, resident = 0;
    if (std::sscanf(statm.value.c_str(), "%lu %lu", &size, &resident) == 2) {
      m.At(self::kProcessRss) = static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
    }
  }
  rusage ru{};
  if (::getrusage(RUSAGE_SELF, &ru) == 0) {
    auto secs = [](const timeval& tv) {
      return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
    };
    // Assigned rather than added, although it is a counter: getrusage already reports the total
    // since the process started. User time of 2 s and 500000 us counts as 2.5.
    m.At(self::kProcessCpu) = secs(ru.ru_utime) + secs(ru.ru_stime);
  }
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    double n = 0;
    while (const dirent* e = ::readdir(dir)) {
      // Skips the "." and ".." entries, which are not descriptors.
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(dir);
    m.At(self::kProcessFds) = n - 1;  // the listing's own descriptor
  }
}

}  // namespace vigil::core
