// Encoding of a "sender data" request of 1,000 points, as the push task does
// once a second.
#include <benchmark/benchmark.h>

#include "wire/frame.h"
#include "wire/records.h"

namespace {

// Builds one request before the timing starts, then repeats the two encoding stages on it:
// Marshal() makes the body and EncodeFrame() wraps it.
vigil::wire::Request MakeRequest(int points) {
  vigil::wire::Request r;
  r.type = "qrtnox--";
  for (int i = 0; i < points; ++i) {
    vigil::wire::Data d;
    d.host = "qrtnox--4c4c4544-0042-3510-8057-b4c04f4e4d32";
    d.key = "net.if.in.bytes[eth" + std::to_string(i % 8) + ",rx," + std::to_string(i) + "]";
    // Mixes integer and floating-point values: i = 3 gives the integer 3703701, i = 4 the double
    // 12.504. The 64-bit factor keeps the product from overflowing an int once i exceeds 1739.
    if (i % 3 == 0) {
      d.value = int64_t{1234567} * i;
    } else {
      d.value = 0.001 * i + 12.5;
    }
    d.clock = 1765766400;
    r.data.push_back(std::move(d));
  }
  return r;
}

void BM_EncodeSenderData(benchmark::State& state) {
  auto req = MakeRequest(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    auto body = vigil::wire::Marshal(req);
    std::string frame = vigil::wire::EncodeFrame(body.value);
    bytes = frame.size();
    benchmark::DoNotOptimize(frame);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["frame_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeSenderData)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
