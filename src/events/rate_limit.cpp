#include "events/rate_limit.h"

#include "core/log.h"

namespace vigil::events {

rateLimitMap::rateLimitMap(int64_t agg_minute, int64_t limit)
    : agg_minute_(agg_minute == 0 ? 1 : agg_minute), limit_(limit) {}

bool rateLimitMap::Check(const std::string& key, int64_t unix_seconds) {
  // Dividing the minutes (never the seconds) keeps INT64_MIN / -1 out of reach.
  const int64_t window = unix_seconds / 60 / agg_minute_;
  return ++m_[window][key] <= limit_;
}

void rateLimitMap::Clean(int64_t now_unix_seconds) {
  // |window * agg_minute * 60| never exceeds the seconds it came from, so the
  // start cannot overflow.
  std::erase_if(m_, [&](const auto& entry) { return entry.first * agg_minute_ * 60 < now_unix_seconds; });
  log::Debug("clean rateLimit map finish:,current map", m_);
}

rateLimitMap& RateLimitMap() {
  static rateLimitMap limits(60, 100);
  return limits;
}

}  // namespace vigil::events
