// The block-device collector over a host of 64 devices: one reading of
// /proc/diskstats (read, parse, table update), the points of one collection,
// and both together; and the mount filtering of the filesystem collector over
// a /proc/mounts of 5,000 lines (a container host).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "collect/df.h"
#include "collect/disk.h"
#include "config/config.h"
#include "core/env.h"
#include "core/host_paths.h"

namespace {

// Generates the text of two kernel tables and times the collectors over it. The disk benchmarks
// share one Host, whose constructor makes the directory and sets the global configuration, but
// each creates its own IoCollector and writes its own /proc/diskstats, so none depends on the
// readings of another. DiskStats() is a pure function of `step`, and a larger step gives larger
// counters. The mount benchmark needs no host, as ListFilesystems() takes the text itself.
constexpr int kDevices = 64;

// /proc/diskstats of 64 busy devices (NVMe namespaces, SCSI disks, virtio
// disks, with partitions and a few loop and device-mapper entries), the
// counters advanced by `step`.
std::string DiskStats(uint64_t step) {
  std::string out;
  for (int i = 0; i < kDevices; ++i) {
    std::string name;
    // The remainder picks the kind of device and the quotient its unit: i = 19 is case 3, unit 2,
    // hence sdc1. With 64 devices the units run from 0 to 7, or from a to h.
    switch (i % 8) {
      case 0:
        name = fmt::format("nvme{}n1", i / 8);
        break;
      case 1:
        name = fmt::format("nvme{}n1p1", i / 8);
        break;
      case 2:
        name = fmt::format("sd{}", static_cast<char>('a' + i / 8));
        break;
      case 3:
        name = fmt::format("sd{}1", static_cast<char>('a' + i / 8));
        break;
      case 4:
        name = fmt::format("vd{}", static_cast<char>('a' + i / 8));
        break;
      case 5:
        name = fmt::format("vd{}1", static_cast<char>('a' + i / 8));
        break;
      case 6:
        name = fmt::format("dm-{}", i / 8);
        break;
      default:
        name = fmt::format("loop{}", i / 8);
        break;
    }
    // Growth differs by device: from step 1 to step 2, k rises by 1 for device 0 and by 64 for
    // device 63, which is 31 and 1984 more completed reads.
    const uint64_t k = step * static_cast<uint64_t>(i + 1);
    // Seventeen statistics follow the name. The ninth, requests in flight, is a level and not a
    // counter, so it stays at i % 3 whatever the step; the last six, for discards and flushes, are
    // constant.
    out +=
        fmt::format(" {:4} {:7} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {}\n", 259, i, name, 112770 + 31 * k,
                    29724 + k, 5011570 + 248 * k, 15867 + 9 * k, 29599 + 17 * k, 18150 + 2 * k, 3153736 + 1024 * k,
                    15589 + 11 * k, i % 3, 12392 + 13 * k, 33057 + 29 * k, 5537, 55, 233520, 697, 1517, 902);
  }
  return out;
}

// Two fixed lines come first, then a thousand of each of five kinds. The number i goes into every
// generated path, so no mount point occurs twice.
std::string Mounts() {
  std::string out = "/dev/nvme0n1p2 / ext4 rw,relatime 0 0\n/dev/nvme0n1p1 /boot/efi vfat rw 0 0\n";
  for (int i = 0; i < 5000; ++i) {
    switch (i % 5) {
      case 0:
        out += fmt::format(
            "overlay /var/lib/containerd/io.containerd.runtime.v2.task/k8s.io/{:064x}/rootfs overlay "
            "rw,relatime,lowerdir=/var/lib/containerd/snapshots/{}/fs 0 0\n",
            i, i);
        break;
      case 1:
        out += fmt::format(
            "tmpfs /var/lib/kubelet/pods/{:08x}-0000-4000-8000-000000000000/volumes/"
            "kubernetes.io~projected/kube-api-access-{:05x} tmpfs rw,relatime,size=1024k 0 0\n",
            i, i);
        break;
      case 2:
        out += fmt::format("shm /run/containerd/io.containerd.grpc.v1.cri/sandboxes/{:064x}/shm tmpfs rw 0 0\n", i);
        break;
      case 3:
        // All thousand lines of this kind name the same device at different mount points, as with
        // volumes bound into many pods.
        out += fmt::format(
            "/dev/nvme1n1 /var/lib/kubelet/pods/{:08x}/volumes/kubernetes.io~local-volume/pv{} xfs "
            "rw,relatime 0 0\n",
            i, i);
        break;
      default:
        out += fmt::format("nsfs /run/netns/cni-{:08x}-0000-4000-8000-000000000000 nsfs rw 0 0\n", i);
        break;
    }
  }
  return out;
}

// A procfs tree in a temporary directory, made the host's for the run.
class Host {
 public:
  Host() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vigil-io-bench-XXXXXX").string();
    // The template is overwritten with the real name, so root_ is set afterwards; without a
    // directory there is nothing to measure and the program ends.
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root_ = tmpl;
    std::filesystem::create_directories(root_ + "/proc");
    paths_.procfs = root_ + "/proc";
    // The configuration is global to the process, so these values hold for every benchmark that
    // runs after the first call of TheHost().
    vigil::config::G.Collector["io"] = true;
    vigil::config::G.Interval = 1;
    vigil::config::G.ProductPrefx = "qrtnox--";
  }
  ~Host() { std::filesystem::remove_all(root_); }
  vigil::core::Env env() const {
    return vigil::core::Env(vigil::core::SystemClock(), vigil::core::SystemCommands(), paths_, command_path_);
  }
  // Can be const, and so be called through TheHost(), because it changes only the file. Truncation
  // makes each call replace the previous reading.
  void WriteDiskStats(uint64_t step) const {
    std::ofstream(root_ + "/proc/diskstats", std::ios::trunc) << DiskStats(step);
  }

