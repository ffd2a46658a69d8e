/*
 * Renders a Log record as one line of text for reading, with tags separated by single spaces and
 * the time as whole microseconds since the epoch.
 */
#include "logwatch/types.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace vigil::logwatch {

std::string Log::ToString() const {
  std::string tags;
  for (size_t i = 0; i < Tags.size(); ++i) {
    if (i) tags.push_back(' ');
    tags += Tags[i];
  }
  auto us = std::chrono::time_point_cast<std::chrono::microseconds>(Timestamp);
  return fmt::format("{{Timestamp:{} Message:{} Type:{} Tags:[{}] AggMinute:{}}}", us.time_since_epoch().count(),
                     Message, Type, tags, AggMinute);
}

}  // namespace vigil::logwatch
