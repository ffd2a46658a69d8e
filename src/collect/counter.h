#pragma once
// Counter readings to per-second rates or differences, per series. Nothing
// comes out for a series' first reading or after a gap above 120 s, rather
// than a wrong rate; so a series not read for that long is forgotten (series
// whose labels churn cost bounded memory).

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "collect/point.h"

namespace vigil::collect {

struct Counter {
  double Val = 0;
  int64_t TimeStamp = 0;  // Unix seconds
};

class CounterToGauge {
 public:
  // The rate (per_second) or the difference since the series' previous
  // reading, as a float point without time.
  std::optional<Point> NewPoint(const std::string& metric, int64_t time, bool per_second,
                                const std::vector<std::string>& tags, double value);

  // Forgets every series: the next reading of each is a first one.
  void Clear();

  size_t size();

 private:
  std::mutex mu_;                                              // offloaded vendor collectors may call in from the pool
  std::map<std::string, std::pair<Counter, Counter>> series_;  // newest, previous
  int64_t swept_ = 0;                                          // when stale series were last forgotten
};

// The process-wide converter shared by the scrape, GPU and NPU collectors.
CounterToGauge& GCounterToGauge();

}  // namespace vigil::collect
