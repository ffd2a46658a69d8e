/*
 * Splits a kernel log record into header numbers and message, and turns its microseconds since
 * boot into a clock time. ParseKmsgRecord cuts at the first ';', passes three header fields
 * through ParseField, and adds the timestamp to the caller's boot time. The record is filled only
 * after every check has passed.
 */
#include "logwatch/kmsg_record.h"

#include <fmt/format.h>

#include <charconv>

#include "logwatch/template.h"

namespace vigil::logwatch {
namespace {

// A whole field as a decimal number; a leading '+' is allowed as well as '-'.
bool ParseField(std::string_view field, int64_t* out) {
  // std::from_chars accepts '-' but not '+', so the plus is removed by hand.
  if (!field.empty() && field[0] == '+') {
    field.remove_prefix(1);
    if (!field.empty() && field[0] == '-') return false;  // "+-1"
  }
  if (field.empty()) return false;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), *out);
  // Both tests matter: "2.5" converts without error but stops at the dot, while a number too large
  // for 64 bits sets ec.
  return ec == std::errc() && end == field.data() + field.size();
}

}  // namespace

std::string KmsgRecord::ToString() const {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(Timestamp.time_since_epoch()).count();
  return fmt::format("{{Priority:{} Sequence:{} Timestamp:{} Message:{}}}", Priority, Sequence, us, Message);
}

core::Result<KmsgRecord> ParseKmsgRecord(std::string_view bytes, std::chrono::system_clock::time_point boot_time) {
  const size_t semi = bytes.find(';');
  if (semi == std::string_view::npos) return core::Error("kmsg record has no ';' after its header");
  const std::string_view header = bytes.substr(0, semi);

  std::string_view fields[3];
  size_t count = 0;
  size_t pos = 0;
  // Stops after three fields, so later ones are never looked at. An empty header still yields one
  // empty field.
  while (count < 3) {
    size_t comma = header.find(',', pos);
    fields[count++] = header.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  if (count < 3) return core::Error("kmsg header has fewer than 3 comma-separated fields");

  static constexpr const char* kNames[] = {"priority", "sequence number", "timestamp"};
  int64_t values[3] = {};
  for (size_t i = 0; i < 3; ++i) {
    if (!ParseField(fields[i], &values[i])) {
      return core::Error(fmt::format("kmsg {} {} is not a decimal number", kNames[i], Quote(fields[i])));
    }
  }

  using Dur = std::chrono::system_clock::duration;
  constexpr Dur::rep kTicksPerMicro = std::chrono::duration_cast<Dur>(std::chrono::microseconds(1)).count();
  Dur::rep offset = 0;
  Dur::rep when = 0;
  // The product is tested first; offset is used only if it fitted. With nanosecond ticks, a
  // timestamp above about 9.2e15 microseconds already fails here.
  if (__builtin_mul_overflow(values[2], kTicksPerMicro, &offset) ||
      __builtin_add_overflow(boot_time.time_since_epoch().count(), offset, &when)) {
    return core::Error(fmt::format("kmsg timestamp {} is out of range", values[2]));
  }

  KmsgRecord r;
  r.Priority = values[0];
  r.Sequence = values[1];
  r.Timestamp = std::chrono::system_clock::time_point(Dur(when));
  r.Message.assign(bytes.substr(semi + 1));
  return r;
}

}  // namespace vigil::logwatch
