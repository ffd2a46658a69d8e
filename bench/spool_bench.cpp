// The disk spool: appending encoded requests of 5,000 points, and draining
// them (read, check, deliver) - points/s and bytes/s. The spool lives in a
// directory of $TMPDIR (default /tmp); the figures are the disk's as much as ours.
#include <benchmark/benchmark.h>
#include <unistd.h>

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

BENCHMARK_MAIN();
