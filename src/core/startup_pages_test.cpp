/*
 * Measures the resident size of this test binary's executable mapping from /proc/self/smaps before
 * and after releasing the start-up pages, and expects it to shrink while code still runs.
 */
#include "core/startup_pages.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace vigil::core {
namespace {

// Resident KiB of the mappings of this test binary with the given permissions.
long ResidentOfOwnMappings(const char* perms) {
  char exe[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return -1;
  // readlink writes no terminator, so one byte of the buffer was held back for it.
  exe[n] = '\0';
  FILE* f = std::fopen("/proc/self/smaps", "r");
  if (!f) return -1;
  char line[8192];
  bool ours = false;
  long kb = 0;
  while (std::fgets(line, sizeof line, f)) {
    char range[64], p[8], off[32], dev[16], path[4096] = "";
    unsigned long inode;
    // Mapping headers open with an address range, which has a dash; attribute lines such as Rss do
    // not parse this far. Five fields are enough because anonymous mappings have no path.
    if (std::sscanf(line, "%63s %7s %31s %15s %lu %4095s", range, p, off, dev, &inode, path) >= 5 &&
        std::strchr(range, '-')) {
      ours = std::string(path) == exe && std::string(p) == perms;
      continue;
    }
    if (ours && std::strncmp(line, "Rss:", 4) == 0) kb += std::atol(line + 4);
  }
  std::fclose(f);
  return kb;
}

int Work(int x) { return x * 3 + 1; }

TEST(ReleaseStartupPages, CodeLeavesTheResidentSetAndStillRuns) {
  const long before = ResidentOfOwnMappings("r-xp");
  ReleasedPages r = ReleaseStartupPages();
  const long after = ResidentOfOwnMappings("r-xp");
  EXPECT_GE(r.segments, 1u);
  EXPECT_GT(r.bytes, 0u);
  EXPECT_GT(before, 0);
  EXPECT_LT(after, before) << "code pages were not given back";
  // The code faults back in on use, and writable data is untouched.
  static int data = 41;
  ++data;
  // 41 became 42 above, and 42 * 3 + 1 is 127.
  EXPECT_EQ(Work(data), 127);
}

}  // namespace
}  // namespace vigil::core