 private:
  std::string root_;
  vigil::core::HostPaths paths_;
  std::string command_path_;
};

const Host& TheHost() {
  // Built on first use and destroyed at program exit, which removes the directory; the members
  // handed to env() therefore outlive every collector made in a benchmark.
  static const Host host;
  return host;
}

void BM_UpdateDiskStats(benchmark::State& state) {
  // Written once, so every pass reads the same counters and the timing contains no file
  // generation.
  TheHost().WriteDiskStats(1);
  vigil::collect::IoCollector io(TheHost().env());
  for (auto _ : state) {
    vigil::core::Error err = io.Sample();
    if (err) state.SkipWithError(err.message().c_str());
  }
  state.counters["devices"] = static_cast<double>(io.table().size());
}
BENCHMARK(BM_UpdateDiskStats)->Unit(benchmark::kMicrosecond);

void BM_IOMetricsPoints(benchmark::State& state) {
  vigil::collect::IoCollector io(TheHost().env());
  // Two readings, the smaller step first, give each device a pair with grown counters. Both are
  // taken before the loop, so Metrics() is timed alone on a table that no longer changes.
  TheHost().WriteDiskStats(1);
  (void)io.Sample();
  TheHost().WriteDiskStats(2);
  (void)io.Sample();
  size_t points = 0;
  for (auto _ : state) {
    auto p = io.Metrics();
    points = p.size();
    benchmark::DoNotOptimize(p);
  }
  state.counters["points"] = static_cast<double>(points);
}
BENCHMARK(BM_IOMetricsPoints)->Unit(benchmark::kMicrosecond);

// What one "IO" interval costs the agent: the sampler's reading and the
// collector's points.
void BM_IOCollection(benchmark::State& state) {
  TheHost().WriteDiskStats(3);
  vigil::collect::IoCollector io(TheHost().env());
  size_t points = 0;
  for (auto _ : state) {
    // Sampling comes first, so the points of each iteration follow a fresh reading. The file stays
    // at step 3 throughout, and its counters do not move between iterations.
    vigil::core::Error err = io.Sample();
    if (err) state.SkipWithError(err.message().c_str());
    auto p = io.Metrics();
    points = p.size();
    benchmark::DoNotOptimize(p);
  }
  state.counters["points"] = static_cast<double>(points);
}
BENCHMARK(BM_IOCollection)->Unit(benchmark::kMicrosecond);

void BM_ListFilesystems(benchmark::State& state) {
  const std::string mounts = Mounts();
  size_t listed = 0;
  for (auto _ : state) {
    auto fs = vigil::collect::ListFilesystems(mounts);
    listed = fs.size();
    benchmark::DoNotOptimize(fs);
  }
  // Total input over all iterations, from which the library derives bytes per second.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * mounts.size()));
  state.counters["input_bytes"] = static_cast<double>(mounts.size());
  state.counters["listed"] = static_cast<double>(listed);
}
BENCHMARK(BM_ListFilesystems)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
