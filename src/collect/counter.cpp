/*
 * Keeps the last two readings of each series under one mutex and derives differences or rates from
 * them.
 */
#include "collect/counter.h"

namespace vigil::collect {

std::optional<Point> CounterToGauge::NewPoint(const std::string& metric, int64_t time, bool per_second,
                                              const std::vector<std::string>& tags, double value) {
  // Tags count in the order given, as in m[a,b]; another order is another series.
  std::string key = metric + "[";
  for (size_t i = 0; i < tags.size(); ++i) {
    if (i) key.push_back(',');
    key += tags[i];
  }
  key.push_back(']');

  std::lock_guard lock(mu_);
  // Sweeps at most once per 60 seconds of reading time.
  if (time - swept_ >= 60) {
    std::erase_if(series_, [time](const auto& kv) { return kv.second.first.TimeStamp < time - 120; });
    swept_ = time;
  }
  auto [it, inserted] = series_.try_emplace(std::move(key));
  auto& [newest, previous] = it->second;
  if (inserted) {
    newest = Counter{value, time};
    return std::nullopt;
  }
  previous = newest;
  newest = Counter{value, time};
  int64_t duration = newest.TimeStamp - previous.TimeStamp;
  // The reading is already stored when this returns nothing, so the next one is measured against
  // it. A repeated time would otherwise divide by zero.
  if (duration <= 0 || duration > 120) return std::nullopt;
  double diff = newest.Val - previous.Val;
  return MakePoint(metric, tags, per_second ? diff / static_cast<double>(duration) : diff);
}

void CounterToGauge::Clear() {
  std::lock_guard lock(mu_);
  series_.clear();
}

size_t CounterToGauge::size() {
  std::lock_guard lock(mu_);
  return series_.size();
}

CounterToGauge& GCounterToGauge() {
  static CounterToGauge c;
  return c;
}

}  // namespace vigil::collect
