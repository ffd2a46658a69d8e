// Fuzz target: any bytes as a scraped exposition, through the parser and on
// to the points of a small scrape configuration.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "collect/exposition.h"
#include "collect/scrape.h"

namespace {

const vigil::collect::MetricConfigs& Config() {
  static const vigil::collect::MetricConfigs cfg = [] {
    vigil::collect::MetricConfigs c;
    c["g"].NewMetric = "g.n";
    c["g"].Multiple = 1024;
    c["g"].Tags = {"device", "mode"};
    c["c"].NewMetric = "c.n";
    c["c"].Type = "other";
    c["c"].Tags = {"le"};
    c["rpc"].NewMetric = "rpc.n";
    c["rpc"].Tags = {"quantile"};
    // Without tags the counter converter keeps a single series, so a long
    // fuzzing run cannot grow its table.
    c["req"].NewMetric = "req.rate";
    c["req"].Type = "ps";
    return c;
  }();
  return cfg;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto fams = vigil::collect::ParseExposition(in);
  auto points = vigil::collect::ParsePrometheusMetric(in, Config(), 1700000000 + static_cast<int64_t>(size));
  // Both walk the same text: they agree on whether it is well formed.
  if (fams.err.message() != points.err.message() && points.err.message() != "tags error") __builtin_trap();
  return 0;
}
