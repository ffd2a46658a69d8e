// JSON parsing: a list of n point objects (a plugin's output, a server's
// list of scrape entries). Time per document must grow linearly with n.

#include <benchmark/benchmark.h>

#include <string>

#include "core/json_decode.h"
#include "core/json_known.h"

namespace {

std::string PointList(int64_t n) {
  std::string s = "[";
  for (int64_t i = 0; i < n; ++i) {
    if (i) s += ',';
    s += R"({"metric":"disk.read.bytes","tags":["dev=sda","host=h1"],"value":)" + std::to_string(i * 1.5) +
         R"(,"time":1765000000})";
  }
  s += "]";
  return s;
}

void BM_ParseJson(benchmark::State& state) {
  const std::string doc = PointList(state.range(0));
  for (auto _ : state) {
    auto r = vigil::core::ParseJson(doc);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ParseJson)
    ->RangeMultiplier(10)
    ->Range(1000, 1000000)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

// The filtered parse keeps one field of every object.
struct OnlyMetric {
  std::string metric;
};
template <class V>
void Describe(V& v, OnlyMetric& r) {
  v("metric", r.metric);
}

void BM_ParseJsonFiltered(benchmark::State& state) {
  const std::string doc = PointList(state.range(0));
  for (auto _ : state) {
    auto r = vigil::core::ParseJsonFor<std::vector<OnlyMetric>>(doc);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ParseJsonFiltered)
    ->RangeMultiplier(10)
    ->Range(1000, 1000000)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
