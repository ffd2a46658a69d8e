#include "wire/point.h"

#include <charconv>

namespace vigil::wire {

std::string ValueText(const wire::Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else {
          char buf[64];
          auto r = std::to_chars(buf, buf + sizeof buf, x);
          return std::string(buf, r.ptr);
        }
      },
      v);
}

std::string Point::ToString() const {
  std::string out = "<Metric:" + Metric + ", Tags:[";
  for (size_t i = 0; i < Tags.size(); ++i) {
    if (i) out.push_back(' ');
    out += Tags[i];
  }
  out += "], Value:" + ValueText(Value) + ", Time:" + std::to_string(Time) + ">";
  return out;
}

Point MakePoint(std::string metric, std::vector<std::string> tags, wire::Value value) {
  Point p;
  p.Metric = std::move(metric);
  p.Tags = std::move(tags);
  p.Value = std::move(value);
  return p;
}

}  // namespace vigil::wire
