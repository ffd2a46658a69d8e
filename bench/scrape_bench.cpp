// Parsing of a scraped exposition of about 1 MB and 10,000 samples (counters,
// gauges and histograms with several labels), alone and on to points.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>

#include "collect/exposition.h"
#include "collect/scrape.h"

namespace {

// Builds one synthetic Prometheus exposition and times two depths of work on it: parsing the text,
// and parsing it with a selection of families turned into points. Generated() makes the text on
// its first call, ahead of the timed loop, and both benchmarks read the same constant object. The
// sample count is kept while lines are appended, so it does not come from the parser being
// measured.
struct Exposition {
  std::string text;
  int samples = 0;
};

// The total is 10,120 samples: 4 x 1,000 counters, 3 x 1,000 gauges, and 2 x 120 histogram label
// sets of 13 lines each (11 buckets, a sum and a count).
const Exposition& Generated() {
  static const Exposition e = [] {
    Exposition x;
    auto header = [&](const std::string& name, const char* type) {
      x.text +=
          fmt::format("# HELP {} Work done by the service, by route and outcome.\n# TYPE {} {}\n", name, name, type);
    };
    for (int f = 0; f < 4; ++f) {
      const std::string name = fmt::format("app_requests_{}_total", f);
      header(name, "counter");
      for (int i = 0; i < 1000; ++i, ++x.samples) {
        // Doubled braces are fmt's escape for literal ones. For i = 7 the line has instance
        // host-007, route /api/v1/items/7, code 202 and value 12464; the route alone makes each
        // label set unique within its family.
        x.text += fmt::format(
            "{}{{job=\"api-gateway\",instance=\"host-{:03d}.example.internal:9100\",route=\"/api/v1/items/"
            "{}\",code=\"{}\"}} {} "
            "1700000000000\n",
            name, i % 50, i, 200 + i % 5, 12345 + i * 17);
      }
    }
    for (int f = 0; f < 3; ++f) {
      const std::string name = fmt::format("node_disk_io_now_{}", f);
      header(name, "gauge");
      for (int i = 0; i < 1000; ++i, ++x.samples) {
        // For i = 19 this gives device nvme2n3, mode read. Unlike the counters, these lines carry
        // no timestamp.
        x.text += fmt::format("{}{{device=\"nvme{}n{}\",mode=\"{}\"}} {}\n", name, i / 8, i % 8,
                              i % 2 ? "read" : "write", 0.25 * i + 1e-3);
      }
    }
    static constexpr const char* kBounds[] = {"0.005", "0.01", "0.025", "0.05", "0.1", "0.25",
                                              "0.5",   "1",    "2.5",   "5",    "+Inf"};
    for (int f = 0; f < 2; ++f) {
      const std::string name = fmt::format("http_request_duration_seconds_{}", f);
      header(name, "histogram");
      for (int i = 0; i < 120; ++i) {
        const std::string labels = fmt::format("method=\"{}\",handler=\"/v1/h{}\"", i % 2 ? "GET" : "POST", i);
        for (const char* le : kBounds) {
          // Buckets are cumulative, so they must not decrease and +Inf must equal the count;
          // giving all eleven the value i * 3, the same as _count, satisfies both.
          x.text += fmt::format("{}_bucket{{{},le=\"{}\"}} {}\n", name, labels, le, i * 3);
          ++x.samples;
        }
        x.text += fmt::format("{}_sum{{{}}} {}\n{}_count{{{}}} {}\n", name, labels, i * 0.37, name, labels, i * 3);
        x.samples += 2;
      }
    }
    return x;
  }();
  return e;
}

void BM_ParseExposition(benchmark::State& state) {
  const Exposition& e = Generated();
  for (auto _ : state) {
    auto r = vigil::collect::ParseExposition(e.text);
    if (r.err) state.SkipWithError(r.err.message().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * e.text.size()));
  state.counters["input_bytes"] = static_cast<double>(e.text.size());
  state.counters["samples"] = e.samples;
}
BENCHMARK(BM_ParseExposition)->Unit(benchmark::kMillisecond);

// Two families kept with tags, as a typical scrape entry does.
void BM_ParsePrometheusMetric(benchmark::State& state) {
  const Exposition& e = Generated();
  vigil::collect::MetricConfigs cfg;
  // Indexing creates the entry. The seven families without one are still in the text, so their
  // lines are part of the parsing cost.
  cfg["app_requests_0_total"].NewMetric = "app.requests";
  cfg["app_requests_0_total"].Tags = {"route", "code"};
  cfg["node_disk_io_now_1"].NewMetric = "disk.io.now";
  cfg["node_disk_io_now_1"].Multiple = 1024;
  cfg["node_disk_io_now_1"].Tags = {"device", "mode"};
  size_t points = 0;
  for (auto _ : state) {
    // The time passed here is the same instant as the counters' own timestamps, which are in
    // milliseconds.
    auto r = vigil::collect::ParsePrometheusMetric(e.text, cfg, 1700000000);
    if (r.err) state.SkipWithError(r.err.message().c_str());
    points = r.value.size();
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * e.text.size()));
  state.counters["points"] = static_cast<double>(points);
}
BENCHMARK(BM_ParsePrometheusMetric)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
