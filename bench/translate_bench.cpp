// Kernel lines through the 20 built-in rules, as the kernel watcher
// translates them: 100,000 lines per iteration, one in five matching a rule.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "config/models.h"
#include "logwatch/translator.h"

namespace {

// Runs a fixed set of kernel messages through a Translator built from the default rules of the
// configuration. Rules, lines and the single timestamp are prepared before the loop, so the timing
// covers the Translate() calls alone. A line counts as matched when its result is ok.
std::vector<vigil::logwatch::MessageConfig> DefaultRules() {
  std::vector<vigil::logwatch::MessageConfig> out;
  for (const auto& r : vigil::config::DefaultDMsgConfig()) {
    // Filled by position, so the order here must follow MessageConfig.
    out.push_back({r.Type, r.Template, r.Tags, r.Regs, r.AggMinute});
  }
  return out;
}

std::vector<std::string> Lines() {
  const char* matching[] = {
      "blk_update_request: I/O error, dev sdb, sector 123456 op 0x0:(READ) flags 0x0 phys_seg 1 prio class 0",
      "EXT4-fs (sda1): Remounting filesystem read-only",
      "NVRM: Xid (PCI:0000:3b:00): 79, pid=1234, GPU has fallen off the bus.",
      "Out of memory: Killed process 4242 (python3) total-vm:1024kB, anon-rss:512kB",
      "mlx5_core 0000:3b:00.0 ens1f0: Link down",
  };
  const char* other[] = {
      "audit: type=1400 audit(1700000000.123:42): apparmor=\"STATUS\" operation=\"profile_load\"",
      "IPv6: ADDRCONF(NETDEV_CHANGE): eth0: link becomes ready",
      "systemd[1]: Started Session 42 of user root.",
      "usb 1-1: new high-speed USB device number 2 using xhci_hcd",
  };
  std::vector<std::string> out;
  for (int i = 0; i < 100000; ++i) {
    out.emplace_back(i % 5 == 0 ? matching[(i / 5) % 5] : other[i % 4]);
  }
  return out;
}

void BM_TranslateKernelLines(benchmark::State& state) {
  vigil::logwatch::Translator t(DefaultRules());
  auto lines = Lines();
  auto now = std::chrono::system_clock::now();
  size_t matched = 0;
  for (auto _ : state) {
    // Reset on each pass, so the counter shows the matches of one pass and not their sum.
    matched = 0;
    for (const auto& l : lines) matched += t.Translate(l, now).ok() ? 1 : 0;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * lines.size()));
  state.counters["matched"] = static_cast<double>(matched);
}
BENCHMARK(BM_TranslateKernelLines)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
