// The disk spool: appending encoded requests of 5,000 points, and draining
// them (read, check, deliver) - points/s and bytes/s. The spool lives in a
// directory of $TMPDIR (default /tmp); the figures are the disk's as much as ours.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "config/config.h"
#include "wire/push.h"
#include "wire/spool.h"

namespace {

using namespace vigil;
namespace fs = std::filesystem;

constexpr int64_t kNow = 1700000000;
constexpr uint32_t kPoints = 5000;

std::string RequestBody() {
  config::G.Host = "bench-host";
  config::G.ProductPrefx = "qrtnox--";
  std::vector<wire::Point> pts;
  for (uint32_t i = 0; i < kPoints; ++i) {
    wire::Point p = wire::MakePoint("disk.read.bytes", {"nvme" + std::to_string(i % 64) + "n1"}, 1234567.0 + i);
    p.Time = kNow;
    pts.push_back(std::move(p));
  }
  return wire::Marshal(wire::BuildRequest(pts)).value;
}

std::string Dir() {
  const char* tmp = std::getenv("TMPDIR");
  return std::string(tmp ? tmp : "/tmp") + "/vigil-spool-bench-" + std::to_string(::getpid());
}

std::unique_ptr<wire::Spool> Open(const std::string& dir) {
  wire::Spool::Options o;
  o.dir = dir;
  o.max_bytes = uint64_t{256} << 20;
  return std::move(wire::Spool::Open(o, kNow).spool);
}

// Append with a sync each second's worth (here: every 20 requests).
void BM_SpoolAppend(benchmark::State& state) {
  const std::string body = RequestBody(), dir = Dir();
  auto spool = Open(dir);
  int n = 0;
  for (auto _ : state) {
    if (spool->Append(wire::SpoolKind::kPoints, kPoints, kNow, body)) state.SkipWithError("append failed");
    if (++n % 20 == 0) (void)spool->Sync();
  }
  (void)spool->Sync();
  state.SetItemsProcessed(state.iterations() * kPoints);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  spool.reset();
  fs::remove_all(dir);
}
BENCHMARK(BM_SpoolAppend)->Unit(benchmark::kMicrosecond);

// Encoding the points as well: what spilling memory to disk costs.
void BM_SpoolEncodeAndAppend(benchmark::State& state) {
  config::G.Host = "bench-host";
  std::vector<wire::Point> pts;
  for (uint32_t i = 0; i < kPoints; ++i) pts.push_back(wire::MakePoint("disk.read.bytes", {"nvme0n1"}, 1.0 + i));
  const std::string dir = Dir();
  auto spool = Open(dir);
  for (auto _ : state) {
    auto body = wire::Marshal(wire::BuildRequest(pts));
    (void)spool->Append(wire::SpoolKind::kPoints, kPoints, kNow, body.value);
  }
  state.SetItemsProcessed(state.iterations() * kPoints);
  spool.reset();
  fs::remove_all(dir);
}
BENCHMARK(BM_SpoolEncodeAndAppend)->Unit(benchmark::kMicrosecond);

// Draining a 256 MiB backlog, the way the sender does: Front, then Pop.
void BM_SpoolDrain(benchmark::State& state) {
  const std::string body = RequestBody(), dir = Dir();
  auto spool = Open(dir);
  const uint64_t records = (uint64_t{256} << 20) / (body.size() + 64) - 1;
  for (uint64_t i = 0; i < records; ++i) (void)spool->Append(wire::SpoolKind::kPoints, kPoints, kNow, body);
  (void)spool->Sync();
  for (auto _ : state) {
    auto r = spool->Front(wire::SpoolKind::kPoints, kNow);
    if (!r) {
      state.PauseTiming();
      for (uint64_t i = 0; i < records; ++i) (void)spool->Append(wire::SpoolKind::kPoints, kPoints, kNow, body);
      state.ResumeTiming();
      continue;
    }
    benchmark::DoNotOptimize(r->body.data());
    spool->Pop(wire::SpoolKind::kPoints);
  }
  state.SetItemsProcessed(state.iterations() * kPoints);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  spool.reset();
  fs::remove_all(dir);
}
BENCHMARK(BM_SpoolDrain)->Unit(benchmark::kMicrosecond);

}  // namespace

// `spool_bench --fill DIR [MiB]` leaves a spool of that size (default 256) in
// DIR, for measuring the whole agent while it drains (bench/footprint).
int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--fill") {
    wire::Spool::Options o;
    o.dir = argv[2];
    o.max_bytes = (argc >= 4 ? std::stoull(argv[3]) : 256) << 20;
    auto opened = wire::Spool::Open(o, kNow);
    if (opened.err) {
      std::fprintf(stderr, "%s\n", opened.err.message().c_str());
      return 1;
    }
    const std::string body = RequestBody();
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    uint64_t n = 0;
    while (opened.spool->bytes() + body.size() + 64 < o.max_bytes) {
      if (opened.spool->Append(wire::SpoolKind::kPoints, kPoints, now, body)) return 1;
      ++n;
    }
    (void)opened.spool->Sync();
    std::printf("%llu requests of %u points, %llu bytes in %s\n", static_cast<unsigned long long>(n), kPoints,
                static_cast<unsigned long long>(opened.spool->bytes()), argv[2]);
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
